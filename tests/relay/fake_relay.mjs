// A stand-in for the maker's hosted MCP relay, for tests: the control routes under
// /api/v1/quarnel/mcp/official/ in the {code, message, data} envelope, with per-kind
// "enabled" flags the test scripts, refusals and failures on demand, and a record of every
// request (method, path, query, headers, raw body) read back over /__fake/requests.
// The runtime side: the pull long poll (queued requests and cancel ids, held up to
// wait_seconds), respond (recorded, failing on demand, "official_mcp_request_not_found" for
// ids the test names), the WebSocket endpoint /api/v1/quarnel/mcp/official/connect (ws@8:
// subprotocol choice, per-message deflate, refused handshakes, frames the test scripts, an
// event log of what the desktop sent) and an HTTP CONNECT proxy recording its targets; for
// benchmarks, round trips of one request over a channel or through the pull timed here.
// Usage: node fake_relay.mjs; prints "PORT <n>" once it listens on 127.0.0.1.
import http from "node:http";
import net from "node:net";

const state = {
  enabled: { chatgpt: false, gemini: false },
  serverURL: "https://relay.example.test/mcp/device-1",
  tokenExpiresAt: "2030-01-01T00:00:00Z",
  // route name → {status, code, message} answered instead of the normal answer
  failures: {},
  // how many more status reads of a kind still say enabled after a switch-off
  lingering: { chatgpt: 0, gemini: 0 },
  // pull: requests handed out in order, ids withdrawn, the longest hold in seconds
  pullQueue: [],
  cancelIds: [],
  pullHoldSeconds: 25,
  // respond: ids answered "official_mcp_request_not_found"
  goneIds: [],
  // WebSocket: "ok", "404", "401" or "noproto"; answer each "response" with "response_ack"
  ws: { mode: "ok", autoAck: true },
};
const requests = [];
const responds = [];
const wsEvents = [];
const proxyTargets = [];
let heldPulls = [];
// Round trips timed here (benchmarks): request id → {res, started} answered when the response
// arrives on a channel or through respond.
const roundTrips = new Map();
function finishRoundTrip(id, answer) {
  const waiter = roundTrips.get(id);
  if (!waiter) return;
  roundTrips.delete(id);
  const elapsedMs = Number(process.hrtime.bigint() - waiter.started) / 1e6;
  send(waiter.res, 200, { elapsedMs, ...answer });
}

// ---- frames: 4-byte big-endian header length, JSON header, body ----
function encodeFrame(header, body) {
  const h = Buffer.from(JSON.stringify(header), "utf8");
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32BE(h.length, 0);
  return Buffer.concat([prefix, h, body || Buffer.alloc(0)]);
}
function decodeFrame(buf) {
  if (buf.length < 4) return null;
  const n = buf.readUInt32BE(0);
  if (n === 0 || buf.length < 4 + n) return null;
  try {
    return { header: JSON.parse(buf.subarray(4, 4 + n).toString("utf8")), body: buf.subarray(4 + n) };
  } catch {
    return null;
  }
}

