// Stand-in bundler: `bundle()` reads every <Composition .../> element of the entry file's folder
// (id, width, height, fps, durationInFrames) into a temporary serve folder, removed when the
// process exits.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function attribute(text, name) {
  const m = new RegExp(`\\b${name}=(?:"([^"]*)"|'([^']*)'|\\{\\s*(\\d+)\\s*\\})`).exec(text);
  if (!m) return undefined;
  return m[3] !== undefined ? Number(m[3]) : (m[1] ?? m[2]);
}

exports.bundle = async function bundle({ entryPoint, onProgress, webpackOverride }) {
  if (!fs.statSync(entryPoint).isFile()) throw new Error(`entry point is not a file: ${entryPoint}`);
  if (onProgress) onProgress(10);
  const config = typeof webpackOverride === 'function' ? webpackOverride({}) : {};
  const dir = path.dirname(entryPoint);
  const compositions = [];
  for (const name of fs.readdirSync(dir).sort()) {
    if (!/\.(tsx|ts|jsx|js)$/.test(name)) continue;
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    for (const m of text.matchAll(/<Composition\b([\s\S]*?)\/>/g)) {
      compositions.push({
        id: attribute(m[1], 'id'),
        width: attribute(m[1], 'width'),
        height: attribute(m[1], 'height'),
        fps: attribute(m[1], 'fps'),
        durationInFrames: attribute(m[1], 'durationInFrames'),
        defaultProps: {},
      });
    }
  }
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-bundle-'));
  process.on('exit', () => fs.rmSync(out, { recursive: true, force: true }));
  fs.writeFileSync(path.join(out, 'bundle.json'), JSON.stringify({ compositions, modules: config.resolve?.modules ?? null }));
  if (onProgress) onProgress(100);
  return out;
};
