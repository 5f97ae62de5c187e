// The frame host: shows one launched app in its frame and answers the requests its page sends
// over the "quarnel:web:v1" message channel. A web app (table "web") runs on its own loopback
// origin; a plain page (table "page") loads its launch page from the asset route, sandboxed
// into an opaque origin, so its messages come with origin "null" and are answered to its
// window with target "*". A message is taken only from the frame's own window, with the
// launch's origin, channel, instance id and bridge token; a request is answered only when its
// method is a row of the frame's table (bridge_rows.js) and its arguments pass the row's check,
// and it calls the program's operations through the interface's one client with the launch's
// own instance id, app id and session ids. A web app's address carries a one-time launch
// ticket, which its origin trades for the launch's session cookie: a later frame of the same
// launch asks for a new ticket (AppsWebLaunchURL).
import { call, callExact, on } from "./client.js";
import { getLocale, onLocaleChange } from "./i18n.js";
import { bridgeRow, bridgeNotAllowed } from "./bridge_rows.js";
import "./bridge_rows/all.js";

export const channel = "quarnel:web:v1";
// A web app's frame: its own origin, scripts, forms and downloads; never the top window or
// new windows.
export const webAppSandbox = "allow-scripts allow-same-origin allow-forms allow-downloads";
// A plain page's frame: the same sandbox its asset route answers with, an opaque origin.
export const pageAppSandbox = "allow-scripts allow-forms allow-popups allow-modals allow-downloads";
const maxInFlight = 16;
const notAllowed = bridgeNotAllowed;

function errorMessage(err) {
  if (err && typeof err.message === "string" && err.message !== "") return err.message;
  return String(err);
}

// Mounts the frame of a launch into `container` and starts answering it.
//   launch     { instanceId, appId, app, web: { url, origin, bridgeToken } or page: { url,
//                bridgeToken }, bridgeSessionId?, dataSessionId?, action? }
//   options    { table ("web", or "page" for a launch with page), title, isShown() (the frame
//                is the one in front),
//                onWebInfo(info) (the launch's web information was replaced),
//                onCanvasCreated({canvasId, name}), pane { show(status), hide() } }
// Answers { frame, close(), shown() (call when the frame becomes the one in front) }.
export function mountFrameHost(container, launch, options = {}) {
  const table = options.table || "web";
  const isPage = table === "page";
  const pane = options.pane || { show() {}, hide() {} };
  const isShown = options.isShown || (() => true);
  // The frame's address, the origin its messages come from and the token they carry.
  let web = isPage ? { url: launch.page.url, origin: "null", bridgeToken: launch.page.bridgeToken } : { ...launch.web };
  let ready = false;
  let closed = false;
  let inFlight = 0;
  const locks = new Set();
  const timers = new Set();

  const frame = document.createElement("iframe");
  frame.className = "web-app-frame";
  if (options.title) frame.title = options.title;
  frame.setAttribute("sandbox", isPage ? pageAppSandbox : webAppSandbox);
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.referrerPolicy = "no-referrer";

  function post(message) {
    if (closed || !frame.contentWindow) return;
    // An opaque origin cannot be named: the window itself is the address.
    frame.contentWindow.postMessage({ ...message, channel, instanceId: launch.instanceId, token: web.bridgeToken }, isPage ? "*" : web.origin);
  }

  function sendAction() {
    if (launch.action) post({ type: "app-action", action: launch.action });
  }

  const ctx = {
    get instanceId() {
      return launch.instanceId;
    },
    get appId() {
      return launch.appId;
    },
    get bridgeSessionId() {
      return launch.bridgeSessionId || "";
    },
    get dataSessionId() {
      return launch.dataSessionId || "";
    },
    call: (operation, ...args) => call(operation, ...args),
    // For answers of app data: whole numbers beyond 2^53 reach the frame as BigInt values.
    callExact: (operation, ...args) => callExact(operation, ...args),
    pane,
    replaceWebInfo(info) {
      if (isPage || !info || typeof info.url !== "string" || info.url === "") return;
      web = { ...web, ...info };
      if (typeof options.onWebInfo === "function") options.onWebInfo(info);
      ready = false;
      // The restarted instance's address carries a ticket of its own, unused yet.
      launch.webTicketUsed = true;
      frame.src = web.url;
    },
    canvasCreated(canvas) {
      if (typeof options.onCanvasCreated === "function") options.onCanvasCreated(canvas);
    },
  };

  async function handleRequest(data) {
    const id = data.id;
    if (!Number.isSafeInteger(id) || id < 1) return;
    const answer = (fields) => post({ type: "response", id, ...fields });
    if (inFlight >= maxInFlight) {
      answer({ error: "Too many concurrent Host requests" });
      return;
    }
    const row = bridgeRow(table, data.method);
    if (row && row.lock && locks.has(row.lock)) {
      answer({ error: row.busyError || notAllowed });
      return;
    }
    inFlight++;
    if (row && row.lock) locks.add(row.lock);
    try {
      if (row && typeof row.before === "function") row.before(ctx);
      const args = data.args;
      if (!row || !Array.isArray(args) || !row.check(args)) throw new Error(notAllowed);
      const result = await row.call(ctx, args);
      answer({ result: result === undefined ? null : result });
    } catch (err) {
      answer({ error: errorMessage(err) });
    } finally {
      inFlight--;
      if (row && row.lock) locks.delete(row.lock);
    }
  }

  function onMessage(event) {
    if (closed || !web || !web.origin) return;
    if (!frame.contentWindow || event.source !== frame.contentWindow) return;
    if (event.origin !== web.origin) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.channel !== channel || data.instanceId !== launch.instanceId || data.token !== web.bridgeToken) return;
    if (data.type === "ready") {
      ready = true;
      post({ type: "locale", locale: getLocale() });
      sendAction();
      return;
    }
    if (data.type !== "request") return;
    handleRequest(data);
  }

  let loads = 0;
  function onLoad() {
    // A page's window cannot be addressed by its origin: should the page have navigated its
    // frame elsewhere, what loads there never gets the token. A reloaded launch page announces
    // itself ("ready", with the token), which the host answers.
    if (isPage && loads++ > 0) return;
    post({ type: "init", locale: getLocale() });
    if (isShown()) sendAction();
  }

  window.addEventListener("message", onMessage);
  frame.addEventListener("load", onLoad);
  const stopStatus = on("web:status", (p) => {
    if (p && p.instanceId === launch.instanceId) post({ type: "status", status: p });
  });
  const stopLocale = onLocaleChange(() => {
    if (ready) post({ type: "locale", locale: getLocale() });
  });

  // A web app's origin admits a frame once per launch ticket: the launch's own address
  // serves the first frame, every later frame of the launch asks for a fresh ticket.
  if (isPage || !launch.webTicketUsed) {
    if (!isPage) launch.webTicketUsed = true;
    frame.src = web.url;
  } else {
    call("AppsWebLaunchURL", launch.instanceId).then(
      (info) => {
        if (closed || !info || typeof info.url !== "string") return;
        web = { ...web, url: info.url };
        frame.src = info.url;
      },
      (err) => console.error(err),
    );
  }
  container.appendChild(frame);

  return {
    frame,
    // The frame became the one in front: the launch's action follows a little later.
    shown() {
      if (!launch.action) return;
      const timer = setTimeout(() => {
        timers.delete(timer);
        sendAction();
      }, 80);
      timers.add(timer);
    },
    close() {
      closed = true;
      window.removeEventListener("message", onMessage);
      frame.removeEventListener("load", onLoad);
      stopStatus();
      if (typeof stopLocale === "function") stopLocale();
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    },
  };
}
