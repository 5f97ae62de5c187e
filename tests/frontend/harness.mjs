// What the page tests share: where the programs and the npm packages are, the skip rule for a
// missing component, free ports, awaited lines of a child's output and awaited conditions,
// the loading of playwright-core and the MCP SDK client, the start and end of the program,
// Chromium with a page that records what goes wrong, the failure report, the python3 stand-ins
// (the cloud, the AI provider, the picture provider, the webhook), the pb_node driver and a
// PNG maker.
//
// Environment: QUARNEL_PROGRAM and QUARNEL_CLI_PROGRAM (the two programs),
// QUARNEL_TEST_SOURCE_DIR (for third_party/npm), QUARNEL_TEST_ARTIFACTS_DIR (screenshots).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";

export const waitLong = 90_000;

// Chromium's own console line for a load it dropped because the machine's network changed
// (other tests make network links while a page loads). The page loads itself again after such
// a drop (Frontend.PageReload proves it), so the line is no fault of the page.
export function droppedByNetworkChange(text) {
  return /^Failed to load resource: net::ERR_NETWORK_CHANGED$/.test(text);
}
// The interface page is ready once it runs with its event stream open: the program sends its
// events (the dialogs it asks of the page among them) only to pages that listen.
export const interfaceReady = '#status.ok[data-events="open"]';

// What each page opened by openPage has asked of the network: the requests still waiting for
// their end (with when they began) and the last ones that ended (with how), for the report of
// a page that never became ready.
const traffic = new WeakMap();
const keptEnded = 20;

function trackTraffic(page) {
  const record = { waiting: new Map(), ended: [] };
  traffic.set(page, record);
  const name = (req) => req.method() + " " + new URL(req.url()).pathname;
  const end = (req, how) => {
    const began = record.waiting.get(req);
    record.waiting.delete(req);
    record.ended.push(`${name(req)} ${how} after ${began === undefined ? "?" : Date.now() - began} ms`);
    if (record.ended.length > keptEnded) record.ended.shift();
  };
  page.on("request", (req) => record.waiting.set(req, Date.now()));
  page.on("requestfinished", async (req) => {
    const res = await req.response().catch(() => null);
    end(req, res ? String(res.status()) : "finished");
  });
  page.on("requestfailed", (req) => end(req, "failed: " + (req.failure()?.errorText || "")));
}

// The page's requests still waiting for their end and the last ones that ended, as lines.
function trafficReport(page) {
  const record = traffic.get(page);
  const now = Date.now();
  const waiting = record
    ? [...record.waiting].map(([req, began]) => `${req.method()} ${new URL(req.url()).pathname} for ${now - began} ms`)
    : [];
  return (
    `\nrequests still waiting: ${waiting.length ? waiting.join("; ") : "none"}` +
    `\nlast requests ended: ${record && record.ended.length ? record.ended.join("; ") : "none"}`
  );
}

// Waits until the interface page is ready (interfaceReady). When it never gets there the error
// says what the status line showed and which requests of the page were still waiting.
export async function waitForInterface(page, { timeout } = {}) {
  try {
    await page.locator(interfaceReady).waitFor(timeout === undefined ? {} : { timeout });
  } catch (err) {
    const status = await page
      .evaluate(() => {
        const el = document.getElementById("status");
        return el ? `"${el.textContent}" class="${el.className}" data-events="${el.dataset.events ?? ""}"` : "no #status";
      })
      .catch((e) => "unreadable: " + e.message);
    const said = `\nstatus line: ${status}` + trafficReport(page);
    // The stack was written with the first message: both carry what was found.
    err.message += said;
    if (typeof err.stack === "string") err.stack = err.stack.replace(/\n    at /, said + "\n    at ");
    throw err;
  }
}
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

// Ends the run for a missing component, saying why: skipped (77), or failed under CI=true.
export function skipOrFail(why) {
  console.log((process.env.CI === "true" ? "FAILED: " : "SKIPPED: ") + why);
  process.exit(process.env.CI === "true" ? 1 : 77);
}

