#!/usr/bin/env node
// Stand-in for the runtime's command line: only `studio <entry> --port N ...`, serving a small
// page that names the entry file on port N with the real Studio's rules that the program
// meets: it binds every address ("0.0.0.0" with --ipv4, as the real one does), starts a
// second event-stream server on every address, answers its write calls (POST /api/...) only
// when Origin names the Host it was asked for, streams server-sent events on /events and
// switches /ws to a WebSocket connection that echoes the bytes it is sent.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const args = process.argv.slice(2);
if (args[0] !== 'studio') {
  console.error('stand-in command line: only "studio" is implemented');
  process.exit(2);
}
const entry = args[1];
const port = Number(args[args.indexOf('--port') + 1]);
const host = args.includes('--ipv4') ? '0.0.0.0' : '::';
const override = globalThis.standInWebpackOverride;
const markers = process.env.REMOTION_STANDIN_MARKERS;
if (markers) {
  fs.writeFileSync(
    path.join(markers, 'studio.json'),
    JSON.stringify({
      pid: process.pid,
      argv: process.argv,
      execArgv: process.execArgv,
      cwd: process.cwd(),
      environment: Object.keys(process.env),
      nodeOptions: process.env.NODE_OPTIONS || '',
      // What the preload's webpack override makes of an empty configuration.
      modules: typeof override === 'function' ? override({}).resolve.modules : null,
    }),
  );
}
// Forced failures: REMOTION_STANDIN_STUDIO_MODE "exit" ends before listening, "silent" never
// listens.
const mode = process.env.REMOTION_STANDIN_STUDIO_MODE || '';
if (mode === 'exit') process.exit(1);
if (mode === 'silent') setInterval(() => {}, 1000);
const escape = (s) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

// The real Studio's check of its write calls.
function sameOrigin(req) {
  const { origin, host: hostHeader } = req.headers;
  if (typeof origin !== 'string') return req.method === 'GET' || req.method === 'HEAD';
  try {
    return new URL(origin).origin === `http://${hostHeader}`;
  } catch {
    return false;
  }
}

const server = http.createServer((req, res) => {
  if (req.url === '/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write('data: {"type":"init"}\n\n');
    const timer = setInterval(() => res.write('data: {"type":"ping"}\n\n'), 200);
    req.on('close', () => clearInterval(timer));
    return;
  }
  if (req.url.startsWith('/api/')) {
    if (!sameOrigin(req)) {
      res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end('Request from different origin not allowed');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ success: true, host: req.headers.host, origin: req.headers.origin || '', referer: req.headers.referer || '' }));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>Studio</title><p id="entry">${escape(entry)}</p>\n`);
});
server.on('upgrade', (req, socket) => {
  const key = req.headers['sec-websocket-key'];
  if (req.url !== '/ws' || !key) {
    socket.destroy();
    return;
  }
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.on('data', (chunk) => socket.write(chunk));
});
if (mode !== 'silent') {
  server.listen({ port, host });
  // The bundler's own event-stream server, on a port of its choosing.
  http.createServer((req, res) => res.writeHead(200, { 'Content-Type': 'text/event-stream' })).listen(0, host);
}
