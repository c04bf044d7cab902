// A HomeKit accessory server (hap-nodejs) as the pairing side of an AirPlay 2 receiver, on
// loopback only. hap-nodejs speaks HTTP/1.1; the sender speaks RTSP/1.0 with the same
// pairing paths and bodies, so this adapter accepts RTSP connections and carries each
// request to the accessory server over a connection of its own (pairing state lives per
// connection there), turning the request and status lines around.
//
// What a receiver that pairs only with a PIN answers, the adapter answers itself:
// - a transient pair-setup (M1 with the transient flag) gets 470, so the sender asks for
//   the PIN;
// - POST /pair-pin-start gets 200 (after PIN_START_HOLD_MS, default 0, so that a test can
//   look at the sender while it waits), and the line "PIN START" is printed when it comes;
// - GET /info gets a small binary property list.
// A pair-verify that the accessory accepts (M4: state 4, no error) prints "VERIFIED", and
// the connection is closed after that answer: the accessory's channel is sealed HTTP from
// then on, which the sender's sealed RTSP does not speak.
//
// Usage: node adapter.js STORAGE_DIR PIN [PIN_START_HOLD_MS]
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

const [storage, pin, holdArg] = process.argv.slice(2);
const pinStartHoldMs = Number(holdArg || 0);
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

// GET /info's answer: deviceID, model, name and sourceVersion.
const INFO_PLIST = Buffer.from(
  "62706c6973743030d40102030405060708586465766963654944556d6f64656c546e616d655d736f7572636556657273696f6e5f1011" +
  "34433a34313a34323a34383a34313a35305f100f4841504163636573736f7279312c315d484150204163636573736f7279553336362e" +
  "3008111a202533475967000000000000010100000000000000090000000000000000000000000000006d", "hex");

// The items of a TLV8 body by type (a long item's fragments joined).
function tlv8(body) {
  const items = new Map();
  for (let at = 0; at + 2 <= body.length;) {
    const type = body[at];
    const value = body.subarray(at + 2, at + 2 + body[at + 1]);
    items.set(type, Buffer.concat([items.get(type) || Buffer.alloc(0), value]));
    at += 2 + body[at + 1];
  }
  return items;
}
const TLV_STATE = 6, TLV_ERROR = 7, TLV_FLAGS = 19, FLAG_TRANSIENT = 0x10;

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
    const forwarded = [];  // { cseq, url } of each request the accessory answers, in order
    const answer = (status, cseq, type, body) => {
      const out = `RTSP/1.0 ${status}\r\nCSeq: ${cseq}\r\n` + (type ? `Content-Type: ${type}\r\n` : "") +
        `Content-Length: ${body.length}\r\n\r\n`;
      client.write(Buffer.concat([Buffer.from(out, "latin1"), body]));
    };
    let verified = false;
    client.on("data", (chunk) => {
      if (verified) return;  // sealed requests, which the accessory does not speak
      fromClient = Buffer.concat([fromClient, chunk]);
      for (let request; (request = split(fromClient));) {
        const [head, body, rest] = request;
        fromClient = rest;
        const lines = head.split("\r\n");
        const [method, url] = lines[0].split(" ");
        const header = lines.find((l) => /^cseq:/i.test(l));
        const cseq = header ? header.split(":")[1].trim() : "0";
        if (method === "GET" && url === "/info") {
          answer("200 OK", cseq, "application/x-apple-binary-plist", INFO_PLIST);
          continue;
        }
        if (method === "POST" && url === "/pair-pin-start") {
          process.stdout.write("PIN START\n");
          setTimeout(() => answer("200 OK", cseq, null, Buffer.alloc(0)), pinStartHoldMs);
          continue;
        }
        const flags = tlv8(body).get(TLV_FLAGS);
        if (url === "/pair-setup" && flags && flags.length > 0 && (flags[0] & FLAG_TRANSIENT)) {
          answer("470 Connection Authorization Required", cseq, null, Buffer.alloc(0));
          continue;
        }
        forwarded.push({ cseq, url });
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
        const status = head.split("\r\n")[0].replace(/^HTTP\/1\.1 /, "");
        const request = forwarded.shift() || { cseq: "0", url: "" };
        answer(status, request.cseq, "application/octet-stream", body);
        const items = tlv8(body);
        const state = items.get(TLV_STATE);
        if (request.url === "/pair-verify" && state && state[0] === 4 && !items.has(TLV_ERROR)) {
          process.stdout.write("VERIFIED\n");
          verified = true;
          client.end();
          return;
        }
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
