// The configuration of a cloud model service in the Connectors view: the provider's official
// cURL examples, each pasted under a name of its own, the service's description for agents and
// its token, and the list of what the program read from the saved examples (endpoint, method,
// parameters, where the token goes).
//
// The program keeps one text of examples per service. The named examples are written into it
// as "## <name>" lines, each followed by its cURL command; the program reads the commands and
// passes the other lines over, and keeps them in the display copy it stores (where every
// command is rewritten in one canonical form with "{{token}}" in place of the credential).
// The form is filled again from that copy, so saving it unchanged changes nothing, and agents
// reading the service see the same names.
import { h, shortTime, shownName } from "../lib/dom.js";
import { t } from "../lib/i18n.js";

const namePrefix = "## ";
export const tokenPlaceholder = "{{token}}";

// Whether a line of the text begins a cURL command (as the program finds them: a "$ " prompt
// disregarded, "curl" or "curl.exe" alone or followed by a blank).
function startsCommand(line) {
  let s = line.trim();
  if (s.startsWith("$ ")) s = s.slice(2).trimStart();
  return /^curl(\.exe)?([ \t]|$)/.test(s);
}

// The named examples of a stored text: each "## " line names the lines up to the next one;
// text before the first name is an example without a name. Each entry also counts the
// commands in its lines, in order, so that the program's examples can be matched to names.
export function namedExamples(instructions) {
  const entries = [];
  let current = null;
  for (const line of String(instructions || "").split("\n")) {
    if (line.startsWith(namePrefix)) {
      current = { name: line.slice(namePrefix.length).trim(), lines: [], commands: 0 };
      entries.push(current);
      continue;
    }
    if (!current) {
      if (!line.trim()) continue;
      current = { name: "", lines: [], commands: 0 };
      entries.push(current);
    }
    current.lines.push(line);
    if (startsCommand(line)) current.commands++;
  }
  return entries.map((e) => ({ name: e.name, curl: e.lines.join("\n").trim(), commands: e.commands }));
}

// The text the program is given for the form's examples. Entries without a command are passed
// over; one with a command and no name is refused (names are what agents and the list go by).
export function composeInstructions(entries) {
  const parts = [];
  for (const e of entries) {
    const name = String(e.name || "").replace(/\s+/g, " ").trim();
    // A trailing backslash would carry the command over onto the next example's name.
    const curl = String(e.curl || "").trim().replace(/\\+$/, "").trimEnd();
    if (!curl) continue;
    if (!name) throw new Error(t("cloudExampleNameMissing"));
    parts.push(namePrefix + name + "\n" + curl);
  }
  return parts.length ? parts.join("\n\n") + "\n" : "";
}

// The form's fields. `ctx` gives the view's form state (form), its labelled input (field) and
// its redraw.
export function cloudFields(key, c, ctx) {
  const values = ctx.form(key);
  if (!Array.isArray(values.examples)) {
    const stored = namedExamples(c && c.cloudConfig ? c.cloudConfig.instructions : "");
    values.examples = stored.length ? stored.map((e) => ({ name: e.name, curl: e.curl })) : [{ name: "", curl: "" }];
  }
  const entries = values.examples.map((entry, i) =>
    h(
      "div",
      { class: "cloud-example-entry card", dataset: { index: String(i) } },
      h(
        "label",
        { class: "stack" },
        h("span", { text: t("cloudExampleName") }),
        h("input", {
          type: "text",
          class: "wide",
          value: entry.name,
          placeholder: t("cloudExampleNameHint"),
          autocomplete: "off",
          dataset: { field: "exampleName" },
          attrs: { "aria-label": t("cloudExampleName") + " " + (i + 1) },
          on: { input: (e) => (entry.name = e.currentTarget.value) },
        }),
      ),
      h(
        "label",
        { class: "stack" },
        h("span", { text: t("cloudExampleCurl") }),
        h("textarea", {
          class: "wide cloud-curl",
          rows: 7,
          value: entry.curl,
          spellcheck: false,
          placeholder: "curl https://api.example.com/v1/… \\\n  -H 'Authorization: Bearer " + tokenPlaceholder + "' \\\n  -d '{…}'",
          dataset: { field: "exampleCurl" },
          attrs: { "aria-label": t("cloudExampleCurl") + " " + (i + 1) },
          on: { input: (e) => (entry.curl = e.currentTarget.value) },
        }),
      ),
      values.examples.length > 1
        ? h("button", {
            type: "button",
            class: "link remove-example",
            text: t("cloudRemoveExample"),
            on: {
              click: () => {
                values.examples.splice(i, 1);
                ctx.redraw();
              },
            },
          })
        : null,
    ),
  );
  return [
    ctx.field(key, "displayName", t("connName"), { value: c ? c.displayName || "" : "" }),
    ctx.field(key, "machineDescription", t("cloudDescription"), { value: c ? c.machineDescription || "" : "", placeholder: t("cloudDescriptionHint") }),
    h(
      "fieldset",
      { class: "cloud-examples" },
      h("legend", { text: t("cloudExamples") }),
      h("p", { class: "muted", text: t("cloudExamplesHint", { placeholder: tokenPlaceholder }) }),
      entries,
      h("button", {
        type: "button",
        class: "add-example",
        text: t("cloudAddExample"),
        on: {
          click: () => {
            values.examples.push({ name: "", curl: "" });
            ctx.redraw();
          },
        },
      }),
    ),
    ctx.field(key, "token", t("connToken"), {
      secret: true,
      placeholder: c && c.credentialConfigured ? t("connSecretKept") : t("cloudTokenHint", { placeholder: tokenPlaceholder }),
    }),
  ];
}

