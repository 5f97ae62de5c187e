// Test driver: runs a scenario of MCP client steps with the official TypeScript SDK and
// prints one JSON object with the outcome of each step.
//
//   node mcp_client.mjs [scenario.json]      (the scenario is read from stdin without a file)
//
// Scenario:
//   {
//     "timeoutMs": 30000,                  // whole run; partial results are printed on expiry
//     "stopOnError": true,                 // skip the remaining steps after a failed one
//     "steps": [
//       {"op": "connect", "client": "a", "url": "http://127.0.0.1:1234/mcp",
//        "headers": {"Authorization": "Bearer t"}, "clientName": "driver"},
//       {"op": "connect", "client": "s", "transport": "stdio", "command": "node", "args": [...], "env": {...}},
//       {"op": "listTools", "client": "a"},
//       {"op": "callTool", "client": "a", "name": "echo", "arguments": {...}, "meta": {...},
//        "abortAfterMs": 100, "timeoutMs": 10000},
//       {"op": "startCall", "client": "a", "as": "slow", "name": "...", "arguments": {...}},
//       {"op": "awaitCall", "as": "slow"},
//       {"op": "waitNotification", "client": "a", "method": "notifications/tools/list_changed", "timeoutMs": 5000},
//       {"op": "pendingNotifications", "client": "a", "method": "notifications/tools/list_changed"},
//       {"op": "sleep", "ms": 500},
//       {"op": "ping", "client": "a"},
//       {"op": "request", "client": "a", "method": "tools/list", "params": {}},
//       {"op": "terminate", "client": "a"},          // DELETE the session
//       {"op": "close", "client": "a"},
//       {"op": "oauthConnect", "client": "o", "url": "https://host/mcp", "redirectUrl": "http://127.0.0.1:9/cb",
//        "clientMetadataUrl": "https://docs/client.json", "decision": "approve", "settingsToken": "t",
//        "approve": {"shellUrl": "http://127.0.0.1:5/", "token": "s"}},
//       {"op": "oauthRefresh", "client": "o"}
//     ]
//   }
//
// Output: {"ok": <all steps ok>, "results": [{"op", "client", "ok", "error"?, ...step data}]}.
// connect reports sessionId, protocolVersion, serverInfo, capabilities and instructions;
// listTools reports tools; callTool and awaitCall report result; waitNotification reports
// notification. oauthConnect runs the SDK's OAuth flow against the server (dynamic registration,
// or the URL-based client id when clientMetadataUrl is given), loads the consent page, confirms
// it (in the desktop interface through the headless shell's event stream and binding when
// "approve" is given, with the settings token when "settingsToken" is given), posts the
// decision, exchanges the code and connects with the tokens; it reports the page's confirmation
// code, the desktop event, the redirect Location and the tokens, or `denied` with the redirect's
// error (no connection then). oauthRefresh calls the SDK's auth() again with the stored tokens
// and reports the old and new tokens. Exit status 0 when every step succeeded, 1 otherwise, 3 when the SDK is not
// installed (nothing run).
//
// The SDK is looked up under MCP_SDK_DIR, else under QUARNEL_TEST_SOURCE_DIR's
// third_party/npm/node_modules, else next to this checkout's third_party folder.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function sdkDir() {
  const candidates = [];
  if (process.env.MCP_SDK_DIR) candidates.push(process.env.MCP_SDK_DIR);
  if (process.env.QUARNEL_TEST_SOURCE_DIR) {
    candidates.push(join(process.env.QUARNEL_TEST_SOURCE_DIR, 'third_party/npm/node_modules/@modelcontextprotocol/sdk'));
  }
  candidates.push(resolve(here, '../../third_party/npm/node_modules/@modelcontextprotocol/sdk'));
  return candidates.find(d => existsSync(join(d, 'dist/esm/client/index.js')));
}

