// A stand-in for the maker's hosted MCP relay, for tests: the control routes under
// /api/v1/quarnel/mcp/official/ in the {code, message, data} envelope, with per-kind
// "enabled" flags the test scripts, refusals and failures on demand, and a record of every
// request (method, path, query, headers, raw body) read back over /__fake/requests.
// Usage: node fake_relay.mjs; prints "PORT <n>" once it listens on 127.0.0.1.
import http from "node:http";

const state = {
  enabled: { chatgpt: false, gemini: false },
  serverURL: "https://relay.example.test/mcp/device-1",
  tokenExpiresAt: "2030-01-01T00:00:00Z",
  // route name → {status, code, message} answered instead of the normal answer
  failures: {},
  // how many more status reads of a kind still say enabled after a switch-off
  lingering: { chatgpt: 0, gemini: 0 },
};
const requests = [];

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
      return send(res, 200, state);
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
      default:
        return send(res, 404, { code: 404, message: "not found" });
    }
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
