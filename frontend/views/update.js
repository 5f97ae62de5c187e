// The program's update panel in the page's header: asks the cloud for the newest build, tells
// whether it can be installed here (a self-contained install of this program), and when it
// can, installs it after a confirmation and follows the download and the restart. The updated
// program takes over this page's address and secret: once a program other than the one that
// installed the update answers there, the page loads itself again from it.
import { h, replace, fillText } from "../lib/dom.js";
import { call, has, on, errorText, reopenPage, RefusedError } from "../lib/client.js";
import { t, onLocaleChange, translateMessage } from "../lib/i18n.js";
import { run, showInfo, confirmDialog } from "../lib/ui.js";

const progressKeys = {
  downloading: "updateDownloading",
  applying: "updateApplying",
  restarting: "updateRestarting",
  reconnecting: "updateReconnecting",
  unreachable: "updateUnreachable",
  failed: "updateFailed",
};

// How often the page asks whether the updated program answers.
const reconnectEvery = 1000;

export function mountUpdateCheck(holder) {
  const button = h("button", { type: "button", id: "check-update", class: "small" });
  const install = h("button", { type: "button", id: "start-update", class: "small primary", hidden: true });
  const answer = h("span", { id: "update-answer", class: "muted", hidden: true });
  const progress = h("span", { id: "update-progress", class: "muted", hidden: true });
  let last = null;
  let state = null;
  let launchBefore = null; // the run of the program that installs the update
  let following = false;

  function describe(info) {
    if (!info) return "";
    const version = info.latestVersion || "";
    // The release's title is the update server's own words, shown as they stand.
    if (info.available) return fillText(t("updateAvailable"), { version, title: info.title || "" }, ["title"]);
    return [t("updateNotInstallable", { version: version || info.currentVersion || "" })];
  }

  function describeProgress(p) {
    if (!p) return "";
    const key = progressKeys[p.status];
    if (!key) return translateMessage(p.message || "");
    let percent = "";
    if (p.status === "downloading" && typeof p.percent === "number") percent = ` ${Math.floor(p.percent)}%`;
    else if (p.status === "downloading" && p.downloadedBytes) percent = ` ${(p.downloadedBytes / 1048576).toFixed(1)} MB`;
    return t(key, { version: p.version || "", percent, message: translateMessage(p.message || "") });
  }

  function relabel() {
    button.textContent = t("checkUpdate");
    button.disabled = !has("ClientUpdateCheck");
    install.textContent = t("startUpdate");
    install.hidden = !(last && last.available && has("ClientUpdateStart"));
    install.disabled = !!(state && state.status !== "failed");
    replace(answer, ...describe(last));
    answer.title = answer.textContent;
    progress.textContent = describeProgress(state);
    progress.dataset.status = state ? state.status : "";
    progress.hidden = !state;
  }

  // Waits for the updated program at this address, then loads the page from it. A refused
  // secret means a program that did not take over this page's secret: its address is in the
  // runtime folder's interface-address file.
  async function followRestart(version) {
    if (following) return;
    following = true;
    state = { status: "reconnecting", version };
    relabel();
    // Without the old run's name, only a program that answers after a gap is the new one.
    let gap = false;
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, reconnectEvery));
      try {
        const status = await call("WindowStatus");
        const replaced = launchBefore ? status && status.launchId && status.launchId !== launchBefore : gap;
        if (replaced) {
          reopenPage();
          return;
        }
      } catch (err) {
        if (err instanceof RefusedError) {
          state = { status: "unreachable", version };
          relabel();
          return;
        }
        // Nothing listens yet: the program is still being replaced.
        gap = true;
      }
    }
  }

  on("client-update:progress", (p) => {
    if (!p || typeof p !== "object") return;
    if (following) return;
    state = p;
    relabel();
    if (p.status === "restarting") followRestart(p.version || "");
  });

  button.addEventListener("click", (e) =>
    run(e.currentTarget, async () => {
      last = await call("ClientUpdateCheck");
      answer.dataset.available = String(!!(last && last.available));
      answer.hidden = false;
      relabel();
      showInfo(answer.textContent);
    }),
  );

  install.addEventListener("click", (e) =>
    run(e.currentTarget, async () => {
      if (!last) return;
      const ok = await confirmDialog(t("startUpdateConfirm", { version: last.latestVersion || "" }), t("startUpdate"));
      if (!ok) return;
      state = { status: "downloading", version: last.latestVersion || "" };
      relabel();
      if (has("WindowStatus")) launchBefore = ((await call("WindowStatus")) || {}).launchId || null;
      try {
        await call("ClientUpdateStart", last);
        // Success means the program is quitting; its last event may not have reached the page.
        followRestart(last.latestVersion || "");
      } catch (err) {
        // The program said it restarts: a call cut off by its quitting is no failure.
        if (following) return;
        // The error itself is shown by run(); the panel shows that the update stopped.
        if (!state || state.status !== "failed") {
          state = { status: "failed", version: last.latestVersion || "", message: errorText(err) };
        }
        relabel();
        throw err;
      }
    }),
  );
  replace(holder, button, install, answer, progress);
  onLocaleChange(relabel);
  relabel();
}
