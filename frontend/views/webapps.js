// The web apps view: an installed app launched by its id, its running launches (status from
// the "web:status" events, the app's address, a new data import, close), and the reset of an
// app's data permissions. The questions a launch asks (folders, the data file, consents)
// arrive as the program's dialogs, which the page shows for every view.
import { h, replace } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, showInfo, confirmDialog } from "../lib/ui.js";

// The instance states the web-app service reports, in the page's words.
function statusWord(status) {
  const key = { starting: "webStatusStarting", ready: "webStatusReady", exited: "webStatusExited" }[status];
  return key ? t(key) : status;
}

export function createWebAppsView(section) {
  const state = {
    appId: "",
    launches: [], // { instanceId, appId, name, url, status, error }, newest first
  };
  const refs = {};

  function launchOf(instanceId) {
    return state.launches.find((l) => l.instanceId === instanceId);
  }

  async function launch(button) {
    const appId = state.appId.trim();
    if (!appId) return;
    await run(button, async () => {
      const info = await call("AppsLaunch", appId);
      const name = (info && info.app && info.app.name) || appId;
      state.launches.unshift({
        instanceId: info.instanceId,
        appId,
        name,
        url: info.web ? info.web.url : "",
        status: info.web ? "starting" : "",
        error: "",
      });
      drawLaunches();
      showInfo(t(info.web ? "webAppStarted" : "plainAppLaunched", { app: name }));
    });
  }

  async function close(button, l) {
    await run(button, async () => {
      await call("AppsClose", l.instanceId);
      state.launches = state.launches.filter((x) => x !== l);
      drawLaunches();
    });
  }

  async function importData(button, l) {
    await run(button, async () => {
      const info = await call("AppsWebImportData", l.instanceId);
      if (info && info.url) l.url = info.url;
      drawLaunches();
      showInfo(t("appDataImported"));
    });
  }

  async function reset(button) {
    const appId = state.appId.trim();
    if (!appId) return;
    if (!(await confirmDialog(t("resetDataPermissionsConfirm", { app: appId }), t("resetDataPermissions")))) return;
    await run(button, async () => {
      await call("AppsWebResetPermissions", appId);
      // The reset closed every launch of the app.
      state.launches = state.launches.filter((l) => l.appId !== appId);
      drawLaunches();
      showInfo(t("dataPermissionsReset", { app: appId }));
    });
  }

  function build() {
    const input = h("input", {
      type: "text",
      id: "webapp-id",
      class: "wide",
      value: state.appId,
      placeholder: t("appIdPlaceholder"),
      attrs: { "aria-label": t("appId") },
      on: { input: (e) => (state.appId = e.currentTarget.value) },
    });
    const form = h(
      "form",
      {
        id: "webapp-form",
        on: {
          submit: (e) => {
            e.preventDefault();
            launch(document.getElementById("launch-webapp"));
          },
        },
      },
      h("label", { class: "stack" }, h("span", { text: t("appId") }), input),
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "submit", id: "launch-webapp", class: "primary", text: t("launchApp"), disabled: !has("AppsLaunch") }),
        h("button", {
          type: "button",
          id: "reset-webapp-permissions",
          text: t("resetDataPermissions"),
          disabled: !has("AppsWebResetPermissions"),
          on: { click: (e) => reset(e.currentTarget) },
        }),
      ),
    );
    refs.launches = h("ul", { id: "webapp-launches", class: "cards" });
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("navWebApps") })),
      h("p", { class: "muted", text: t("webAppsHelp") }),
      form,
      h("h3", { text: t("webLaunches") }),
      refs.launches,
    );
    drawLaunches();
  }

  function drawLaunches() {
    if (!refs.launches) return;
    if (state.launches.length === 0) {
      replace(refs.launches, h("li", { class: "muted", text: t("noWebLaunches") }));
      return;
    }
    replace(
      refs.launches,
      state.launches.map((l) =>
        h(
          "li",
          { class: ["card", "webapp-launch"], dataset: { instance: l.instanceId, app: l.appId } },
          h("div", { class: "toolbar small" }, h("h3", { class: "webapp-name", text: l.name }), h("span", { class: "spacer" }), l.status ? h("span", { class: "badge webapp-status", dataset: { status: l.status }, text: t("webAppStatus", { status: statusWord(l.status) }) }) : null),
          h("p", { class: "muted path", text: t("launchInstance", { id: l.instanceId }) }),
          l.url ? h("p", { class: "path webapp-url", text: l.url }) : null,
          l.error ? h("p", { class: "error webapp-error", text: l.error }) : null,
          h(
            "div",
            { class: "buttons" },
            l.url
              ? h("button", { type: "button", class: "open-webapp", text: t("openWebApp"), disabled: !has("OpenExternalURL"), on: { click: (e) => run(e.currentTarget, () => call("OpenExternalURL", l.url)) } })
              : null,
            l.url
              ? h("button", { type: "button", class: "import-webapp-data", text: t("importAppData"), disabled: !has("AppsWebImportData"), on: { click: (e) => importData(e.currentTarget, l) } })
              : null,
            h("button", { type: "button", class: "close-webapp", text: t("closeLaunch"), disabled: !has("AppsClose"), on: { click: (e) => close(e.currentTarget, l) } }),
          ),
        ),
      ),
    );
  }

  // The instance's state as the web-app service reports it.
  on("web:status", (p) => {
    const l = p && launchOf(p.instanceId);
    if (!l) return;
    l.status = p.status || "";
    l.error = p.error || "";
    drawLaunches();
  });

  onLocaleChange(build);
  build();
  return { start: () => {} };
}
