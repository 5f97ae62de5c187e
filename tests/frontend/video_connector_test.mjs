// The video connector with the real Remotion packages: `quarnel --headless` on a fresh home,
// whose connector is installed from the Connectors view (the program's own Install, which
// fetches Node and npm from the npm registry and lets that npm install Remotion 4.0.523),
// then driven by the official MCP SDK client with every call approved in the page:
// project_init, a 30-frame composition written with project_apply, compositions_list, an
// H.264 render and an mp3 render (read back by ffprobe with their duration), a still, and
// the Studio preview. The Studio page is loaded through the preview address in Debian's
// Chromium and makes its calls (its write calls, its event stream) with no answer of 400 or
// more, and nothing the Studio started listens beyond 127.0.0.1. Remotion renders with
// Debian's Chromium as the program points it there; Chromium reaches nothing but loopback.
//
// The install reaches the npm registry, nothing else outside the machine does. npm's cache of
// the user running the test is handed to the program, so later runs install from it.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface, exitWhenMissing, loadPackages, freePort, writeJSON, mcpState, openPage, launchChromium,
  reportFailure, saveScreenshot, skipOrFail, startProgram, stopProgram, until,
} from "./harness.mjs";

exitWhenMissing();
for (const program of ["ffprobe", "ffmpeg"]) {
  try {
    execFileSync("/bin/sh", ["-c", "command -v " + program], { stdio: "ignore" });
  } catch {
    skipOrFail(program + " is needed (run scripts/setup.sh)");
  }
}
// The registry the program installs from.
try {
  const answer = await fetch("https://registry.npmjs.org/remotion/4.0.523", { signal: AbortSignal.timeout(20_000) });
  if (!answer.ok) throw new Error("HTTP " + answer.status);
} catch (err) {
  skipOrFail("the npm registry cannot be reached: " + err.message);
}
const { chromium, Client, StreamableHTTPClientTransport } = await loadPackages();

const installWait = 15 * 60_000;
const renderWait = 6 * 60_000;

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-video-")));
const mcpPort = await freePort();
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(mcpPort));
// What the installer's downloads and npm need from the machine: its certificates, its proxy
// and npm's cache (the user's own, so that a later run installs from it).
const passed = {};
for (const name of ["SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
  "http_proxy", "NO_PROXY", "no_proxy"]) {
  if (process.env[name]) passed[name] = process.env[name];
}
passed.npm_config_cache = process.env.npm_config_cache || path.join(os.homedir(), ".npm");
const { quarnel, out } = startProgram(home, "quarnel-video-stderr.log", { env: passed, runtimeDir: true });

let browser = null;
let page = null;
let client = null;
let studioBrowser = null;
const pageErrors = [];
const failedCalls = [];
let approving = true;

const app = (op, ...args) => page.evaluate(([o, a]) => window.go.desktopapp.App[o](...a), [op, args]);

