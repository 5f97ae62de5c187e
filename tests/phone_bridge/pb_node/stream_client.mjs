// A phone's message stream client on the npm package ws: opens the stream address given
// (with an Origin header when a second argument is given) and prints one JSON line per
// happening: {"open": true}, {"notice": <the text message, parsed>}, {"status": N} for a
// refused handshake, {"closed": true} at the end.
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const wsModule = join(here, '../../../third_party/npm/node_modules/ws/wrapper.mjs');
const { default: WebSocket } = await import(pathToFileURL(wsModule).href);

const [url, origin] = process.argv.slice(2);
const say = value => process.stdout.write(JSON.stringify(value) + '\n');
const socket = new WebSocket(url, origin ? { origin } : {});
socket.on('open', () => say({ open: true }));
socket.on('message', data => say({ notice: JSON.parse(data.toString()) }));
socket.on('unexpected-response', (request, response) => {
  say({ status: response.statusCode });
  request.destroy();
  process.exit(0);
});
socket.on('error', error => say({ error: String(error.message || error) }));
socket.on('close', () => {
  say({ closed: true });
  process.exit(0);
});
