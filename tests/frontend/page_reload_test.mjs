// A page whose scripts were cut off while it loaded comes up all the same, against the real
// program (`quarnel --headless`, Debian's Chromium driven by playwright-core, both in a network
// namespace of the test's own so that its network changes reach no other test):
//   - one module of the page (lib/texts/mcp.js) aborted once as a lost network aborts it: the
//     page loads again by itself, shows its views, its calls reach the program, its address
//     has no secret and nothing holds the secret (sessionStorage, localStorage, cookies);
//   - a module that arrives but does not parse is no reason to load the page again;
//   - the page's main script aborted on every try: after the last try the status line says
//     so in both languages and offers to load the page again, which works once the network
//     is back;
//   - links and addresses coming and going in the namespace while the page loads (Chromium
//     then aborts its loads in flight): the page ends up working, however the loads fell; the
//     same under the running page: its event stream opens again and its calls work.
//
// Environment: as page_flow_test.mjs. Needs root and iproute2 (the namespace).
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  chromiumPath, exitWhenMissing, exited, freePort, interfaceReady, loadPackages, mcpState, openPage, reportFailure,
  skipOrFail, startProgram, stopProgram, until, waitForInterface, writeJSON,
} from "./harness.mjs";

exitWhenMissing();
const ip = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"].find((p) => fs.existsSync(p));
if (!ip) skipOrFail("iproute2 is not installed");

// ---- the network namespace: loopback only, no address of its own to come and go ----
const ns = "qpr" + process.pid;
const ipRun = (...words) => spawnSync(ip, words, { stdio: "ignore" }).status === 0;
if (!ipRun("netns", "add", ns)) skipOrFail("cannot create a network namespace (needs root and iproute2)");
process.on("exit", () => ipRun("netns", "del", ns));
if (!ipRun("-n", ns, "link", "set", "lo", "up")) skipOrFail("cannot bring up the loopback link of the test's network namespace");
const inside = [ip, "netns", "exec", ns];

const { chromium } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-page-reload-"));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
// Chromium started inside the namespace (playwright's pipes go through "ip netns exec").
const browserWrapper = path.join(home, "chromium-in-namespace");
fs.writeFileSync(browserWrapper, `#!/bin/sh\nexec ${inside.join(" ")} ${chromiumPath} "$@"\n`, { mode: 0o755 });

const { quarnel, out } = startProgram(home, "quarnel-page-reload-stderr.log", { prefix: inside });

let browser = null;
let context = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
let churn = null;

// The page's document loads and the requests of one path, counted from the browser's side.
const loads = [];
const requested = new Map(); // path -> count
function countRequests(p) {
  p.on("request", (req) => {
    if (req.isNavigationRequest() && req.frame() === p.mainFrame()) loads.push(req.url());
    const where = new URL(req.url()).pathname;
    requested.set(where, (requested.get(where) || 0) + 1);
  });
}
const times = (where) => requested.get(where) || 0;
function resetCounts() {
  loads.length = 0;
  requested.clear();
}

