// The viewer of a remote website launch: a placeholder in the launch's panel over which the
// program lays the website's own view. It reports the placeholder's rectangle, clipped to the
// page, whenever it changes (one placement at a time, only the newest pending one kept, equal
// ones skipped, revisions from one counter of the page), polls the view's status every 750 ms
// while the app is in front and the page is not hidden, shows its own placeholder text until
// the site is ready and the error with a retry when it failed or closed, and offers reload,
// home (the site's entry page), open in browser, clear cache and clear data from its menu.
//
// While the view is shown the placeholder draws the view's frames (read from the program's
// frames route as a stream and drawn on a canvas) and forwards the pointer, wheel, keys and
// text typed over it to the view's input route. Its input surface, an editable field laid
// over the picture, takes the keyboard focus when the view is shown and gives it back when the
// view is hidden; keys reach the site only while it holds it. Being editable it also receives
// what a browser's field receives: input-method compositions (sent as they grow, then as the
// text they commit), pastes (text inserted, files handed to the site's paste) and copy or cut
// (the site's selection, read through the program, written to the user's clipboard). A
// refusal of the view's input route shows in the panel.
import { h, replace } from "../lib/dom.js";
import { call, has, errorText, remoteFrames, remoteInput } from "../lib/client.js";
import { t } from "../lib/i18n.js";

export const pollInterval = 750;
const menuActions = ["reload", "home", "browser", "clear-cache", "clear-data"];
const menuLabels = { reload: "remoteReload", home: "remoteHome", browser: "remoteOpenBrowser", "clear-cache": "remoteClearCache", "clear-data": "remoteClearData" };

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

// Reads the frames stream: each frame a 12-byte head (JPEG length, page width, page height,
// 32-bit big-endian) and its JPEG; calls onFrame({ jpeg, width, height }) for each.
export async function readFrames(body, onFrame) {
  const reader = body.getReader();
  let buf = new Uint8Array(0);
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const joined = new Uint8Array(buf.length + value.length);
    joined.set(buf);
    joined.set(value, buf.length);
    buf = joined;
    while (buf.length >= 12) {
      const head = new DataView(buf.buffer, buf.byteOffset, 12);
      const size = head.getUint32(0);
      if (buf.length < 12 + size) break;
      onFrame({ jpeg: buf.slice(12, 12 + size), width: head.getUint32(4), height: head.getUint32(8) });
      buf = buf.slice(12 + size);
    }
  }
}

