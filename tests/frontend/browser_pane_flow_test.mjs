// A web app's frame opens the arrival-card page and fills it through the bridge: quarnel
// --headless runs the interface, a fixture web app declaring the profile, and a stand-in of
// the registration page on a loopback HTTPS server that the views' browser reaches under the
// registration host's own name. The page shows the session's view in the browser pane with
// its phase and field statuses, and the stand-in counts no submit.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  artifacts, exitWhenMissing, loadPackages, freePort, writeJSON, until, mcpState, onePageBackend, openPage,
  saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";
import { bridgeCall, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
if (!fs.existsSync("/usr/bin/bwrap") || !fs.existsSync("/usr/bin/python3") || !fs.existsSync("/usr/bin/openssl")) skipOrFail("bubblewrap, python3 and openssl are needed (run scripts/setup.sh)");
const { chromium } = await loadPackages();

const registrationHost = "imigresen-online.imi.gov.my";
// The host of the app's declared prefill targets, served by the same stand-in.
const formsHost = "forms.example.test";
const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-browser-pane-")));

// ---- the stand-in of the registration page ----
const certDir = path.join(home, "cert");
fs.mkdirSync(certDir);
const key = path.join(certDir, "key.pem");
const cert = path.join(certDir, "cert.pem");
execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
  "-subj", "/CN=" + registrationHost, "-addext", `subjectAltName=DNS:${registrationHost},DNS:${formsHost}`], { stdio: "ignore" });
const spki = execFileSync("sh", ["-c", `openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`]).toString().trim();

const opts = (values) => "<option value=''>-</option>" + values.map((v) => `<option value='${v}'>${v}</option>`).join("");
const registrationPage = `<!doctype html><html><head><title>MDAC</title></head><body>
<form id=reg method=POST action='/mdac/register;jsessionid=abc'>
<input name=name type=text maxlength=60><input id=passNo type=text maxlength=12>
<select id=nationality>${opts(["CHN", "MYS"])}</select><select name=pob>${opts(["CHN", "MYS"])}</select>
<input id=dob type=text><select id=sex>${opts(["M", "F"])}</select><input id=passExpDte type=text>
<input id=email type=email><input id=confirmEmail type=email><select id=region>${opts(["60", "86"])}</select>
<input id=mobile type=tel><input id=arrDt type=text><input id=depDt type=text><input id=vesselNm type=text>
<select id=trvlMode>${opts(["1", "2"])}</select><select id=embark>${opts(["CHN", "SGP"])}</select>
<select id=accommodationStay>${opts(["01", "02"])}</select><select id=accommodationState>${opts(["14", "10"])}</select>
<select id=accommodationCity></select><input id=accommodationAddress1 type=text><input id=accommodationAddress2 type=text>
<input id=accommodationPostcode type=text maxlength=5><input type=submit value=Submit></form>
<script>
const $ = (id) => document.getElementById(id);
$("accommodationState").addEventListener("change", () => setTimeout(() => {
  $("accommodationCity").innerHTML = "<option value=''>-</option><option value='1400'>KL</option>"; }, 500));
</script></body></html>`;
// A prefill target: a plain form, and one whose script submits it as soon as a value arrives.
const formPage = (submitting) => `<!doctype html><html><head><title>Form</title></head><body>
<form id=f method=POST action='/sent'><input id=fullName type=text><input id=city type=text></form>
<script>${submitting ? 'document.getElementById("fullName").addEventListener("input", () => document.getElementById("f").submit());' : ""}</script>
</body></html>`;
let submits = 0;
// When set, the registration page goes elsewhere as soon as a value arrives.
let navigating = false;
const site = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  const url = new URL(req.url, "https://" + registrationHost);
  if (url.pathname.startsWith("/mdac/register")) submits += 1;
  if (url.pathname === "/sent") submits += 1;
  if (url.pathname === "/plain" || url.pathname === "/submitting") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(formPage(url.pathname === "/submitting"));
    return;
  }
  if (url.pathname === "/mdac/main") {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(navigating ? registrationPage.replace("</script>", 'document.getElementsByName("name")[0].addEventListener("input", () => location.assign("/mdac/elsewhere"));</script>') : registrationPage);
    return;
  }
  res.writeHead(404);
  res.end();
});
await new Promise((resolve) => site.listen(0, "127.0.0.1", resolve));
const sitePort = site.address().port;

