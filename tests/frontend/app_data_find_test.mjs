// Sorted pages of an app's local collection, against the real program: `quarnel --headless`
// on a fresh home with one installed page app that declares a local database, Debian's
// Chromium driven by playwright-core. The app, launched from the Apps view, puts 700 records
// through its bridge (sort values with ties and some records lacking the field), then asks
// for pages deep into the order, with and without a filter, and one past the end, and shows
// each page's ids and count in its own page. The pages must be those of a plain sort of the
// same records (ties in the order the records were put, also descending; a missing value
// sorts as the text "<nil>", after the numbers), and no run folder may stay behind in the
// program's temporary folder.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, saveScreenshot, startProgram,
  stopProgram,
} from "./harness.mjs";
import { bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-app-find-")));
const base = path.join(home, ".quar-nel");
const tmp = path.join(home, "tmp");
fs.mkdirSync(tmp);
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

const appId = "find.shelf";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: "书架", version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
  permissions: ["data.read", "data.write"],
  capabilities: { dataBridge: { local: { enabled: true } } },
});
fs.writeFileSync(
  path.join(appDir, "index.html"),
  '<!doctype html><html><head><title>shelf</title></head><body><p id="stored"></p><p id="ids"></p>' +
    '<p id="count"></p><script src="shelf.js"></script></body></html>',
);
// The app's own code: puts the records one by one, and shows one page of a find.
fs.writeFileSync(
  path.join(appDir, "shelf.js"),
  `window.fill = async function (records) {
  for (const record of records) await window.Quarnel.data.localPut({ collection: "books", record });
  document.getElementById("stored").textContent = String(records.length);
};
window.findPage = async function (request) {
  const found = await window.Quarnel.data.localFind("books", request);
  document.getElementById("ids").textContent = found.rows.map((r) => r.id).join(",");
  document.getElementById("count").textContent = String(found.count);
};
`,
);

const names = ["pear", "Apple", "apple"];
const records = [];
for (let i = 0; i < 700; i++) {
  const r = { id: "b" + String(i).padStart(3, "0"), name: names[i % 3], blurb: "x".repeat(200 + (i % 7) * 50) };
  if (i % 25 !== 0) r.k = (i * 37) % 50;
  records.push(r);
}

// The plain sort: numbers by value before the missing values' "<nil>", ties by put order.
function plainPage(where, field, direction, offset, limit) {
  const rank = (r) => (r[field] === undefined ? Infinity : r[field]);
  const matches = records.map((r, seq) => ({ r, seq })).filter(({ r }) => !where || r.name === where.name);
  matches.sort((a, b) => {
    const x = rank(a.r);
    const y = rank(b.r);
    const c = x < y ? -1 : x > y ? 1 : 0;
    if (c !== 0) return direction === "desc" ? -c : c;
    return a.seq - b.seq;
  });
  return { ids: matches.slice(offset, offset + limit).map(({ r }) => r.id).join(","), count: String(matches.length) };
}

const { quarnel, out } = startProgram(home, "quarnel-app-find-stderr.log", { env: { TMPDIR: tmp } });

let browser = null;
let page = null;
const pageErrors = [];

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors }));
  await page.goto(url);
  await waitForInterface(page);

  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  const panel = page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`);
  await panel.waitFor();
  const frame = await bridgeFrame(page, (u) => u.includes(`/__quarnel_app_asset/${appId}/`));
  await frame.waitForFunction(() => typeof window.findPage === "function");

  await frame.evaluate((rs) => window.fill(rs), records);
  assert.equal(await frame.locator("#stored").textContent(), "700");

  const cases = [
    { request: { sort: [{ field: "k", direction: "desc" }], offset: 560, limit: 100 }, field: "k", direction: "desc" },
    { request: { sort: [{ field: "k", direction: "asc" }], offset: 0, limit: 500 }, field: "k", direction: "asc" },
    {
      request: { where: { name: "apple" }, sort: [{ field: "k", direction: "asc" }], offset: 150, limit: 100 },
      where: { name: "apple" }, field: "k", direction: "asc",
    },
    { request: { sort: [{ field: "k", direction: "asc" }], offset: 800, limit: 10 }, field: "k", direction: "asc" },
  ];
  for (const c of cases) {
    await frame.evaluate((req) => window.findPage(req), c.request);
    const want = plainPage(c.where, c.field, c.direction, c.request.offset, c.request.limit);
    assert.equal(await frame.locator("#ids").textContent(), want.ids, JSON.stringify(c.request));
    assert.equal(await frame.locator("#count").textContent(), want.count, JSON.stringify(c.request));
  }

  // ---- nothing of the finds stays in the program's temporary folder ----
  assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.startsWith("quarnel-data-find-")), []);

  await panel.locator("button.close-app").click();
  await page.locator("#no-app-launches").waitFor();
  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (page) await saveScreenshot(page, "app-data-find-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