const modifierBits = (e) => (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
const buttonNames = ["left", "middle", "right", "back", "forward"];

// Whether a dialog, menu or modal layer of the interface shows outside the placeholder.
function layerShowing(root) {
  for (const el of document.querySelectorAll("dialog[open], .remote-menu:not([hidden])")) {
    if (!root.contains(el) || el.classList.contains("remote-menu")) return true;
  }
  return false;
}

// The program's operations on a remote-website launch's view.
function launchOperations(id) {
  return {
    viewId: id,
    ready: () => has("AppsRemoteWebStatus"),
    status: () => call("AppsRemoteWebStatus", id),
    canPlace: () => has("AppsRemoteWebSetViewport"),
    place: (p) => call("AppsRemoteWebSetViewport", id, p),
    canAct: () => has("AppsRemoteWebAction"),
    act: (action) => call("AppsRemoteWebAction", id, action),
    menu: menuActions,
    interval: pollInterval,
  };
}

// Mounts the viewer of one launch into `body`; `inFront()` says whether its app is the one
// in front. `operations` replaces the launch's own (the browser pane drives a session's view
// with them: viewId, ready, status, canPlace, place, canAct, act, menu, interval). Answers
// { close, relabel, refresh }.
export function mountRemoteViewer(body, launch, inFront, operations = null) {
  const ops = operations || launchOperations(launch.instanceId);
  const id = ops.viewId;
  const state = { status: null, error: "", closed: false, lastSent: null, pending: null, sending: null, polling: null, timer: 0 };
  const placeholder = h("div", { class: "remote-placeholder" });
  const text = h("p", { class: "muted remote-placeholder-text" });
  const error = h("p", { class: "error remote-error", attrs: { role: "alert" }, hidden: true });
  const retry = h("button", { type: "button", class: "remote-retry", hidden: true, on: { click: () => act(state.status && state.status.state === "closed" ? "focus" : "home") } });
  const menu = h("div", { class: "remote-menu", attrs: { role: "menu" }, hidden: true });
  const failedAt = h("p", { class: "path remote-failed-url", hidden: true });
  const canvas = h("canvas", { class: "remote-canvas", hidden: true });
  // The editable surface that takes the keyboard; it shows nothing of its own.
  const surface = h("textarea", { class: "remote-input", attrs: { autocomplete: "off", autocorrect: "off", autocapitalize: "off", spellcheck: "false", rows: "1", "aria-label": t("remoteInputLabel") } });
  const inputError = h("p", { class: "error remote-input-error", attrs: { role: "alert" }, hidden: true });
  placeholder.append(canvas, surface, text, error, failedAt, retry, inputError);
  // The frames and input of the shown view.
  const live = { streaming: null, frames: 0, decoding: false, next: null, inputs: Promise.resolve(), move: null, focusedBefore: null, holding: false, composing: false };
  body.append(placeholder, menu);

  function drawMenu() {
    replace(
      menu,
      ops.menu.map((a) =>
        h("button", { type: "button", class: "remote-menu-item", dataset: { action: a }, attrs: { role: "menuitem" }, text: t(menuLabels[a]), on: { click: () => { menu.hidden = true; act(a); } } }),
      ),
    );
  }

  function draw() {
    const st = state.status;
    const s = st ? st.state : "loading";
    placeholder.dataset.state = state.error ? "error" : s;
    // The number of documents the view has loaded: a navigation shows as a new number.
    placeholder.dataset.document = String((st && st.documentId) || 0);
    const failed = state.error || s === "failed" || s === "closed";
    text.textContent = failed ? "" : t(s === "clearing" ? "remoteClearing" : "remoteLoading");
    text.hidden = !!failed;
    error.hidden = !failed;
    error.textContent = state.error || (st && st.error) || t(s === "closed" ? "remoteClosed" : "remoteFailed");
    // The address that failed, as the program names it.
    failedAt.hidden = !(s === "failed" && !state.error && st && st.url);
    failedAt.textContent = failedAt.hidden ? "" : st.url;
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
    sync(final);
    if (!ops.canPlace()) return;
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
          await ops.place({ ...p, revision: nextRevision() });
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

  // ---- frames and input of the shown view ----

  // Starts or stops the frames and takes or gives back the keyboard focus as the view is
  // shown or hidden.
  function sync(final = false) {
    const on = !final && !state.closed && shown();
    if (on && !live.streaming) startFrames();
    if (!on && live.streaming) stopFrames();
    if (on && !live.holding) {
      live.holding = true;
      live.focusedBefore = document.activeElement !== surface ? document.activeElement : null;
      surface.focus({ preventScroll: true });
    } else if (!on && live.holding) {
      live.holding = false;
      if (document.activeElement === surface) {
        const before = live.focusedBefore;
        if (before && before.isConnected && typeof before.focus === "function") before.focus({ preventScroll: true });
        else surface.blur();
      }
      live.focusedBefore = null;
    }
  }

  function startFrames() {
    const abort = new AbortController();
    live.streaming = abort;
    (async () => {
      try {
        const res = await remoteFrames(id, abort.signal);
        if (!res.ok || !res.body) return;
        await readFrames(res.body, (frame) => {
          if (live.streaming !== abort) return;
          live.next = frame;
          drawNext();
        });
      } catch (_) {
        // Aborted, or the stream broke: the next poll starts it again while shown.
      } finally {
        if (live.streaming === abort) live.streaming = null;
      }
    })();
  }

  function stopFrames() {
    const abort = live.streaming;
    live.streaming = null;
    abort.abort();
    live.next = null;
    canvas.hidden = true;
  }

  // Draws the newest frame; one decode at a time, frames that arrive meanwhile replace each other.
  async function drawNext() {
    if (live.decoding || !live.next) return;
    live.decoding = true;
    try {
      while (live.next) {
        const frame = live.next;
        live.next = null;
        let bitmap = null;
        try {
          bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: "image/jpeg" }));
        } catch (_) {
          continue;
        }
        if (!live.streaming) {
          bitmap.close();
          break;
        }
        const width = frame.width || bitmap.width;
        const height = frame.height || bitmap.height;
        if (canvas.width !== bitmap.width) canvas.width = bitmap.width;
        if (canvas.height !== bitmap.height) canvas.height = bitmap.height;
        canvas.getContext("2d").drawImage(bitmap, 0, 0);
        bitmap.close();
        // Laid where the view's page lies: the placeholder's part within the interface page.
        const r = placeholder.getBoundingClientRect();
        canvas.style.left = Math.max(0, -r.left) - placeholder.clientLeft + "px";
        canvas.style.top = Math.max(0, -r.top) - placeholder.clientTop + "px";
        canvas.style.width = width + "px";
        canvas.style.height = height + "px";
        canvas.hidden = false;
        live.frames += 1;
        placeholder.dataset.frames = String(live.frames);
      }
    } finally {
      live.decoding = false;
    }
  }

  // One event to the view's input route; a refusal shows in this panel until input goes
  // through again. Answers the route's answer (the copied text of a copy), or null.
  async function sendInput(event) {
    try {
      const answer = await remoteInput(id, event);
      if (!inputError.hidden) {
        inputError.hidden = true;
        inputError.textContent = "";
      }
      return answer || null;
    } catch (err) {
      if (!state.closed) {
        inputError.textContent = errorText(err);
        inputError.hidden = false;
      }
      return null;
    }
  }

  // Input goes out in order; moves without a button pressed replace each other while one waits.
  function forward(event) {
    if (!live.streaming) return live.inputs;
    if (event.type === "mouse" && event.action === "move") {
      const waiting = live.move !== null;
      live.move = event;
      if (waiting) return live.inputs;
      live.inputs = live.inputs.then(() => {
        const m = live.move;
        live.move = null;
        return m ? sendInput(m) : undefined;
      });
      return live.inputs;
    }
    const sent = live.inputs.then(() => sendInput(event));
    live.inputs = sent;
    return sent;
  }

  // A pointer position in CSS pixels of the view's page.
  function pagePoint(e) {
    const r = canvas.getBoundingClientRect();
    const sx = r.width > 0 ? parseFloat(canvas.style.width) / r.width : 1;
    const sy = r.height > 0 ? parseFloat(canvas.style.height) / r.height : 1;
    return { x: (e.clientX - r.left) * sx, y: (e.clientY - r.top) * sy };
  }

  function onMouse(e) {
    if (canvas.hidden) return;
    const action = e.type === "mousedown" ? "down" : e.type === "mouseup" ? "up" : "move";
    // The right button opens this viewer's own menu.
    if (action !== "move" && e.button === 2) return;
    const button = action === "move" ? (e.buttons & 1 ? "left" : "none") : buttonNames[e.button] || "left";
    if (action === "down") {
      e.preventDefault();
      surface.focus({ preventScroll: true });
    }
    forward({ type: "mouse", action, button, clickCount: action === "move" ? 0 : Math.max(1, e.detail || 1), modifiers: modifierBits(e), ...pagePoint(e) });
  }

  canvas.addEventListener("mousedown", onMouse);
  canvas.addEventListener("mouseup", onMouse);
  canvas.addEventListener("mousemove", onMouse);
  canvas.addEventListener(
    "wheel",
    (e) => {
      if (canvas.hidden) return;
      e.preventDefault();
      const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? placeholder.clientHeight : 1;
      forward({ type: "wheel", deltaX: e.deltaX * unit, deltaY: e.deltaY * unit, modifiers: modifierBits(e), ...pagePoint(e) });
    },
    { passive: false },
  );
  // Keys go to the site as keys. Keys of an input method's composition stay with the surface
  // (their text arrives as compositions); Ctrl or Cmd with V is left to the surface's paste,
  // with C or X it becomes a copy or cut of the site's selection.
  const shortcut = (e) => (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey ? String(e.key).toLowerCase() : "";
  const onKey = (e) => {
    if (!live.streaming || document.activeElement !== surface) return;
    if (e.isComposing || live.composing || e.keyCode === 229) return;
    // Tab still moves the interface's focus out of the viewer.
    if (e.key === "Tab") return;
    const combo = shortcut(e);
    if (combo === "v") return;
    e.preventDefault();
    if (combo === "c" || combo === "x") {
      if (e.type === "keydown" && !e.repeat) copyOut(combo === "x" ? "cut" : "copy");
      return;
    }
    const action = e.type === "keydown" ? "down" : "up";
    const typing = e.key.length === 1 && !e.ctrlKey && !e.metaKey;
    const text = action === "down" ? (typing ? e.key : e.key === "Enter" ? "\r" : "") : "";
    forward({ type: "key", action, key: e.key, code: e.code, keyCode: e.keyCode || 0, text, modifiers: modifierBits(e) });
  };
  surface.addEventListener("keydown", onKey);
  surface.addEventListener("keyup", onKey);

  // The site's selection to the user's clipboard.
  async function copyOut(kind) {
    const answer = await forward({ type: kind });
    if (!answer || typeof answer.text !== "string" || answer.text === "") return;
    try {
      await navigator.clipboard.writeText(answer.text);
    } catch (_) {
      // Without the asynchronous clipboard: the surface's own copy of a selection of it.
      surface.value = answer.text;
      surface.select();
      document.execCommand("copy");
      surface.value = "";
    }
  }
  // A copy or cut from elsewhere than the keys (the page's menu): the same.
  for (const kind of ["copy", "cut"]) {
    surface.addEventListener(kind, (e) => {
      if (!live.streaming || surface.value !== "") return;
      e.preventDefault();
      copyOut(kind);
    });
  }

  // Pasted text is inserted; pasted files go to the site's paste event.
  surface.addEventListener("paste", (e) => {
    if (!live.streaming) return;
    e.preventDefault();
    const data = e.clipboardData;
    const files = data && data.files ? Array.from(data.files) : [];
    if (files.length > 0) {
      pasteFiles(files);
      return;
    }
    const pasted = data ? data.getData("text/plain") : "";
    if (pasted) forward({ type: "text", text: pasted });
  });

  async function pasteFiles(files) {
    const encoded = await Promise.all(
      files.map(async (f) => {
        const bytes = new Uint8Array(await f.arrayBuffer());
        let bin = "";
        for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return { name: f.name || "file", type: f.type || "", data: btoa(bin) };
      }),
    );
    forward({ type: "files", files: encoded });
  }

  // An input method's text: the composition as it grows, then the text it commits; text the
  // surface receives otherwise (a dictation, a character picker) goes in as it comes. The
  // surface is emptied after each, so it only ever holds the composition under way.
  surface.addEventListener("compositionstart", () => {
    live.composing = true;
  });
  surface.addEventListener("compositionupdate", (e) => {
    if (!live.streaming) return;
    const text = e.data || "";
    forward({ type: "composition", text, selectionStart: text.length, selectionEnd: text.length });
  });
  surface.addEventListener("compositionend", (e) => {
    live.composing = false;
    const text = surface.value || e.data || "";
    surface.value = "";
    if (!live.streaming) return;
    forward(text ? { type: "text", text } : { type: "composition", text: "" });
  });
  surface.addEventListener("input", (e) => {
    if (e.isComposing || live.composing) return;
    const text = surface.value;
    surface.value = "";
    if (live.streaming && text) forward({ type: "text", text });
  });

  // One status call at a time; close() waits for the one in flight, so the instance is not
  // closed under it (its answer would be the closed instance's error).
  function poll() {
    if (state.closed || !ops.ready()) return Promise.resolve();
    if (state.polling) return state.polling;
    state.polling = (async () => {
      try {
        state.status = await ops.status();
        state.error = "";
      } catch (err) {
        if (state.closed) return;
        state.error = errorText(err);
      }
      if (state.closed) return;
      draw();
      place();
    })().finally(() => {
      state.polling = null;
    });
    return state.polling;
  }

  async function act(action) {
    if (!ops.canAct()) return;
    state.error = "";
    try {
      await ops.act(action);
    } catch (err) {
      state.error = errorText(err);
    }
    if (action === "focus") surface.focus();
    await poll();
  }

  function tick() {
    if (state.closed) return;
    if (inFront() && !document.hidden) poll();
    else place();
    state.timer = setTimeout(tick, ops.interval);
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
      sync(true);
      const last = Promise.all([state.sending, state.polling]);
      clearTimeout(state.timer);
      if (resize) resize.disconnect();
      window.removeEventListener("resize", onChange);
      window.removeEventListener("scroll", onChange, true);
      document.removeEventListener("visibilitychange", onChange);
      document.removeEventListener("click", onDocClick);
      return last;
    },
    relabel() {
      surface.setAttribute("aria-label", t("remoteInputLabel"));
      drawMenu();
      draw();
    },
    // After the app came to the front: a status and a placement at once.
    refresh: () => poll(),
  };
}