// The save request of the form. Throws, before anything is sent, when an example has no
// name. The token stays in the form (never shown: a password field) until the save succeeds,
// so that a refused save loses nothing; then cloudSaved takes it and the examples out.
export function cloudRequest(key, c, ctx) {
  const v = ctx.form(key);
  const instructions = composeInstructions(v.examples || []);
  const r = { instanceId: c.instanceId || c.id, instructions };
  if (v.displayName !== undefined) r.displayName = v.displayName;
  if (v.machineDescription !== undefined) {
    r.machineDescription = v.machineDescription;
    r.machineDescriptionProvided = true;
  }
  if (v.token) r.token = v.token;
  return r;
}

// After a successful save: the token is dropped (it was sent once) and the examples are
// filled again from what the program stored.
export function cloudSaved(key, ctx) {
  ctx.take(key, ["token", "examples"]);
}

// ---- what was read ----

// The task placeholders of a URL (filled by agents through urlParameters).
function urlPlaceholders(url) {
  const bare = url.split(tokenPlaceholder).join("");
  return [...new Set(bare.match(/YOUR_[A-Za-z0-9_]+|\{[A-Za-z0-9_]+\}/g) || [])];
}

function decoded(s) {
  try {
    return decodeURIComponent(s.replace(/\+/g, " "));
  } catch {
    return s;
  }
}

// The names of URL-encoded text ("a=1&b=2").
function encodedNames(text) {
  return text
    .split("&")
    .filter(Boolean)
    .map((part) => decoded(part.split("=")[0]));
}

function headerValue(ex, name) {
  const headers = ex.headers || {};
  const found = Object.keys(headers).find((k) => k.toLowerCase() === name.toLowerCase());
  return found ? String(headers[found]) : "";
}

// The parameters of one example as lines of text: body members, form fields, query items,
// task placeholders of the URL.
function parameterLines(ex) {
  const lines = [];
  const url = String(ex.url || "");
  const query = url.includes("?") ? url.slice(url.indexOf("?") + 1) : "";
  const body = String(ex.body || "");
  if (body) {
    let value;
    let json = false;
    try {
      value = JSON.parse(body);
      json = true;
    } catch {
      // not JSON
    }
    if (json && value && typeof value === "object" && !Array.isArray(value)) {
      lines.push(t("cloudParamBody", { names: Object.keys(value).join(", ") || "{}" }));
    } else if (json) {
      lines.push(t("cloudParamBodyJSON"));
    } else if (headerValue(ex, "Content-Type").toLowerCase().includes("application/x-www-form-urlencoded")) {
      lines.push(t("cloudParamBody", { names: encodedNames(body).join(", ") }));
    } else {
      lines.push(t("cloudParamBodyText"));
    }
  }
  const form = ex.form || {};
  const literal = ex.formLiteral || {};
  const fields = Object.keys(form).map((name) => {
    const v = String(form[name]);
    return !literal[name] && (v.startsWith("@") || v.startsWith("<")) ? t("cloudParamFile", { name }) : name;
  });
  if (fields.length) lines.push(t("cloudParamForm", { names: fields.join(", ") }));
  if (query) lines.push(t("cloudParamQuery", { names: encodedNames(query).join(", ") }));
  const placeholders = urlPlaceholders(url);
  if (placeholders.length) lines.push(t("cloudParamURL", { names: placeholders.join(", ") }));
  return lines;
}