function answerHeldPulls() {
  const waiting = heldPulls;
  heldPulls = [];
  for (const p of waiting) answerPull(p.res, p.timer);
}
function answerPull(res, timer) {
  if (timer) clearTimeout(timer);
  const data = {};
  if (state.pullQueue.length > 0) data.request = state.pullQueue.shift();
  if (state.cancelIds.length > 0) data.cancel_request_ids = state.cancelIds.splice(0);
  send(res, 200, { code: 0, message: "ok", data });
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function statusOf(kind) {
  const k = kind || "chatgpt";
  let on = !!state.enabled[k];
  if (!on && state.lingering[k] > 0) {
    state.lingering[k]--;
    on = true;
  }
  return {
    enabled: on,
    device_online: on,
    client_kind: k,
    server_url: on ? state.serverURL : "",
    token_expires_at: on ? state.tokenExpiresAt : "",
    transport_mode: "pull",
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname === "/__fake/requests") return send(res, 200, requests);
    if (url.pathname === "/__fake/state" && req.method === "POST") {
      Object.assign(state, JSON.parse(raw || "{}"));
      answerHeldPulls();
      return send(res, 200, state);
    }
    if (url.pathname === "/__fake/queue" && req.method === "POST") {
      const q = JSON.parse(raw || "{}");
      if (q.request) state.pullQueue.push(q.request);
      if (q.cancel_request_ids) state.cancelIds.push(...q.cancel_request_ids);
      answerHeldPulls();
      return send(res, 200, { queued: state.pullQueue.length });
    }
    if (url.pathname === "/__fake/responds") return send(res, 200, responds);
    if (url.pathname === "/__fake/held") return send(res, 200, { held: heldPulls.length });
    if (url.pathname === "/__fake/ws/events") return send(res, 200, wsEvents);
    if (url.pathname === "/__fake/proxy") return send(res, 200, proxyTargets);
    if (url.pathname === "/__fake/ws/send" && req.method === "POST") {
      return send(res, 200, { sent: wsSend(JSON.parse(raw || "{}")) });
    }
    // Sends a request frame and answers once its response frame came back, with the time between.
    if (url.pathname === "/__fake/ws/roundtrip" && req.method === "POST") {
      const cmd = JSON.parse(raw || "{}");
      roundTrips.set(cmd.header.requestId, { res, started: process.hrtime.bigint() });
      if (!wsSend(cmd)) {
        roundTrips.delete(cmd.header.requestId);
        return send(res, 409, { message: "no channel" });
      }
      return;
    }
    // Queues a request for the pull and answers once it was responded to, with the time between.
    if (url.pathname === "/__fake/pull/roundtrip" && req.method === "POST") {
      const q = JSON.parse(raw || "{}");
      roundTrips.set(q.request.id, { res, started: process.hrtime.bigint() });
      state.pullQueue.push(q.request);
      answerHeldPulls();
      return;
    }
    requests.push({ method: req.method, path: url.pathname, query: url.search.slice(1), headers: req.headers, body: raw });
    const prefix = "/api/v1/quarnel/mcp/official/";
    if (!url.pathname.startsWith(prefix)) return send(res, 404, { code: 404, message: "not found" });
    const route = url.pathname.slice(prefix.length);
    const failure = state.failures[route];
    if (failure) return send(res, failure.status || 400, { code: failure.code || 1, message: failure.message || "failed" });
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch {
      return send(res, 400, { code: 400, message: "bad json" });
    }
    switch (route) {
      case "status":
        return send(res, 200, { code: 0, message: "ok", data: statusOf(url.searchParams.get("client_kind")) });
      case "enable":
      case "rotate-token": {
        const k = body.client_kind || "chatgpt";
        state.enabled[k] = true;
        return send(res, 200, { code: 0, message: "ok", data: statusOf(k) });
      }
      case "disable": {
        const any = state.enabled.chatgpt || state.enabled.gemini;
        if (!any) return send(res, 400, { code: 40301, message: "official_mcp_not_enabled" });
        if (body.client_kind) state.enabled[body.client_kind] = false;
        else state.enabled = { chatgpt: false, gemini: false };
        return send(res, 200, { code: 0, message: "ok", data: { enabled: false, device_online: false } });
      }
      case "heartbeat":
        return send(res, 200, { code: 0, message: "ok", data: statusOf("chatgpt") });
      case "pull": {
        if (!state.enabled.chatgpt && !state.enabled.gemini) {
          return send(res, 400, { code: 40301, message: "official_mcp_not_enabled" });
        }
        if (state.pullQueue.length > 0 || state.cancelIds.length > 0) return answerPull(res, null);
        const hold = Math.max(0, Math.min(Number(body.wait_seconds || 0), Number(state.pullHoldSeconds)));
        const entry = { res, timer: null };
        entry.timer = setTimeout(() => {
          heldPulls = heldPulls.filter((p) => p !== entry);
          answerPull(res, null);
        }, hold * 1000);
        heldPulls.push(entry);
        req.socket.on("close", () => {
          clearTimeout(entry.timer);
          heldPulls = heldPulls.filter((p) => p !== entry);
        });
        return;
      }
      case "respond": {
        if ((state.goneIds || []).includes(body.request_id)) {
          return send(res, 404, { code: 40401, message: "official_mcp_request_not_found" });
        }
        responds.push(body);
        send(res, 200, { code: 0, message: "ok", data: {} });
        return finishRoundTrip(body.request_id, { record: body });
      }
      default:
        return send(res, 404, { code: 404, message: "not found" });
    }
  });
});

