// A scripted desktop bridge host for the terminal's tests: it answers discovery, bind, ping,
// downloads, uploads (parsed with busboy, independently of the program's own multipart code)
// and the message route and stream the way a host does, with answers the test sets.
//
//   node fake_peer_host.mjs <node_modules folder>
// prints "READY <port>" once it listens on 127.0.0.1. Control routes:
//   POST /__set     merges a JSON object into the state (below)
//   POST /__notify  sends {"kind":"message"} to every open message stream
//   GET  /__log     {requests: [{method, path, authorization, host}], uploads: [{fields,
//                   files: [{field, filename, size, sha256}]}], streams: <open streams>}
// State: accessToken, messageProtocolVersion, messageCursor, ping {status, body} (body
// defaults to {downloads}), downloads [items], files {id: {base64, contentType, status}},
// uploadAnswers [{status, body}] (taken in turn; 200 {} once used up), pages [message
// pages] (taken in turn; then {messages: [], cursor, hasMore: false}), cursor.
import crypto from "node:crypto";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.argv[2], "noop.js"));
const busboy = require("busboy");
const { WebSocketServer } = require("ws");

const state = {
  accessToken: "pb_access-fake",
  messageProtocolVersion: 1,
  messageCursor: "e1:0",
  ping: { status: 200 },
  downloads: [],
  files: {},
  uploadAnswers: [],
  pages: [],
  cursor: "e1:0",
};
const log = { requests: [], uploads: [] };
const streams = new Set();

function send(res, status, body, type = "application/json") {
  const data = typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  res.writeHead(status, type ? { "Content-Type": type } : {});
  res.end(data);
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts)));
  });
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://x");
  const p = url.pathname;
  if (p === "/__set") {
    Object.assign(state, JSON.parse((await readBody(req)).toString() || "{}"));
    return send(res, 200, {});
  }
  if (p === "/__notify") {
    for (const ws of streams) ws.send(JSON.stringify({ kind: "message", cursor: state.cursor }));
    return send(res, 200, { streams: streams.size });
  }
  if (p === "/__log") return send(res, 200, { ...log, streams: streams.size });
  log.requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization || "", host: req.headers.host || "" });
  const port = server.address().port;

  if (p === "/api/phone-bridge/discovery/resolve") {
    return send(res, 200, {
      protocol: "quarnel-phone-bridge-discovery-v1",
      kind: "response",
      code: url.searchParams.get("code"),
      instanceId: "pb_inst-fakehost",
      deviceName: "Fake Host",
      deviceType: "desktop",
      host: "127.0.0.1",
      port,
      sid: "pb_sess-fake",
      token: "pb_token-fake",
    });
  }
  if (p === "/api/phone-bridge/session/bind") {
    const bind = JSON.parse((await readBody(req)).toString() || "{}");
    state.terminalDevice = bind.messageDeviceId || "";
    const answer = { accessToken: state.accessToken, messageCursor: state.messageCursor };
    if (state.messageProtocolVersion) answer.messageProtocolVersion = state.messageProtocolVersion;
    return send(res, 200, answer);
  }
  if (p === "/api/phone-bridge/session/disconnect") return send(res, 200, {});
  if (p === "/api/phone-bridge/ping") {
    return send(res, state.ping.status || 200, state.ping.body || { session: {}, downloads: state.downloads, uploads: [] });
  }
  if (p.startsWith("/api/phone-bridge/download/")) {
    const id = decodeURIComponent(p.slice("/api/phone-bridge/download/".length));
    const f = state.files[id];
    if (!f) return send(res, 404, { error: "文件不存在" });
    res.writeHead(f.status || 200, f.contentType ? { "Content-Type": f.contentType } : {});
    return res.end(Buffer.from(f.base64 || "", "base64"));
  }
  if (p === "/api/phone-bridge/upload") {
    const upload = { fields: {}, files: [], chunked: req.headers["transfer-encoding"] === "chunked" };
    const bb = busboy({ headers: req.headers });
    bb.on("field", (name, value) => (upload.fields[name] = value));
    bb.on("file", (field, stream, info) => {
      const hash = crypto.createHash("sha256");
      let size = 0;
      stream.on("data", (c) => {
        hash.update(c);
        size += c.length;
      });
      stream.on("end", () => upload.files.push({ field, filename: info.filename, size, sha256: hash.digest("hex") }));
    });
    bb.on("close", () => {
      log.uploads.push(upload);
      const answer = state.uploadAnswers.shift() || { status: 200, body: { files: [] } };
      send(res, answer.status, answer.body);
    });
    bb.on("error", (err) => send(res, 400, { error: String(err) }));
    return req.pipe(bb);
  }
  if (p === "/api/phone-bridge/messages") {
    if (req.method === "POST") {
      const m = JSON.parse((await readBody(req)).toString());
      const echoed = state.sendAnswer || { id: m.requestId, text: m.text, senderId: state.terminalDevice, senderName: "Terminal", senderDeviceType: "desktop", sessionId: m.sessionId, sequence: 1, createdAt: new Date().toISOString() };
      return send(res, 200, echoed);
    }
    const page = state.pages.length ? state.pages.shift() : { messages: [], cursor: state.cursor, hasMore: false };
    return send(res, 200, page);
  }
  send(res, 404, { error: "not found" });
});

const wss = new WebSocketServer({ noServer: true });
server.on("upgrade", (req, socket, head) => {
  log.requests.push({ method: "WS", path: req.url, authorization: req.headers.authorization || "", host: req.headers.host || "" });
  if (!req.url.startsWith("/api/phone-bridge/messages/stream")) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    streams.add(ws);
    ws.on("close", () => streams.delete(ws));
  });
});

server.listen(0, "127.0.0.1", () => console.log("READY " + server.address().port));