try {
  const printed = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const address = new URL(printed);
  const token = address.searchParams.get("token");
  assert.ok(token && token.length >= 16, printed);
  // What the program itself answers one bound operation, asked from outside the page.
  const askProgram = (operation) => {
    const res = spawnSync(inside[0], [...inside.slice(1), "curl", "-sS", "-X", "POST", "-H", "X-Quarnel-Token: " + token,
      "-H", "Content-Type: application/json", "--data-binary", "[]", new URL("/bind/" + operation, address).href], { encoding: "utf8" });
    assert.equal(res.status, 0, res.stderr);
    return JSON.parse(res.stdout).result;
  };

  // The page's own messages about its scripts are what this test provokes: the page errors
  // kept are the uncaught ones.
  ({ browser, context, page } = await openPage(chromium, { executablePath: browserWrapper, pageErrors, consoleErrors: false, failedCalls }));
  countRequests(page);
  // Nothing the page keeps holds the secret.
  async function assertSecretKeptNowhere() {
    assert.equal(page.url().includes(token), false, page.url());
    assert.equal(new URL(page.url()).searchParams.has("token"), false, page.url());
    const kept = await page.evaluate(() => {
      const all = [];
      for (const store of [window.sessionStorage, window.localStorage]) {
        for (let i = 0; i < store.length; i++) all.push(store.key(i) + "=" + store.getItem(store.key(i)));
      }
      return { stored: all, cookie: document.cookie, history: JSON.stringify(window.history.state) };
    });
    assert.deepEqual(kept.stored, [], "the page left something in its storage");
    assert.equal(kept.cookie, "");
    assert.equal(kept.history.includes(token), false);
    assert.deepEqual(await context.cookies(), []);
  }

  // Loads the page with the script at `pattern` aborted once, as a lost network aborts it,
  // until the interface shows as working: it must have taken a second load.
  async function loadWithOneAbort(pattern) {
    let asked = 0;
    await page.route(pattern, async (route) => {
      if (asked++ === 0) await route.abort("internetdisconnected");
      else await route.continue();
    });
    await page.goto(printed);
    await waitForInterface(page);
    assert.equal(asked, 2, pattern + " was asked for once more");
    assert.equal(loads.length, 2, loads.join("\n"));
  }

  // ---- one module aborted once ----
  await loadWithOneAbort("**/lib/texts/mcp.js");
  // The second load took the secret from its address again: the page's views and calls work.
  await page.locator("#tab-mcp").click();
  await page.locator("#view-mcp #mcp-restart-active").waitFor();
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("mcp-restart-active")?.textContent === "Restart the active MCP service");
  await until(() => askProgram("ResourceLocale") === "en-US");
  await assertSecretKeptNowhere();
  await page.unrouteAll({ behavior: "wait" });

  // ---- a script outside the main one aborted once: the page that ran without it does not
  // show itself as working before it was loaded again ----
  resetCounts();
  await loadWithOneAbort("**/dialogs.js");
  await assertSecretKeptNowhere();
  await page.unrouteAll({ behavior: "wait" });

  // ---- a module that arrives but does not parse: no second load ----
  resetCounts();
  await page.route("**/dialogs.js", (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: "export const = ;" }));
  await page.goto(printed);
  await waitForInterface(page);
  assert.equal(loads.length, 1, loads.join("\n"));
  // The count of tries is set when a script fails to arrive, before the page runs.
  assert.equal(await page.evaluate(() => window.sessionStorage.length), 0);
  assert.ok(pageErrors.some((e) => e.startsWith("page error: ")), "the parse error shows as the page's error");
  pageErrors.length = 0;
  await page.unrouteAll({ behavior: "wait" });

  // ---- the main script aborted on every try: the page says so and loads again on request ----
  resetCounts();
  await page.route("**/app.js", (route) => route.abort("addressunreachable"));
  await page.goto(printed);
  const failed = page.locator('#status.error[data-load="failed"]');
  await failed.waitFor();
  const said = await failed.textContent();
  assert.match(said, /界面的脚本未能载入/);
  assert.match(said, /The interface's scripts could not be loaded/);
  const tries = loads.length;
  assert.ok(tries >= 2, "the page was loaded again before it gave up: " + loads.join("\n"));
  assert.equal(times("/app.js"), tries);
  await assertSecretKeptNowhere();
  await page.unrouteAll({ behavior: "wait" });
  await page.locator("#load-again").click();
  await waitForInterface(page);
  assert.equal(loads.length, tries + 1);
  await assertSecretKeptNowhere();

  // ---- links and addresses come and go while the page loads ----
  // However the loads fall in with the changes, the page ends up working.
  resetCounts();
  const changes = [];
  for (let i = 0; i < 20; i++) {
    const link = `qchurn${i % 3}`;
    // A veth pair with an address on one end (a dummy link's changes go unnoticed).
    changes.push(`${ip} link add ${link} type veth peer name ${link}p 2>/dev/null`, `${ip} addr add 10.231.${i % 250}.1/24 dev ${link}`, `${ip} link set ${link}p up`, `${ip} link set ${link} up`, `${ip} link del ${link}`);
  }
  churn = spawn(inside[0], [...inside.slice(1), "sh", "-c", changes.join("; ")], { stdio: "ignore" });
  const networkChanged = [];
  page.on("requestfailed", (req) => networkChanged.push(new URL(req.url()).pathname + " " + (req.failure()?.errorText || "")));
  // The address itself may be dropped before the page exists (nothing of the page has run):
  // it is opened again, as a user presses Enter again, until the changes are over.
  for (let attempt = 0; ; attempt++) {
    try {
      await page.goto(new URL("/?token=" + token, address).href, { waitUntil: "commit" });
      break;
    } catch (err) {
      if (attempt >= 200 || !/ERR_NETWORK_CHANGED/.test(String(err))) throw err;
    }
  }
  await exited(churn);
  churn = null;
  // Changes that outlast the page's tries leave it saying so: the user loads it again.
  await page.locator(`${interfaceReady}, #status[data-load="failed"]`).waitFor();
  const gaveUp = (await page.locator('#status[data-load="failed"]').count()) === 1;
  if (gaveUp) await page.locator("#load-again").click();
  await waitForInterface(page);
  await page.locator("#tab-mcp").click();
  await page.locator("#view-mcp #mcp-restart-active").waitFor();
  await assertSecretKeptNowhere();
  const aborts = networkChanged.filter((f) => f.endsWith("ERR_NETWORK_CHANGED"));
  console.log(`link churn: ${loads.length} page load(s)${gaveUp ? ", loaded again by hand" : ""}, ${aborts.length} load(s) aborted by a network change` +
    (aborts.length ? ` (first: ${aborts[0]})` : ""));

  // ---- the same changes under the page that runs: its event stream opens again, calls work ----
  await page.evaluate(() => {
    window.streamStates = [];
    const status = document.getElementById("status");
    new MutationObserver(() => window.streamStates.push(status.dataset.events)).observe(status, { attributes: true, attributeFilter: ["data-events"] });
  });
  churn = spawn(inside[0], [...inside.slice(1), "sh", "-c", changes.join("; ")], { stdio: "ignore" });
  await exited(churn);
  churn = null;
  await waitForInterface(page);
  await page.locator("#locale-select").selectOption("zh-CN");
  await until(() => askProgram("ResourceLocale") === "zh-CN");
  await page.waitForFunction(() => document.getElementById("mcp-restart-active")?.textContent !== "Restart the active MCP service");
  const states = await page.evaluate(() => window.streamStates);
  console.log(`link churn under the running page: event stream ${states.includes("lost") ? "lost and opened again" : "kept"} (${states.join(" ") || "no change"})`);
  if (states.includes("lost")) assert.equal(states.at(-1), "open");

  assert.equal(await page.locator(interfaceReady).count(), 1);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "page-reload-failure" });
} finally {
  if (churn) churn.kill();
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
