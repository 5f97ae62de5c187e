// The bridge between the page and the program: the per-launch secret, the call of one bound
// operation (POST /bind/<Operation> with the JSON array of arguments, the secret in the
// X-Quarnel-Token header) and window.go.desktopapp.App, one promise-returning function per
// operation the program binds (their names arrive in bindings.js, loaded after this file).
// A call resolves with the operation's result (nothing for one without a result) and
// rejects with the operation's error text unchanged (and its code, when it has one, as the
// error's `code`).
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

  async function call(operation, ...args) {
    const res = await fetch("/bind/" + encodeURIComponent(operation), {
      method: "POST",
      headers: { "Content-Type": "application/json", [tokenHeader]: token },
      body: JSON.stringify(args),
      cache: "no-store",
    });
    const body = await res.json().catch(() => null);
    if (res.status === 403) throw new RefusedError(refusedText);
    if (!res.ok) {
      // The program's own text, with its stable code (when it gave one) for the page to explain.
      const err = new Error(body && body.error ? body.error.message : res.statusText);
      if (body && body.error && typeof body.error.code === "string" && body.error.code !== "") err.code = body.error.code;
      throw err;
    }
    if (!body || body.result === null || body.result === undefined) return undefined;
    return body.result;
  }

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

  // One input event for that view (POST /remote-view/<id>/input); rejects with the program's text.
  async function sendRemoteInput(instanceId, event) {
    const res = await fetch("/remote-view/" + encodeURIComponent(instanceId) + "/input", {
      method: "POST",
      headers: { "Content-Type": "application/json", [tokenHeader]: token },
      body: JSON.stringify(event),
      cache: "no-store",
    });
    if (res.ok) return;
    if (res.status === 403) throw new RefusedError(refusedText);
    const body = await res.json().catch(() => null);
    throw new Error(body && body.error ? body.error.message : res.statusText);
  }

  // The secret itself stays inside this closure.
  window.quarnelRuntime = { hasToken: token !== "", call, openEvents, openRemoteFrames, sendRemoteInput, RefusedError, refusedText };
  window.quarnelBindOperations = bindOperations;
})();
