// Calls an app's page makes to the host from inside its frame, for the bridge tests, and the
// wait for that frame.
import { until } from "./harness.mjs";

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

// The request method(args) sent from the page three times: with another token, with another
// instance id, and with the bridge's own configuration. Resolves with the ids (777000, 777001,
// 777002) of the answers that came, up to the answer of the last one; a message the host
// drops is never answered, and a refusal would be answered before that last answer.
export function answeredIds(frame, method, args) {
  return frame.evaluate(
    ({ method, args }) =>
      new Promise((resolve) => {
        const cfg = JSON.parse(document.querySelector("script[data-quarnel]").getAttribute("data-quarnel"));
        const seen = [];
        window.addEventListener("message", function listen(e) {
          if (!e.data || e.data.type !== "response") return;
          seen.push(e.data.id);
          if (e.data.id === 777002) {
            window.removeEventListener("message", listen);
            resolve(seen);
          }
        });
        const msg = { channel: "quarnel:web:v1", type: "request", method, args };
        window.parent.postMessage({ ...msg, instanceId: cfg.instanceId, token: cfg.token + "x", id: 777000 }, "*");
        window.parent.postMessage({ ...msg, instanceId: cfg.instanceId + "x", token: cfg.token, id: 777001 }, "*");
        window.parent.postMessage({ ...msg, instanceId: cfg.instanceId, token: cfg.token, id: 777002 }, "*");
      }),
    { method, args },
  );
}

// Waits until the page has a frame whose address passes matches(url) and whose window.Quarnel
// is there, and returns that frame.
export async function bridgeFrame(page, matches) {
  let frame = null;
  await until(async () => {
    frame = page.frames().find((f) => matches(f.url()));
    return frame && (await frame.evaluate(() => typeof window.Quarnel === "object").catch(() => false));
  });
  return frame;
}