// ---- the fixture web app ----
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), mcpState(await freePort()));
const appId = "travel.fixture";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1,
  appId,
  name: "旅行",
  nameI18n: { "en-US": "Travel" },
  version: "1.0.0",
  entry: "index.html",
  minQuarnelVersion: "1.8.0",
  runtime: { web: { executable: "python3", pythonAdapter: "http-server", args: ["server.py"] } },
  capabilities: {
    browser: {
      profiles: ["mdac-registration-v1", "form-prefill-v1"],
      targets: [{ id: "plain", url: `https://${formsHost}/plain` }, { id: "submitting", url: `https://${formsHost}/submitting` }],
    },
  },
  permissions: ["browser.mdac.fill", "browser.form.prefill"],
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><title>travel</title>");
fs.writeFileSync(path.join(appDir, "server.py"), onePageBackend("<!doctype html><html><head><title>travel app</title></head><body><p id=app>travel</p></body></html>"));

const { quarnel, out } = startProgram(home, "quarnel-browser-pane-stderr.log", {
  env: {
    QUARNEL_REMOTE_WEB_TEST_BROWSER: JSON.stringify({ spkiList: spki, hostResolverRules: `MAP ${registrationHost} 127.0.0.1:${sitePort}, MAP ${formsHost} 127.0.0.1:${sitePort}` }),
  },
});

let browser = null;
let page = null;
const pageErrors = [];

const payload = {
  name: "LI MING", passNo: "E12345678", nationality: "CHN", pob: "CHN", dob: "15/06/1990", sex: "M",
  passExpDte: "01/01/2030", email: "li@example.com", confirmEmail: "li@example.com", region: "86", mobile: "13800000000",
  arrDt: "09/03/2026", depDt: "15/03/2026", vesselNm: "MH371", trvlMode: "1", embark: "CHN", accommodationStay: "01",
  accommodationState: "14", accommodationCity: "1400", accommodationAddress1: "1 Jalan Test", accommodationAddress2: "",
  accommodationPostcode: "50000",
};

