// What the page tests share: where the programs and the npm packages are, the skip rule for a
// missing component, free ports, awaited lines of a child's output and awaited conditions,
// and the loading of playwright-core and the MCP SDK client.
//
// Environment: QUARNEL_PROGRAM and QUARNEL_CLI_PROGRAM (the two programs),
// QUARNEL_TEST_SOURCE_DIR (for third_party/npm), QUARNEL_TEST_ARTIFACTS_DIR (screenshots).
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

export const waitLong = 90_000;
export const sourceDir = process.env.QUARNEL_TEST_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const nodeModules = path.join(sourceDir, "third_party/npm/node_modules");
export const program = process.env.QUARNEL_PROGRAM || "";
export const cliProgram = process.env.QUARNEL_CLI_PROGRAM || "";
export const artifacts = process.env.QUARNEL_TEST_ARTIFACTS_DIR || path.join(os.tmpdir(), "quarnel-page-artifacts");
export const chromiumPath = ["/usr/bin/chromium", "/usr/lib/chromium/chromium"].find((p) => fs.existsSync(p));

function missing() {
  if (!chromiumPath) return "chromium is not installed (run scripts/setup.sh)";
  for (const p of ["playwright-core/index.mjs", "@modelcontextprotocol/sdk/dist/esm/client/index.js",
    "@modelcontextprotocol/server-everything/dist/index.js"]) {
    if (!fs.existsSync(path.join(nodeModules, p))) return p + " is not installed under third_party/npm (run scripts/setup.sh)";
  }
  if (!program || !fs.existsSync(program)) return "the quarnel program is not built";
  if (!cliProgram || !fs.existsSync(cliProgram)) return "the quarnel-cli program is not built";
  return "";
}

// Ends the run when a component is missing: skipped (77), or failed under CI=true.
export function exitWhenMissing() {
  const why = missing();
  if (!why) return;
  console.log((process.env.CI === "true" ? "FAILED: " : "SKIPPED: ") + why);
  process.exit(process.env.CI === "true" ? 1 : 77);
}

// playwright-core's chromium and the MCP SDK's client and HTTP transport.
export async function loadPackages() {
  const { chromium } = await import(pathToFileURL(path.join(nodeModules, "playwright-core/index.mjs")).href);
  const { Client } = await import(pathToFileURL(path.join(nodeModules, "@modelcontextprotocol/sdk/dist/esm/client/index.js")).href);
  const { StreamableHTTPClientTransport } = await import(
    pathToFileURL(path.join(nodeModules, "@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js")).href
  );
  return { chromium, Client, StreamableHTTPClientTransport };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function writeJSON(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value, null, 2));
}

// Lines of a child's output, awaited one condition at a time.
export function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let buffer = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    buffer += chunk;
    let i;
    while ((i = buffer.indexOf("\n")) >= 0) {
      lines.push(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
      for (const w of [...waiters]) w();
    }
  });
  return {
    lines,
    until(pred, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no line " + what + " in: " + JSON.stringify(lines))), waitLong);
        const check = () => {
          const found = lines.find(pred);
          if (found !== undefined) {
            clearTimeout(timer);
            waiters.splice(waiters.indexOf(check), 1);
            resolve(found);
          }
        };
        waiters.push(check);
        check();
      });
    },
  };
}

// Waits for a condition of the test's own state (checked on every turn of the event loop
// that a timer gives), failing after the long wait.
export async function until(pred) {
  const end = Date.now() + waitLong;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error("condition not met: " + pred);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once("exit", (code, signal) => resolve({ code, signal }));
  });
}

// The MCP server's state in a fresh home: on a given port, Full Access confirmed, every
// change of an AI client waiting for the user.
export function mcpState(port) {
  return {
    schemaVersion: 2,
    config: {
      enabled: true,
      preferredPort: port,
      permissionLevel: 6,
      fullAccessConfirmed: true,
      fullAccessConsentVersion: 2,
      fullAccessConfirmedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      autoApprove: false,
    },
  };
}
