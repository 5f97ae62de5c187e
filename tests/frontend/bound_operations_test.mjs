// Every operation the running program binds is within the user's reach: `quarnel --headless`
// on a fresh home hands its operation names to the page in /bindings.js; the page's own
// sources (every .js file under frontend/) name the operations they call. An operation bound
// but named nowhere in the page fails the run unless the list below leaves it out with its
// reason; the list itself is checked too, so that it cannot keep an operation the program no
// longer binds or one the page has come to call.
//
// The page names an operation as a quoted string ("AppsList"); the chat canvas view names its
// operations by platform (the name part after "WeChat" or "WhatsApp"), so a name quoted there
// also stands for both platforms' operations.
//
// Exit status 0 passed, 1 failed, 77 skipped (the program not built, outside CI).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { program, freePort, writeJSON, mcpState, skipOrFail, sourceDir, startProgram, stopProgram } from "./harness.mjs";

if (!program || !fs.existsSync(program)) skipOrFail("the quarnel program is not built");

// Operations the page does not call, each with why no view offers it.
const leftOut = {
  AppsAssetDataURL: "the Apps list carries each app's icon as a data URL, and an app's frame loads its files from its own served route",
  AppsAssetURL: "the same: no view shows an app's files outside the app's own frame",
  AppsImport: "the path form of a package import; the Apps view imports through its file dialog (AppsImportDialog) and dropped files (AppsPreviewImportData, AppsImportData)",
  AppsPickImportFile: "the path form's file choice; AppsImportDialog chooses and imports in one call",
  AppsPreviewImport: "the path form's preview; a dropped file is previewed with AppsPreviewImportData",
  CanvasGetMCPConfig: "the MCP view reads the same configuration from CanvasGetBootstrap (mcpConfig) and every change's answer",
  CanvasImportGeneratedResult: "a generated picture reaches an image canvas as an AI client's proposal, imported when the user approves it (CanvasDecideProposal)",
  CanvasOpenExternalPath: "opens any path with the desktop; the Canvas opens its own entries with CanvasOpenProjectPathExternally and the other views their files with ResultsOpen",
  CanvasPackageCurrentQNAppProject: "CanvasBuildAndPackageCurrentQNAppProject with an empty operation id; the page calls that one with an id so that the build's progress shows",
  CanvasSaveProjectFile: "saves a file of a canvas named by id; the Canvas view edits the current project's files and saves them with CanvasSaveFile",
  CanvasSetPreventDisplaySleep: "kept on while a Canvas waits for an AI instruction; the page never waits for one (an AI client's work arrives through the MCP server)",
  CanvasWarmOfficialMCPForPrompt: "readies the hosted relay before a prompt goes to a web AI client; no view hands prompts to a web client, and the relay's own switches (enable, restart) ready it",
  ClipboardCopyImageDataURL: "no view copies a picture; texts are copied with the browser's clipboard or ClipboardCopyText",
  DownloadRemoteFile: "a download a remote page asks for; web apps' downloads go through AppsWebDownload",
  FilesStage: "stages a file named by a request; the Files view stages what the user chooses in the program's dialog (FilesStageDialog, FilesStageDialogMultiple)",
  PhoneBridgeAddFile: "the Phone Bridge view adds desktop files through PhoneBridgeImportFilesDialog, which chooses and adds in one call",
  PhoneBridgeChooseFiles: "the same dialog returning only the paths; nothing in the page takes paths alone",
  QNAppSignerAnalyzePackageData: "refuses always: an existing .qnapp is never signed again as it is (Packaging says so and packs again from the project folder)",
  QNAppSignerPickAndAnalyzePackage: "refuses always, as QNAppSignerAnalyzePackageData",
  RemotePageLoad: "the page shows remote websites through the remote viewer (AppsRemoteWebStatus and its frame stream), never as loaded HTML",
  RuntimeRemoveWindowsSandboxSetup: "Windows only: Linux has no sandbox account setup to remove",
  WeChatReadAsset: "the chat view shows attachments by their signed addresses (CanvasGetChatAssetURL) and opens the others with WeChatOpenAsset",
  WhatsAppReadAsset: "the same for WhatsApp canvases",
  WindowIsFullscreen: "the desktop window's own; the page in a browser tab has the browser's full screen",
  WindowPrint: "the desktop window's own; a browser tab prints with the browser",
  WindowSetTitle: "the desktop window's own title",
  WindowToggleFullscreen: "the desktop window's own; a browser tab has the browser's full screen",
};

// Views that name operations by their platform part.
const platformViews = [{ file: "frontend/views/chat.js", prefixes: ["WeChat", "WhatsApp"] }];

// Every .js file under the folder.
function sources(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(p));
    else if (entry.isFile() && entry.name.endsWith(".js")) out.push(p);
  }
  return out;
}

// The quoted names in a source text: "Name", 'Name' and `Name`.
function quotedNames(text) {
  return new Set([...text.matchAll(/(["'`])([A-Za-z][A-Za-z0-9]*)\1/g)].map((m) => m[2]));
}

// The operations the page names.
function namedByPage() {
  const named = new Set();
  const frontend = path.join(sourceDir, "frontend");
  for (const file of sources(frontend)) {
    const names = quotedNames(fs.readFileSync(file, "utf8"));
    const rel = path.relative(sourceDir, file);
    const platform = platformViews.find((v) => v.file === rel);
    for (const n of names) {
      named.add(n);
      if (platform) for (const prefix of platform.prefixes) named.add(prefix + n);
    }
  }
  return named;
}

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-bound-")));
writeJSON(path.join(home, ".quar-nel/canvas/state.json"), mcpState(await freePort()));
const { quarnel, out } = startProgram(home, "quarnel-bound-operations-stderr.log");

try {
  const url = new URL(await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address"));
  const res = await fetch(new URL("/bindings.js", url.origin));
  assert.equal(res.status, 200);
  const script = await res.text();
  const list = script.match(/window\.quarnelBindOperations\((\[.*\])\);/s);
  assert.ok(list, "bindings.js hands over a list of names: " + script.slice(0, 200));
  const bound = new Set(JSON.parse(list[1]));
  // A program binds hundreds; a handful would mean the list was not read.
  assert.ok(bound.size > 100, "only " + bound.size + " operations bound");

  const named = namedByPage();
  const unreached = [...bound].filter((op) => !named.has(op) && !(op in leftOut)).sort();
  const stale = Object.keys(leftOut).filter((op) => !bound.has(op)).sort();
  const reachedAfterAll = Object.keys(leftOut).filter((op) => named.has(op)).sort();
  for (const [op, why] of Object.entries(leftOut)) assert.ok(why.trim().length > 10, op + " is left out without its reason");

  assert.deepEqual(unreached, [], "bound operations the page never calls and the list does not leave out");
  assert.deepEqual(stale, [], "operations left out that the program no longer binds");
  assert.deepEqual(reachedAfterAll, [], "operations left out that the page calls");
  const calledCount = [...bound].filter((op) => named.has(op)).length;
  console.log(`${bound.size} operations bound: ${calledCount} called by the page, ${Object.keys(leftOut).length} left out with their reasons`);
  console.log("1 passed, 0 failed");
} catch (err) {
  console.error(err && err.stack ? err.stack : err);
  process.exitCode = 1;
} finally {
  await stopProgram(quarnel);
  fs.rmSync(home, { recursive: true, force: true });
}
