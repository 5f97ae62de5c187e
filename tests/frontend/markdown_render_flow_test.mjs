// Diagrams and formulas in a Canvas Markdown document, against the real program: `quarnel
// --headless` on a fresh home with the renderers setup installed (third_party/web), Debian's
// Chromium driven by playwright-core. A user creates a Markdown document, types a flowchart, an
// inline and a display formula and a diagram that does not parse, and saves it: the preview
// shows an SVG diagram and KaTeX's markup, the broken diagram as its source under a sentence
// saying so (in Chinese, then in English after the switch) with the renderer's reason under
// "Details", and the document lands on disk as typed. Run
// again with an empty renderers' folder, the program's page shows the sources and says why.
// Every request of the page goes to the program's own address.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, skipOrFail, loadPackages, freePort, writeJSON, mcpState, openPage,
  reportFailure, saveScreenshot, startProgram, stopProgram, sourceDir, droppedByNetworkChange,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
for (const file of ["mermaid/mermaid.esm.min.mjs", "katex/katex.mjs", "katex/katex.min.css"]) {
  if (!fs.existsSync(path.join(sourceDir, "third_party/web", file))) skipOrFail(file + " is not installed under third_party/web (run scripts/setup.sh)");
}
const { chromium } = await loadPackages();

const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-markdown-render-"));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
let { quarnel, out } = startProgram(home, "quarnel-markdown-render-stderr.log");

