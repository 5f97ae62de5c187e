// The Files and jobs view: files staged for an app (one or several through the program's
// file dialogs), the jobs of apps as they run (from the job events, with their log lines and
// cancel), and the files a job leaves with open, reveal, copy, save as and a preview of
// pictures (blob: addresses of their checked bytes) and text (a text node). Jobs are started
// by apps; this view only follows them. Files are staged for an installed app that declares a
// job, chosen from a list; the dialog offers the file kinds that app's job takes, and the
// view names them beside the choice.
import { h, replace, shortTime, sizeText } from "../lib/dom.js";
import { call, errorText, has, on } from "../lib/client.js";
import { t, onLocaleChange, translateMessage } from "../lib/i18n.js";
import { run, showInfo } from "../lib/ui.js";
import { parseDataURL, checkedImage, imageURL } from "../lib/images.js";
import { appName } from "./apps.js";

// Log lines kept per job, jobs kept, and the largest file previewed.
const jobLogLimit = 500;
const jobLimit = 50;
const previewLimit = 2 << 20;
const textTypes = /^(text\/|application\/(json|xml|javascript|x-ndjson|yaml|x-yaml|csv))/;
const textExtensions = /\.(txt|md|markdown|json|csv|tsv|log|xml|yaml|yml|html|htm|css|js|py|sh)$/i;
// What the dialog offers for an app that declares no file dialog of its own.
const defaultInputPattern = "*.png;*.jpg;*.jpeg;*.webp;*.bmp;*.tif;*.tiff";