// Where an example carries the token, or "".
function tokenPlaces(ex) {
  const places = [];
  for (const [name, value] of Object.entries(ex.headers || {})) {
    if (String(value).includes(tokenPlaceholder)) places.push(t("cloudTokenInHeader", { name }));
  }
  if (String(ex.url || "").includes(tokenPlaceholder)) places.push(t("cloudTokenInURL"));
  if (String(ex.body || "").includes(tokenPlaceholder)) places.push(t("cloudTokenInBody"));
  for (const [name, value] of Object.entries(ex.form || {})) {
    if (String(value).includes(tokenPlaceholder)) places.push(t("cloudTokenInForm", { name }));
  }
  return places.join(", ");
}

function savedExamples(c) {
  const config = c.cloudConfig || {};
  return Array.isArray(config.examples) ? config.examples : [];
}

function needsToken(examples) {
  return examples.some((ex) => JSON.stringify(ex).includes(tokenPlaceholder));
}

// Why the service cannot be tested or connected yet ("" once it can): it has no saved
// examples, or they need a token and none is saved. The card says the same in its list.
export function cloudNotReady(c) {
  const examples = savedExamples(c);
  if (!examples.length) return t("cloudNoExamples");
  if (needsToken(examples) && !c.credentialConfigured) return t("cloudTokenMissing");
  return "";
}

// The saved examples as the program read them, under their names, with the service's state
// of token and test.
export function cloudReadList(c) {
  const config = c.cloudConfig || {};
  const examples = savedExamples(c);
  if (!examples.length) return h("p", { class: "warn cloud-read-none", text: t("cloudNoExamples") });
  // The k-th command of the stored text is the k-th example.
  const names = [];
  const notes = [];
  for (const entry of namedExamples(config.instructions)) {
    for (let i = 0; i < entry.commands; i++) names.push(entry.name);
    if (!entry.commands && entry.curl) notes.push(entry.name);
  }
  const tokenNeeded = needsToken(examples);
  const facts = [t("cloudExampleCount", { n: examples.length })];
  if (c.serverUrl) facts.push(c.serverUrl);
  facts.push(t(!tokenNeeded ? "cloudTokenNotNeeded" : c.credentialConfigured ? "cloudTokenSaved" : "cloudTokenMissing"));
  if (config.testedAt) facts.push(t("cloudTestedAt", { time: shortTime(config.testedAt) }));
  return h(
    "div",
    { class: "cloud-read", dataset: { count: String(examples.length) } },
    h("h4", { text: t("cloudRead") }),
    h("p", { class: tokenNeeded && !c.credentialConfigured ? "warn cloud-read-facts" : "muted cloud-read-facts", text: facts.join(" · ") }),
    h(
      "ol",
      { class: "cloud-read-list" },
      examples.map((ex, i) => {
        const where = tokenPlaces(ex);
        return h(
          "li",
          { class: "cloud-read-example", dataset: { example: ex.id || "", method: ex.method || "" } },
          h("strong", { class: "cloud-read-name", attrs: names[i] ? { "data-user-text": "" } : {}, text: shownName(names[i]) || t("cloudUnnamed") }),
          " ",
          h("code", { class: "cloud-read-id", text: ex.id || "" }),
          h("div", null, h("code", { class: "cloud-read-endpoint", text: (ex.method || "") + " " + (ex.url || "") })),
          h(
            "ul",
            { class: "cloud-read-params" },
            parameterLines(ex).map((line) => h("li", { text: line })),
            where ? h("li", { class: "cloud-read-token", text: t("cloudTokenGoes", { where }) }) : null,
          ),
        );
      }),
    ),
    // An example without a cURL command is kept as a note (agents read it with the rest).
    notes.map((name) => h("p", { class: "warn cloud-read-note", text: t("cloudNoCommand", { name: shownName(name) || t("cloudUnnamed") }) })),
  );
}