// Ends the run when a component every page test needs is missing (as skipOrFail).
export function exitWhenMissing() {
  const why = missing();
  if (why) skipOrFail(why);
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

// Whether 127.0.0.1:<port> can be listened on right now.
function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// Tests run in parallel, each picking ports from the same range: a port is also claimed by a
// marker file in /tmp beside the other test programs' markers (the C++ tests' too); a marker
// older than ten minutes belongs to a test long gone and is taken over.
function claimAcrossProcesses(port) {
  const dir = "/tmp/quarnel-test-ports";
  fs.mkdirSync(dir, { recursive: true, mode: 0o777 });
  const marker = path.join(dir, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.closeSync(fs.openSync(marker, fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_WRONLY | fs.constants.O_NOFOLLOW, 0o666));
      return true;
    } catch (_) {
      let st = null;
      try {
        st = fs.lstatSync(marker);
      } catch (_) {
        continue;
      }
      if (Date.now() - st.mtimeMs < 600_000) return false;
      fs.rmSync(marker, { force: true });
    }
  }
  return false;
}

const handedOut = new Set();

// A port that was free a moment ago, for a program of the test to listen on. It lies below the
// kernel's ephemeral range (32768 and up): a port handed out for port 0 can be taken again by
// any program's listener or outgoing connection before the test's program binds it, and the
// program ends another copy of itself that holds its fixed MCP port, thinking it stale.
export async function freePort() {
  for (let attempt = 0; attempt < 400; attempt++) {
    const port = 21000 + Math.floor(Math.random() * 11001);
    if (handedOut.has(port)) continue;
    if (!(await bindable(port))) continue;
    if (attempt < 300 && !claimAcrossProcesses(port)) continue;
    handedOut.add(port);
    return port;
  }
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

// The records of a JSON-lines file, such as a stand-in's request log (none while it does not exist).
export function jsonLines(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// ---- the program ----

// Starts `quarnel --headless` on a test's home folder: PATH /usr/bin:/bin, the interface in
// zh-CN, no desktop registration, the interface files of QUARNEL_FRONTEND_DIR when a run names
// one, and its error output in the artifacts folder as logName. Options: env (more variables,
// or others in place of these), runtimeDir (a private XDG_RUNTIME_DIR, <home>/run), args (after
// --headless) and prefix (the words the program is started under, such as "ip netns exec").
// Returns the child, its output's line reader and the environment it got.
export function startProgram(home, logName, { env: more = {}, runtimeDir = false, args = [], prefix = [] } = {}) {
  fs.mkdirSync(artifacts, { recursive: true });
  const env = { HOME: home, PATH: "/usr/bin:/bin", QUARNEL_LOCALE: "zh-CN", QUARNEL_SKIP_DESKTOP_REGISTRATION: "1" };
  if (runtimeDir) {
    env.XDG_RUNTIME_DIR = path.join(home, "run");
    fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  }
  Object.assign(env, more);
  if (process.env.QUARNEL_FRONTEND_DIR) env.QUARNEL_FRONTEND_DIR = process.env.QUARNEL_FRONTEND_DIR;
  const stderrLog = fs.openSync(path.join(artifacts, logName), "w");
  const command = [...prefix, program, "--headless", ...args];
  const quarnel = spawn(command[0], command.slice(1), { env, stdio: ["ignore", "pipe", stderrLog] });
  return { quarnel, out: lineReader(quarnel.stdout), env };
}

// Ends the program (SIGTERM) and waits for it. With checkExit (the default) a run that has not
// failed so far fails when the program did not exit with status 0.
export async function stopProgram(quarnel, { checkExit = true } = {}) {
  // A program that ended by itself is told of whatever the run's outcome (it explains a
  // page that lost its server).
  if (quarnel.exitCode !== null || quarnel.signalCode !== null) {
    console.error("quarnel had ended before it was stopped:", { code: quarnel.exitCode, signal: quarnel.signalCode });
  }
  quarnel.kill("SIGTERM");
  const end = await exited(quarnel);
  if (checkExit && !process.exitCode && end.code !== 0) {
    console.error("quarnel ended with", end);
    process.exitCode = 1;
  }
  return end;
}

// ---- Chromium and the page ----

// Chromium as the tests start it: without its own sandbox (the tests run as root, where it
// cannot start) and /dev/shm, with the switches of args, and with loopbackOnly (the default)
// no name resolving but the loopback address.
export function launchChromium(chromium, { executablePath = chromiumPath, args = [], loopbackOnly = true } = {}) {
  const rules = loopbackOnly ? ["--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"] : [];
  return chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-dev-shm-usage", ...args, ...rules] });
}

// Chromium (launchChromium's options) with one page in a context of the viewport, whose waits
// last waitLong (timeout: null keeps Playwright's own), the permissions of grant given to
// origin. What goes wrong is recorded into the lists given:
//   pageErrors: the page's errors, and the errors it logs (consoleErrors: false leaves those
//     out) other than those of /bind/ calls, whose failures the page itself shows;
//   failedCalls: "<path> <status> <body>" of every /bind/ call answered 400 or more, but for
//     those ignoreFailure(path, body) accepts;
//   bindAnswers: "<path> <status>" of every /bind/ call.
// Returns {browser, context, page}; when the page cannot be opened, Chromium is closed again.
export async function openPage(chromium, options = {}) {
  const {
    viewport = { width: 1280, height: 1000 }, timeout = waitLong, grant = [], origin = "",
    pageErrors = null, consoleErrors = true, failedCalls = null, ignoreFailure = () => false, bindAnswers = null,
    ...launch
  } = options;
  const browser = await launchChromium(chromium, launch);
  try {
    const context = await browser.newContext({ viewport });
    if (grant.length) await context.grantPermissions(grant, { origin });
    // Every page of the context (a test may open more) waits as long as the first.
    if (timeout !== null) context.setDefaultTimeout(timeout);
    const page = await context.newPage();
    if (timeout !== null) page.setDefaultTimeout(timeout);
    trackTraffic(page);
    if (pageErrors) {
      page.on("pageerror", (err) => pageErrors.push("page error: " + err.message));
      if (consoleErrors) {
        page.on("console", (msg) => {
          const where = msg.location().url || "";
          if (msg.type() === "error" && !where.includes("/bind/") && !droppedByNetworkChange(msg.text())) {
            pageErrors.push("console: " + msg.text() + " (" + where + ")");
          }
        });
      }
    }
    if (failedCalls) {
      page.on("response", async (res) => {
        if (res.url().includes("/bind/") && res.status() >= 400) {
          const body = await res.text().catch(() => "");
          const name = new URL(res.url()).pathname;
          if (!ignoreFailure(name, body)) failedCalls.push(name + " " + res.status() + " " + body);
        }
      });
    }
    if (bindAnswers) {
      page.on("response", (res) => {
        if (res.url().includes("/bind/")) bindAnswers.push(new URL(res.url()).pathname + " " + res.status());
      });
    }
    return { browser, context, page };
  } catch (err) {
    await browser.close().catch(() => {});
    throw err;
  }
}

// A full-page screenshot of the page in the artifacts folder as <name>.png.
export function saveScreenshot(page, name) {
  return page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
}

// The program's file dialog shown in the page (page() gives the current page), and the move of
// that dialog to a folder typed into its path field, done once the dialog shows the folder.
export function dialogHelpers(page) {
  const shownDialog = () => page().locator("dialog.shell-dialog[open]");
  async function dialogGoTo(folder) {
    await shownDialog().locator(".shell-dialog-path").fill(folder);
    await shownDialog().locator(".shell-dialog-path").press("Enter");
    await page().waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, folder);
  }
  return { shownDialog, dialogGoTo };
}

// What a failed run prints: the error, the page errors and failed calls recorded, and with a
// page the requests still waiting and the last ended, its screenshot (<screenshot>.png) and the
// notice it shows. The run's status becomes 1.
export async function reportFailure(err, { page = null, pageErrors = [], failedCalls = [], screenshot }) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (failedCalls.length) console.error(failedCalls.join("\n"));
  if (page) {
    console.error(trafficReport(page).trimStart());
    await saveScreenshot(page, screenshot).catch(() => {});
    const notice = await page.locator("#notice").textContent().catch(() => "");
    if (notice) console.error("notice: " + notice);
    const pageNotice = await page.locator("#page-notice").textContent().catch(() => "");
    if (pageNotice) console.error("page notice: " + pageNotice);
  }
  process.exitCode = 1;
}

