// The Packaging view's build environment against the real program (`quarnel --headless` on a
// fresh home, Debian's Chromium driven by playwright-core), on a search path holding Debian's
// python3 and gcc but no patchelf: the readiness names patchelf with its Debian package (and
// Nuitka with the package index it comes from) in both locales while the C compiler reads
// ready; a package index typed into the view is kept as the build environment's setting (a
// bad one is refused with the program's text); then with patchelf on the path "Install build
// environment" has Debian's pip install the compiler package from that index, a loopback
// index serving a test-made wheel and recording what pip asked of it.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, reportFailure,
  saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";

exitWhenMissing();
for (const tool of ["python3", "gcc", "cc", "patchelf"]) {
  if (!fs.existsSync("/usr/bin/" + tool)) skipOrFail(tool + " is not installed (run scripts/setup.sh)");
}
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-build-env-")));
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));

// The program's search path: Debian's interpreter, compiler and shell, no patchelf (yet).
const tools = path.join(home, "tools");
fs.mkdirSync(tools);
for (const tool of ["python3", "gcc", "cc", "sh", "bash", "env"]) fs.symlinkSync("/usr/bin/" + tool, path.join(tools, tool));

// A wheel of the compiler package named 4.2.2, and a simple index listing it.
const indexDir = path.join(home, "index");
const made = spawnSync("/usr/bin/python3", ["-c", `
import os, sys, zipfile
root = sys.argv[1]
os.makedirs(root + '/files', exist_ok=True)
os.makedirs(root + '/simple/nuitka', exist_ok=True)
wheel = 'nuitka-4.2.2-py3-none-any.whl'
info = 'nuitka-4.2.2.dist-info'
with zipfile.ZipFile(root + '/files/' + wheel, 'w') as z:
    z.writestr('nuitka/__init__.py', '')
    z.writestr('nuitka/Version.py', 'def getNuitkaVersion():\\n    return "4.2.2"\\n')
    z.writestr(info + '/METADATA', 'Metadata-Version: 2.1\\nName: nuitka\\nVersion: 4.2.2\\n')
    z.writestr(info + '/WHEEL', 'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')
    z.writestr(info + '/RECORD', ''.join(n + ',,\\n' for n in
        ['nuitka/__init__.py', 'nuitka/Version.py', info + '/METADATA', info + '/WHEEL', info + '/RECORD']))
open(root + '/simple/nuitka/index.html', 'w').write('<html><body><a href="/files/%s">%s</a></body></html>\\n' % (wheel, wheel))
`, indexDir], { encoding: "utf8" });
assert.equal(made.status, 0, made.stderr);

// The index: serves the folder, recording each path asked for and pip's User-Agent.
const asked = [];
const index = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  asked.push({ path: url.pathname, agent: req.headers["user-agent"] || "" });
  let file = path.join(indexDir, path.normalize(url.pathname));
  if (!file.startsWith(indexDir)) file = "";
  if (file && fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, "index.html");
  if (!file || !fs.existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": file.endsWith(".html") ? "text/html" : "application/octet-stream" });
  res.end(fs.readFileSync(file));
});
await new Promise((resolve) => index.listen(0, "127.0.0.1", resolve));
const indexURL = `http://127.0.0.1:${index.address().port}/simple`;

