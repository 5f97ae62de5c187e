// Calls an app's page makes to the host from inside its frame, for the bridge tests.

// A call of the page's own bridge inside the frame: {result} or {error}. The expression sees
// window.Quarnel as `Quarnel` and the test's value as `arg`.
export function bridgeCall(frame, expression, arg) {
  return frame.evaluate(
    ({ expr, arg }) =>
      new Function("Quarnel", "arg", "return (" + expr + ")")(window.Quarnel, arg).then(
        (result) => ({ result }),
        (err) => ({ error: err && err.message }),
      ),
    { expr: expression, arg },
  );
}

// A raw request message from the page, with the bridge's own configuration (as any script of
// the page could send): the answer's {result} or {error}.
export function rawRequest(frame, method, args) {
  return frame.evaluate(
    ({ method, args }) =>
      new Promise((resolve) => {
        const cfg = JSON.parse(document.querySelector("script[data-quarnel]").getAttribute("data-quarnel"));
        const id = 1000000 + Math.floor(Math.random() * 1000000);
        window.addEventListener("message", function listen(e) {
          const d = e.data;
          if (!d || d.type !== "response" || d.id !== id) return;
          window.removeEventListener("message", listen);
          resolve(d.error ? { error: d.error } : { result: d.result });
        });
        window.parent.postMessage({ channel: "quarnel:web:v1", instanceId: cfg.instanceId, token: cfg.token, type: "request", id, method, args }, "*");
      }),
    { method, args },
  );
}