// ---- fixtures ----

// The connector catalog of a fresh home with one connector: the MCP reference server
// ("every") over stdio, run by this Node.
export function referenceCatalog() {
  return {
    schemaVersion: 2,
    items: [
      {
        id: "every",
        name: "Everything every",
        description: "Reference server",
        enabled: true,
        transport: "stdio",
        version: "1.0.0",
        command: process.execPath,
        args: [path.join(nodeModules, "@modelcontextprotocol/server-everything/dist/index.js"), "stdio"],
        rolloutPercentage: 100,
      },
    ],
  };
}

// The server.py of a web app whose python3 backend answers every GET with the one HTML page.
export function onePageBackend(html) {
  return `from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_GET(self):
        b = b"${html}"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
ThreadingHTTPServer(("0.0.0.0", 8000), H).serve_forever()
`;
}

// A PNG of w × h RGB pixels, each of the colour [r, g, b] or of the colour colour(x, y) gives.
export function png(w, h, colour) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(w, 0);
  header.writeUInt32BE(h, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const pixel = typeof colour === "function" ? colour : () => colour;
  const raw = Buffer.alloc(h * (1 + 3 * w));
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set(pixel(x, y), y * (1 + 3 * w) + 1 + 3 * x);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// ---- the stand-ins ----

// Starts a helper and waits for its line "<word> <port> …" (what names the line in a time-out's
// message); returns the child and the port.
async function standIn(command, args, stdin, word, what) {
  const child = spawn(command, args, { stdio: [stdin, "pipe", "inherit"] });
  const ready = await lineReader(child.stdout).until((l) => l.startsWith(word + " "), what);
  return { child, port: Number(ready.split(" ")[1]) };
}

// The cloud stand-in (tests/testlib/envelope_server.py) recording every request into record,
// on the address (loopback unless given) and under the words of prefix (such as "ip netns
// exec"); answers are scripted with scriptAnswers. Returns the child and its base URL; it ends
// when its input closes.
export async function startCloud(record, { address = "", prefix = [] } = {}) {
  const command = [...prefix, "python3", path.join(sourceDir, "tests/testlib/envelope_server.py"), record, ...(address ? [address] : [])];
  const { child, port } = await standIn(command[0], command.slice(1), "pipe", "READY", "with the cloud stand-in's port");
  return { cloud: child, cloudBase: `http://${address || "127.0.0.1"}:${port}` };
}

// The AI provider stand-in of the AI bridge tests (tests/ai_bridge/fake_provider.py) recording
// every request into record. Returns the child and its port; it ends when its input closes.
export async function startFakeProvider(record) {
  const { child, port } = await standIn("/usr/bin/python3", [path.join(sourceDir, "tests/ai_bridge/fake_provider.py"), record], "pipe", "READY", "READY from the fake provider");
  return { fake: child, fakePort: port };
}

// The webhook stub of the notification bridge tests (tests/notify_bridge/support/webhook_stub.py)
// recording every post into record (made empty here). Returns the child, its port and the
// posts so far, each with its body as text.
export async function startWebhookStub(record) {
  fs.writeFileSync(record, "");
  const { child, port } = await standIn("/usr/bin/python3", [path.join(sourceDir, "tests/notify_bridge/support/webhook_stub.py"), "--record", record], "ignore", "LISTENING", "LISTENING from the webhook stub");
  const posts = () => jsonLines(record).map((r) => ({ ...r, body: Buffer.from(r.body, "base64").toString("utf8") }));
  return { stub: child, stubPort: port, posts };
}

// The picture-generation provider of the cloud model service tests
// (tests/frontend/fixtures/image_provider.py), which serves only requests that carry the
// token, recording every request into record. Returns the child and its base URL; it ends
// when its input closes.
export async function startImageProvider(record, token) {
  const script = path.join(sourceDir, "tests/frontend/fixtures/image_provider.py");
  const { child, port } = await standIn("/usr/bin/python3", [script, record, token], "pipe", "READY", "READY from the image provider");
  return { provider: child, providerBase: `http://127.0.0.1:${port}` };
}

// Gives a stand-in the answers to its next requests (POST <base>/__script).
export async function scriptAnswers(base, answers) {
  const res = await fetch(base + "/__script", { method: "POST", body: JSON.stringify(answers) });
  assert.equal(res.status, 204);
}

// ---- pb_node ----

// The JSON lines of a pb_node child: ready resolves once it says it is ready, and call(op,
// fields) sends a request and resolves with its answer line.
export function pbNodeDriver(child) {
  const answers = new Map();
  let buffered = "";
  let markReady;
  const ready = new Promise((r) => (markReady = r));
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    for (let nl = buffered.indexOf("\n"); nl >= 0; nl = buffered.indexOf("\n")) {
      const line = JSON.parse(buffered.slice(0, nl));
      buffered = buffered.slice(nl + 1);
      if (line.ready) markReady();
      if (line.id !== undefined && answers.has(line.id)) answers.get(line.id)(line);
    }
  });
  let nextID = 1;
  const call = (op, fields = {}) =>
    new Promise((resolve) => {
      const id = nextID++;
      answers.set(id, resolve);
      child.stdin.write(JSON.stringify({ id, op, ...fields }) + "\n");
    });
  return { ready, call };
}
