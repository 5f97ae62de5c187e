// Loaded into the Studio with --require. Projects resolve every package from the runtime's
// node_modules and the project's own dependency folder (REMOTION_NODE_MODULES and
// REMOTION_EXTRA_NODE_MODULES), and the bundler never writes its cache into the project.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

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
  Config.overrideWebpackConfig((config) => ({
    ...config,
    resolve: { ...(config.resolve || {}), modules: moduleDirectories() },
  }));
} catch {
  // Without the command-line configuration there is nothing to register.
}
