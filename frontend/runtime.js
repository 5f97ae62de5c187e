// The bridge between the page and the program: the per-launch secret, the call of one bound
// operation (POST /bind/<Operation> with the JSON array of arguments, the secret in the
// X-Quarnel-Token header) and window.go.desktopapp.App, one promise-returning function per
// operation the program binds (their names arrive in bindings.js, loaded after this file).
// A call resolves with the operation's result (nothing for one without a result) and
// rejects with the operation's error text unchanged (and its code, when it has one, as the
// error's `code`), whether the program answered it 4xx (the caller's doing: invalid input, a
// refusal, a cancellation) or 5xx (a fault). An exact call (callExact) keeps whole numbers beyond JavaScript's exact
// range: the program writes them with all their digits and they come back as BigInt values,
// and a BigInt among its arguments goes out as a JSON number with its digits.
(function () {
  "use strict";

  const tokenHeader = "X-Quarnel-Token";
  const refusedText = "访问密钥被拒绝：请打开 Quarnel 本次启动时打印的地址。 / The secret was refused: open the address this run of Quarnel printed.";

  // Takes the secret out of the address (the one the program printed), leaving the address
  // without it. The secret lives only in this page's memory: nothing is stored, so a page
  // framed or opened later on this origin finds nothing, and a reload needs the printed
  // address again.
  function takeToken() {
    const url = new URL(window.location.href);
    const fromURL = url.searchParams.get("token") || "";
    if (url.searchParams.has("token")) {
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    }
    return fromURL;
  }

  const token = takeToken();

  class RefusedError extends Error {}

  // An integer literal outside ±(2^53 − 1) read with its digits as a BigInt; every other
  // value as JSON.parse reads it. An engine that does not show the reviver the literal's
  // text reads such a number as JSON.parse does.
  function parseExact(text) {
    return JSON.parse(text, (key, value, context) => {
      if (typeof value !== "number" || Number.isSafeInteger(value) || !context || typeof context.source !== "string") return value;
      return /^-?[0-9]+$/.test(context.source) ? BigInt(context.source) : value;
    });
  }

  // A BigInt written as the JSON number of its digits (as a double where the engine cannot
  // write raw JSON).
  function stringifyExact(value) {
    return JSON.stringify(value, (key, v) => {
      if (typeof v !== "bigint") return v;
      return typeof JSON.rawJSON === "function" ? JSON.rawJSON(v.toString()) : Number(v);
    });
  }

  async function request(operation, args, exact) {
    const res = await fetch("/bind/" + encodeURIComponent(operation), {
      method: "POST",
      headers: { "Content-Type": "application/json", [tokenHeader]: token },
      body: exact ? stringifyExact(args) : JSON.stringify(args),
      cache: "no-store",
    });
    const body = await res
      .text()
      .then((text) => (exact ? parseExact(text) : JSON.parse(text)))
      .catch(() => null);
    // The shell's own refusal of the secret is a 403 without a code; an operation's refusal
    // (a permission it lacks) is a 403 with its code, failed like every other answer.
    const coded = body && body.error && typeof body.error.code === "string" && body.error.code !== "";
    if (res.status === 403 && !coded) throw new RefusedError(refusedText);
    if (!res.ok) {
      // The program's own text, with its stable code (when it gave one) for the page to explain.
      const err = new Error(body && body.error ? body.error.message : res.statusText);
      if (body && body.error && typeof body.error.code === "string" && body.error.code !== "") err.code = body.error.code;
      throw err;
    }
    if (!body || body.result === null || body.result === undefined) return undefined;
    return body.result;
  }

  const call = (operation, ...args) => request(operation, args, false);
  const callExact = (operation, ...args) => request(operation, args, true);

  // Makes window.go.desktopapp.App hold one function per bound operation.
  function bindOperations(names) {
    const go = (window.go = window.go || {});
    const pkg = (go.desktopapp = go.desktopapp || {});
    const app = (pkg.App = pkg.App || {});
    for (const name of names) {
      app[name] = (...args) => call(name, ...args);
    }
  }

  // Opens the event stream (server-sent events) with the secret; resolves with the response.
  function openEvents(signal) {
    return fetch("/events", { headers: { [tokenHeader]: token }, cache: "no-store", signal });
  }

  // The frames of a remote website's shown view (GET /remote-view/<id>/frames): the response,
  // read as a stream by the viewer.
  function openRemoteFrames(instanceId, signal) {
    return fetch("/remote-view/" + encodeURIComponent(instanceId) + "/frames", { headers: { [tokenHeader]: token }, cache: "no-store", signal });
  }

  // One input event for that view (POST /remote-view/<id>/input); answers the route's JSON
  // answer when it has one (a copy's text), rejects with the program's text.
  async function sendRemoteInput(instanceId, event) {
    const res = await fetch("/remote-view/" + encodeURIComponent(instanceId) + "/input", {
      method: "POST",
      headers: { "Content-Type": "application/json", [tokenHeader]: token },
      body: JSON.stringify(event),
      cache: "no-store",
    });
    if (res.ok) return res.status === 200 ? res.json() : undefined;
    if (res.status === 403) throw new RefusedError(refusedText);
    const body = await res.json().catch(() => null);
    throw new Error(body && body.error ? body.error.message : res.statusText);
  }

  // Loads the page again from this origin with the secret in its address, as the printed
  // address does (the new page takes it out again): after the program behind this address
  // was replaced by an update that kept its port and secret, the page comes from the new
  // program's interface files.
  function reopen() {
    const url = new URL(window.location.href);
    url.search = "";
    if (token !== "") url.searchParams.set("token", token);
    window.location.replace(url.pathname + url.search + url.hash);
  }

  // ---- a page whose own scripts did not all arrive ----
  // A browser aborts the loads in flight when the machine's network changes (Wi-Fi, a VPN,
  // an address coming or going), and a script of the page that fails to arrive leaves the page
  // without it: one module of a module script's graph fails the whole graph (app.js never
  // runs), and the failure stays in this document's module map, so importing it again does
  // not help. Such a page is loaded again while the secret is still in this memory, a few
  // times with a growing pause. (Whether the browser thinks it is online does not matter: the
  // program is on this machine's loopback, which a machine without any network still has,
  // and where navigator.onLine says false.) The count of those tries
  // is in sessionStorage, which holds nothing else; a page whose scripts all arrived clears it.
  // A script that arrived but fails to run (a parse error) is the window's error, not the
  // element's, and loading it again would not mend it. The style sheet is no reason: the
  // page works without it.
  const reloadsKey = "quarnel-page-reloads";
  const reloadPauses = [250, 500, 1000, 2000, 4000];
  const loadFailedText = "界面的脚本未能载入（网络可能中断了）。 / The interface's scripts could not be loaded (the network may have been interrupted).";
  const loadAgainText = "重新载入 / Load again";
  const loadingAgainText = "界面的部分脚本未能载入，正在重新载入… / Some of the interface's scripts could not be loaded; loading it again…";
  // A new load is on its way: the page must not show itself as working meanwhile (what
  // arrived of it may run, but it goes with the reload).
  let reloadPending = false;

  function reloadsSoFar() {
    try {
      return Number(window.sessionStorage.getItem(reloadsKey)) || 0;
    } catch (_) {
      return reloadPauses.length;
    }
  }

  function setReloads(n) {
    try {
      if (n > 0) window.sessionStorage.setItem(reloadsKey, String(n));
      else window.sessionStorage.removeItem(reloadsKey);
    } catch (_) {
      // Without storage the page shows the failure at once (reloadsSoFar).
    }
  }

  // The last try failed too: the status line says so and offers to load the page again.
  function showLoadFailed() {
    const status = document.getElementById("status");
    if (!status) return;
    const again = document.createElement("button");
    again.type = "button";
    again.id = "load-again";
    again.textContent = loadAgainText;
    again.addEventListener("click", () => {
      setReloads(0);
      reopen();
    });
    status.className = "error";
    status.dataset.load = "failed";
    status.replaceChildren(loadFailedText + " ", again);
  }

  let partFailed = false;
  function onPartFailed(event) {
    if (!(event.target instanceof HTMLScriptElement) || partFailed) return;
    partFailed = true;
    const tries = reloadsSoFar();
    if (tries >= reloadPauses.length) {
      // (The status line comes before every script of the page.)
      setReloads(0);
      showLoadFailed();
      return;
    }
    setReloads(tries + 1);
    reloadPending = true;
    const status = document.getElementById("status");
    if (status) {
      status.className = "";
      status.dataset.load = "again";
      status.textContent = loadingAgainText;
    }
    window.setTimeout(reopen, reloadPauses[tries]);
  }
  // The error event of an element does not bubble; the window sees it while capturing. Every
  // script of the page has arrived or failed before DOMContentLoaded (the module scripts run
  // before it); scripts the views add later are theirs to handle.
  window.addEventListener("error", onPartFailed, true);
  document.addEventListener("DOMContentLoaded", () => {
    window.removeEventListener("error", onPartFailed, true);
    if (!partFailed) setReloads(0);
  });

  // The secret itself stays inside this closure.
  window.quarnelRuntime = { hasToken: token !== "", reloadPending: () => reloadPending, call, callExact, openEvents, openRemoteFrames, sendRemoteInput, reopen, RefusedError, refusedText };
  window.quarnelBindOperations = bindOperations;
})();
