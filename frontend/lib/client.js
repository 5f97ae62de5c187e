// The one client of the page: calls of the program's bound operations and its event stream.
// Every view calls through call() and listens through on(); nothing else talks to the
// program.
import { explainError, describeFailure } from "./i18n.js";

const runtime = window.quarnelRuntime;

export const hasSecret = runtime.hasToken;
export const RefusedError = runtime.RefusedError;
export const refusedText = runtime.refusedText;

// The bound operations: window.go.main.App when a shell provides it, else
// window.go.desktopapp.App (filled from bindings.js).
function operations() {
  const go = window.go || {};
  return (go.main && go.main.App) || (go.desktopapp && go.desktopapp.App) || {};
}

// True when the program binds the operation (views hide what the program cannot do yet).
export function has(operation) {
  return typeof operations()[operation] === "function";
}

// Calls one operation: resolves with its result, rejects with its error text unchanged. An
// operation this program does not bind is still asked of the binding (when the page has it),
// so the caller gets the binding's own unknown-operation answer.
export function call(operation, ...args) {
  const fn = operations()[operation];
  if (typeof fn === "function") return fn(...args);
  if (runtime && typeof runtime.call === "function") return runtime.call(operation, ...args);
  return Promise.reject(new Error("operation " + operation + " is not available"));
}

// The same for a call whose answer carries app data: a whole number beyond JavaScript's
// exact range comes back as a BigInt holding every digit the program wrote, and a BigInt
// argument goes out as a JSON number with its digits. Plain numbers stay numbers.
export function callExact(operation, ...args) {
  if (runtime && typeof runtime.callExact === "function") return runtime.callExact(operation, ...args);
  return call(operation, ...args);
}

// The frames stream of a remote website's shown view, and one input event for it (the
// interface's viewer of remote views).
export function remoteFrames(instanceId, signal) {
  return runtime.openRemoteFrames(instanceId, signal);
}
export function remoteInput(instanceId, event) {
  return runtime.sendRemoteInput(instanceId, event);
}

// Loads the page again from the program now behind this address, keeping the secret (the
// program an update started took over the port and secret of the one it replaced).
export function reopenPage() {
  runtime.reopen();
}

// The program marks every cancelled choice with "取消" in its failure text: such a failure is
// no error to show.
export function isCancellation(err) {
  const text = err && err.message !== undefined ? err.message : String(err);
  return String(text).includes("取消");
}

// The text of a failure for the page: the program's own text, explained in the page's
// locale when its code is known (explainError).
export function errorText(err) {
  const text = err && typeof err.message === "string" && err.message !== "" ? err.message : String(err);
  if (err && typeof err.sentence === "string") return err.sentence;
  return explainError(err && err.code, text);
}

// A failure as a notice shows it: one sentence in the page's language and, under "Details",
// the code and the program's own text (describeFailure). A view that knows better what to say
// gives the failure its own `sentence`.
export function failureOf(err) {
  const text = err && typeof err.message === "string" && err.message !== "" ? err.message : String(err);
  return describeFailure(err && err.code, text, err && typeof err.sentence === "string" ? err.sentence : undefined);
}

// ---- events ----

const listeners = new Map(); // name (or "*" for every event) -> Set of functions

// Calls fn(payload, name) for every event of that name ("*": every event); returns a
// function that stops listening.
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

function dispatch(name, data) {
  let payload = data;
  try {
    payload = JSON.parse(data);
  } catch (_) {
    // not JSON: handed over as text
  }
  for (const key of [name, "*"]) {
    const set = listeners.get(key);
    if (!set) continue;
    for (const fn of [...set]) {
      try {
        fn(payload, name, data);
      } catch (err) {
        console.error("event listener of " + name + " failed", err);
      }
    }
  }
}

// Reads a server-sent event stream to its end, handing each event to onEvent(name, data).
async function readEvents(body, onEvent) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  let name = "";
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += decoder.decode(value, { stream: true });
    const lines = buffer.split(/\r\n|\r|\n/);
    buffer = lines.pop();
    for (const line of lines) {
      if (line === "") {
        if (data.length > 0) onEvent(name || "message", data.join("\n"));
        name = "";
        data = [];
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    }
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const retryMin = 500;
const retryMax = 10000;

// Keeps the event stream open, reconnecting after a loss, and reports its state to
// onState("open" | "lost" | "refused"); gives up once the secret is refused.
export async function streamEvents(onState) {
  let retry = retryMin;
  for (;;) {
    let res = null;
    try {
      res = await runtime.openEvents();
    } catch (_) {
      res = null;
    }
    if (res && res.status === 403) {
      onState("refused");
      return;
    }
    if (res && res.ok && res.body) {
      retry = retryMin;
      onState("open");
      try {
        await readEvents(res.body, dispatch);
      } catch (_) {
        // The connection broke; reconnect below.
      }
    }
    onState("lost");
    await sleep(retry);
    retry = Math.min(retry * 2, retryMax);
  }
}
