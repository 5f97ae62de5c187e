// The speech view against the real program: `quarnel --headless` on a fresh home whose
// connectors folder holds the tests' working speech runtime (the program's worker with the
// espeak stand-in model, installed by speech_runtime_probe), Debian's Chromium driven by
// playwright-core. In the page the user picks an espeak WAV in the program's open dialog,
// saves a voice and plays its reference, starts a synthesis in the current Canvas project,
// follows the job to its end, plays the output and saves it through the save dialog, saves
// the settings (instruct, 开心, wav and mp3, 1.1) and starts a synthesis from the form, which
// starts from them (the manifest records them), then archives the voice and purges it after
// the confirmation. The page
// runs in Chinese first and in English after the switch.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, mcpState, dialogHelpers, openPage,
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";

exitWhenMissing();
const probe = process.env.QUARNEL_SPEECH_RUNTIME_PROBE || "";
if (!probe || !fs.existsSync(probe)) skipOrFail("QUARNEL_SPEECH_RUNTIME_PROBE names no speech_runtime_probe (run through ctest)");
try {
  execFileSync("/bin/sh", ["-c", "/usr/bin/python3 -c 'import torch, torchaudio, numpy' && command -v espeak-ng && command -v sox && command -v ffmpeg"], { stdio: "ignore" });
} catch {
  skipOrFail("python3-torch, python3-torchaudio, python3-numpy, espeak-ng, sox and ffmpeg are needed (run scripts/setup.sh)");
}
const { chromium } = await loadPackages();

// A synthesis on a loaded machine: the worker loads torch before its first job.
const synthesisWait = 5 * 60_000;

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-speech-")));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
const audioDir = path.join(home, "audio");
fs.mkdirSync(audioDir);
const referenceText = "This is the speaker of the library.";
execFileSync(probe, [path.join(home, ".quar-nel/canvas/connectors"), path.join(audioDir, "speaker.wav"), referenceText], {
  env: { ...process.env, HOME: home },
  stdio: ["ignore", "pipe", "inherit"],
});
const saveTo = path.join(home, "exports");
fs.mkdirSync(saveTo);

const { quarnel, out } = startProgram(home, "quarnel-speech-stderr.log", { env: { TZ: "Asia/Shanghai" }, runtimeDir: true });

let browser = null;
let page = null;
const pageErrors = [];
const failedCalls = [];