// ---- WebSocket side ----
const connections = []; // {id, channel, ws}
let nextConnID = 1;
let WebSocketServer = null;
try {
  ({ WebSocketServer } = await import(new URL("../../third_party/npm/node_modules/ws/wrapper.mjs", import.meta.url)));
} catch {
  WebSocketServer = null;
}
const subprotocol = "quarnel.official-mcp.v2";
const wss = WebSocketServer
  ? new WebSocketServer({
      noServer: true,
      perMessageDeflate: true,
      maxPayload: 64 << 20,
      handleProtocols: (protocols) => (state.ws.mode !== "noproto" && protocols.has(subprotocol) ? subprotocol : false),
    })
  : null;

function wsSend(cmd) {
  const live = connections.filter((c) => c.channel === cmd.channel && c.ws.readyState === 1);
  const target = live[live.length - 1];
  if (!target) return false;
  if (cmd.text !== undefined) target.ws.send(String(cmd.text));
  else if (cmd.raw !== undefined) target.ws.send(Buffer.from(cmd.raw, "base64"));
  else {
    const body = cmd.bodyBase64 ? Buffer.from(cmd.bodyBase64, "base64") : Buffer.from(cmd.body || "", "utf8");
    const padded = cmd.bodySize ? Buffer.alloc(cmd.bodySize, 0x61) : body;
    target.ws.send(encodeFrame({ v: 2, ...cmd.header }, padded));
  }
  return true;
}

server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url, "http://127.0.0.1");
  wsEvents.push({ type: "attempt", path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
  if (url.pathname !== "/api/v1/quarnel/mcp/official/connect" || !wss) {
    socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (state.ws.mode === "404" || state.ws.mode === "401") {
    const line = state.ws.mode === "404" ? "404 Not Found" : "401 Unauthorized";
    socket.end(`HTTP/1.1 ${line}\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const conn = { id: nextConnID++, channel: url.searchParams.get("channel_id") || "", ws };
    connections.push(conn);
    wsEvents.push({
      type: "open",
      conn: conn.id,
      channel: conn.channel,
      protocol: ws.protocol,
      extensions: ws.extensions || "",
      query: Object.fromEntries(url.searchParams),
    });
    ws.on("message", (data, isBinary) => {
      if (!isBinary) {
        wsEvents.push({ type: "text", conn: conn.id, channel: conn.channel, text: data.toString("utf8") });
        return;
      }
      const frame = decodeFrame(data);
      if (!frame) {
        wsEvents.push({ type: "bad", conn: conn.id, channel: conn.channel });
        return;
      }
      wsEvents.push({
        type: "frame",
        conn: conn.id,
        channel: conn.channel,
        header: frame.header,
        body: frame.body.toString("utf8"),
      });
      if (frame.header.type === "response" && state.ws.autoAck) {
        ws.send(encodeFrame({ v: 2, type: "response_ack", requestId: frame.header.requestId }));
      }
      if (frame.header.type === "response") {
        finishRoundTrip(frame.header.requestId, { header: frame.header, body: frame.body.toString("utf8") });
      }
    });
    ws.on("close", (code, reason) => {
      wsEvents.push({ type: "close", conn: conn.id, channel: conn.channel, code, reason: reason.toString("utf8") });
    });
  });
});

// ---- CONNECT proxy ----
server.on("connect", (req, client, head) => {
  proxyTargets.push(req.url);
  const [host, port] = req.url.split(":");
  const upstream = net.connect(Number(port), host, () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.destroy());
  client.on("error", () => upstream.destroy());
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
