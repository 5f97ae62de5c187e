// The same prefill adapter run by playwright-core: Debian's Chromium, the fixture form, the
// adapter as an asynchronous function in an isolated world of the main frame (a CDP session
// of the page), "inspect", "apply" and "verify" per round. Prints one JSON line
// {"rounds", "medianMs"}.
// Arguments: <form URL> <SPKI hash of the site's key> <adapter script> <spec JSON file> <rounds>
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [url, spki, adapterFile, specFile, roundsText] = process.argv.slice(2);
const nodeModules = path.join(path.dirname(new URL(import.meta.url).pathname), "../third_party/npm/node_modules");
const { chromium } = await import(pathToFileURL(path.join(nodeModules, "playwright-core/index.mjs")).href);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--ignore-certificate-errors-spki-list=" + spki],
});
const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
await page.goto(url);
const cdp = await page.context().newCDPSession(page);
const { frameTree } = await cdp.send("Page.getFrameTree");
const fn = "async function (expectedURL, operation, spec) {\n" + fs.readFileSync(adapterFile, "utf8") + "\n}";
const spec = JSON.parse(fs.readFileSync(specFile, "utf8"));
const bare = { ...spec, fields: spec.fields.map(({ value, ...rest }) => rest) };
async function op(operation, s) {
  const { executionContextId } = await cdp.send("Page.createIsolatedWorld", { frameId: frameTree.frame.id, worldName: "bench" });
  const r = await cdp.send("Runtime.callFunctionOn", {
    functionDeclaration: fn, executionContextId, awaitPromise: true, returnByValue: true,
    arguments: [{ value: url }, { value: operation }, { value: s }],
  });
  if (r.exceptionDetails) throw new Error("the adapter threw");
  return r.result.value;
}
const rounds = Number(roundsText);
const times = [];
for (let i = 0; i < rounds; i++) {
  const s = { ...spec, fields: spec.fields.map((f) => ({ ...f, value: f.value + "-" + i })) };
  const start = performance.now();
  await op("inspect", bare);
  const applied = await op("apply", s);
  const verified = await op("verify", s);
  times.push(performance.now() - start);
  if (!applied.ok || !verified.ok) throw new Error("the round did not fill the form");
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ rounds, medianMs: times[Math.floor(times.length / 2)] }));
await browser.close();