// Each view kept as a screenshot is checked for one language (page_language.mjs); what mixes
// in the other language is listed at the end of the flow.
const language = languageLog();
const screenshot = async (name) => {
  await saveScreenshot(page, name);
  await language.check(page, name);
};
const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);
const { shownDialog, dialogGoTo } = dialogHelpers(() => page);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { args: ["--autoplay-policy=no-user-gesture-required"], viewport: { width: 1280, height: 1100 }, pageErrors, failedCalls }));
  const response = await page.goto(url);
  assert.match(response.headers()["content-security-policy"] || "", /media-src 'self' data: /);
  await waitForInterface(page);

  // A current project for the synthesis.
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  let project = null;
  await until(async () => {
    project = (await app("CanvasGetBootstrap")).currentProject;
    return !!(project && project.rootPath);
  });

  // ---- (zh-CN) a voice from a picked WAV ----
  await page.locator("#tab-speech").click();
  assert.equal(await page.locator("#tab-speech").textContent(), "语音合成");
  await page.locator("#speech-voices li.muted").waitFor();
  await page.locator("#speech-new-voice").click();
  await page.locator("#speech-pick-file").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择 TTS 参考音频");
  await dialogGoTo(audioDir);
  await shownDialog().locator('.shell-dialog-entry[data-name="speaker.wav"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.waitForFunction(() => document.getElementById("speech-voice-file")?.textContent === "speaker.wav");
  await page.locator("#speech-voice-name").fill("书房 <b>voice</b>");
  await page.locator("#speech-voice-text").fill(referenceText);
  await page.locator("#speech-voice-tags").fill("calm, 中文");
  await page.locator("#speech-save-voice").click();
  const voice = page.locator("#speech-voices li.voice").first();
  await voice.waitFor({ timeout: synthesisWait });
  assert.equal(await voice.locator(".voice-name").textContent(), "书房 <b>voice</b>");
  assert.equal(await voice.locator("b").count(), 0);
  assert.equal(await voice.locator(".voice-tags").textContent(), "标签: calm, 中文");
  assert.equal(await page.locator("#speech-voice-form form").count(), 0);
  const voiceId = await voice.getAttribute("data-id");

  // Its reference plays in the page.
  await voice.locator("button.play-reference").click();
  await page.waitForFunction((id) => document.querySelector(`#speech-voices li.voice[data-id="${id}"] audio`)?.readyState === 4, voiceId);
  await screenshot("speech-voice-zh-CN");

  // ---- a synthesis in the current project, followed to its end ----
  await page.locator("#speech-text").fill("Hello from the speech view.");
  await page.locator("#speech-voice").selectOption(voiceId);
  await page.locator("#speech-start").click();
  const job = page.locator("#speech-jobs li.speech-job").first();
  await job.waitFor();
  const jobId = await job.getAttribute("data-id");
  await page.waitForFunction(
    (id) => ["succeeded", "failed", "canceled"].includes(document.querySelector(`#speech-jobs li.speech-job[data-id="${id}"]`)?.dataset.state),
    jobId,
    { timeout: synthesisWait },
  );
  assert.equal(await job.getAttribute("data-state"), "succeeded", await job.textContent());
  assert.equal(await job.locator(".job-state").textContent(), "已完成");
  const outputPath = `media/tts/${jobId}/speech.wav`;
  const output = job.locator(`li.speech-output[data-path="${outputPath}"]`);
  await output.waitFor();

  // The output plays in the page.
  await output.locator("button.play-output").click();
  await page.waitForFunction((p) => document.querySelector(`li.speech-output[data-path="${p}"] audio`)?.readyState === 4, outputPath);
  await screenshot("speech-job-zh-CN");

  // ---- (en-US) the output saved elsewhere through the save dialog ----
  await page.locator("#locale-select").selectOption("en-US");
  await page.waitForFunction(() => document.getElementById("tab-speech")?.textContent === "Speech");
  await page.locator(`#speech-jobs li.speech-output[data-path="${outputPath}"] button.save-output`).click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "Save TTS audio");
  assert.equal(await shownDialog().locator(".shell-dialog-name").inputValue(), "speech.wav");
  await dialogGoTo(saveTo);
  await shownDialog().locator(".shell-dialog-name").fill("greeting.wav");
  await shownDialog().locator(".shell-dialog-pick").click();
  const saved = path.join(saveTo, "greeting.wav");
  await until(() => fs.existsSync(saved) && fs.statSync(saved).size > 0);
  await page.waitForFunction((p) => (document.getElementById("notice")?.textContent || "").includes(p), saved);
  assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(project.rootPath, outputPath)));
  await screenshot("speech-saved-en-US");

  // ---- the settings saved from their form, then a synthesis started from the form, which
  // starts from them: the manifest records exactly what was saved ----
  assert.equal(await page.locator('#speech-synthesis [data-setting="instruction"]').isVisible(), false);
  await page.locator("#speech-setting-mode").selectOption("instruct");
  await page.locator("#speech-setting-emotion").selectOption("开心");
  await page.locator('#speech-setting-formats input[value="mp3"]').check();
  await page.locator("#speech-setting-speed").fill("1.1");
  await page.locator("#speech-save-settings").click();
  await until(async () => {
    const saved = await app("CanvasGetTTSSettings");
    return saved.mode === "instruct" && saved.emotion === "开心" && saved.speed === 1.1 && saved.formats.join() === "wav,mp3";
  });
  await until(async () => (await page.locator("#speech-synthesis-mode").inputValue()) === "instruct");
  assert.equal(await page.locator("#speech-synthesis-emotion").inputValue(), "开心");
  assert.equal(await page.locator("#speech-synthesis-speed").inputValue(), "1.1");
  assert.equal(await page.locator('#speech-synthesis-formats input[value="mp3"]').isChecked(), true);
  assert.equal(await page.locator('#speech-synthesis-formats input[value="flac"]').isChecked(), false);
  // The instruction is offered once the mode uses it.
  assert.equal(await page.locator('#speech-synthesis [data-setting="instruction"]').isVisible(), true);
  await page.locator("#speech-text").fill("Saved settings, please.");
  await page.locator("#speech-voice").selectOption(voiceId);
  await page.locator("#speech-start").click();
  const second = page.locator("#speech-jobs li.speech-job").first();
  await page.waitForFunction((first) => {
    const top = document.querySelector("#speech-jobs li.speech-job");
    return top && top.dataset.id !== first && ["succeeded", "failed", "canceled"].includes(top.dataset.state);
  }, jobId, { timeout: synthesisWait });
  assert.equal(await second.getAttribute("data-state"), "succeeded", await second.textContent());
  const secondId = await second.getAttribute("data-id");
  const manifest = JSON.parse(fs.readFileSync(path.join(project.rootPath, `media/tts/${secondId}/manifest.json`), "utf8"));
  const configuration = manifest.generator.configuration;
  assert.deepEqual(
    { mode: configuration.mode, emotion: configuration.emotion, formats: configuration.formats, speed: configuration.speed },
    { mode: "instruct", emotion: "开心", formats: ["wav", "mp3"], speed: 1.1 },
  );
  await second.locator(`li.speech-output[data-path="media/tts/${secondId}/speech.mp3"]`).waitFor();
  await screenshot("speech-saved-settings-en-US");

  // ---- a file picked for a form that is then closed leaves nothing staged ----
  const stagedCopies = () => {
    const root = path.join(home, ".quar-nel/staging");
    if (!fs.existsSync(root)) return 0;
    return fs.readdirSync(root, { recursive: true }).filter((n) => String(n).endsWith("speaker.wav")).length;
  };
  assert.equal(stagedCopies(), 0, "the saved voice consumed its staged file");
  await page.locator("#speech-new-voice").click();
  await page.locator("#speech-pick-file").click();
  await shownDialog().waitFor();
  await dialogGoTo(audioDir);
  await shownDialog().locator('.shell-dialog-entry[data-name="speaker.wav"]').click();
  await shownDialog().locator(".shell-dialog-pick").click();
  await page.waitForFunction(() => document.getElementById("speech-voice-file")?.textContent === "speaker.wav");
  assert.equal(stagedCopies(), 1);
  await page.locator("#speech-close-form").click();
  await until(() => stagedCopies() === 0);

  // ---- the voice archived, shown on request, and purged after the confirmation ----
  await page.locator(`#speech-voices li.voice[data-id="${voiceId}"] button.archive-voice`).click();
  await page.locator("#speech-voices li.muted").waitFor();
  await page.locator("#speech-show-archived").check();
  const archived = page.locator(`#speech-voices li.voice.archived[data-id="${voiceId}"]`);
  await archived.waitFor();
  assert.equal(await archived.locator("button.restore-voice").count(), 1);
  await archived.locator("button.purge-voice").click();
  const confirm = page.locator("dialog.modal:not(.shell-dialog)");
  assert.equal(await confirm.locator("p").textContent(), "Delete the voice “书房 <b>voice</b>” permanently? This cannot be undone.");
  await confirm.locator("button.primary").click();
  await page.locator("#speech-voices li.muted").waitFor();
  assert.deepEqual(await app("CanvasListTTSVoices", true), []);

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  console.log("1 passed, 0 failed");
} catch (err) {
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "speech-failure" });
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