const sdk = sdkDir();
if (!sdk) {
  process.stdout.write(JSON.stringify({ ok: false, skipped: 'the MCP TypeScript SDK is not installed (run scripts/setup.sh)' }) + '\n');
  process.exit(3);
}
const load = rel => import(pathToFileURL(join(sdk, 'dist/esm', rel)).href);
const { Client } = await load('client/index.js');
const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');
const { StdioClientTransport } = await load('client/stdio.js');
const { ResultSchema } = await load('types.js');
const { auth } = await load('client/auth.js');

// Standard input is read as a stream: a large scenario on a non-blocking pipe would make a
// synchronous read fail with EAGAIN.
async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}
const scenario = JSON.parse(process.argv[2] ? readFileSync(process.argv[2], 'utf8') : await readStdin());
const results = [];
const clients = new Map();  // name -> {client, transport, notifications, waiters}
const pending = new Map();  // startCall label -> promise of a result record

function finish(code) {
  const ok = results.length > 0 && results.every(r => r.ok);
  process.stdout.write(JSON.stringify({ ok, results }) + '\n', () => process.exit(code ?? (ok ? 0 : 1)));
}

const deadline = setTimeout(() => {
  results.push({ op: 'timeout', ok: false, error: `scenario did not finish within ${scenario.timeoutMs ?? 30000} ms` });
  finish(1);
}, scenario.timeoutMs ?? 30000);

function entry(name) {
  const c = clients.get(name ?? 'default');
  if (!c) throw new Error(`no connected client ${JSON.stringify(name ?? 'default')}`);
  return c;
}

function requestOptions(step) {
  const opts = {};
  if (step.timeoutMs) opts.timeout = step.timeoutMs;
  if (step.abortAfterMs !== undefined) {
    const ac = new AbortController();
    setTimeout(() => ac.abort(new Error('aborted by the scenario')), step.abortAfterMs);
    opts.signal = ac.signal;
  }
  return opts;
}

function callParams(step) {
  const params = { name: step.name, arguments: step.arguments };
  if (step.meta) params._meta = step.meta;
  return params;
}

async function connect(step) {
  const name = step.client ?? 'default';
  const client = new Client({ name: step.clientName ?? 'quarnel-test-driver', version: '1.0.0' }, { capabilities: {} });
  const c = { client, notifications: [], waiters: [] };
  client.fallbackNotificationHandler = async n => {
    c.notifications.push(n);
    for (const w of c.waiters.splice(0)) w();
  };
  client.onerror = () => {};  // stream hiccups are reported through the steps that suffer them
  if (step.transport === 'stdio') {
    c.transport = new StdioClientTransport({ command: step.command, args: step.args ?? [], env: step.env, stderr: 'ignore' });
  } else {
    c.transport = new StreamableHTTPClientTransport(new URL(step.url), { requestInit: { headers: step.headers ?? {} } });
  }
  await client.connect(c.transport);
  clients.set(name, c);
  return {
    sessionId: c.transport.sessionId,
    protocolVersion: c.transport.protocolVersion,
    serverInfo: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    instructions: client.getInstructions(),
  };
}

async function waitNotification(step) {
  const c = entry(step.client);
  const method = step.method ?? 'notifications/tools/list_changed';
  const limit = Date.now() + (step.timeoutMs ?? 5000);
  for (;;) {
    const i = c.notifications.findIndex(n => n.method === method);
    if (i >= 0) return { notification: c.notifications.splice(i, 1)[0] };
    const left = limit - Date.now();
    if (left <= 0) throw new Error(`no ${method} within ${step.timeoutMs ?? 5000} ms`);
    await new Promise(r => {
      const t = setTimeout(r, left);
      c.waiters.push(() => { clearTimeout(t); r(); });
    });
  }
}

