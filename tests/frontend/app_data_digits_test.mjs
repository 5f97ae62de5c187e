// Whole numbers beyond JavaScript's exact range through an app's data, against the real
// program: `quarnel --headless` on a fresh home with one installed page app that declares a
// local database, Debian's Chromium driven by playwright-core. The app, launched from the Apps
// view, puts a record holding a 30-digit amount (a BigInt in the app's page) through its
// bridge, reads it back with a get and a find and shows the amounts as text in its page. The
// digits must survive every step: the page's call to the binding, the stored record, the
// binding's answers as they cross the wire, and the frame's values (BigInt where a number
// would round, plain numbers where it would not).
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, saveScreenshot, startProgram,
  stopProgram, until,
} from "./harness.mjs";
import { bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-app-digits-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

const appId = "digits.ledger";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: "账本", version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
  permissions: ["data.read", "data.write"],
  capabilities: { dataBridge: { local: { enabled: true } } },
});
fs.writeFileSync(
  path.join(appDir, "index.html"),
  '<!doctype html><html><head><title>ledger</title></head><body><p id="put"></p><p id="got"></p><p id="found"></p>' +
    '<p id="count"></p><script src="ledger.js"></script></body></html>',
);
// The app's own code: stores the record, reads it back twice and shows what it read.
fs.writeFileSync(
  path.join(appDir, "ledger.js"),
  `window.roundTrip = async function (record) {
  const show = (id, v) => (document.getElementById(id).textContent = String(v));
  const put = await window.Quarnel.data.localPut({ collection: "ledger", record });
  const got = await window.Quarnel.data.localGet({ collection: "ledger", id: record.id });
  const found = await window.Quarnel.data.localFind("ledger", { where: { id: record.id } });
  show("put", put.amount);
  show("got", got.amount);
  show("found", found.rows[0].amount);
  show("count", found.rows[0].count);
  const kinds = (r) => ({ amount: typeof r.amount, low: typeof r.low, count: typeof r.count, ratio: typeof r.ratio });
  return { put: kinds(put), got: kinds(got), found: kinds(found.rows[0]), low: String(got.low), ratio: got.ratio, count: got.count };
};
`,
);

const { quarnel, out } = startProgram(home, "quarnel-app-digits-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
const answers = new Map(); // operation -> raw body of its last answer

const digits = "123456789012345678901234567890";

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors }));
  page.on("response", async (res) => {
    const where = new URL(res.url()).pathname;
    if (!where.startsWith("/bind/DataBridgeLocal")) return;
    answers.set(where.slice("/bind/".length), await res.text().catch(() => ""));
  });
  await page.goto(url);
  await waitForInterface(page);

  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  const frame = await bridgeFrame(page, (u) => u.includes(`/__quarnel_app_asset/${appId}/`));
  await frame.waitForFunction(() => typeof window.roundTrip === "function");

  // The app's record: a 30-digit amount and its negative as BigInt values, an ordinary whole
  // number and a fraction as plain numbers.
  const kinds = await frame.evaluate(
    (d) => window.roundTrip({ id: "r1", amount: BigInt(d), low: -BigInt(d), count: 3, ratio: 0.25 }),
    digits,
  );

  // ---- the app's page shows every digit ----
  for (const id of ["put", "got", "found"]) {
    assert.equal(await frame.locator("#" + id).textContent(), digits, id);
  }
  assert.equal(await frame.locator("#count").textContent(), "3");
  const expected = { amount: "bigint", low: "bigint", count: "number", ratio: "number" };
  assert.deepEqual(kinds, { put: expected, got: expected, found: expected, low: "-" + digits, ratio: 0.25, count: 3 });

  // ---- the binding's answers carry the digits as JSON numbers ----
  await until(async () => answers.has("DataBridgeLocalFind"));
  for (const op of ["DataBridgeLocalPut", "DataBridgeLocalGet", "DataBridgeLocalFind"]) {
    const body = answers.get(op) || "";
    assert.ok(body.includes(`"amount":${digits}`), op + ": " + body);
    assert.ok(body.includes(`"low":-${digits}`), op + ": " + body);
    assert.ok(!body.includes("e+29"), op + ": " + body);
  }

  // ---- the stored record holds the digits ----
  const sqlite3 = ["/usr/bin/sqlite3", "/bin/sqlite3"].find((p) => fs.existsSync(p));
  if (sqlite3) {
    const db = path.join(home, "Documents/QuarnelData", appId, appId + ".sqlite");
    const stored = spawnSync(sqlite3, [db, "SELECT data_json FROM collection_ledger WHERE id = 'r1'"], { encoding: "utf8" });
    assert.equal(stored.status, 0, stored.stderr);
    assert.equal(stored.stdout.trim(), `{"amount":${digits},"count":3,"id":"r1","low":-${digits},"ratio":0.25}`);
  }

  await panel.locator("button.close-app").click();
  await page.locator("#no-app-launches").waitFor();
  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (page) await saveScreenshot(page, "app-data-digits-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