const { quarnel, out } = startProgram(home, "quarnel-build-env-stderr.log", { env: { PATH: tools } });

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];
const screenshot = (name) => saveScreenshot(page, name);
const text = (selector) => page.locator(selector).textContent();
const noticeHas = (part) => page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), part);
const missingTools = () => page.locator("#pack-env-missing li").evaluateAll((items) => items.map((li) => [li.dataset.tool, li.dataset.package, li.textContent]));

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, {
    pageErrors,
    failedCalls,
    ignoreFailure: (name, body) => name.endsWith("/QNAppBuildSetPackageIndex") && body.includes("QNAPP_BUILD_INDEX_INVALID"),
  }));
  await page.goto(url);
  await waitForInterface(page);
  await page.locator("#tab-packaging").click();

  // ---- gcc there, patchelf not: each missing tool with where it comes from ----
  await page.locator("#pack-check-environment").click();
  await page.locator("#pack-env-ready").waitFor();
  assert.equal(await page.locator("#pack-env-ready").getAttribute("data-ready"), "false");
  assert.equal(await text("#pack-env-compiler"), "C 编译器：就绪");
  assert.equal(await text("#pack-env-patchelf"), "patchelf：未就绪");
  assert.match(await text("#pack-env-python"), /^Python：就绪 3\./);
  assert.equal(await text("#pack-env-ready"), "缺少：patchelf、Nuitka");
  assert.deepEqual(await missingTools(), [
    ["patchelf", "patchelf", "patchelf：请安装 Debian 软件包 patchelf"],
    ["nuitka", "", "Nuitka 4.2.2：点击“安装编译环境”，从软件包索引安装"],
  ]);
  assert.equal(await page.locator("#pack-package-index").inputValue(), "https://pypi.org/simple");
  await screenshot("packaging-environment-zh-CN");

  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("pack-env-compiler")?.textContent === "C compiler: ready");
  assert.equal(await text("#pack-env-patchelf"), "patchelf: not ready");
  assert.equal(await text("#pack-env-ready"), "Missing: patchelf, Nuitka");
  assert.deepEqual(await missingTools(), [
    ["patchelf", "patchelf", "patchelf: install the Debian package patchelf"],
    ["nuitka", "", "Nuitka 4.2.2: click “Install build environment” to install it from the package index"],
  ]);
  await screenshot("packaging-environment-en-US");

  // ---- the package index typed in: a bad one refused, the loopback one kept ----
  const settingsFile = path.join(base, "runtimes/qnapp-build/settings.json");
  await page.locator("#pack-package-index").fill("ftp://mirror.invalid/simple");
  await page.locator("#pack-save-index").click();
  await noticeHas("The package index must be an http, https or file address");
  assert.equal(fs.existsSync(settingsFile), false);
  await page.locator("#pack-package-index").fill(indexURL);
  await page.locator("#pack-save-index").click();
  await noticeHas("Package index set to " + indexURL);
  assert.equal(JSON.parse(fs.readFileSync(settingsFile, "utf8")).packageIndexUrl, indexURL);
  assert.equal(fs.statSync(settingsFile).mode & 0o777, 0o600);
  // Shown again as the program reports it.
  await page.locator("#pack-check-environment").click();
  await page.waitForFunction((u) => document.getElementById("pack-package-index")?.value === u, indexURL);

  // ---- patchelf on the path: the preparation installs the compiler package from the index ----
  fs.symlinkSync("/usr/bin/patchelf", path.join(tools, "patchelf"));
  await page.locator("#pack-prepare-environment").click();
  await page.waitForFunction(() => document.getElementById("pack-env-ready")?.dataset.ready === "true", null, { timeout: 240_000 });
  assert.equal(await text("#pack-env-ready"), "Ready for source protection");
  assert.equal(await page.locator("#pack-env-missing").count(), 0);
  assert.equal(await text("#pack-env-patchelf"), "patchelf: ready");
  assert.ok(asked.some((a) => a.path === "/simple/nuitka/" && a.agent.startsWith("pip/")), JSON.stringify(asked));
  assert.ok(asked.some((a) => a.path === "/files/nuitka-4.2.2-py3-none-any.whl"), JSON.stringify(asked));
  const platform = fs.readdirSync(path.join(base, "runtimes/qnapp-build")).find((n) => n.startsWith("linux-"));
  assert.ok(platform, "no platform folder");
  assert.ok(fs.existsSync(path.join(base, "runtimes/qnapp-build", platform, "nuitka-4.2.2/bin/python")));
  await screenshot("packaging-environment-prepared-en-US");

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "packaging-environment-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  index.close();
  fs.rmSync(home, { recursive: true, force: true });
}