export function createFilesView(section) {
  const state = {
    appId: "",
    apps: null, // installed apps that declare a job; null until read
    appsError: "",
    staged: [], // files staged from here, newest first
    jobs: new Map(), // job id -> { info, lines, state: "running" | "completed" | "failed" | "cancelled" | "cancelling" }
    previews: new Map(), // result path -> { kind: "image", url } | { kind: "text", text } | { kind: "error", text }
  };
  const refs = {};

  // ---- the apps files are staged for ----

  async function loadApps() {
    if (!has("AppsList")) return;
    try {
      const all = (await call("AppsList")) || [];
      state.apps = all.filter((a) => Array.isArray(a.commands) && a.commands.length > 0);
      state.appsError = "";
    } catch (err) {
      state.apps = state.apps || [];
      state.appsError = errorText(err);
    }
    if (!state.apps.some((a) => a.appId === state.appId)) state.appId = state.apps.length ? state.apps[0].appId : "";
    build();
  }

  function chosenApp() {
    return (state.apps || []).find((a) => a.appId === state.appId) || null;
  }

  // The file kinds the chosen app's job takes, as its dialog will offer them.
  function acceptedText(app) {
    const filters = app && app.fileDialog && Array.isArray(app.fileDialog.filters) ? app.fileDialog.filters : [];
    if (filters.length === 0) return t("stageAcceptsDefault", { patterns: defaultInputPattern });
    return t("stageAccepts", { list: filters.map((f) => (f.displayName ? f.displayName + " (" + f.pattern + ")" : f.pattern)).join(", ") });
  }

  // ---- staged files ----

  async function stage(button, multiple) {
    await run(button, async () => {
      const got = await call(multiple ? "FilesStageDialogMultiple" : "FilesStageDialog", state.appId);
      const files = Array.isArray(got) ? got : got ? [got] : [];
      state.staged = [...files.reverse(), ...state.staged];
      drawStaged();
      showInfo(t("filesStaged", { n: files.length }));
    });
  }

  function drawStaged() {
    if (!refs.staged) return;
    if (state.staged.length === 0) {
      replace(refs.staged, h("li", { class: "muted", text: t("noStagedFiles") }));
      return;
    }
    replace(
      refs.staged,
      state.staged.map((f) =>
        h(
          "li",
          { class: "staged-file", dataset: { id: f.id } },
          h("strong", { class: "staged-name", text: f.name }),
          " ",
          h("span", { class: "muted", text: [f.appId, f.mime, sizeText(f.size), shortTime(f.createdAt)].filter(Boolean).join(" · ") }),
          h("p", { class: "path", text: f.path }),
          h("p", { class: "muted path", text: t("stagedFileId", { id: f.id }) }),
        ),
      ),
    );
  }

  // ---- jobs ----

  function jobOf(info) {
    const id = info && (info.id || info.jobId);
    if (!id) return null;
    if (!state.jobs.has(id)) {
      state.jobs.set(id, { info: { id }, lines: [], state: "running" });
      // The oldest finished jobs go first when there are too many.
      if (state.jobs.size > jobLimit) {
        for (const [key, job] of state.jobs) {
          if (job.state !== "running" && job.state !== "cancelling") {
            state.jobs.delete(key);
            break;
          }
        }
      }
    }
    return state.jobs.get(id);
  }

  function jobEvent(finalState) {
    return (payload) => {
      const job = jobOf(payload);
      if (!job) return;
      job.info = { ...job.info, ...payload };
      if (finalState) job.state = finalState;
      // The record holds the whole output: lines missed while the stream was down come back.
      if (finalState && job.lines.length === 0 && (payload.stdout || payload.stderr)) {
        job.lines = [...String(payload.stdout || "").split("\n"), ...String(payload.stderr || "").split("\n")].filter((l) => l !== "").slice(-jobLogLimit);
      }
      drawJobs();
    };
  }

  on("job:started", jobEvent(""));
  on("job:completed", jobEvent("completed"));
  on("job:failed", jobEvent("failed"));
  on("job:cancelled", jobEvent("cancelled"));
  on("job:log", (payload) => {
    const job = jobOf(payload);
    if (!job) return;
    job.lines.push((payload.stream === "stderr" ? "! " : "") + String(payload.line ?? ""));
    if (job.lines.length > jobLogLimit) job.lines.splice(0, job.lines.length - jobLogLimit);
    drawJobs();
  });

  async function cancel(button, job) {
    job.state = "cancelling";
    drawJobs();
    await run(button, () => call("JobsCancel", job.info.id));
  }

  function resultFiles(info) {
    const files = (info.result && info.result.files) || info.files || [];
    return Array.isArray(files) ? files : [];
  }

  async function preview(button, f) {
    if (state.previews.has(f.path)) {
      const shown = state.previews.get(f.path);
      if (shown.kind === "image") URL.revokeObjectURL(shown.url);
      state.previews.delete(f.path);
      drawJobs();
      return;
    }
    if (Number(f.size) > previewLimit) {
      state.previews.set(f.path, { kind: "error", text: t("previewTooLarge") });
      drawJobs();
      return;
    }
    await run(button, async () => {
      const parsed = parseDataURL(await call("ResultsReadDataURL", f.path));
      const image = parsed && checkedImage(parsed.bytes, f.mime || parsed.mime);
      if (image) state.previews.set(f.path, { kind: "image", url: imageURL(image.bytes, image.mime) });
      else if (parsed && (textTypes.test(f.mime || parsed.mime) || textExtensions.test(f.name || f.path))) {
        state.previews.set(f.path, { kind: "text", text: new TextDecoder("utf-8", { fatal: false }).decode(parsed.bytes) });
      } else state.previews.set(f.path, { kind: "error", text: t("noPreview") });
      drawJobs();
    });
  }

  function drawResult(f) {
    const shown = state.previews.get(f.path);
    const isImage = /^image\//.test(f.mime || "");
    let body = null;
    if (shown && shown.kind === "image") body = h("img", { class: "result-image", src: shown.url, alt: f.name });
    else if (shown && shown.kind === "text") body = h("pre", { class: "result-text events", text: shown.text, attrs: { "data-user-text": "" } });
    else if (shown) body = h("p", { class: "muted", text: shown.text });
    const button = (cls, text, op, enabled = true) =>
      h("button", { type: "button", class: cls, text, disabled: !enabled || !has(op), on: { click: (e) => run(e.currentTarget, () => call(op, f.path)) } });
    return h(
      "li",
      { class: "result-file", dataset: { path: f.path } },
      h("strong", { class: "result-name", text: f.name || f.fileRef || f.path }),
      " ",
      h("span", { class: "muted", text: [f.mime || f.type, sizeText(f.size)].filter(Boolean).join(" · ") }),
      h(
        "div",
        { class: "buttons" },
        button("open-result", t("open"), "ResultsOpen"),
        button("reveal-result", t("reveal"), "ResultsReveal"),
        button("copy-result", t("copyPicture"), "ResultsCopyToClipboard", isImage),
        h("button", {
          type: "button",
          class: "save-result",
          text: t("saveAs"),
          disabled: !has("ResultsSaveAs"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                const saved = await call("ResultsSaveAs", f.path);
                showInfo(t("savedTo", { path: saved }));
              }),
          },
        }),
        h("button", { type: "button", class: "preview-result", text: shown ? t("hidePreview") : t("showPreview"), on: { click: (e) => preview(e.currentTarget, f) } }),
      ),
      body,
    );
  }

  function jobStateText(job) {
    return { running: t("jobRunning"), cancelling: t("jobCancelling"), completed: t("jobCompleted"), failed: t("jobFailed"), cancelled: t("jobCancelled") }[job.state] || job.state;
  }

  function drawJobs() {
    if (!refs.jobs) return;
    const jobs = [...state.jobs.values()].reverse();
    if (jobs.length === 0) {
      replace(refs.jobs, h("li", { class: "muted", text: t("noJobs") }));
      return;
    }
    replace(
      refs.jobs,
      jobs.map((job) => {
        const info = job.info;
        const running = job.state === "running" || job.state === "cancelling";
        const files = resultFiles(info);
        return h(
          "li",
          { class: ["card", "job", "job-" + job.state], dataset: { id: info.id }, attrs: { "aria-busy": running ? "true" : "false" } },
          h(
            "div",
            { class: "toolbar small" },
            h("h3", { class: "job-title", text: [info.appId, info.commandId].filter(Boolean).join(" · ") || info.id }),
            h("span", { class: ["badge", "job-state", job.state === "completed" ? "ok" : job.state === "failed" ? "warn" : ""], attrs: { role: "status" }, text: jobStateText(job) }),
            h("span", { class: "muted", text: shortTime(info.startedAt) }),
            h("span", { class: "spacer" }),
            running
              ? h("button", { type: "button", class: "cancel-job", text: t("cancel"), disabled: job.state === "cancelling" || !has("JobsCancel"), on: { click: (e) => cancel(e.currentTarget, job) } })
              : null,
          ),
          info.error ? h("p", { class: "error", text: translateMessage(info.error) }) : null,
          job.lines.length ? h("pre", { class: "job-log events", attrs: { "aria-live": "polite", "data-user-text": "" }, text: job.lines.join("\n") }) : null,
          files.length ? h("h4", { text: t("resultFiles") }) : null,
          files.length ? h("ul", { class: "result-files cards" }, files.map(drawResult)) : null,
        );
      }),
    );
  }

  function build() {
    refs.staged = h("ul", { id: "staged-files", class: "cards" });
    refs.jobs = h("ul", { id: "job-list", class: "cards" });
    const apps = state.apps || [];
    const app = chosenApp();
    // Staging needs an installed app with a job: without one the buttons stay disabled and
    // the reason stands beside them.
    const appChoice = apps.length
      ? h("label", { class: "inline" }, h("span", { text: t("stageForApp") }),
          h("select", {
            id: "stage-app",
            on: { change: (e) => { state.appId = e.currentTarget.value; build(); } },
          }, apps.map((a) => h("option", { value: a.appId, text: appName(a) + " (" + a.appId + ")", selected: a.appId === state.appId }))))
      : null;
    const reason = state.apps === null ? "" : state.appsError ? state.appsError : apps.length ? "" : t("stageNoJobApps");
    const canStage = !!app;
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("stagedFiles") })),
      h(
        "div",
        { class: "toolbar small" },
        appChoice,
        h("button", { type: "button", id: "stage-file", text: t("stageFile"), disabled: !canStage || !has("FilesStageDialog"), on: { click: (e) => stage(e.currentTarget, false) } }),
        h("button", { type: "button", id: "stage-files", text: t("stageFiles"), disabled: !canStage || !has("FilesStageDialogMultiple"), on: { click: (e) => stage(e.currentTarget, true) } }),
      ),
      app ? h("p", { class: "muted", id: "stage-accepts", text: acceptedText(app) }) : null,
      reason ? h("p", { class: "muted", id: "stage-reason", text: reason }) : null,
      refs.staged,
      h("div", { class: "toolbar" }, h("h2", { text: t("jobs") })),
      h("p", { class: "muted", text: t("jobsHelp") }),
      refs.jobs,
    );
    drawStaged();
    drawJobs();
  }

  onLocaleChange(build);
  build();

  return { start: loadApps, onShow: loadApps };
}
