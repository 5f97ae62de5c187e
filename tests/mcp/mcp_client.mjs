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
//       {"op": "close", "client": "a"}
//     ]
//   }
//
// Output: {"ok": <all steps ok>, "results": [{"op", "client", "ok", "error"?, ...step data}]}.
// connect reports sessionId, protocolVersion, serverInfo, capabilities and instructions;
// listTools reports tools; callTool and awaitCall report result; waitNotification reports
// notification. Exit status 0 when every step succeeded, 1 otherwise, 3 when the SDK is not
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

const ops = {
  connect,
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
