#!/usr/bin/python3
"""A release service on loopback for the release check's tests.

Usage: release_service.py DIR WEB_PREFIX [ALIASES]

Makes a certificate authority of its own in DIR (ca.pem) with a server certificate for
127.0.0.1 and ::1, and a second, unrelated authority with a certificate of its own for the
same addresses. Serves HTTPS on 127.0.0.1 with each of them, on ports the system picks, and
prints "ports {trusted} {untrusted}" once both listen.

GET /repos/{owner}/{case}/releases/latest answers the case of that name (CASES below);
ALIASES, a JSON object, names repositories that answer as one of the cases (the program's
own, for a check that asks the built-in repository). Every request is appended to
DIR/requests.jsonl (path and headers) before it is answered. Ends when killed.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

directory, web_prefix = sys.argv[1], sys.argv[2]
aliases = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
page = web_prefix + "corvane/corvane/releases/tag/"


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_authority(name):
    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key_args, "-days", "2", "-subj", f"/CN=Corvane test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            "-keyout", f"{name}.key", "-out", f"{name}.pem")
    openssl("req", *key_args, "-subj", "/CN=127.0.0.1", "-keyout", f"{name}-server.key",
            "-out", f"{name}-server.csr")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", f"{name}-server.csr", "-CA", f"{name}.pem", "-CAkey", f"{name}.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", f"{name}-server.pem")


def release(tag, **fields):
    body = {"tag_name": tag, "html_url": page + tag, "draft": False, "prerelease": False,
            "assets": [{"name": "CorvaneSetup.exe",
                        "browser_download_url": web_prefix + f"corvane/corvane/releases/download/{tag}/CorvaneSetup.exe"}]}
    body.update(fields)
    return json.dumps(body).encode()


def padded(body, size):
    return body + b" " * (size - len(body))


# case -> (status, extra headers, body)
CASES = {
    "v0.2.0": (200, {}, release("v0.2.0")),
    "v0.1.9": (200, {}, release("v0.1.9")),
    "v0.1.8": (200, {}, release("v0.1.8")),
    "draft": (200, {}, release("v0.3.0", draft=True)),
    "prerelease": (200, {}, release("v0.3.0", prerelease=True)),
    "missing": (404, {}, b'{"message":"Not Found","documentation_url":"https://docs.example/"}'),
    "limited": (403, {}, b'{"message":"API rate limit exceeded for 127.0.0.1."}'),
    "limited-429": (429, {}, b'{"message":"Too many requests"}'),
    "escapes": (403, {}, json.dumps({"message": "slow down\r\n\x1b[2Jnow"}).encode()),
    "broken": (500, {}, b"<html><body>Internal error</body></html>"),
    "moved": (302, {"Location": "https://127.0.0.1:1/elsewhere"}, b""),
    "elsewhere": (200, {}, release("v0.2.0", html_url="https://elsewhere.example/corvane/releases/v0.2.0")),
    "huge": (200, {}, padded(release("v0.2.0"), 2 * 1024 * 1024)),
    "exactly-1mib": (200, {}, padded(release("v0.2.0"), 1024 * 1024)),
    "one-over-1mib": (200, {}, padded(release("v0.2.0"), 1024 * 1024 + 1)),
}

log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out as separate writes: without this, the body waits for the
    # client's delayed acknowledgement of the head (40 ms).
    disable_nagle_algorithm = True

    def do_GET(self):
        with log_lock, open(os.path.join(directory, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        parts = self.path.split("/")
        case = parts[3] if len(parts) == 6 and parts[1] == "repos" and parts[4:] == ["releases", "latest"] else ""
        case = aliases.get(case, case)
        status, headers, body = CASES.get(case, (404, {}, b'{"message":"no such case"}'))
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client stops reading a body that is too large

    def log_message(self, *args):
        pass


def serve(authority):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, f"{authority}-server.pem"),
                            os.path.join(directory, f"{authority}-server.key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


make_authority("ca")
make_authority("other-ca")
print(f"ports {serve('ca')} {serve('other-ca')}", flush=True)
threading.Event().wait()