// An OAuth client provider that keeps everything in memory and records the authorization URL
// instead of opening a browser.
function memoryProvider(step) {
  const store = { state: 'st-' + Math.random().toString(36).slice(2) };
  return {
    store,
    get redirectUrl() { return step.redirectUrl; },
    get clientMetadataUrl() { return step.clientMetadataUrl; },
    get clientMetadata() {
      return {
        client_name: step.clientName ?? 'quarnel-test-driver',
        redirect_uris: [step.redirectUrl],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        token_endpoint_auth_method: 'none',
      };
    },
    state: async () => store.state,
    clientInformation: async () => store.client,
    saveClientInformation: async info => { store.client = info; },
    tokens: async () => store.tokens,
    saveTokens: async t => { store.tokens = t; },
    redirectToAuthorization: async url => { store.authorizationUrl = url; },
    saveCodeVerifier: async v => { store.verifier = v; },
    codeVerifier: async () => store.verifier,
  };
}

// Reads server-sent events from the headless shell until `match` accepts one; its payload.
async function awaitShellEvent(shell, name, match, timeoutMs) {
  const ac = new AbortController();
  const timer = setTimeout(() => ac.abort(), timeoutMs);
  try {
    const res = await fetch(new URL('/events', shell.shellUrl), { headers: { 'X-Quarnel-Token': shell.token }, signal: ac.signal });
    if (!res.ok) throw new Error(`event stream answered ${res.status}`);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    let event = '';
    let data = [];
    shell.connected?.();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error('event stream ended');
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split(/\r\n|\r|\n/);
      buffer = lines.pop();
      for (const line of lines) {
        if (line === '') {
          if (event === name && data.length) {
            const payload = JSON.parse(data.join('\n'));
            if (await match(payload)) return payload;
          }
          event = '';
          data = [];
        } else if (line.startsWith('event:')) {
          event = line.slice(6).trim();
        } else if (line.startsWith('data:')) {
          data.push(line.slice(5).replace(/^ /, ''));
        }
      }
    }
  } finally {
    clearTimeout(timer);
    ac.abort();
  }
}

async function oauthConnect(step) {
  const provider = memoryProvider(step);
  const out = {};
  const first = await auth(provider, { serverUrl: step.url });
  if (first !== 'REDIRECT') throw new Error(`auth() answered ${first} before any consent`);
  out.clientId = provider.store.client?.client_id;
  out.authorizationUrl = String(provider.store.authorizationUrl);

  // The desktop's event stream is open before the page is loaded, so its event is not missed.
  // The stream may still carry the event of an earlier request, so the event taken is the
  // one naming this page's request (known once the page is read).
  let eventPromise;
  let knowRequest;
  const pageRequest = new Promise(r => { knowRequest = r; });
  if (step.approve) {
    let connected;
    const ready = new Promise(r => { connected = r; });
    eventPromise = awaitShellEvent({ ...step.approve, connected }, 'canvas:oauth-consent-requested',
                                   async payload => payload.requestId === await pageRequest, step.timeoutMs ?? 60000);
    eventPromise.catch(() => {});
    await ready;
  }
  const page = await fetch(provider.store.authorizationUrl, { headers: { 'Accept-Language': 'en-US' } });
  const html = await page.text();
  if (page.status !== 200) throw new Error(`consent page answered ${page.status}: ${html}`);
  out.pageCode = (html.match(/id="confirmation-code">([^<]*)</) ?? [])[1];
  out.pageHasTokenField = html.includes('name="settings_token"');
  const requestId = (html.match(/name="request_id" value="([^"]*)"/) ?? [])[1];
  knowRequest(requestId);
  const action = (html.match(/<form method="post" action="([^"]*)"/) ?? [])[1].replace(/&amp;/g, '&');
  if (eventPromise) {
    out.event = await eventPromise;
    const res = await fetch(new URL('/bind/CanvasDecideOAuthConsent', step.approve.shellUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quarnel-Token': step.approve.token },
      body: JSON.stringify([out.event.requestId, 'approve']),
    });
    out.desktopAnswer = res.status;
  }
  const form = new URLSearchParams({ request_id: requestId, decision: step.decision ?? 'approve' });
  if (step.settingsToken) form.set('settings_token', step.settingsToken);
  const posted = await fetch(action, { method: 'POST', body: form, redirect: 'manual' });
  out.location = posted.headers.get('location');
  if (posted.status !== 302 || !out.location) throw new Error(`decision answered ${posted.status}`);
  const back = new URL(out.location);
  if (back.searchParams.get('state') !== provider.store.state) throw new Error('the redirect lost the state');
  if (back.searchParams.get('error')) {
    out.denied = back.searchParams.get('error');
    return out;
  }
  const second = await auth(provider, { serverUrl: step.url, authorizationCode: back.searchParams.get('code') });
  if (second !== 'AUTHORIZED') throw new Error(`auth() answered ${second} after the code`);
  out.tokens = provider.store.tokens;

  const name = step.client ?? 'default';
  const client = new Client({ name: step.clientName ?? 'quarnel-test-driver', version: '1.0.0' }, { capabilities: {} });
  const c = { client, notifications: [], waiters: [], provider, url: step.url };
  client.onerror = () => {};
  c.transport = new StreamableHTTPClientTransport(new URL(step.url), { authProvider: provider });
  await client.connect(c.transport);
  clients.set(name, c);
  out.sessionId = c.transport.sessionId;
  return out;
}