// The flowchart, the formulas and the broken diagram, as typed.
const flowchart = "flowchart LR\n  A[开始] --> B{检查}\n  B -->|是| C[完成]";
const broken = "flowchart LR\n  A -->";
const typed = [
  "# 流程",
  "",
  "```mermaid",
  flowchart,
  "```",
  "",
  "质能方程 $E = mc^2$ 写在行内，价格 $5 和 $10 仍是文字。",
  "",
  "$$",
  "\\int_0^1 x^2 \\, dx = \\frac{1}{3}",
  "$$",
  "",
  "```mermaid",
  broken,
  "```",
  "",
].join("\n");

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const requests = [];
// The renderer lays a diagram out once in the page before its style sheet is adopted: those
// inline styles are refused by the page's policy, as they should be, and are counted here.
const refusedInlineStyles = [];
// Inline event handlers the policy refused (the hostile diagram's markup, never run).
const refusedHandlers = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  const origin = new URL(url).origin;
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, consoleErrors: false, failedCalls }));
  page.on("request", (req) => requests.push(req.url()));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const where = msg.location().url || "";
    if (where.includes("/bind/") || droppedByNetworkChange(msg.text())) return;
    if (/^Applying inline style violates the following Content Security Policy directive 'default-src 'self''/.test(msg.text())) refusedInlineStyles.push(msg.text());
    else if (/^Executing inline event handler violates the following Content Security Policy directive 'default-src 'self''/.test(msg.text())) refusedHandlers.push(msg.text());
    else pageErrors.push("console: " + msg.text() + " (" + where + ")");
  });
  const response = await page.goto(url);
  // The policy stays as tight as before: no inline styles, scripts or other sites.
  assert.equal(
    response.headers()["content-security-policy"],
    "default-src 'self'; img-src 'self' blob: data: http://127.0.0.1:*; media-src 'self' data: http://127.0.0.1:*; " +
      "frame-src 'self' http://127.0.0.1:* http://localhost:*; frame-ancestors 'none'",
  );
  await waitForInterface(page);

  // A new Markdown document, typed into the editor.
  await page.locator("#new-project-type").selectOption("markdown");
  await page.locator("#create-project").click();
  await page.locator('#file-tree [data-path="new.md"]').click();
  await page.locator("#markdown-preview").waitFor();
  await page.waitForFunction(() => document.getElementById("editor").value.length > 0);
  const root = (await page.locator("#project-path").textContent()).trim();
  await page.locator("#editor").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.type(typed);
  assert.equal(await page.locator("#editor").inputValue(), typed);

  // The flowchart as an SVG diagram of the program's own drawing, styled by its sheet.
  const preview = page.locator("#markdown-preview");
  // The preview may have been drawn while the text was still being typed: wait for the
  // drawing of the whole text (the broken diagram, typed last, shown as typed).
  await page.waitForFunction(
    ([whole, last]) => {
      const figures = [...document.querySelectorAll("#markdown-preview figure.markdown-diagram")];
      return (
        figures.length === 2 &&
        figures[0].querySelector("svg")?.textContent.includes(whole) &&
        figures[1].classList.contains("failed") &&
        figures[1].querySelector("pre code")?.textContent === last
      );
    },
    ["完成", broken],
  );
  const drawn = preview.locator("figure.markdown-diagram.drawn svg");
  assert.equal(await preview.locator("figure.markdown-diagram.drawn").count(), 1);
  const diagram = await drawn.evaluate((svg) => {
    const shape = svg.querySelector(".node rect, .node polygon");
    return {
      text: svg.textContent,
      nodes: svg.querySelectorAll(".node").length,
      edges: svg.querySelectorAll(".flowchart-link, .edgePaths path").length,
      fill: shape ? getComputedStyle(shape).fill : "",
      width: svg.getBoundingClientRect().width,
      scripts: svg.querySelectorAll("script, foreignObject").length,
      strayErrors: [...document.querySelectorAll('[id^="markdown-diagram-"]')].filter((e) => !e.closest("#markdown-preview")).length,
    };
  });
  for (const label of ["开始", "检查", "完成", "是"]) assert.ok(diagram.text.includes(label), label + " in " + diagram.text);
  assert.equal(diagram.nodes, 3);
  assert.equal(diagram.edges, 2);
  // The theme's fill came through the adopted sheet: unstyled SVG shapes are black.
  assert.notEqual(diagram.fill, "rgb(0, 0, 0)");
  assert.ok(diagram.fill.startsWith("rgb"), diagram.fill);
  assert.ok(diagram.width > 100, "the diagram has a size: " + diagram.width);
  assert.equal(diagram.scripts, 0);
  assert.equal(diagram.strayErrors, 0, "nothing of the renderer is left outside the preview");

  // The inline and the display formula as KaTeX markup (MathML beside the drawn HTML), with
  // KaTeX's style sheet and font in effect; "$5 and $10" stays text.
  const inline = preview.locator(".markdown-formula.inline.drawn");
  const display = preview.locator(".markdown-formula.display.drawn");
  await inline.locator(".katex .katex-html").waitFor();
  await display.locator(".katex-display .katex .katex-html").waitFor();
  assert.equal(await inline.locator(".katex-mathml annotation").textContent(), "E = mc^2");
  assert.equal(await display.locator(".katex-mathml annotation").textContent(), "\\int_0^1 x^2 \\, dx = \\frac{1}{3}");
  assert.equal(await inline.locator(".katex-display").count(), 0);
  assert.equal(await inline.locator(".katex-mathml").evaluate((e) => getComputedStyle(e).position), "absolute");
  assert.match(await inline.locator(".katex").evaluate((e) => getComputedStyle(e).fontFamily), /KaTeX_Main/);
  await page.waitForFunction(() => document.fonts.check("16px KaTeX_Main"));
  const paragraph = preview.locator("p", { has: page.locator(".markdown-formula.inline") });
  assert.equal(await paragraph.locator(".markdown-formula").count(), 1);
  assert.match(await paragraph.textContent(), /价格 \$5 和 \$10 仍是文字。$/);

  // The diagram that does not parse: its source as typed under one sentence saying so; the
  // renderer's reason waits under a closed "Details" and opens with a click.
  const failed = preview.locator("figure.markdown-diagram.failed");
  await failed.waitFor();
  assert.equal(await failed.locator("pre code").textContent(), broken);
  assert.equal(await failed.locator("p.error").textContent(), "图表无法绘制，下面是它的源文本");
  const why = failed.locator("details.failure-details");
  assert.equal(await why.locator("summary").textContent(), "详情");
  assert.equal(await why.evaluate((d) => d.open), false);
  assert.equal(await why.locator("pre").isVisible(), false);
  await why.locator("summary").click();
  await why.locator("pre").waitFor({ state: "visible" });
  const reasonText = await why.locator("pre").textContent();
  assert.ok(reasonText.trim() !== "" && !reasonText.includes("...") && reasonText.length <= 240, reasonText);
  await why.locator("summary").click();
  assert.equal(await failed.locator("svg").count(), 0);
  await saveScreenshot(page, "markdown-render-zh-CN");
  await language.check(page, "markdown-render-zh-CN");

  // Saved, the document lands on disk as typed.
  await page.locator("#save-file").click();
  await page.waitForFunction(() => document.getElementById("editor-note").textContent === "已保存");
  assert.equal(fs.readFileSync(path.join(root, "new.md"), "utf8"), typed);

  // In English the sentence is English too, the renderer's reason under "Details" as it was,
  // and the diagram and formulas stay drawn.
  await page.locator("#locale-select").selectOption("en-US");
  await page.locator("#markdown-preview figure.markdown-diagram.failed p.error", { hasText: "The diagram could not be drawn; its source follows" }).waitFor();
  const whyEnglish = preview.locator("figure.markdown-diagram.failed details.failure-details");
  assert.equal(await whyEnglish.locator("summary").textContent(), "Details");
  assert.equal(await whyEnglish.locator("pre").textContent(), reasonText);
  await preview.locator("figure.markdown-diagram.drawn svg").waitFor();
  await preview.locator(".markdown-formula.display.drawn .katex-display").waitFor();
  assert.equal(await preview.locator("figure.markdown-diagram").first().getAttribute("aria-label"), "Mermaid diagram");
  // The editor's note of the save follows the language.
  await page.waitForFunction(() => document.getElementById("editor-note").textContent === "Saved");
  await saveScreenshot(page, "markdown-render-en-US");
  await language.check(page, "markdown-render-en-US");

  // A change of the flowchart draws the new one in its place.
  const editor = page.locator("#editor");
  await editor.fill(typed.replace("C[完成]", "C[完成]\n  C --> D[归档]"));
  await page.waitForFunction(() => document.querySelector("#markdown-preview figure.markdown-diagram.drawn svg")?.textContent.includes("归档"));
  assert.equal(await preview.locator("figure.markdown-diagram.drawn svg .node").count(), 4);
  assert.equal(await page.evaluate(() => document.adoptedStyleSheets.length), 1, "the replaced diagram's sheet is gone");

  // A diagram with markup in a label and a script link on a node: no element of the markup
  // and no link stays in the diagram, and clicking the nodes runs nothing (an event handler of
  // the markup that reached the page while the renderer laid the diagram out is refused by
  // the page's policy).
  assert.deepEqual(refusedHandlers, []);
  await editor.fill(
    "```mermaid\nflowchart LR\n  X[\"<img src=x onerror=window.__pwned=1>\"] --> Y[目标]\n" +
      '  click X href "javascript:window.__pwned=2"\n  click Y call alert()\n```\n',
  );
  await page.waitForFunction(() => document.querySelector("#markdown-preview figure.markdown-diagram.drawn svg")?.textContent.includes("目标"));
  const hostile = preview.locator("figure.markdown-diagram.drawn svg");
  assert.equal(await hostile.locator("img, script, foreignObject").count(), 0);
  assert.deepEqual(await hostile.evaluate((svg) => [...svg.querySelectorAll("*")].flatMap((e) => [...e.attributes].filter((a) => /^on|href$/i.test(a.name)).map((a) => a.name + "=" + a.value))), []);
  for (const node of await hostile.locator(".node").all()) await node.click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll("img[src='x']").length), 0);

  // Nothing the page asked for left the program's own address.
  const outside = requests.filter((r) => !r.startsWith(origin + "/") && !r.startsWith("blob:" + origin + "/") && !r.startsWith("data:"));
  assert.deepEqual(outside, []);
  assert.ok(requests.some((r) => r.startsWith(origin + "/vendor/mermaid/")), "the diagram renderer came from the program");
  assert.ok(requests.some((r) => r.startsWith(origin + "/vendor/katex/fonts/")), "the formula fonts came from the program");
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);

  // The program again, its renderers' folder empty: the saved document's diagrams are shown as
  // their sources under a sentence saying why with the browser's reason under "Details", its
  // formulas as typed with the reason in their tooltip.
  await browser.close();
  browser = null;
  await stopProgram(quarnel);
  fs.mkdirSync(path.join(home, "no-renderers"));
  ({ quarnel, out } = startProgram(home, "quarnel-markdown-render-bare-stderr.log", { env: { QUARNEL_VENDOR_DIR: path.join(home, "no-renderers") } }));
  const bareURL = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address of the second run");
  const bareOrigin = new URL(bareURL).origin;
  const bareRequests = [];
  // The renderers' files are not found (404), which is what this run is about.
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 900 }, pageErrors, consoleErrors: false, failedCalls }));
  page.on("request", (req) => bareRequests.push(req.url()));
  await page.goto(bareURL);
  await waitForInterface(page);
  await page.locator('#file-tree [data-path="new.md"]').click();
  const barePreview = page.locator("#markdown-preview");
  await barePreview.locator("figure.markdown-diagram.failed").nth(1).waitFor();
  assert.equal(await barePreview.locator("figure.markdown-diagram svg").count(), 0);
  assert.deepEqual(await barePreview.locator("figure.markdown-diagram.failed p.error").allTextContents(), [
    "图表的渲染组件不可用（请运行 scripts/setup.sh 安装），下面是图表的源文本",
    "图表的渲染组件不可用（请运行 scripts/setup.sh 安装），下面是图表的源文本",
  ]);
  for (const reason of await barePreview.locator("figure.markdown-diagram.failed details.failure-details pre").allTextContents()) assert.ok(reason.trim() !== "", "a reason under Details");
  assert.deepEqual(await barePreview.locator("figure.markdown-diagram.failed pre code").allTextContents(), [flowchart, broken]);
  const bareInline = barePreview.locator(".markdown-formula.inline");
  await page.waitForFunction(() => document.querySelector("#markdown-preview .markdown-formula.inline")?.title.startsWith("图表和公式的渲染组件不可用"));
  assert.equal(await bareInline.textContent(), "$E = mc^2$");
  assert.equal(await barePreview.locator(".markdown-formula .katex").count(), 0);
  assert.ok(bareRequests.some((r) => r.startsWith(bareOrigin + "/vendor/")), "the page asked the program for its renderers");
  assert.deepEqual(bareRequests.filter((r) => !r.startsWith(bareOrigin + "/") && !r.startsWith("data:")), []);
  await saveScreenshot(page, "markdown-render-bare-zh-CN");
  await language.check(page, "markdown-render-bare-zh-CN");
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log(`markdown render flow passed (${refusedInlineStyles.length} inline styles of the renderer's layout refused by the policy)`);
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "markdown-render-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  if (!process.exitCode) fs.rmSync(home, { recursive: true, force: true });
}
