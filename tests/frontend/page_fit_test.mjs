// The page on a laptop screen (1280×800, and 1024×768) against the real program (`quarnel --headless` on a
// fresh home, Debian's Chromium driven by playwright-core), in English and in Chinese: no view
// scrolls sideways; every tab and every control of the header lies inside the window and is the
// element a click at its centre reaches; no tab's name wraps onto a second line (Chinese names
// do not break between their characters); the Log tab and the language switch work by clicking.
//
// Environment: as page_flow_test.mjs.
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, reportFailure,
  saveScreenshot, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-page-fit-"));
const mcpPort = await freePort();
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(mcpPort));

const { quarnel, out } = startProgram(home, "quarnel-page-fit-stderr.log", { env: { QUARNEL_LOCALE: "en_US.UTF-8" } });

let browser = null;
let page = null;
const pageErrors = [];
const screenshot = (name) => saveScreenshot(page, name);

// What the page measures of itself: the sideways overflow, and for each tab and header control
// its box, whether a click at its centre lands on it, and (tabs) how many lines its name takes.
function measure() {
  const inside = (el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    return {
      id: el.id || el.textContent.trim(),
      box: [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)],
      inView: r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
      reached: hit !== null && (hit === el || el.contains(hit)),
    };
  };
  // The lines a tab's name takes: the distinct tops of its text's line boxes.
  const lines = (tab) => {
    const tops = new Set();
    for (const node of tab.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || node.textContent.trim() === "") continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    }
    return tops.size;
  };
  const tabs = [...document.querySelectorAll("#nav [role=tab]")];
  const controls = [...document.querySelectorAll(".topbar button, .topbar select")].filter((el) => el.offsetParent !== null);
  return {
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth,
    tabs: tabs.map((tab) => ({ ...inside(tab), lines: lines(tab) })),
    controls: controls.map(inside),
  };
}

async function checkFits(locale, view) {
  const m = await page.evaluate(measure);
  const where = `${locale}, ${view}`;
  assert.ok(m.scrollWidth <= m.innerWidth, `${where}: the page is ${m.scrollWidth} px wide in a ${m.innerWidth} px window`);
  assert.equal(m.tabs.length, 15, `${where}: tabs ${JSON.stringify(m.tabs)}`);
  for (const item of [...m.tabs, ...m.controls]) {
    assert.ok(item.inView, `${where}: ${item.id} lies outside the window at ${item.box}`);
    assert.ok(item.reached, `${where}: a click at the centre of ${item.id} lands elsewhere`);
  }
  for (const tab of m.tabs) assert.equal(tab.lines, 1, `${where}: the tab ${tab.id} takes ${tab.lines} lines`);
  // The update check and the language switch are among the reachable controls.
  assert.ok(m.controls.some((c) => c.id === "locale-select"), `${where}: controls ${JSON.stringify(m.controls)}`);
  assert.ok(m.controls.some((c) => c.id === "check-update"), `${where}: controls ${JSON.stringify(m.controls)}`);
}

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 800 }, timeout: null, pageErrors }));
  await page.goto(url);
  await waitForInterface(page);
  assert.equal(await page.locator("#locale").textContent(), "en-US");

  for (const [locale, logName] of [["en-US", "Log"], ["zh-CN", "日志"]]) {
    // A laptop's window, and the narrowest the page is laid out for (where the header's
    // controls move below the tabs).
    for (const size of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      await page.setViewportSize(size);
      // The Log tab by a click, then every view in tab order.
      await page.locator("#tab-log").click();
      await page.locator("#view-log").waitFor({ state: "visible" });
      assert.equal((await page.locator("#tab-log").textContent()).trim(), logName);
      const keys = await page.locator("#nav [role=tab]").evaluateAll((tabs) => tabs.map((t) => t.dataset.view));
      for (const key of keys) {
        await page.locator("#tab-" + key).click();
        await page.locator("#view-" + key).waitFor({ state: "visible" });
        await checkFits(`${locale} ${size.width}×${size.height}`, key);
      }
      await screenshot(`page-fit-${locale}-${size.width}`);
    }
    // The language switch by clicking it, then choosing the other language.
    if (locale === "en-US") {
      await page.locator("#locale-select").click();
      await page.locator("#locale-select").selectOption("zh-CN");
      await page.waitForFunction(() => document.getElementById("locale")?.textContent === "zh-CN");
    }
  }

  assert.deepEqual(pageErrors, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, screenshot: "page-fit-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