// The view is checked for one language (page_language.mjs) at each phase of the pane; what
// mixes in the other language is listed at the end of the flow.
const language = languageLog();
try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { viewport: { width: 1280, height: 1000 }, pageErrors, consoleErrors: false }));
  await page.goto(url);
  await waitForInterface(page);

  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  // The form-prefill consent comes first, as the page's dialog.
  const consent = page.locator("dialog.shell-dialog[open]");
  await consent.waitFor();
  await consent.locator('.shell-dialog-button[data-label="允许"]').click();
  const panel = page.locator("#app-launches section.app-panel");
  await panel.waitFor();
  await page.waitForFunction(() => document.querySelector("#app-launches .webapp-status")?.dataset.status === "ready");
  const appOrigin = new URL(await panel.locator("iframe.web-app-frame").getAttribute("src")).origin;
  const frame = await bridgeFrame(page, (url) => url.startsWith(appOrigin));

  // ---- open: the pane shows the registration page's view ----
  const pane = panel.locator(".browser-pane");
  assert.equal(await pane.isHidden(), true);
  const opened = await bridgeCall(frame, "Quarnel.browser.open('mdac-registration-v1')");
  assert.ok(opened.result, JSON.stringify(opened));
  assert.equal(opened.result.profile, "mdac-registration-v1");
  assert.equal(opened.result.total, 22);
  assert.ok(opened.result.viewId.endsWith(":browser"));
  await pane.waitFor();
  await panel.locator('.browser-pane[data-phase="ready"]').waitFor();
  await panel.locator('.browser-pane .remote-placeholder[data-state="ready"]').waitFor();
  // Beside the app's frame, where the user sees it, and the page it fills drawn there.
  const frameBox = await panel.locator("iframe.web-app-frame").boundingBox();
  const paneBox = await pane.boundingBox();
  assert.ok(paneBox.x >= frameBox.x + frameBox.width, JSON.stringify({ frameBox, paneBox }));
  assert.ok(paneBox.y < frameBox.y + frameBox.height, JSON.stringify({ frameBox, paneBox }));
  await panel.locator(".browser-pane canvas.remote-canvas:not([hidden])").waitFor();
  const shownBox = await panel.locator(".browser-pane canvas.remote-canvas").boundingBox();
  assert.ok(shownBox.y + 100 < 1000, JSON.stringify(shownBox));
  // The same page again: the same view.
  await language.check(page, "browser-pane-ready");
  const again = await bridgeCall(frame, "Quarnel.browser.open('mdac-registration-v1')");
  assert.equal(again.result.viewId, opened.result.viewId);

  // ---- fill: every field filled, the user reviews, nothing submitted ----
  const filled = await bridgeCall(frame, `Quarnel.browser.fill('mdac-registration-v1', ${JSON.stringify(payload)})`);
  assert.ok(filled.result, JSON.stringify(filled));
  assert.equal(filled.result.ok, true, JSON.stringify(filled.result));
  assert.equal(filled.result.filled, 22);
  assert.equal(filled.result.fields.length, 22);
  assert.ok(filled.result.fields.every((f) => f.status === "filled"));
  assert.ok(!JSON.stringify(filled.result).includes("LI MING"));
  await panel.locator('.browser-pane[data-phase="review"]').waitFor();
  await until(async () => (await panel.locator('.browser-pane-field[data-status="filled"]').count()) === 22);
  await language.check(page, "browser-pane-review");
  const status = await bridgeCall(frame, "Quarnel.browser.getStatus('mdac-registration-v1')");
  assert.equal(status.result.phase, "review");
  assert.ok(!JSON.stringify(status.result).includes("LI MING"));
  assert.equal(submits, 0);

  // A payload that breaks a rule is refused before the page is touched.
  const bad = await bridgeCall(frame, `Quarnel.browser.fill('mdac-registration-v1', ${JSON.stringify({ ...payload, depDt: "08/03/2026" })})`);
  assert.deepEqual(bad, { error: "BROWSER_PAYLOAD_INVALID" });

  // The arrival-card fill has no navigation gate: a page that goes elsewhere ends the fill.
  navigating = true;
  const moved = await bridgeCall(frame, `Quarnel.browser.fill('mdac-registration-v1', ${JSON.stringify(payload)})`);
  assert.deepEqual(moved, { error: "BROWSER_NAVIGATION_CHANGED" });
  await panel.locator('.browser-pane[data-phase="failed"]').waitFor();
  await language.check(page, "browser-pane-failed");
  navigating = false;

  // ---- close: the pane goes, the session with it ----
  const closed = await bridgeCall(frame, "Quarnel.browser.close('mdac-registration-v1')");
  assert.ok(!closed.error, JSON.stringify(closed));
  await pane.waitFor({ state: "hidden" });
  // The frame has its room back.
  await until(async () => (await panel.locator("iframe.web-app-frame").boundingBox()).width > frameBox.width * 1.5);
  const after = await bridgeCall(frame, "Quarnel.browser.getStatus('mdac-registration-v1')");
  assert.deepEqual(after, { error: "BROWSER_CLOSED" });
  assert.equal(submits, 0);

  // ---- prefill: a declared target fills; one whose page submits is stopped ----
  const request = (target) => ({
    schemaVersion: 1,
    target,
    scope: "#f",
    fields: [
      { key: "name", selector: "#fullName", kind: "text", value: "Ada Quill", events: ["input"] },
      { key: "city", selector: "#city", kind: "text", value: "Kuala Lumpur" },
    ],
  });
  const prefilled = await bridgeCall(frame, `Quarnel.browser.prefill(${JSON.stringify(request("plain"))})`);
  assert.ok(prefilled.result, JSON.stringify(prefilled));
  assert.equal(prefilled.result.ok, true, JSON.stringify(prefilled.result));
  assert.equal(prefilled.result.filled, 2);
  await panel.locator('.browser-pane[data-phase="review"]').waitFor();
  const blocked = await bridgeCall(frame, `Quarnel.browser.prefill(${JSON.stringify(request("submitting"))})`);
  assert.deepEqual(blocked, { error: "BROWSER_SUBMISSION_BLOCKED" });
  await panel.locator('.browser-pane[data-phase="failed"]').waitFor();
  assert.equal(await panel.locator(".browser-pane-code").textContent(), "BROWSER_SUBMISSION_BLOCKED");
  assert.equal(submits, 0);

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  if (pageErrors.length) console.error(pageErrors.join("\n"));
  if (page) {
    const shown = await page.locator("#notice").textContent({ timeout: 1000 }).catch(() => "");
    if (shown) console.error("notice: " + shown);
  }
  console.error("program output (last lines):\n" + out.lines.slice(-40).join("\n"));
  try {
    const errText = fs.readFileSync(path.join(artifacts, "quarnel-browser-pane-stderr.log"), "utf8");
    console.error("program errors (last lines):\n" + errText.split("\n").slice(-40).join("\n"));
  } catch {}
  if (page) await saveScreenshot(page, "browser-pane-failure").catch(() => {});
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel, { checkExit: false });
  site.close();
  fs.rmSync(home, { recursive: true, force: true });
}