async function oauthRefresh(step) {
  const c = entry(step.client);
  const before = c.provider.store.tokens;
  const result = await auth(c.provider, { serverUrl: c.url });
  return { result, before, after: c.provider.store.tokens };
}

const ops = {
  connect,
  oauthConnect,
  oauthRefresh,
  listTools: async step => ({ tools: (await entry(step.client).client.listTools()).tools }),
  callTool: async step => ({ result: await entry(step.client).client.callTool(callParams(step), undefined, requestOptions(step)) }),
  startCall: async step => {
    const p = entry(step.client).client.callTool(callParams(step), undefined, requestOptions(step));
    pending.set(step.as, p.then(result => ({ ok: true, result }), e => ({ ok: false, error: String(e?.message ?? e) })));
    return {};
  },
  awaitCall: async step => {
    const r = await pending.get(step.as);
    if (!r) throw new Error(`no call started as ${JSON.stringify(step.as)}`);
    if (!r.ok) throw new Error(r.error);
    return { result: r.result };
  },
  waitNotification,
  // The notifications of the method received and not yet taken by waitNotification.
  pendingNotifications: async step => {
    const method = step.method ?? 'notifications/tools/list_changed';
    return { notifications: entry(step.client).notifications.filter(n => n.method === method) };
  },
  sleep: async step => { await new Promise(r => setTimeout(r, step.ms ?? 0)); return {}; },
  ping: async step => ({ result: await entry(step.client).client.ping() }),
  request: async step => ({
    result: await entry(step.client).client.request({ method: step.method, params: step.params ?? {} }, ResultSchema, requestOptions(step)),
  }),
  terminate: async step => {
    const c = entry(step.client);
    await c.transport.terminateSession();
    return {};
  },
  close: async step => {
    const c = entry(step.client);
    clients.delete(step.client ?? 'default');
    await c.client.close();
    return {};
  },
};

for (const step of scenario.steps ?? []) {
  const record = { op: step.op, client: step.client ?? 'default' };
  try {
    const op = ops[step.op];
    if (!op) throw new Error(`unknown op ${JSON.stringify(step.op)}`);
    Object.assign(record, await op(step), { ok: true });
  } catch (e) {
    record.ok = false;
    record.error = String(e?.message ?? e);
  }
  results.push(record);
  if (!record.ok && scenario.stopOnError !== false) break;
}
for (const [, c] of clients) {
  try { await c.client.close(); } catch { /* closing at the end is best effort */ }
}
clearTimeout(deadline);
finish();
