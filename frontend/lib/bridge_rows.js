// The tables of requests that an app's frame may send to the interface's frame host, one
// table per kind of frame ("web": a web app on its own origin; "page": a plain page in an
// opaque origin). Each row is registered by the
// module of its area (bridge_rows/web.js and the others listed in bridge_rows/all.js); the
// frame host looks a method up here and answers only what a table holds.
//
// A row: { check(args) -> bool, call(ctx, args) -> Promise of the result, lock?: string,
// busyError?: string }.
//   check   the argument check; `args` is always an array when it is called. A false
//           answer is "Web Bridge method is not allowed".
//   call    runs the request; ctx (frame_host.js) gives the instance id and app id of the
//           launch (never taken from the message), ctx.call(operation, ...args) (the
//           interface's client), and the frame host's hooks.
//   lock    requests of rows with the same lock run one at a time per frame; a second one is
//           answered busyError at once.
//   before  runs before the argument check (the browser pane shown while a prefill starts).
//
// Adding rows of an area: write frontend/lib/bridge_rows/<area>.js that calls
// registerBridgeRows(kinds, { "<area>.<method>": { check, call } }) once, where kinds is the
// list of app kinds ("web", "page") whose frames may send them, and add one import line for it
// to bridge_rows/all.js. Nothing else changes: the frame host finds the rows here.

const tables = new Map(); // table name -> Map(method -> row)

// The answer to a method outside the table, to arguments that fail the check and to an id of
// something that is not the app's own.
export const bridgeNotAllowed = "Web Bridge method is not allowed";

// Adds rows to the tables of the given kinds (a table name or a list of them): rows is an
// object { method: row }, the same frozen row in each table. A method registered twice is a
// mistake of the caller and throws, before any table changes.
export function registerBridgeRows(kinds, rows) {
  const names = Array.isArray(kinds) ? kinds : [kinds];
  const frozen = [];
  for (const [method, row] of Object.entries(rows)) {
    for (const table of names) {
      if (tables.has(table) && tables.get(table).has(method)) throw new Error("bridge row " + table + "/" + method + " is registered twice");
    }
    if (!row || typeof row.check !== "function" || typeof row.call !== "function") {
      throw new Error("bridge row " + names.join(",") + "/" + method + " needs check and call");
    }
    frozen.push([method, Object.freeze({ ...row })]);
  }
  for (const table of names) {
    if (!tables.has(table)) tables.set(table, new Map());
    const t = tables.get(table);
    for (const [method, row] of frozen) t.set(method, row);
  }
}

// The row of a method, or null.
export function bridgeRow(table, method) {
  const t = tables.get(table);
  if (!t || typeof method !== "string") return null;
  return t.get(method) || null;
}

// The methods of a table (for tests and diagnostics).
export function bridgeMethods(table) {
  const t = tables.get(table);
  return t ? [...t.keys()] : [];
}

// ---- argument checks that rows share ----

const encoder = new TextEncoder();

// Exactly n strings (n may be [min, max]), each within maxChars characters.
export function strings(args, n, maxChars = 8192) {
  const [min, max] = Array.isArray(n) ? n : [n, n];
  if (!Array.isArray(args) || args.length < min || args.length > max) return false;
  return args.every((a) => typeof a === "string" && a.length <= maxChars);
}

// No argument, or one plain object (null and undefined count as none) whose JSON is within
// maxBytes UTF-8 bytes.
export function optionalObject(args, maxBytes = 65536) {
  if (!Array.isArray(args) || args.length > 1) return false;
  const v = args[0];
  if (v === undefined || v === null) return true;
  if (typeof v !== "object" || Array.isArray(v)) return false;
  try {
    return utf8Length(JSON.stringify(v)) <= maxBytes;
  } catch (_) {
    return false;
  }
}

// The length of a text in UTF-8 bytes.
export function utf8Length(text) {
  return encoder.encode(text).length;
}
