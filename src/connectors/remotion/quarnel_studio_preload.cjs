// Loaded into the Studio with --require. Every TCP server of the process listens on
// 127.0.0.1 alone, whatever address the Studio asks for; projects resolve every package from
// the runtime's node_modules and the project's own dependency folder (REMOTION_NODE_MODULES
// and REMOTION_EXTRA_NODE_MODULES), and the bundler never writes its cache into the project.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

// The Studio binds its page server and its other servers to every address ("0.0.0.0" or
// "::"), and its write calls check only that Origin matches Host, which any client can set.
// Every listener of this process goes through net.Server's listen (HTTP, HTTPS and HTTP/2
// servers and the WebSocket servers riding on them included), so the address is pinned
// there: a port listens on the loopback address, a Unix socket path or an inherited handle
// is left as it is.
const loopback = '127.0.0.1';
const isPort = (value) =>
  typeof value === 'number' || (typeof value === 'string' && value !== '' && /^[0-9]+$/.test(value));
const originalListen = net.Server.prototype.listen;
if (!originalListen.quarnelLoopback) {
  const pinnedListen = function (...args) {
    const first = args[0];
    if (args.length === 0 || typeof first === 'function' || first === undefined || first === null) {
      // listen() and listen(callback): a free port on every address, here on loopback.
      return originalListen.call(this, 0, loopback, ...args.slice(first === undefined || first === null ? 1 : 0));
    }
    if (isPort(first)) {
      // listen(port[, host][, backlog][, callback]): the host, when given, is replaced.
      const rest = typeof args[1] === 'string' || args[1] === undefined || args[1] === null ? args.slice(2) : args.slice(1);
      return originalListen.call(this, first, loopback, ...rest);
    }
    if (typeof first === 'object' && !('path' in first) && !('fd' in first) && !('handle' in first) && !('_handle' in first)) {
      // listen(options[, callback]) with a port (or none, a free one).
      const options = { ...first, host: loopback };
      delete options.ipv6Only;
      return originalListen.call(this, options, ...args.slice(1));
    }
    return originalListen.apply(this, args);
  };
  pinnedListen.quarnelLoopback = true;
  net.Server.prototype.listen = pinnedListen;
}

const moduleDirectories = () =>
  [process.env.REMOTION_NODE_MODULES || '', process.env.REMOTION_EXTRA_NODE_MODULES || ''].filter(
    (dir) => dir !== '',
  );

// The bundler's package folder, found from its entry point (its internal files are loaded by
// absolute path, which an export map does not restrict).
function bundlerRoot() {
  let dir;
  try {
    dir = path.dirname(require.resolve('@remotion/bundler'));
  } catch {
    return null;
  }
  for (;;) {
    try {
      if (JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).name === '@remotion/bundler') return dir;
    } catch {
      // not the package's own folder yet
    }
    const parent = path.dirname(dir);
    if (parent === dir) return null;
    dir = parent;
  }
}

// The Studio calls the bundler's configuration builders without a caching option, and the
// default puts a cache into the project's node_modules: every call runs with caching off.
function wrapBuilder(root, file, exportName) {
  let target;
  try {
    target = require(path.join(root, 'dist', file));
  } catch {
    return;
  }
  const original = target && target[exportName];
  if (typeof original !== 'function' || original.quarnelWrapped) return;
  const wrapped = function (options, ...rest) {
    return original.call(this, { ...(options || {}), enableCaching: false }, ...rest);
  };
  wrapped.quarnelWrapped = true;
  try {
    target[exportName] = wrapped;
  } catch {
    Object.defineProperty(target, exportName, { value: wrapped, configurable: true, writable: true });
  }
}

const root = bundlerRoot();
if (root) {
  wrapBuilder(root, 'webpack-config.js', 'webpackConfig');
  wrapBuilder(root, 'rspack-config.js', 'rspackConfig');
}

try {
  const { Config } = require('@remotion/cli/config');
  // Lazy compilation would serve its event stream from a server of its own, on a port the
  // page reaches beside the preview's proxy: without it the page talks to the Studio's page
  // server alone.
  Config.overrideWebpackConfig((config) => ({
    ...config,
    experiments: { ...(config.experiments || {}), lazyCompilation: false },
    resolve: { ...(config.resolve || {}), modules: moduleDirectories() },
  }));
} catch {
  // Without the command-line configuration there is nothing to register.
}
