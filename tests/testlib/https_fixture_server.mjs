// A loopback HTTPS server for the managed-runtime tests. Started by the tests with a
// certificate they made for 127.0.0.1; prints "LISTENING <port>" once ready.
//
//   node https_fixture_server.mjs --cert server.pem --key server.key --root DIR
//
// Routes:
//   /files/<path>           a file under DIR (404 when absent)
//   /chain/<n>/<route>      n relative redirects (302) one after another, then <route>
//   /to-http/<route>        a redirect to the same route over plain http://
//   /upper-https/<route>    a redirect to the same route with the scheme written "HTTPS://"
//   /status/<code>          an empty answer with that status
//   /bytes/<n>              n bytes of a fixed pattern, streamed, never held whole
//   /bytes/<n>/sha256       the hexadecimal SHA-256 of that body
//   /chunked/<n>            n bytes of the pattern without a declared length (chunked)
//   /declared/<n>           a 200 answer that declares n bytes and then sends nothing
//   /slow/<ms>              "ok" after ms milliseconds
//   /typed/<type>/<path>    a file under DIR served with the Content-Type <type> (URL-encoded)
//                           A file answers "Range: bytes=<n>-" with 206 and the rest, or 416
//                           when n is at or past its end;
//   /norange/<path>         the same file answered whole (200) whatever the range.
//   /requests               the requests seen so far (this route left out), oldest first, as a
//                           JSON list of {"path", "userAgent", "range"}
import { createHash } from 'node:crypto';
import { createReadStream, statSync, readFileSync } from 'node:fs';
import { STATUS_CODES } from 'node:http';
import { createServer } from 'node:https';
import { join, normalize } from 'node:path';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}

const CHUNK = Buffer.alloc(65536);
for (let i = 0; i < CHUNK.length; i++) CHUNK[i] = (i * 7 + 3) % 251;

function patternDigest(n) {
  const h = createHash('sha256');
  let left = n;
  while (left > 0) {
    const take = Math.min(left, CHUNK.length);
    h.update(take === CHUNK.length ? CHUNK : CHUNK.subarray(0, take));
    left -= take;
  }
  return h.digest('hex');
}

function streamPattern(res, n) {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(n) });
  let left = n;
  let closed = false;
  res.on('close', () => { closed = true; });
  const pump = () => {
    while (left > 0 && !closed) {
      const take = Math.min(left, CHUNK.length);
      left -= take;
      const ok = res.write(take === CHUNK.length ? CHUNK : CHUNK.subarray(0, take));
      if (!ok) {
        res.once('drain', pump);
        return;
      }
    }
    if (!closed) res.end();
  };
  pump();
}

function route(req, res, path) {
  let m;
  if ((m = path.match(/^\/chain\/(\d+)(\/.*)$/))) {
    const n = Number(m[1]);
    if (n > 0) {
      // Relative targets, so the client has to resolve each one against the last URL.
      res.writeHead(302, { Location: `/chain/${n - 1}${m[2]}` });
      res.end();
      return;
    }
    route(req, res, m[2]);
    return;
  }
  if ((m = path.match(/^\/to-http(\/.*)$/))) {
    res.writeHead(302, { Location: `http://127.0.0.1:${server.address().port}${m[1]}` });
    res.end();
    return;
  }
  if ((m = path.match(/^\/upper-https(\/.*)$/))) {
    res.writeHead(302, { Location: `HTTPS://127.0.0.1:${server.address().port}${m[1]}` });
    res.end();
    return;
  }
  if ((m = path.match(/^\/status\/(\d+)$/))) {
    const code = Number(m[1]);
    res.writeHead(code, STATUS_CODES[code] || 'Unknown');
    res.end();
    return;
  }
  if ((m = path.match(/^\/bytes\/(\d+)\/sha256$/))) {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(patternDigest(Number(m[1])));
    return;
  }
  if ((m = path.match(/^\/bytes\/(\d+)$/))) {
    streamPattern(res, Number(m[1]));
    return;
  }
  if ((m = path.match(/^\/chunked\/(\d+)$/))) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    let left = Number(m[1]);
    while (left > 0) {
      const take = Math.min(left, CHUNK.length);
      left -= take;
      res.write(take === CHUNK.length ? CHUNK : CHUNK.subarray(0, take));
    }
    res.end();
    return;
  }
  if ((m = path.match(/^\/declared\/(\d+)$/))) {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': m[1] });
    res.flushHeaders();
    return;  // the body never comes; the client ends the exchange
  }
  if ((m = path.match(/^\/slow\/(\d+)$/))) {
    const timer = setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    }, Number(m[1]));
    res.on('close', () => clearTimeout(timer));
    return;
  }
  let contentType = 'application/octet-stream';
  let ranges = true;
  if ((m = path.match(/^\/norange(\/.*)$/))) {
    ranges = false;
    path = '/files' + m[1];
  }
  if ((m = path.match(/^\/typed\/([^/]+)(\/.*)$/))) {
    contentType = decodeURIComponent(m[1]);
    path = '/files' + m[2];
  }
  if ((m = path.match(/^\/files\/(.+)$/)) && args.root) {
    const rel = normalize(decodeURIComponent(m[1]));
    if (!rel.startsWith('..')) {
      const file = join(args.root, rel);
      try {
        const st = statSync(file);
        const range = ranges && (req.headers.range || '').match(/^bytes=(\d+)-$/);
        if (st.isFile() && range) {
          const from = Number(range[1]);
          if (from >= st.size) {
            res.writeHead(416, { 'Content-Range': `bytes */${st.size}` });
            res.end();
            return;
          }
          res.writeHead(206, {
            'Content-Type': contentType,
            'Content-Length': String(st.size - from),
            'Content-Range': `bytes ${from}-${st.size - 1}/${st.size}`,
          });
          createReadStream(file, { start: from }).pipe(res);
          return;
        }
        if (st.isFile()) {
          res.writeHead(200, { 'Content-Type': contentType, 'Content-Length': String(st.size) });
          createReadStream(file).pipe(res);
          return;
        }
      } catch {
        // falls through to 404
      }
    }
  }
  res.writeHead(404, 'Not Found');
  res.end();
}

// Every request but those of /requests, in arrival order.
const seen = [];

const server = createServer(
  { cert: readFileSync(args.cert), key: readFileSync(args.key) },
  (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    if (url.pathname === '/requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(seen));
      return;
    }
    seen.push({ path: url.pathname, userAgent: req.headers['user-agent'] || '', range: req.headers.range || '' });
    route(req, res, url.pathname);
  },
);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
