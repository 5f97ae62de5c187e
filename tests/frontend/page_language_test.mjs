// The page's language check itself, in Chromium on small pages: it finds Chinese on an English
// page and the English page's own words on a Chinese page, and passes over what it must (the
// user's data, codes, a closed Details, hidden elements, the language picker's own name).
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { exitWhenMissing, loadPackages, launchChromium } from "./harness.mjs";
import { pageLanguageFaults } from "./page_language.mjs";

exitWhenMissing();
const { chromium } = await loadPackages();

// [page's language, body, the texts the check must report]
const cases = [
  ["en-US", '<p>Saved</p><p data-user-text>季度报告.md</p><details><summary>Details</summary><pre>未找到画布项目</pre></details>', []],
  ["en-US", '<p>The file was saved.</p><p class="error">未找到画布项目</p>', ["未找到画布项目"]],
  ["en-US", '<p hidden>已取消</p><div style="display:none">连接失败</div><select><option lang="zh-CN">中文</option><option selected>English</option></select>', []],
  ["en-US", '<details open><summary>Details</summary><pre>未找到画布项目</pre></details>', ["未找到画布项目"]],
  ["zh-CN", "<p>已保存</p><p><code>MCP_PORT_IN_USE</code></p><p>/home/用户/index.html</p><p>views-test · 03:43</p>", []],
  ["zh-CN", '<span class="badge">disabled</span><p>ready · 2 tools</p>', ["disabled", "ready · 2 tools"]],
  ["zh-CN", '<p data-user-text>Saved by the user</p><p>MCP 服务</p>', []],
  ["zh-CN", "<p>已保存</p><p>null</p>", ["null"]],
];

let failures = 0;
const browser = await launchChromium(chromium);
try {
  const page = await browser.newPage();
  for (const [locale, body, wanted] of cases) {
    await page.setContent(`<!doctype html><html lang="${locale}"><body>${body}</body></html>`);
    const { faults } = await pageLanguageFaults(page);
    try {
      assert.deepEqual(faults.map((f) => f.text), wanted);
    } catch (err) {
      failures++;
      console.error(`FAILED ${locale} ${body}: ${err.message}`);
    }
  }
} finally {
  await browser.close();
}
if (failures > 0) process.exit(1);
console.log(cases.length + " passed, 0 failed");
