// The browser pane of a web app's launch: the outside page the app asked the program to open
// (the arrival-card page or a declared prefill target), shown beside the app's frame through
// the remote viewer. While it is visible it asks the session's status about once a second,
// places the view, and shows the phase, the failure or result code and each field's status of
// the last fill; it offers reload and close. The frame host's pane steps show and hide it, and
// it goes by itself once the session is closed (its status says so). Its container is hidden
// with it, so the layout around it (the pane beside the app's frame) follows.
import { h, replace } from "../lib/dom.js";
import { call, has, errorText } from "../lib/client.js";
import { t } from "../lib/i18n.js";
import { mountRemoteViewer } from "./remote_viewer.js";

export const panePollInterval = 1000;

const phaseLabels = {
  loading: "browserPhaseLoading",
  ready: "browserPhaseReady",
  filling: "browserPhaseFilling",
  review: "browserPhaseReview",
  manual: "browserPhaseManual",
  failed: "browserPhaseFailed",
  closed: "browserPhaseClosed",
};

// The view's state as the viewer knows it, from the session's phase: the page is there in
// every phase but loading, a load failure and closed.
export function viewState(status) {
  if (!status || status.open === false || status.phase === "closed") return "closed";
  if (status.phase === "loading") return "loading";
  if (status.phase === "failed" && status.code === "BROWSER_LOAD_FAILED") return "failed";
  return "ready";
}

// Mounts the pane into `container` for `launch`; `inFront()` says whether the app is the one
// in front. Answers { show(status), hide(), close(), relabel() }.
export function mountBrowserPane(container, launch, inFront) {
  const pane = h("section", { class: ["browser-pane"], hidden: true, dataset: { phase: "" } });
  const title = h("h4", { class: "browser-pane-title" });
  const phase = h("span", { class: "browser-pane-phase", attrs: { role: "status" } });
  const code = h("span", { class: "browser-pane-code muted" });
  const reload = h("button", { type: "button", class: "browser-pane-reload", on: { click: () => act("reload") } });
  const close = h("button", { type: "button", class: "browser-pane-close", on: { click: () => closeSession() } });
  const fields = h("ul", { class: "browser-pane-fields" });
  const error = h("p", { class: "error browser-pane-error", attrs: { role: "alert" }, hidden: true });
  const body = h("div", { class: "browser-pane-view" });
  pane.append(h("div", { class: "toolbar small browser-pane-head" }, title, phase, code, reload, close), error, fields, body);
  container.append(pane);

  const state = { status: null, viewer: null, viewId: "", profile: "" };

  function draw() {
    const st = state.status || {};
    const p = st.phase || "";
    pane.dataset.phase = p;
    title.textContent = t("browserPaneTitle");
    phase.textContent = phaseLabels[p] ? t(phaseLabels[p]) : "";
    code.textContent = st.code || "";
    code.hidden = !st.code;
    reload.textContent = t("remoteReload");
    close.textContent = t("browserPaneClose");
    const result = st.result && Array.isArray(st.result.fields) ? st.result.fields : [];
    replace(
      fields,
      result.map((f) => h("li", { class: "browser-pane-field", dataset: { field: f.field, status: f.status } }, h("code", { text: f.field }), " ", h("span", { text: f.status }))),
    );
    fields.hidden = result.length === 0;
  }

  async function pollStatus() {
    const st = await call("AppsBrowserStatus", launch.instanceId, state.profile);
    state.status = st;
    draw();
    // The session ended (closed by the program, or its owner went): the pane goes.
    if (st && (st.open === false || st.phase === "closed")) hide();
    return { state: viewState(st), error: st.code || "" };
  }

  async function act(action) {
    if (!state.profile) return;
    error.hidden = true;
    try {
      await call("AppsBrowserAction", launch.instanceId, state.profile, action === "home" ? "reload" : action);
    } catch (err) {
      error.textContent = errorText(err);
      error.hidden = false;
    }
    if (state.viewer) state.viewer.refresh();
  }

  async function closeSession() {
    const profile = state.profile;
    hide();
    if (!profile) return;
    try {
      await call("AppsBrowserClose", launch.instanceId, profile);
    } catch (err) {
      error.textContent = errorText(err);
      error.hidden = false;
    }
  }

  function stopViewer() {
    const v = state.viewer;
    state.viewer = null;
    state.viewId = "";
    if (v) v.close();
    replace(body, []);
  }

  function show(status) {
    if (!status || typeof status !== "object") return;
    state.status = status;
    if (status.profile) state.profile = status.profile;
    if (status.open === false) {
      hide();
      return;
    }
    pane.hidden = false;
    container.hidden = false;
    error.hidden = true;
    draw();
    // A new view id (another page, or the first show): a viewer of its own.
    if (status.viewId && status.viewId !== state.viewId) {
      stopViewer();
      state.viewId = status.viewId;
      const viewId = status.viewId;
      state.viewer = mountRemoteViewer(body, launch, () => !pane.hidden && inFront(), {
        viewId,
        ready: () => has("AppsBrowserStatus"),
        status: pollStatus,
        canPlace: () => has("AppsBrowserSetViewport"),
        place: (p) => call("AppsBrowserSetViewport", launch.instanceId, viewId, p),
        canAct: () => has("AppsBrowserAction"),
        act,
        menu: ["reload"],
        interval: panePollInterval,
      });
    } else if (state.viewer) {
      state.viewer.refresh();
    }
  }

  function hide() {
    pane.hidden = true;
    container.hidden = true;
    stopViewer();
  }

  return {
    show,
    hide,
    close: () => {
      hide();
      pane.remove();
    },
    relabel: () => {
      draw();
      if (state.viewer) state.viewer.relabel();
    },
  };
}
