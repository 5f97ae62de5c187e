// The viewer of a remote website launch: a placeholder in the launch's panel over which the
// program lays the website's own view. It reports the placeholder's rectangle, clipped to the
// page, whenever it changes (one placement at a time, only the newest pending one kept, equal
// ones skipped, revisions from one counter of the page), polls the view's status every 750 ms
// while the app is in front and the page is not hidden, shows its own placeholder text until
// the site is ready and the error with a retry when it failed or closed, and offers reload,
// open in browser, clear cache and clear data from its menu.
import { h, replace } from "../lib/dom.js";
import { call, has, errorText } from "../lib/client.js";
import { t } from "../lib/i18n.js";

export const pollInterval = 750;
const menuActions = ["reload", "browser", "clear-cache", "clear-data"];
const menuLabels = { reload: "remoteReload", browser: "remoteOpenBrowser", "clear-cache": "remoteClearCache", "clear-data": "remoteClearData" };

// One counter for the placements of every view of the page.
let revision = 0;
export function nextRevision() {
  revision += 1;
  return revision;
}

// The rectangle clipped to the page as the program clips it.
export function clipPlacement(rect, page) {
  const left = Math.max(0, Math.min(page.width, rect.x));
  const top = Math.max(0, Math.min(page.height, rect.y));
  const right = Math.min(page.width, rect.x + rect.width);
  const bottom = Math.min(page.height, rect.y + rect.height);
  return { x: left, y: top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

// Whether a dialog, menu or modal layer of the interface shows outside the placeholder.
function layerShowing(root) {
  for (const el of document.querySelectorAll("dialog[open], .remote-menu:not([hidden])")) {
    if (!root.contains(el) || el.classList.contains("remote-menu")) return true;
  }
  return false;
}

// Mounts the viewer of one launch into `body`; `inFront()` says whether its app is the one
// in front. Answers { close, relabel }.
export function mountRemoteViewer(body, launch, inFront) {
  const id = launch.instanceId;
  const state = { status: null, error: "", closed: false, lastSent: null, pending: null, sending: null, timer: 0 };
  const placeholder = h("div", { class: "remote-placeholder", attrs: { tabindex: "0" } });
  const text = h("p", { class: "muted remote-placeholder-text" });
  const error = h("p", { class: "error remote-error", attrs: { role: "alert" }, hidden: true });
  const retry = h("button", { type: "button", class: "remote-retry", hidden: true, on: { click: () => act(state.status && state.status.state === "closed" ? "focus" : "home") } });
  const menu = h("div", { class: "remote-menu", attrs: { role: "menu" }, hidden: true });
  placeholder.append(text, error, retry);
  body.append(placeholder, menu);

  function drawMenu() {
    replace(
      menu,
      menuActions.map((a) =>
        h("button", { type: "button", class: "remote-menu-item", dataset: { action: a }, attrs: { role: "menuitem" }, text: t(menuLabels[a]), on: { click: () => { menu.hidden = true; act(a); } } }),
      ),
    );
  }

  function draw() {
    const st = state.status;
    const s = st ? st.state : "loading";
    placeholder.dataset.state = state.error ? "error" : s;
    const failed = state.error || s === "failed" || s === "closed";
    text.textContent = failed ? "" : t(s === "clearing" ? "remoteClearing" : "remoteLoading");
    text.hidden = !!failed;
    error.hidden = !failed;
    error.textContent = state.error || (st && st.error) || t(s === "closed" ? "remoteClosed" : "remoteFailed");
    retry.hidden = !failed;
    retry.textContent = t("remoteRetry");
  }

  function shown() {
    const s = state.status && state.status.state;
    return inFront() && !document.hidden && s === "ready" && !state.error && !layerShowing(placeholder);
  }

  // The placement of now; a hidden inactive one when the viewer goes.
  function measure(final) {
    const page = { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight };
    const r = placeholder.getBoundingClientRect();
    const clip = clipPlacement({ x: r.left, y: r.top, width: r.width, height: r.height }, page);
    const active = !final && inFront() && !document.hidden;
    return { ...clip, viewportWidth: page.width, viewportHeight: page.height, visible: !final && shown(), active };
  }

  function same(a, b) {
    return a && b && ["x", "y", "width", "height", "viewportWidth", "viewportHeight", "visible", "active"].every((k) => a[k] === b[k]);
  }

  function place(final = false) {
    if (!has("AppsRemoteWebSetViewport")) return;
    const p = measure(final);
    if (same(p, state.pending || state.lastSent)) return;
    state.pending = p;
    pump();
  }

  function pump() {
    if (!state.sending) state.sending = send();
    return state.sending;
  }

  async function send() {
    try {
      while (state.pending) {
        const p = state.pending;
        state.pending = null;
        if (same(p, state.lastSent)) continue;
        state.lastSent = p;
        try {
          await call("AppsRemoteWebSetViewport", id, { ...p, revision: nextRevision() });
        } catch (err) {
          if (!state.closed) {
            state.error = errorText(err);
            draw();
          }
        }
      }
    } finally {
      state.sending = null;
    }
  }

  async function poll() {
    if (state.closed || !has("AppsRemoteWebStatus")) return;
    try {
      state.status = await call("AppsRemoteWebStatus", id);
      state.error = "";
    } catch (err) {
      if (state.closed) return;
      state.error = errorText(err);
    }
    draw();
    place();
  }

  async function act(action) {
    if (!has("AppsRemoteWebAction")) return;
    state.error = "";
    try {
      await call("AppsRemoteWebAction", id, action);
    } catch (err) {
      state.error = errorText(err);
    }
    if (action === "focus") placeholder.focus();
    await poll();
  }

  function tick() {
    if (state.closed) return;
    if (inFront() && !document.hidden) poll();
    else place();
    state.timer = setTimeout(tick, pollInterval);
  }

  placeholder.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    menu.hidden = !menu.hidden;
    place();
  });
  const onDocClick = (e) => {
    if (!menu.hidden && !menu.contains(e.target) && e.target !== placeholder) {
      menu.hidden = true;
      place();
    }
  };
  document.addEventListener("click", onDocClick);
  const onChange = () => place();
  window.addEventListener("resize", onChange);
  window.addEventListener("scroll", onChange, true);
  document.addEventListener("visibilitychange", onChange);
  const resize = typeof ResizeObserver === "function" ? new ResizeObserver(onChange) : null;
  if (resize) resize.observe(placeholder);

  drawMenu();
  draw();
  tick();

  return {
    // Sends the last hidden, inactive placement and stops; resolves once it was sent.
    close() {
      if (state.closed) return Promise.resolve();
      place(true);
      state.closed = true;
      const last = state.sending || Promise.resolve();
      clearTimeout(state.timer);
      if (resize) resize.disconnect();
      window.removeEventListener("resize", onChange);
      window.removeEventListener("scroll", onChange, true);
      document.removeEventListener("visibilitychange", onChange);
      document.removeEventListener("click", onDocClick);
      return last;
    },
    relabel() {
      drawMenu();
      draw();
    },
    // After the app came to the front: a status and a placement at once.
    refresh: () => poll(),
  };
}
