#!/usr/bin/env node
// Stand-in for the runtime's command line: only `studio <entry> --port N ...`, serving a small
// page that names the entry file on 127.0.0.1:N.
'use strict';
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
      // What the preload's webpack override makes of an empty configuration.
      modules: typeof override === 'function' ? override({}).resolve.modules : null,
    }),
  );
}
const escape = (s) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
http
  .createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>Studio</title><p id="entry">${escape(entry)}</p>\n`);
  })
  .listen(port, '127.0.0.1');
