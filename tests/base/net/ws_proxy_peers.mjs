// Peers of the WebSocket client's proxy tests, one per mode; each prints "ready" once it
// listens.
//
//   echo <address> <port> <tlsPort> <cert> <key>
//     A WebSocket server on <port> and the same over TLS on <tlsPort>. Every text message
//     comes back as "ws:<text>" or "wss:<text>", so the client sees which one it reached.
//
//   connect-proxy <port> <cert> <key> <log> [<user:password>]
//     An HTTPS proxy on 127.0.0.1:<port>: TLS with the client, then CONNECT. Each request is
//     appended to <log> as "<target> <Proxy-Authorization or ->" before it is answered. With
//     credentials, a request without them is refused with 407.
import { appendFileSync, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [mode, ...args] = process.argv.slice(2);

async function echo([address, port, tlsPort, cert, key]) {
  const wsModule = join(here, '../../../third_party/npm/node_modules/ws/wrapper.mjs');
  const { WebSocketServer } = await import(pathToFileURL(wsModule).href);
  const serve = (server, scheme, listenPort) =>
    new Promise(resolve => {
      const wss = new WebSocketServer({ server });
      wss.on('connection', socket => {
        socket.on('message', (data, binary) => {
          if (!binary) socket.send(`${scheme}:${data}`);
        });
      });
      server.listen(Number(listenPort), address, resolve);
    });
  await serve(http.createServer(), 'ws', port);
  await serve(https.createServer({ cert: readFileSync(cert), key: readFileSync(key) }), 'wss', tlsPort);
  console.log('ready');
}

function connectProxy([port, cert, key, log, credentials]) {
  const wanted = credentials ? 'Basic ' + Buffer.from(credentials).toString('base64') : '';
  const server = tls.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, client => {
    client.on('error', () => {});
    let buffered = Buffer.alloc(0);
    const onData = chunk => {
      buffered = Buffer.concat([buffered, chunk]);
      const end = buffered.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onData);
      const [line, ...fields] = buffered.subarray(0, end).toString('latin1').split('\r\n');
      const rest = buffered.subarray(end + 4);
      const [method, target] = line.split(' ');
      const auth = fields.find(f => /^proxy-authorization:/i.test(f));
      const authValue = auth ? auth.slice(auth.indexOf(':') + 1).trim() : '';
      appendFileSync(log, `${target} ${authValue || '-'}\n`);
      if (method !== 'CONNECT') return client.end('HTTP/1.1 405 Method Not Allowed\r\n\r\n');
      if (wanted && authValue !== wanted) return client.end('HTTP/1.1 407 Proxy Authentication Required\r\n\r\n');
      const colon = target.lastIndexOf(':');
      const host = target.slice(0, colon).replace(/^\[(.*)\]$/, '$1');
      let open = false;
      const upstream = net.connect(Number(target.slice(colon + 1)), host, () => {
        open = true;
        client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        if (rest.length) upstream.write(rest);
        client.pipe(upstream);
        upstream.pipe(client);
      });
      upstream.on('error', () => (open ? client.destroy() : client.end('HTTP/1.1 502 Bad Gateway\r\n\r\n')));
      client.on('close', () => upstream.destroy());
    };
    client.on('data', onData);
  });
  server.listen(Number(port), '127.0.0.1', () => console.log('ready'));
}

if (mode === 'echo') {
  await echo(args);
} else if (mode === 'connect-proxy') {
  connectProxy(args);
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