// The process groups of the processes working in the folder (the Studio renames its process,
// so its command line does not say what it is).
function groupsWorkingIn(folder) {
  const found = new Set();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/cwd`) === folder) found.add(groupOf(Number(name)));
    } catch {
      // a process that ended meanwhile, or one of another user
    }
  }
  return [...found];
}

// The process group of a process (the fifth field of its stat line).
function groupOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
}

// "address:port" of every listening TCP socket held by a process of the group.
function groupListeners(pgid) {
  const inodes = new Set();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (groupOf(Number(name)) !== pgid) continue;
      for (const fd of fs.readdirSync(`/proc/${name}/fd`)) {
        const target = fs.readlinkSync(`/proc/${name}/fd/${fd}`);
        const m = /^socket:\[(\d+)\]$/.exec(target);
        if (m) inodes.add(m[1]);
      }
    } catch {
      // a process that ended meanwhile
    }
  }
  const listeners = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    if (!fs.existsSync(table)) continue;
    for (const line of fs.readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== "0A" || !inodes.has(f[9])) continue;
      const [hex, port] = f[1].split(":");
      let address;
      if (hex.length === 8) {
        address = [3, 2, 1, 0].map((i) => parseInt(hex.slice(i * 2, i * 2 + 2), 16)).join(".");
      } else {
        address = "[" + hex + "]";
      }
      listeners.push(address + ":" + parseInt(port, 16));
    }
  }
  return listeners;
}

// One tool call of the connector; its structured answer.
async function tool(name, args = {}) {
  const r = await client.callTool({ name: "cx_remotion__" + name, arguments: args }, undefined, { timeout: renderWait });
  assert.notEqual(r.isError, true, name + ": " + JSON.stringify(r).slice(0, 4000));
  return r.structuredContent ?? JSON.parse(r.content[0].text);
}

// Polls job_get until the job has ended.
async function finished(id) {
  const end = Date.now() + renderWait;
  for (;;) {
    const { job } = await tool("job_get", { jobId: id });
    if (["succeeded", "failed", "canceled"].includes(job.state)) return job;
    if (Date.now() > end) throw new Error("job " + id + " still " + job.state);
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

function probe(file) {
  return JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name,nb_frames,width,height", "-of", "json", file], {
      encoding: "utf8",
    }),
  );
}

// A short composition of its own entry file, beside the starter project.
const shortEntry = `import React from 'react';
import { AbsoluteFill, Composition, interpolate, registerRoot, useCurrentFrame } from 'remotion';

const Short: React.FC<{ title: string }> = ({ title }) => {
  const frame = useCurrentFrame();
  return (
    <AbsoluteFill style={{ backgroundColor: '#0f172a', color: 'white', justifyContent: 'center', alignItems: 'center' }}>
      <h1 style={{ opacity: interpolate(frame, [0, 29], [0, 1]) }}>{title}</h1>
    </AbsoluteFill>
  );
};

registerRoot(() => (
  <Composition id="Short" component={Short} durationInFrames={30} fps={30} width={320} height={180} defaultProps={{ title: 'Quarnel' }} />
));
`;

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { pageErrors, failedCalls }));
  await page.goto(url);
  await waitForInterface(page);

  // A current project for the video.
  await page.locator("#new-project-type").selectOption("html");
  await page.locator("#create-project").click();
  let project = null;
  await until(async () => {
    project = (await app("CanvasGetBootstrap")).currentProject;
    return !!(project && project.rootPath);
  });
  const root = project.rootPath;

  // ---- the runtime installed and the connector connected from the Connectors view ----
  await page.locator("#tab-connectors").click();
  const card = page.locator('#connector-list [data-id="remotion"]');
  await card.waitFor();
  await card.locator("button.install").click();
  await page.waitForFunction(
    () => document.querySelector('#connector-list [data-id="remotion"] .runtime')?.dataset.installed === "true",
    undefined,
    { timeout: installWait },
  );
  await card.locator("button.connect").click();
  await page.waitForFunction(() => document.querySelector('#connector-list [data-id="remotion"] .state')?.dataset.state === "connected");
  await saveScreenshot(page, "video-connected-zh-CN");

  // Every connector call of the client is approved in the page, as the user does.
  (async () => {
    while (approving) {
      const button = page.locator("#prompts .prompt.approval button.approve").first();
      if (await button.count().catch(() => 0)) await button.click().catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();

  const token = JSON.parse(fs.readFileSync(path.join(home, ".quar-nel/canvas/state.json"), "utf8")).config.token;
  client = new Client({ name: "video-connector-test", version: "1.0.0" });
  await client.connect(
    new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${mcpPort}/mcp`), {
      requestInit: { headers: { Authorization: "Bearer " + token } },
    }),
  );

  // ---- the project, a short composition, and the renders ----
  const init = await tool("project_init");
  assert.equal(init.projectDirectory, "video/remotion");
  const projectDir = path.join(root, "video/remotion");
  await tool("project_apply", { operations: [{ op: "write", path: "src/short.tsx", content: shortEntry }] });
  const entryPoint = "src/short.tsx";
  const listed = await tool("compositions_list", { entryPoint });
  assert.deepEqual(
    listed.compositions.map((c) => [c.id, c.width, c.height, c.fps, c.durationInFrames]),
    [["Short", 320, 180, 30, 30]],
  );

  const video = await tool("render_start", { entryPoint, compositionId: "Short", codec: "h264" });
  const audio = await tool("render_start", { entryPoint, compositionId: "Short", codec: "mp3" });
  const still = await tool("render_still", { entryPoint, compositionId: "Short", imageFormat: "png", frame: 15 });
  const outputs = {};
  for (const [name, started, file, kind, mime] of [
    ["video", video, "render.mp4", "video", "video/mp4"],
    ["audio", audio, "render.mp3", "audio", "audio/mpeg"],
    ["still", still, "render.png", "image", "image/png"],
  ]) {
    const job = await finished(started.job.id);
    assert.equal(job.state, "succeeded", name + ": " + JSON.stringify(job));
    const rel = `video/remotion/output/${job.id}/${file}`;
    assert.deepEqual(job.outputs.map((o) => [o.path, o.kind, o.mimeType]), [[rel, kind, mime]]);
    // Only the output is left in the job's folder.
    assert.deepEqual(fs.readdirSync(path.join(projectDir, "output", job.id)), [file]);
    outputs[name] = path.join(root, rel);
  }
  const mp4 = probe(outputs.video);
  const mp4Video = mp4.streams.find((s) => s.codec_type === "video");
  assert.equal(mp4Video.codec_name, "h264");
  assert.equal(mp4Video.width, 320);
  assert.equal(Number(mp4Video.nb_frames), 30);
  assert.ok(Math.abs(Number(mp4.format.duration) - 1) < 0.05, "video duration " + mp4.format.duration);
  const mp3 = probe(outputs.audio);
  assert.equal(mp3.streams[0].codec_name, "mp3");
  assert.ok(Math.abs(Number(mp3.format.duration) - 1) < 0.1, "audio duration " + mp3.format.duration);
  const png = probe(outputs.still);
  assert.equal(png.streams[0].codec_name, "png");
  assert.equal(png.streams[0].width, 320);

  // ---- the Studio through the preview address ----
  const preview = await tool("preview_start", { entryPoint });
  assert.match(preview.url, /^http:\/\/127\.0\.0\.1:\d+$/);
  const studios = groupsWorkingIn(projectDir);
  assert.equal(studios.length, 1, "one Studio: " + studios);
  const studioGroup = studios[0];

  // The Studio page, loaded through the preview address as the user opens it, makes its calls.
  const answers = [];
  studioBrowser = await launchChromium(chromium);
  const studioPage = await studioBrowser.newPage();
  studioPage.on("response", (r) => {
    if (r.url().startsWith(preview.url + "/")) answers.push({ status: r.status(), method: r.request().method(), url: r.url(), type: r.headers()["content-type"] || "" });
  });
  await studioPage.goto(preview.url + "/", { timeout: renderWait });
  const answered = (method, p) => answers.some((a) => a.method === method && new URL(a.url).pathname === p);
  for (const end = Date.now() + renderWait; !(answered("GET", "/events") && answered("POST", "/api/subscribe-to-default-props")); ) {
    if (Date.now() > end) throw new Error("the Studio page made no calls: " + JSON.stringify(answers));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await saveScreenshot(studioPage, "video-studio");
  const events = answers.find((a) => a.method === "GET" && new URL(a.url).pathname === "/events");
  assert.match(events.type, /text\/event-stream/);
  const refused = answers.filter((a) => a.status >= 400);
  assert.deepEqual(refused, [], "the Studio refused calls through the preview address");
  assert.ok(answers.filter((a) => a.method === "POST").length >= 1, JSON.stringify(answers));

  // Nothing the Studio started listens beyond 127.0.0.1.
  const listeners = groupListeners(studioGroup);
  assert.ok(listeners.length >= 1, "the Studio listens");
  assert.deepEqual(listeners.filter((l) => !l.startsWith("127.0.0.1:")), [], "listeners: " + listeners.join(", "));
  // The same write call made to the Studio directly with the preview's origin is refused: only
  // the preview address presents the Studio's own origin to it.
  const studioAddress = listeners[0];
  const direct = await fetch(`http://${studioAddress}/api/subscribe-to-default-props`, {
    method: "POST",
    headers: { Origin: preview.url, "Content-Type": "application/json" },
    body: "{}",
  });
  assert.equal(direct.status, 500);
  await studioBrowser.close();
  studioBrowser = null;

  const stopped = await tool("preview_stop");
  assert.equal(stopped.running, false);
  approving = false;

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(failedCalls, []);
  console.log("1 passed, 0 failed");
} catch (err) {
  approving = false;
  await reportFailure(err, { page, pageErrors, failedCalls, screenshot: "video-failure" });
} finally {
  approving = false;
  if (client) await client.close().catch(() => {});
  if (studioBrowser) await studioBrowser.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
