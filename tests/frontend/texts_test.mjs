// The page's texts: both locales define the same keys, every key the page's scripts ask for
// exists, and every placeholder a text uses is filled where it is asked for.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const frontend = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../frontend");
// The locale module names the document's language; a bare stand-in is enough here.
globalThis.document = { documentElement: {} };
const { textKeys, t, setLocale } = await import(pathToFileURL(path.join(frontend, "lib/i18n.js")).href);

let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (err) {
    failures++;
    console.error("FAILED " + name + ": " + err.message);
  }
}

const zh = textKeys("zh-CN");
const en = textKeys("en-US");

check("both locales define the same keys", () => {
  assert.deepEqual(zh.filter((k) => !en.includes(k)), [], "only in zh-CN");
  assert.deepEqual(en.filter((k) => !zh.includes(k)), [], "only in en-US");
});

// Every t("key") and every title key of the tabs in the scripts.
const scripts = [];
for (const dir of ["", "lib", "views"]) {
  for (const name of fs.readdirSync(path.join(frontend, dir))) {
    if (name.endsWith(".js")) scripts.push(path.join(frontend, dir, name));
  }
}
const used = new Map(); // key -> placeholders filled at one call
for (const file of scripts) {
  const text = fs.readFileSync(file, "utf8");
  // t("key", { vars }), and fillText(t("key"), { vars }) (dom.js), which fills them as nodes.
  for (const m of text.matchAll(/\bt\("([A-Za-z0-9]+)"(?:,\s*\{([^}]*)\}|\),\s*\{([^}]*)\})?/g)) {
    const vars = (m[2] || m[3] || "").split(",").map((v) => v.split(":")[0].trim()).filter(Boolean);
    used.set(m[1] + "@" + path.basename(file) + ":" + m.index, { key: m[1], vars });
  }
  for (const m of text.matchAll(/title: "([A-Za-z0-9]+)"/g)) used.set(m[1] + "@" + file, { key: m[1], vars: [] });
  for (const m of text.matchAll(/\["(col[A-Za-z]+)"(?:, "col[A-Za-z]+")*\]/g)) {
    for (const k of m[0].match(/col[A-Za-z]+/g)) used.set(k + "@" + file, { key: k, vars: [] });
  }
}

check("the scripts ask for texts", () => assert.ok(used.size > 50, "found " + used.size));

check("every text asked for exists", () => {
  const missing = [...used.values()].map((u) => u.key).filter((k) => !zh.includes(k));
  assert.deepEqual([...new Set(missing)], []);
});

check("placeholders are filled where texts are asked for, in both locales", () => {
  const unfilled = [];
  for (const locale of ["zh-CN", "en-US"]) {
    setLocale(locale);
    for (const [where, { key, vars }] of used) {
      const needs = [...new Set((t(key).match(/\{(\w+)\}/g) || []).map((p) => p.slice(1, -1)))];
      const lacking = needs.filter((n) => !vars.includes(n));
      if (lacking.length) unfilled.push(locale + " " + where + " lacks " + lacking.join(","));
    }
  }
  setLocale("zh-CN");
  assert.deepEqual(unfilled, []);
});

// Each view's texts live in a file of their own under lib/texts/, merged by i18n.js: a key defined
// in two files would be decided by the order of the merge, and a file the merge leaves out would
// be missing from the page. (words.js and errors.js are looked up apart from these texts.)
const textFiles = [];
for (const name of fs.readdirSync(path.join(frontend, "lib/texts")).sort()) {
  if (!name.endsWith(".js") || name === "words.js" || name === "errors.js") continue;
  const module = await import(pathToFileURL(path.join(frontend, "lib/texts", name)).href);
  textFiles.push({ name, tables: Object.values(module) });
}

check("every texts file is merged and no key is defined in two of them", () => {
  assert.ok(textFiles.length > 10, "found " + textFiles.length);
  for (const [locale, merged] of [["zh-CN", zh], ["en-US", en]]) {
    const definedIn = new Map(); // key -> files
    for (const { name, tables } of textFiles) {
      for (const table of tables) {
        for (const key of Object.keys(table[locale] || {})) definedIn.set(key, [...(definedIn.get(key) || []), name]);
      }
    }
    const twice = [...definedIn].filter(([, files]) => files.length > 1).map(([key, files]) => key + " in " + files.join(", "));
    assert.deepEqual(twice, [], locale + " keys defined twice");
    assert.deepEqual([...definedIn.keys()].filter((k) => !merged.includes(k)), [], locale + " keys the merge left out");
    assert.deepEqual(merged.filter((k) => !definedIn.has(k)), [], locale + " keys of no texts file");
  }
});

check("placeholders are filled and unknown ones left as they are", () => {
  assert.equal(t("activeCalls", { n: 3 }), "进行中的调用：3");
  assert.equal(t("location", {}), "位置：{path}");
  assert.equal(t("no-such-key"), "no-such-key");
});

// A text's placeholders are the same in both locales: a sentence filled from the fields it
// names (the Log's, for one, built by key) would otherwise lose one in a locale.
check("both locales use the same placeholders in each text", () => {
  const holes = (text) => [...new Set(String(text).match(/\{\w+\}/g) || [])].sort().join(",");
  const differ = [];
  for (const key of zh) {
    setLocale("zh-CN");
    const a = holes(t(key));
    setLocale("en-US");
    const b = holes(t(key));
    if (a !== b) differ.push(key + ": " + a + " / " + b);
  }
  setLocale("zh-CN");
  assert.deepEqual(differ, []);
});

if (failures) {
  console.log(`0 passed, ${failures} failed`);
  process.exit(1);
}
console.log("6 passed, 0 failed");
