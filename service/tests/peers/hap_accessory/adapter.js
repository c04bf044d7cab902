// A HomeKit accessory server (hap-nodejs) as the pairing side of an AirPlay 2 receiver, on
// loopback only. hap-nodejs speaks HTTP/1.1; the sender speaks RTSP/1.0 with the same
// pairing paths and bodies, so this adapter accepts RTSP connections and carries each
// request to the accessory server over a connection of its own (pairing state lives per
// connection there), turning the request and status lines around.
//
// Usage: node adapter.js STORAGE_DIR PIN
// Prints one line when ready: "READY <rtsp port> <accessory id> <accessory LTPK hex>".
//
// Observed peer behaviour: hap-nodejs (through fast-srp-hap) hashes the SRP premaster
// secret S padded to the length of N, while the sender hashes its minimal big-endian form;
// when S starts with a zero byte (about one exchange in 256) the two session keys differ
// and the pairing fails at M4. The adapter makes that case deterministic by giving the
// accessory the same rule: K, M1 and M2 are computed again from the minimal S.
"use strict";
const crypto = require("crypto");
const net = require("net");
const path = require("path");

const [storage, pin] = process.argv.slice(2);
const hap = require("hap-nodejs");
hap.HAPStorage.setCustomStoragePath(path.resolve(storage));
const { HAPServer } = require("hap-nodejs/dist/lib/HAPServer");
const { AccessoryInfo } = require("hap-nodejs/dist/lib/model/AccessoryInfo");
const { SrpServer } = require("fast-srp-hap");

const originalSetA = SrpServer.prototype.setA;
SrpServer.prototype.setA = function setA(A) {
  originalSetA.call(this, A);
  let start = 0;
  while (start < this._S.length - 1 && this._S[start] === 0) start++;
  if (start === 0) return;
  const H = (...parts) => { const h = crypto.createHash("sha512"); parts.forEach((p) => h.update(p)); return h.digest(); };
  const params = this._params;
  this._K = H(this._S.subarray(start));
  const hN = H(params.N.toBuffer(true));
  const hG = H(params.g.toBuffer(true));
  for (let i = 0; i < hN.length; i++) hN[i] ^= hG[i];
  this._M1 = H(hN, H(this._I), this._s, A, this._B, this._K);
  this._M2 = H(A, this._M1, this._K);
};

const username = "4C:41:42:48:41:50";
const info = AccessoryInfo.create(username);
info.pincode = pin;
info.setupID = "LABH";
const server = new HAPServer(info);
server.allowInsecureRequest = false;
server.on("pair", (clientUsername, clientLTPK, callback) => {
  info.addPairedClient(clientUsername, clientLTPK, 1 /* admin */);
  info.save();
  callback();
});

// One RTSP request or HTTP response read from `buffer`: [head, body, rest] or null, with a
// chunked body (hap-nodejs sends its answers so) joined.
function split(buffer) {
  const end = buffer.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const head = buffer.subarray(0, end).toString("latin1");
  if (/\r\ntransfer-encoding:\s*chunked/i.test(head)) {
    const parts = [];
    let at = end + 4;
    for (;;) {
      const line = buffer.indexOf("\r\n", at);
      if (line < 0) return null;
      const size = parseInt(buffer.subarray(at, line).toString("latin1"), 16);
      if (buffer.length < line + 2 + size + 2) return null;
      if (size === 0) return [head, Buffer.concat(parts), buffer.subarray(line + 4)];
      parts.push(buffer.subarray(line + 2, line + 2 + size));
      at = line + 2 + size + 2;
    }
  }
  const match = /\r\ncontent-length:\s*(\d+)/i.exec(head);
  const length = match ? Number(match[1]) : 0;
  if (buffer.length < end + 4 + length) return null;
  return [head, buffer.subarray(end + 4, end + 4 + length), buffer.subarray(end + 4 + length)];
}

function serve(hapPort) {
  const rtsp = net.createServer((client) => {
    const upstream = net.connect(hapPort, "127.0.0.1");
    let fromClient = Buffer.alloc(0);
    let fromUpstream = Buffer.alloc(0);
    const cseqs = [];
    client.on("data", (chunk) => {
      fromClient = Buffer.concat([fromClient, chunk]);
      for (let request; (request = split(fromClient));) {
        const [head, body, rest] = request;
        fromClient = rest;
        const lines = head.split("\r\n");
        const [method, url] = lines[0].split(" ");
        const cseq = lines.find((l) => /^cseq:/i.test(l));
        cseqs.push(cseq ? cseq.split(":")[1].trim() : "0");
        const out = `${method} ${url} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/pairing+tlv8\r\n` +
          `Content-Length: ${body.length}\r\n\r\n`;
        upstream.write(Buffer.concat([Buffer.from(out, "latin1"), body]));
      }
    });
    upstream.on("data", (chunk) => {
      fromUpstream = Buffer.concat([fromUpstream, chunk]);
      for (let response; (response = split(fromUpstream));) {
        const [head, body, rest] = response;
        fromUpstream = rest;
        const status = head.split("\r\n")[0].replace(/^HTTP\/1\.1/, "RTSP/1.0");
        const out = `${status}\r\nCSeq: ${cseqs.shift()}\r\nContent-Type: application/octet-stream\r\n` +
          `Content-Length: ${body.length}\r\n\r\n`;
        client.write(Buffer.concat([Buffer.from(out, "latin1"), body]));
      }
    });
    const close = () => { client.destroy(); upstream.destroy(); };
    client.on("close", close);
    upstream.on("close", close);
    client.on("error", close);
    upstream.on("error", close);
  });
  rtsp.listen(0, "127.0.0.1", () => {
    process.stdout.write(`READY ${rtsp.address().port} ${username} ${Buffer.from(info.signPk).toString("hex")}\n`);
  });
}

server.on("listening", (port) => serve(port));
server.listen(0, "127.0.0.1");
