// Every failure code the program returns has an English sentence on the page: the codes are
// the upper-case names in the sources under src/ (Error("CODE", …), the binding's status
// table, the codes in answers), less the names that are not failure codes (environment
// variables the program reads or sets, type names of a database).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const { errorTexts } = await import(pathToFileURL(path.join(root, "frontend/lib/texts/errors.js")).href);

// Names in src/ that look like codes but are not failures: environment variables (where the
// sources read or set them through a table the scan below cannot tell apart) and DuckDB's
// type names.
const notCodes = new Set([
  "ALL_PROXY", "API_KEY", "BASH_ENV", "BLENDER_HOST", "BLENDER_PORT", "CHROMIUM_PATH", "CUDA_VISIBLE_DEVICES",
  "DISABLE_TELEMETRY", "FFMPEG_PATH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "HOST_API_VERSION", "HTTPS_PROXY",
  "HTTP_PROXY", "LC_ALL", "LC_MESSAGES", "MACOSX_DEPLOYMENT_TARGET", "NODE_EXECUTABLE", "NODE_OPTIONS", "NODE_PATH",
  "NO_COLOR", "NO_PROXY", "NPM_CONFIG_CACHE", "NPM_PATH", "PIP_CACHE_DIR", "PLAYWRIGHT_BROWSERS_PATH",
  "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "PYTHON_PATH", "PYTORCH_ENABLE_MPS_FALLBACK", "REMOTION_BROWSER_EXECUTABLE",
  "REMOTION_EXTRA_NODE_MODULES", "REMOTION_NODE_MODULES", "TOKENIZERS_PARALLELISM", "UV_PYTHON_PREFERENCE",
  "WAYLAND_DISPLAY", "WEBKIT_DISABLE_DMABUF_RENDERER", "XDG_CACHE_HOME", "XDG_DATA_DIRS", "XDG_DATA_HOME",
  "XDG_RUNTIME_DIR", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP_S",
]);
// The program's own settings are environment variables named QUARNEL_…; these are the codes
// of that form.
const codesNamedLikeSettings = new Set(["QUARNEL_NOT_RUNNING"]);

function sources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(full));
    else if (/\.(cpp|h)$/.test(entry.name)) out.push(full);
  }
  return out;
}

const found = new Map(); // name -> first file naming it
for (const file of sources(path.join(root, "src"))) {
  const text = fs.readFileSync(file, "utf8");
  for (const m of text.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g)) {
    if (!found.has(m[1])) found.set(m[1], path.relative(root, file));
  }
  // A code of one word is named as such where it is defined (kCancelledCode = "CANCELLED").
  for (const m of text.matchAll(/Code\w*\s*=\s*"([A-Z][A-Z0-9]+)"/g)) {
    if (!found.has(m[1])) found.set(m[1], path.relative(root, file));
  }
}
const codes = [...found.keys()].filter((n) => !notCodes.has(n) && (!n.startsWith("QUARNEL_") || codesNamedLikeSettings.has(n)));

let failures = 0;
try {
  assert.ok(codes.length > 200, "the scan found only " + codes.length + " codes");
  for (const known of ["MCP_PORT_IN_USE", "SSH_TCP_UNREACHABLE", "CANVAS_NOT_FOUND", "QUARNEL_NOT_RUNNING", "CANCELLED"]) assert.ok(codes.includes(known), known + " not found by the scan");
  const english = errorTexts["en-US"];
  const missing = codes.filter((c) => typeof english[c] !== "string" || english[c].trim() === "");
  assert.deepEqual(
    missing.map((c) => c + " (" + found.get(c) + ")"),
    [],
    "codes without an English sentence in frontend/lib/texts/errors.js (or, for a name that is no failure code, add it to this test's list)",
  );
} catch (err) {
  failures++;
  console.error("FAILED: " + err.message);
}
if (failures > 0) process.exit(1);
console.log("error codes: " + codes.length + " codes, each with an English sentence");
