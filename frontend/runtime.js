// The bridge between the page and the program: the per-launch secret, the call of one bound
// operation (POST /bind/<Operation> with the JSON array of arguments, the secret in the
// X-Quarnel-Token header) and window.go.desktopapp.App, one promise-returning function per
// operation the program binds (their names arrive in bindings.js, loaded after this file).
// A call resolves with the operation's result (nothing for one without a result) and
// rejects with the operation's error text unchanged.
(function () {
  "use strict";

  const tokenHeader = "X-Quarnel-Token";
  // The secret is kept in this origin's session storage (per tab, scheme, host and port), so
  // that a reload finds it once it has left the address.
  const tokenKey = "quarnel.shellToken";
  const refusedText = "访问密钥被拒绝：请打开 Quarnel 本次启动时打印的地址。 / The secret was refused: open the address this run of Quarnel printed.";

  // Takes the secret out of the address (the one the program printed) into session storage,
  // leaving the address without it; falls back to what session storage already holds.
  function takeToken() {
    const url = new URL(window.location.href);
    const fromURL = url.searchParams.get("token");
    let stored = "";
    try {
      if (fromURL) window.sessionStorage.setItem(tokenKey, fromURL);
      stored = window.sessionStorage.getItem(tokenKey) || "";
    } catch (_) {
      // Storage is switched off: the secret lives as long as this page.
    }
    if (url.searchParams.has("token")) {
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    }
    return fromURL || stored;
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
    if (!res.ok) throw new Error(body && body.error ? body.error.message : res.statusText);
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

  window.quarnelRuntime = { token, call, RefusedError, refusedText, tokenHeader };
  window.quarnelBindOperations = bindOperations;
})();
