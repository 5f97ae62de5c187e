// The program's update check in the page's header: asks the cloud for the newest build and
// tells whether it can be installed here (a self-contained install of this program).
import { h, replace } from "../lib/dom.js";
import { call, has } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, showInfo } from "../lib/ui.js";

export function mountUpdateCheck(holder) {
  const button = h("button", { type: "button", id: "check-update", class: "small" });
  const answer = h("span", { id: "update-answer", class: "muted", hidden: true });
  let last = null;

  function describe(info) {
    if (!info) return "";
    const version = info.latestVersion || "";
    if (info.available) return t("updateAvailable", { version, title: info.title || "" });
    return t("updateNotInstallable", { version: version || info.currentVersion || "" });
  }

  function relabel() {
    button.textContent = t("checkUpdate");
    button.disabled = !has("ClientUpdateCheck");
    answer.textContent = describe(last);
    answer.title = answer.textContent;
  }

  button.addEventListener("click", (e) =>
    run(e.currentTarget, async () => {
      last = await call("ClientUpdateCheck");
      answer.dataset.available = String(!!(last && last.available));
      answer.hidden = false;
      relabel();
      showInfo(describe(last));
    }),
  );
  replace(holder, button, answer);
  onLocaleChange(relabel);
  relabel();
}
