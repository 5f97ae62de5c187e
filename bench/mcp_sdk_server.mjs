// The TypeScript SDK's own streamable HTTP server for the round-trip benchmark: stateful
// sessions (one transport and server per session, as the SDK's examples keep them), plain
// JSON responses, and an "echo" tool of the same shape as the C++ side's.
//
//   node mcp_sdk_server.mjs        prints {"port": N} once listening on 127.0.0.1
//
// The SDK is looked up under MCP_SDK_DIR, else under this checkout's third_party/npm.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(here, '../third_party/npm/node_modules');
const sdk = process.env.MCP_SDK_DIR ?? join(modules, '@modelcontextprotocol/sdk');
if (!existsSync(join(sdk, 'dist/esm/server/mcp.js'))) {
  console.error('the MCP TypeScript SDK is not installed (run scripts/setup.sh)');
  process.exit(3);
}
const load = rel => import(pathToFileURL(join(sdk, 'dist/esm', rel)).href);
const { McpServer } = await load('server/mcp.js');
const { StreamableHTTPServerTransport } = await load('server/streamableHttp.js');
const { isInitializeRequest } = await load('types.js');
const z = await import(pathToFileURL(join(dirname(dirname(sdk)), 'zod/index.js')).href);

const transports = new Map();

function newSession() {
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: id => transports.set(id, transport),
  });
  transport.onclose = () => transports.delete(transport.sessionId);
  const server = new McpServer({ name: 'sdk-bench', version: '1.0.0' });
  server.registerTool('echo', {
    description: 'Answers with its text',
    inputSchema: { text: z.string().describe('what to echo') },
  }, async ({ text }) => ({ content: [{ type: 'text', text }] }));
  return { transport, server };
}

const httpServer = http.createServer(async (req, res) => {
  try {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (req.method !== 'POST' || !isInitializeRequest(parsed)) {
        res.writeHead(sid ? 404 : 400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'no session' }, id: null }));
        return;
      }
      const s = newSession();
      await s.server.connect(s.transport);
      transport = s.transport;
    }
    await transport.handleRequest(req, res, parsed);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  }
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: httpServer.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));  // ends with its parent
process.stdin.resume();
