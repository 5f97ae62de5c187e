// The Data Bridge view: the overview (counts, running jobs, the recent failure, storage), the
// bridge's settings (its switch, the bridge database's path and that database's MySQL copy),
// each app's local database with its own MySQL copy, the data sources (save, test, delete),
// syncs from a source into a dataset followed live from "data-bridge:job-progress", the
// datasets with their columns, the read-only actions, the apps' grants and the query log.
// Overview and jobs are drawn from "data-bridge:state"; every state change reads the lists
// again. Passwords are typed into forms, sent once and never shown back: a form shows only
// whether one is configured. Everything the program hands over becomes text nodes.
import { h, replace, replaceKeepingSame, shortTime, sizeText, fillText } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange, stateWord, translateMessage } from "../lib/i18n.js";
import { run, confirmDialog, showInfo, showError } from "../lib/ui.js";
import { field, select, statusWord, sslWord, number, cloudFields, syncStatusLine } from "./data_bridge_forms.js";

const sourceTypes = ["csv", "excel", "sqlite", "mysql"];
const storageTypes = ["duckdb", "sqlite"];
const sslModes = ["preferred", "disabled", "required"];
const finishedJob = new Set(["completed", "failed", "cancelled"]);

// The parameter names of an action typed as a comma-separated list.
export function paramList(text) {
  return String(text || "")
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

// How far a job has come by its status: it only ever moves forward.
const jobStage = { queued: 0, running: 1, canceling: 2, completed: 3, failed: 3, cancelled: 3 };

// The job list with a job's record merged in (or put at the top). The program's events can
// arrive out of order (a state snapshot merged into its queued place overtakes the progress
// event of a step before it), so a record that would take the job back (a finished job
// running again, a running job at an earlier step) is old and leaves the list as it is.
export function mergeJob(jobs, job) {
  const i = jobs.findIndex((j) => j.jobId === job.jobId);
  if (i < 0) return [job, ...jobs];
  const known = jobs[i];
  const was = jobStage[known.status] ?? 0;
  const now = jobStage[job.status] ?? 0;
  if (now < was) return jobs;
  if (now === was && (Number(job.progress) || 0) < (Number(known.progress) || 0)) return jobs;
  const merged = jobs.slice();
  merged[i] = { ...known, ...job };
  return merged;
}

// A job's progress as a whole percentage (the bridge reports 0 to 1).
export function jobPercent(job) {
  const p = Number(job && job.progress) || 0;
  return Math.max(0, Math.min(100, Math.round(p * 100)));
}

// The button that asks the program for a local database path and puts it in `path`.
function choosePathButton(attrs, path) {
  return h("button", {
    type: "button",
    ...attrs,
    text: t("dbChoosePath"),
    on: { click: (e) => run(e.currentTarget, async () => (path.value = await call("DataBridgeChooseLocalDBPath", path.value))) },
  });
}

// The local database's status and its message on one line.
function localDbStatusLine(attrs, status, message) {
  // A ready file is described by the page; another state's reason is the program's.
  const note = status === "ready" ? t("dbLocalReadyNote") : message;
  return h("p", { ...attrs, dataset: { status: status || "" }, text: [statusWord(status), note].filter(Boolean).join(" · ") });
}

// The button that tests a MySQL copy's connection with the form's record (its password is
// sent once, then forgotten by the form).
function testConnectionButton(attrs, operation, record, cloud) {
  return h("button", {
    type: "button",
    ...attrs,
    text: t("dbTestConnection"),
    on: {
      click: (e) =>
        run(e.currentTarget, async () => {
          const sent = record();
          cloud.forget();
          await call(operation, sent);
          showInfo(t("dbConnectionOK"));
        }),
    },
  });
}

// A delete button that asks question() first, then calls `operation` with `id` and, whether
// or not that failed, `after`.
function confirmedDeleteButton(cls, question, operation, id, after) {
  return h("button", {
    type: "button",
    class: cls,
    text: t("delete"),
    on: {
      click: async (e) => {
        const button = e.currentTarget;
        if (!(await confirmDialog(question(), t("delete")))) return;
        await run(button, () => call(operation, id));
        after();
      },
    },
  });
}

export function createDataBridgeView(section) {
  const state = {
    overview: null,
    jobs: [],
    settings: null,
    localApps: [],
    sources: [],
    datasets: [],
    actions: [],
    grants: [],
    logs: [],
    logLimit: 50,
    dataset: null, // the dataset whose columns are shown
    editingSource: null, // the source in the form (null: a new one)
    reading: null,
    readAgain: false,
  };
  const refs = {};

  // ---- overview and jobs ----

  function drawOverview() {
    if (!refs.overview) return;
    const o = state.overview;
    if (!o) {
      replace(refs.overview, h("p", { class: "muted", text: t("loading") }));
      return;
    }
    const item = (key, value, id) => h("li", null, h("span", { class: "muted", text: t(key) + " " }), h("strong", { id, text: String(value) }));
    replace(
      refs.overview,
      h("p", { id: "db-enabled-state", dataset: { enabled: o.enabled ? "1" : "" }, text: o.enabled ? t("dbOn") : t("dbOff") }),
      h(
        "ul",
        { class: "db-counts" },
        item("dbSources", o.sourceCount || 0, "db-count-sources"),
        item("dbDatasets", o.datasetCount || 0, "db-count-datasets"),
        item("dbActions", o.actionCount || 0, "db-count-actions"),
        item("dbGrants", o.grantCount || 0, "db-count-grants"),
        item("dbRunningJobs", o.runningJobCount || 0, "db-count-running"),
        item("dbStorage", sizeText(o.storageBytes || 0), "db-storage"),
      ),
      o.recentFailure ? h("p", { id: "db-recent-failure", class: "error", text: t("dbRecentFailure", { error: o.recentFailure }) }) : null,
    );
  }

  function jobStatusText(status) {
    return t("dbJob_" + status) === "dbJob_" + status ? status : t("dbJob_" + status);
  }

  // Sources, jobs, datasets, actions and grants are drawn again after every state event of the
  // bridge (a job's end, any save), so they keep what would show the same (replaceKeepingSame):
  // their buttons act on the ids their entries show.
  function drawJobs() {
    if (!refs.jobs) return;
    if (state.jobs.length === 0) {
      replace(refs.jobs, h("p", { class: "muted", text: t("dbNoJobs") }));
      return;
    }
    replaceKeepingSame(
      refs.jobs,
      h(
        "ul",
        { class: "cards", id: "db-job-list" },
        state.jobs.map((j) =>
          h(
            "li",
            { class: "card db-job", dataset: { jobId: j.jobId, status: j.status } },
            h("strong", null, h("span", { attrs: { "data-user-text": "" }, text: j.sourceName || j.sourceId || "" }), " → ", h("span", { attrs: { "data-user-text": "" }, text: j.datasetName || j.datasetId || "" })),
            " ",
            h("span", { class: ["badge", j.status === "failed" ? "warn" : "ok"], text: jobStatusText(j.status) }),
            h("progress", { max: 100, value: jobPercent(j), attrs: { "aria-label": t("dbProgress") } }),
            h("span", { class: "muted", text: " " + jobPercent(j) + "% " + stateWord("syncStep", j.currentStep || "") }),
            j.rowsSynced ? h("span", { class: "db-job-rows", text: " " + t("dbRows", { n: j.rowsSynced }) }) : null,
            j.requestedBy ? h("span", { class: "muted", text: " " + t("dbRequestedBy", { who: j.requestedBy }) }) : null,
            j.error ? h("p", { class: "error", text: j.error }) : null,
            h("p", { class: "muted", text: shortTime(j.finishedAt || j.startedAt || j.createdAt) }),
            finishedJob.has(j.status)
              ? null
              : h("button", {
                  type: "button",
                  class: "db-cancel-job",
                  text: t("cancel"),
                  on: { click: (e) => run(e.currentTarget, () => call("DataBridgeCancelJob", j.jobId)) },
                }),
          ),
        ),
      ),
    );
  }

  // A job's progress event: the job replaces its entry (or joins the list at the top).
  function applyJob(job) {
    if (!job || !job.jobId) return;
    state.jobs = mergeJob(state.jobs, job);
    drawJobs();
    if (finishedJob.has(job.status)) scheduleRead();
  }

  // ---- settings ----

  function drawSettings() {
    if (!refs.settings) return;
    const s = state.settings;
    if (!s) {
      replace(refs.settings, h("p", { class: "muted", text: t("loading") }));
      return;
    }
    const enabled = h("input", { type: "checkbox", id: "db-enabled", checked: !!s.enabled });
    const path = h("input", { type: "text", id: "db-local-path", class: "wide", value: String(s.localDbPath || ""), attrs: { "aria-label": t("dbLocalPath") } });
    const cloud = cloudFields("db", s.sync);
    const record = () => ({ ...s, enabled: enabled.checked, localDbPath: path.value, sync: cloud.read() });
    const done = (next) => {
      cloud.forget();
      if (next) state.settings = next;
      drawSettings();
    };
    const form = h(
      "form",
      {
        id: "db-settings",
        on: {
          submit: (e) => {
            e.preventDefault();
            run(form.querySelector("#db-save-settings"), async () => {
              done(await call("DataBridgeSaveSettings", record()));
              showInfo(t("saved"));
            });
          },
        },
      },
      h("label", { class: "check" }, enabled, h("span", { text: t("dbEnable") })),
      field(t("dbLocalPath"), path),
      h(
        "div",
        { class: "buttons" },
        choosePathButton({ id: "db-choose-path", disabled: !has("DataBridgeChooseLocalDBPath") }, path),
      ),
      localDbStatusLine({ id: "db-local-status", class: "muted" }, s.localDbStatus, s.localDbMessage),
      cloud.element,
      syncStatusLine("db-copy-status", s.syncStatus),
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "submit", id: "db-save-settings", class: "primary", text: t("saveSettings") }),
        testConnectionButton({ id: "db-test-cloud" }, "DataBridgeTestCloudConnection", record, cloud),
        h("button", {
          type: "button",
          id: "db-copy-now",
          text: t("dbCopyNow"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                const sent = record();
                cloud.forget();
                const status = await call("DataBridgeRunSyncNow", sent);
                state.settings = { ...(await call("DataBridgeGetSettings")), syncStatus: status };
                drawSettings();
              }),
          },
        }),
      ),
    );
    replace(refs.settings, form);
  }

  // ---- apps' local databases ----

  // Redrawn from the program's list unless the user changed a form there and has not sent it
  // yet (force: after a save or a copy).
  function drawLocalApps(force) {
    if (!refs.localApps) return;
    if (refs.localApps.dataset.edited === "1" && !force) return;
    refs.localApps.dataset.edited = "";
    refs.localApps.oninput = refs.localApps.onchange = () => {
      refs.localApps.dataset.edited = "1";
    };
    if (state.localApps.length === 0) {
      replace(refs.localApps, h("p", { class: "muted", text: t("dbNoLocalApps") }));
      return;
    }
    replace(
      refs.localApps,
      h(
        "ul",
        { class: "cards" },
        state.localApps.map((a) => {
          const prefix = "db-app-" + String(a.appId).replace(/[^A-Za-z0-9_-]/g, "_");
          const path = h("input", { type: "text", class: "wide db-app-path", value: String(a.localDbPath || ""), attrs: { "aria-label": t("dbLocalPath") } });
          const cloud = cloudFields(prefix, a.sync);
          const record = () => ({ ...a, localDbPath: path.value, sync: cloud.read() });
          const replaceApp = (next) => {
            cloud.forget();
            if (next) state.localApps = state.localApps.map((x) => (x.appId === next.appId ? next : x));
            drawLocalApps(true);
          };
          const summary = [
            a.schemaVersion ? t("dbSchemaVersion", { n: a.schemaVersion }) : "",
            (a.collections || []).length ? t("dbCollections", { list: a.collections.join(", ") }) : "",
            (a.tables || []).length ? t("dbTables", { list: a.tables.join(", ") }) : "",
          ].filter(Boolean);
          return h(
            "li",
            { class: "card db-local-app", dataset: { appId: a.appId } },
            h("strong", { attrs: { "data-user-text": "" }, text: a.appName || a.appId }),
            a.appVersion ? h("span", { class: "muted", text: " " + a.appVersion }) : null,
            field(t("dbLocalPath"), path),
            h(
              "div",
              { class: "buttons" },
              choosePathButton({ class: "db-app-choose" }, path),
            ),
            localDbStatusLine({ class: "muted db-app-status" }, a.localDbStatus, a.localDbMessage),
            summary.length ? h("p", { class: "muted db-app-schema", text: summary.join(" · ") }) : null,
            cloud.element,
            syncStatusLine(prefix + "-copy-status", a.syncStatus),
            h(
              "div",
              { class: "buttons" },
              h("button", {
                type: "button",
                class: "primary db-app-save",
                text: t("save"),
                on: {
                  click: (e) =>
                    run(e.currentTarget, async () => {
                      replaceApp(await call("DataBridgeSaveLocalAppConfig", record()));
                      showInfo(t("saved"));
                    }),
                },
              }),
              testConnectionButton({ class: "db-app-test" }, "DataBridgeTestLocalAppCloudConnection", record, cloud),
              h("button", {
                type: "button",
                class: "db-app-copy",
                text: t("dbCopyNow"),
                on: { click: (e) => run(e.currentTarget, async () => replaceApp(await call("DataBridgeRunLocalAppSyncNow", record()))) },
              }),
            ),
          );
        }),
      ),
    );
  }

  // ---- sources ----

  function drawSourceForm() {
    if (!refs.sourceForm) return;
    const s = state.editingSource || { sourceType: "csv", config: {} };
    const c = s.config || {};
    const name = h("input", { type: "text", id: "db-source-name", value: String(s.name || "") });
    const type = select("db-source-type", sourceTypes, s.sourceType, (v) => t("dbType_" + v));
    const path = h("input", { type: "text", id: "db-source-path", class: "wide", value: String(c.path || "") });
    // The sheets of an Excel file and the tables of a SQLite file are offered as choices once
    // the file is named (typed or picked); a name can still be typed.
    const parts = h("datalist", { id: "db-source-parts" });
    const worksheet = h("input", { type: "text", id: "db-source-worksheet", value: String(c.worksheet || ""), attrs: { list: "db-source-parts" } });
    const table = h("input", { type: "text", id: "db-source-table", value: String(c.table || ""), attrs: { list: "db-source-parts" } });
    let partsAsked = 0;
    const readParts = async () => {
      const asked = ++partsAsked;
      const kind = type.value;
      if (!has("DataBridgeListSourceParts") || (kind !== "excel" && kind !== "sqlite") || path.value.trim() === "") {
        parts.replaceChildren();
        return;
      }
      let names = [];
      try {
        names = await call("DataBridgeListSourceParts", kind, path.value);
      } catch {
        names = []; // a file that cannot be read yet offers nothing; Test says why
      }
      if (asked !== partsAsked) return;
      parts.replaceChildren(...(Array.isArray(names) ? names : []).map((n) => h("option", { value: n })));
    };
    path.addEventListener("change", readParts);
    if (path.value.trim() !== "") readParts();
    const host = h("input", { type: "text", id: "db-source-host", value: String(c.host || "") });
    const port = h("input", { type: "number", id: "db-source-port", min: "0", max: "65535", value: c.port ? String(c.port) : "" });
    const database = h("input", { type: "text", id: "db-source-database", value: String(c.database || "") });
    const username = h("input", { type: "text", id: "db-source-username", value: String(c.username || ""), attrs: { autocomplete: "off" } });
    const password = h("input", { type: "password", id: "db-source-password", value: "", placeholder: c.passwordConfigured ? t("dbPasswordKept") : "", attrs: { autocomplete: "new-password" } });
    const sslMode = select("db-source-ssl", ["", ...sslModes], c.sslMode, (v) => (v ? sslWord(v) : t("dbDefault")));
    const note = h("input", { type: "text", id: "db-source-note", class: "wide", value: String(s.note || "") });
    // A file source's file is picked in the program's open dialog, which offers the kinds the
    // source type reads; the path can still be typed.
    const choose = h("button", {
      type: "button",
      id: "db-source-choose",
      text: t("dbChoosePath"),
      disabled: !has("DataBridgeChooseSourceFile"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            path.value = await call("DataBridgeChooseSourceFile", type.value, path.value);
            await readParts();
          }),
      },
    });
    const fileFields = h("div", { class: "toolbar small" }, field(t("dbPath"), path), choose, field(t("dbWorksheet"), worksheet));
    const mysqlFields = h(
      "div",
      null,
      h("div", { class: "toolbar small" }, field(t("dbHost"), host), field(t("port"), port), field(t("dbDatabase"), database), field(t("dbUsername"), username), field(t("dbPassword"), password)),
      h("p", { class: "muted", id: "db-source-password-state", text: c.passwordConfigured ? t("dbPasswordConfigured") : t("dbPasswordNone") }),
      field(t("dbSSLMode"), sslMode),
    );
    const showFields = () => {
      const mysql = type.value === "mysql";
      mysqlFields.hidden = !mysql;
      path.parentNode.hidden = mysql;
      choose.hidden = mysql;
      worksheet.parentNode.hidden = type.value !== "excel";
      table.parentNode.hidden = !(mysql || type.value === "sqlite");
    };
    type.addEventListener("change", showFields);
    type.addEventListener("change", readParts);
    const record = () => {
      const config = { path: path.value, worksheet: worksheet.value, table: table.value };
      if (type.value === "mysql") Object.assign(config, { host: host.value, port: number(port), database: database.value, username: username.value, password: password.value, sslMode: sslMode.value });
      const out = { name: name.value, sourceType: type.value, note: note.value, config };
      if (s.sourceId) out.sourceId = s.sourceId;
      return out;
    };
    const after = (saved) => {
      password.value = "";
      state.editingSource = saved || null;
      drawSourceForm();
      scheduleRead();
    };
    const form = h(
      "form",
      {
        id: "db-source-form",
        on: {
          submit: (e) => {
            e.preventDefault();
            run(form.querySelector("#db-source-save"), async () => {
              const sent = record();
              password.value = "";
              after(await call("DataBridgeSaveSource", sent));
              showInfo(t("saved"));
            });
          },
        },
      },
      h("h3", { text: s.sourceId ? t("dbEditSource", { name: s.name || s.sourceId }) : t("dbNewSource") }),
      h("div", { class: "toolbar small" }, field(t("dbName"), name), field(t("dbSourceType"), type)),
      fileFields,
      field(t("dbTable"), table),
      parts,
      mysqlFields,
      field(t("dbNote"), note),
      h(
        "div",
        { class: "buttons" },
        h("button", { type: "submit", id: "db-source-save", class: "primary", text: t("save") }),
        h("button", {
          type: "button",
          id: "db-source-test",
          text: t("dbTest"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                const sent = record();
                password.value = "";
                const tested = await call("DataBridgeTestSource", sent);
                if (tested && tested.sourceId) {
                  state.editingSource = tested;
                  drawSourceForm();
                }
                showInfo(t("dbSourceReady"));
                scheduleRead();
              }),
          },
        }),
        s.sourceId ? h("button", { type: "button", id: "db-source-new", text: t("dbNewSource"), on: { click: () => { state.editingSource = null; drawSourceForm(); } } }) : null,
      ),
    );
    replace(refs.sourceForm, form);
    showFields();
  }

  function drawSources() {
    if (!refs.sources) return;
    if (state.sources.length === 0) {
      replace(refs.sources, h("p", { class: "muted", text: t("dbNoSources") }));
    } else {
      replaceKeepingSame(
        refs.sources,
        h(
          "ul",
          { class: "cards", id: "db-source-list" },
          state.sources.map((s) => {
            // A kept card outlives the record it was drawn for: its buttons take the source as
            // it is now.
            const current = () => state.sources.find((x) => x.sourceId === s.sourceId) || s;
            return h(
              "li",
              { class: "card db-source", dataset: { sourceId: s.sourceId, status: s.lastStatus || "" } },
              h("strong", { text: s.name }),
              h("span", { class: "muted", text: " " + t("dbType_" + s.sourceType) }),
              s.lastStatus ? h("span", { class: ["badge", "db-source-status", s.lastStatus === "ready" ? "ok" : "warn"], dataset: { status: s.lastStatus }, text: " " + statusWord(s.lastStatus) }) : null,
              s.note ? h("p", { class: "muted", text: s.note }) : null,
              s.lastError ? h("p", { class: "error", text: s.lastError }) : null,
              s.config && s.config.passwordConfigured ? h("p", { class: "muted", text: t("dbPasswordConfigured") }) : null,
              h(
                "div",
                { class: "buttons" },
                h("button", { type: "button", class: "db-source-edit", text: t("dbEdit"), on: { click: () => { state.editingSource = current(); drawSourceForm(); } } }),
                h("button", {
                  type: "button",
                  class: "db-source-test",
                  text: t("dbTest"),
                  on: {
                    click: (e) =>
                      run(e.currentTarget, async () => {
                        const now = current();
                        await call("DataBridgeTestSource", { sourceId: now.sourceId, name: now.name, sourceType: now.sourceType, config: {} });
                        scheduleRead();
                      }),
                  },
                }),
                h("button", { type: "button", class: "db-source-sync", text: t("dbSyncFrom"), on: { click: () => { state.syncSource = s.sourceId; drawSyncForm(); refs.syncForm.scrollIntoView({ block: "nearest" }); } } }),
                confirmedDeleteButton("db-source-delete", () => t("dbDeleteSourceConfirm", { name: current().name }), "DataBridgeDeleteSource", s.sourceId, scheduleRead),
              ),
            );
          }),
        ),
      );
    }
  }

  // ---- syncs ----

  // The form is made once; a change of the sources refreshes only its choice of source, so
  // what the user typed stays.
  function drawSyncForm() {
    if (!refs.syncForm) return;
    refs.syncForm.hidden = state.sources.length === 0;
    refs.syncEmpty.hidden = state.sources.length > 0;
    const source = refs.syncForm.querySelector("#db-sync-source");
    const wanted = state.syncSource || source.value;
    source.replaceChildren(...state.sources.map((s) => h("option", { value: s.sourceId, text: s.name })));
    if (state.sources.some((s) => s.sourceId === wanted)) source.value = wanted;
  }

  function makeSyncForm() {
    const source = h("select", { id: "db-sync-source", on: { change: (e) => (state.syncSource = e.currentTarget.value) } });
    const datasetId = h("input", { type: "text", id: "db-sync-dataset-id" });
    const datasetName = h("input", { type: "text", id: "db-sync-dataset-name" });
    const storage = select("db-sync-storage", storageTypes, "duckdb");
    const worksheet = h("input", { type: "text", id: "db-sync-worksheet" });
    const table = h("input", { type: "text", id: "db-sync-table" });
    const mode = h("input", { type: "text", id: "db-sync-mode", attrs: { "aria-describedby": "db-sync-mode-hint" } });
    const form = h(
      "form",
      {
        id: "db-sync-form",
        on: {
          submit: (e) => {
            e.preventDefault();
            run(form.querySelector("#db-sync-start"), async () => {
              const job = await call("DataBridgeRunSync", {
                sourceId: source.value,
                datasetId: datasetId.value,
                datasetName: datasetName.value,
                storageType: storage.value,
                worksheet: worksheet.value,
                table: table.value,
                mode: mode.value,
              });
              applyJob(job);
              showInfo(t("dbSyncStarted"));
            });
          },
        },
      },
      h("div", { class: "toolbar small" }, field(t("dbSource"), source), field(t("dbDatasetId"), datasetId), field(t("dbDatasetName"), datasetName), field(t("dbStorage"), storage)),
      h("div", { class: "toolbar small" }, field(t("dbWorksheet"), worksheet), field(t("dbTable"), table), field(t("dbMode"), mode)),
      h("p", { class: "muted", id: "db-sync-mode-hint", text: t("dbModeHint") }),
      h("div", { class: "buttons" }, h("button", { type: "submit", id: "db-sync-start", class: "primary", text: t("dbStartSync") })),
    );
    return form;
  }

  // ---- datasets and actions ----

  function drawDatasets() {
    if (!refs.datasets) return;
    const list =
      state.datasets.length === 0
        ? h("p", { class: "muted", text: t("dbNoDatasets") })
        : h(
            "ul",
            { class: "cards", id: "db-dataset-list" },
            state.datasets.map((d) =>
              h(
                "li",
                { class: "card db-dataset", dataset: { datasetId: d.datasetId } },
                h("strong", { attrs: { "data-user-text": "" }, text: d.name || d.datasetId }),
                h("span", { class: "muted", text: " " + d.datasetId + " · " + d.storageType + " · " + t("dbRows", { n: d.rowCount || 0 }) }),
                d.lastSyncAt ? h("span", { class: "muted", text: " · " + shortTime(d.lastSyncAt) }) : null,
                h(
                  "div",
                  { class: "buttons" },
                  h("button", {
                    type: "button",
                    class: "db-dataset-columns",
                    text: t("dbColumns"),
                    on: { click: (e) => run(e.currentTarget, async () => { state.dataset = await call("DataBridgeGetDataset", d.datasetId); drawDatasets(); }) },
                  }),
                  confirmedDeleteButton("db-dataset-delete", () => t("dbDeleteDatasetConfirm", { name: d.name || d.datasetId }), "DataBridgeDeleteDataset", d.datasetId, () => {
                    if (state.dataset && state.dataset.datasetId === d.datasetId) state.dataset = null;
                    scheduleRead();
                  }),
                ),
              ),
            ),
          );
    const shown = state.dataset;
    const columns = shown
      ? h(
          "div",
          { id: "db-dataset-detail", dataset: { datasetId: shown.datasetId } },
          h("h3", null, ...fillText(t("dbColumnsOf"), { name: shown.name || shown.datasetId }, ["name"])),
          (shown.schema || []).length === 0
            ? h("p", { class: "muted", text: t("dbNoColumns") })
            : h(
                "table",
                { class: "log", id: "db-columns" },
                h("thead", null, h("tr", null, h("th", { text: t("dbName") }), h("th", { text: t("dbColumnType") }))),
                h("tbody", null, shown.schema.map((c) => h("tr", null, h("td", { class: "db-column-name", text: c.name }), h("td", { text: c.type })))),
              ),
        )
      : null;
    replaceKeepingSame(refs.datasets, list, columns);
  }

  function drawActions() {
    if (!refs.actions) return;
    const dataset = refs.actionForm.querySelector("#db-action-dataset");
    const wanted = dataset.value;
    dataset.replaceChildren(...state.datasets.map((d) => h("option", { value: d.datasetId, text: d.name || d.datasetId })));
    if (state.datasets.some((d) => d.datasetId === wanted)) dataset.value = wanted;
    refs.actionForm.querySelector("#db-action-save").disabled = state.datasets.length === 0;
    const list =
      state.actions.length === 0
        ? h("p", { class: "muted", text: t("dbNoActions") })
        : h(
            "ul",
            { class: "cards", id: "db-action-list" },
            state.actions.map((a) =>
              h(
                "li",
                { class: "card db-action", dataset: { actionId: a.actionId } },
                h("strong", { text: a.name || a.actionId }),
                h("span", { class: "muted", text: " " + (a.datasetName || a.datasetId) }),
                h("pre", { class: "arguments", text: a.sql }),
                (a.params || []).length ? h("p", { class: "muted", text: t("dbParamsList", { list: a.params.join(", ") }) }) : null,
                h(
                  "div",
                  { class: "buttons" },
                  h("button", {
                    type: "button",
                    class: "db-action-delete",
                    text: t("delete"),
                    on: { click: (e) => run(e.currentTarget, async () => { await call("DataBridgeDeleteAction", a.actionId); scheduleRead(); }) },
                  }),
                ),
              ),
            ),
          );
    replaceKeepingSame(refs.actions, list);
  }

  function makeActionForm() {
    const name = h("input", { type: "text", id: "db-action-name" });
    const dataset = h("select", { id: "db-action-dataset" });
    const sql = h("textarea", { id: "db-action-sql", class: "wide", rows: 3, placeholder: "SELECT * FROM snapshot WHERE city = :city" });
    const params = h("input", { type: "text", id: "db-action-params", placeholder: "city, limit" });
    const description = h("input", { type: "text", id: "db-action-description", class: "wide" });
    const form = h(
      "form",
      {
        id: "db-action-form",
        on: {
          submit: (e) => {
            e.preventDefault();
            run(form.querySelector("#db-action-save"), async () => {
              await call("DataBridgeSaveAction", { name: name.value, datasetId: dataset.value, sql: sql.value, params: paramList(params.value), description: description.value });
              showInfo(t("saved"));
              scheduleRead();
            });
          },
        },
      },
      h("div", { class: "toolbar small" }, field(t("dbName"), name), field(t("dbDataset"), dataset), field(t("dbParams"), params)),
      field(t("dbSQL"), sql),
      field(t("dbDescription"), description),
      h("div", { class: "buttons" }, h("button", { type: "submit", id: "db-action-save", class: "primary", text: t("dbSaveAction") })),
    );
    return form;
  }

  // ---- grants and the query log ----

  function drawGrants() {
    if (!refs.grants) return;
    if (state.grants.length === 0) {
      replace(refs.grants, h("p", { class: "muted", text: t("dbNoGrants") }));
      return;
    }
    const decide = (g, decision) => (e) =>
      run(e.currentTarget, async () => {
        await call("DataBridgeSetAppGrant", { appId: g.appId, resourceKind: g.resourceKind, resourceId: g.resourceId, permission: g.permission, decision });
        scheduleRead();
      });
    replaceKeepingSame(
      refs.grants,
      h(
        "ul",
        { class: "cards", id: "db-grant-list" },
        state.grants.map((g) =>
          h(
            "li",
            { class: "card db-grant", dataset: { appId: g.appId, resourceKind: g.resourceKind, resourceId: g.resourceId, permission: g.permission, decision: g.decision } },
            h("strong", { attrs: { "data-user-text": "" }, text: g.appName || g.appId }),
            " ",
            h("span", null, ...fillText(t("dbGrantLine"), { permission: g.permission, resource: g.resourceName || g.resourceId }, ["resource"])),
            " ",
            h("span", { class: ["badge", g.decision === "allow" ? "ok" : "warn"], text: g.decision === "allow" ? t("dbAllowed") : t("dbDenied") }),
            g.sourceWarning ? h("p", { class: "muted", text: translateMessage(g.sourceWarning) }) : null,
            h(
              "div",
              { class: "buttons" },
              h("button", { type: "button", class: "db-grant-allow", text: t("dbAllow"), disabled: g.decision === "allow", on: { click: decide(g, "allow") } }),
              h("button", { type: "button", class: "db-grant-deny", text: t("deny"), disabled: g.decision === "deny", on: { click: decide(g, "deny") } }),
              h("button", { type: "button", class: "db-grant-clear", text: t("dbClearGrant"), on: { click: decide(g, "") } }),
            ),
          ),
        ),
      ),
    );
  }

  // The limit and its button are made once (what the user typed stays); the table is redrawn.
  function makeLogBar() {
    const limit = h("input", { type: "number", id: "db-log-limit", min: "1", max: "500", value: String(state.logLimit) });
    const reload = h("button", {
      type: "button",
      id: "db-log-refresh",
      text: t("refresh"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            state.logLimit = number(limit) || 50;
            state.logs = await call("DataBridgeListQueryLogs", state.logLimit);
            drawLogs();
          }),
      },
    });
    return h("div", { class: "toolbar small" }, field(t("dbLogLimit"), limit), reload);
  }

  function drawLogs() {
    if (!refs.logs) return;
    const table =
      state.logs.length === 0
        ? h("p", { class: "muted", text: t("dbNoLogs") })
        : h(
            "div",
            { class: "table-wrap" },
            h(
              "table",
              { class: "log", id: "db-log" },
              h("thead", null, h("tr", null, [t("dbTime"), t("dbApp"), t("dbQueryType"), t("dbResource"), t("dbResult"), t("dbRowsShort"), t("dbDuration")].map((x) => h("th", { text: x })))),
              h(
                "tbody",
                null,
                state.logs.map((l) =>
                  h(
                    "tr",
                    { class: "db-log-row", dataset: { queryType: l.queryType, success: l.success ? "1" : "" } },
                    h("td", { text: shortTime(l.time) }),
                    h("td", { attrs: { "data-user-text": "" }, text: l.appName || l.appId }),
                    h("td", { text: l.queryType }),
                    h("td", { attrs: { "data-user-text": "" }, text: l.actionName || l.actionId || l.datasetName || l.datasetId || "" }),
                    h("td", { text: l.success ? t("dbOK") : translateMessage(l.error || "") || t("dbFailed") }),
                    h("td", { text: String(l.rowCount || 0) }),
                    h("td", { text: String(l.durationMs || 0) + " ms" }),
                  ),
                ),
              ),
            ),
          );
    replace(refs.logs, table);
  }

  // ---- reading ----

  async function readLists() {
    const [overview, jobs, sources, datasets, actions, grants, localApps, logs] = await Promise.all([
      call("DataBridgeGetOverview"),
      call("DataBridgeListJobs"),
      call("DataBridgeListSources"),
      call("DataBridgeListDatasets"),
      call("DataBridgeListActions"),
      call("DataBridgeListAppGrants"),
      call("DataBridgeListLocalApps").catch((err) => {
        showError(err, null, section);
        return state.localApps;
      }),
      call("DataBridgeListQueryLogs", state.logLimit),
    ]);
    state.overview = overview;
    state.jobs = jobs || [];
    state.sources = sources || [];
    state.datasets = datasets || [];
    state.actions = actions || [];
    state.grants = grants || [];
    state.localApps = localApps || [];
    state.logs = logs || [];
    if (state.dataset && !state.datasets.some((d) => d.datasetId === state.dataset.datasetId)) state.dataset = null;
    drawLists();
  }

  // Reads the lists again; a change arriving meanwhile reads once more after.
  function scheduleRead() {
    if (state.reading) {
      state.readAgain = true;
      return state.reading;
    }
    state.reading = readLists()
      .catch((err) => showError(err, null, section))
      .finally(() => {
        state.reading = null;
        if (state.readAgain) {
          state.readAgain = false;
          scheduleRead();
        }
      });
    return state.reading;
  }

  function drawLists() {
    drawOverview();
    drawJobs();
    drawLocalApps();
    drawSources();
    drawSyncForm();
    drawDatasets();
    drawActions();
    drawGrants();
    drawLogs();
  }

  function layout() {
    const part = (key, title) => {
      refs[key] = h("div", { id: "db-part-" + key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()) });
      return h("section", { class: "card db-part" }, h("h2", { text: t(title) }), refs[key]);
    };
    refs.sourceForm = h("div", { id: "db-source-editor" });
    replace(
      section,
      h("h1", { text: t("navDataBridge") }),
      part("overview", "dbOverview"),
      part("settings", "dbSettings"),
      part("localApps", "dbLocalApps"),
      h("section", { class: "card db-part" }, h("h2", { text: t("dbSourcesTitle") }), (refs.sources = h("div", { id: "db-sources" })), refs.sourceForm),
      h(
        "section",
        { class: "card db-part" },
        h("h2", { text: t("dbSyncTitle") }),
        (refs.syncEmpty = h("p", { class: "muted", text: t("dbSyncNeedsSource") })),
        (refs.syncForm = makeSyncForm()),
        (refs.jobs = h("div", { id: "db-jobs" })),
      ),
      part("datasets", "dbDatasetsTitle"),
      h("section", { class: "card db-part" }, h("h2", { text: t("dbActionsTitle") }), (refs.actions = h("div", { id: "db-actions" })), (refs.actionForm = makeActionForm())),
      part("grants", "dbGrantsTitle"),
      h("section", { class: "card db-part" }, h("h2", { text: t("dbLogsTitle") }), makeLogBar(), (refs.logs = h("div", { id: "db-logs" }))),
    );
    drawSettings();
    drawSourceForm();
    drawLists();
  }

  async function start() {
    if (!has("DataBridgeGetOverview")) {
      replace(section, h("p", { class: "muted", text: t("dbUnavailable") }));
      return;
    }
    if (!refs.overview) layout();
    state.settings = await call("DataBridgeGetSettings");
    drawSettings();
    await scheduleRead();
  }

  on("data-bridge:state", (snapshot) => {
    if (!snapshot || typeof snapshot !== "object") return;
    if (snapshot.overview) state.overview = snapshot.overview;
    if (Array.isArray(snapshot.jobs)) state.jobs = snapshot.jobs;
    else state.jobs = [];
    drawOverview();
    drawJobs();
    if (refs.overview) scheduleRead();
  });
  on("data-bridge:job-progress", (job) => applyJob(job));
  onLocaleChange(() => {
    if (refs.overview) layout();
  });

  return {
    start: () => start().catch((err) => showError(err, null, section)),
  };
}
