// The Packaging view: the developer signing identity and password, a QNAPP project's analysis
// (what will be packed and what is left out), the pack options with the platform artifacts of
// source protection, packing into a .qnapp, the build environment with its preparation, the
// export of this platform's build artifact, and the running build's "qnapp-build:progress"
// lines with its cancellation. The Canvas's QNAPP projects are offered as projects; the
// packages made while the view is open can be made and signed again from their folders (a
// package file itself is never signed again). The Canvas's "package" without a signing
// identity comes here to make one first, then packs the Canvas's project.
import { h, replace, replaceKeepingFocus, shortTime, sizeText } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, onLocaleChange } from "../lib/i18n.js";
import { run, showInfo, showError, confirmDialog } from "../lib/ui.js";
import { allRecentProjects } from "../lib/recent_projects.js";

// Lines of the running build the view keeps (the program keeps as many).
const lineLimit = 80;

function newOperationId(kind) {
  return "qnapp-" + kind + "-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 8);
}

// The stages after which a build runs no more.
function endedStage(stage) {
  return stage === "done" || stage === "failed" || stage === "cancelled";
}

// The stages the build routines name, in the page's words; a stage the page does not know yet
// reads as "working" (its name stays in the element's data-stage).
function stageText(stage) {
  switch (stage) {
    case "environment": return t("packStageEnvironment");
    case "analyze": return t("packStageAnalyze");
    case "prepareSource": return t("packStagePrepareSource");
    case "compile": return t("packStageCompile");
    case "writeArtifact": return t("packStageWriteArtifact");
    case "verifyArtifact": return t("packStageVerifyArtifact");
    case "release": return t("packStageRelease");
    case "merge": return t("packStageMerge");
    case "package": return t("packStagePackage");
    case "encrypt": return t("packStageEncrypt");
    case "sign": return t("packStageSign");
    case "write": return t("packStageWrite");
    case "verify": return t("packStageVerify");
    case "done": return t("packStageDone");
    case "failed": return t("packStageFailed");
    case "cancelled": return t("packStageCancelled");
    default: return stage ? t("packStageOther") : "…";
  }
}

export function createPackagingView(section) {
  const state = {
    identity: null,
    password: null,
    projectPath: "",
    analysis: null,
    environment: null,
    packageIndex: null, // the index typed in, until it is saved (null: the report's)
    mode: "normal",
    enablePassword: false,
    targets: new Set(), // "os/arch" keys chosen in source protection
    artifacts: [], // { os, arch, path, ... } from QNAppBuildPickArtifact
    build: { operationId: "", stage: "", lines: [], active: false, cancelRequested: false },
    canvasProjects: [], // { id, name, path } of the Canvas's QNAPP projects, newest first
    packed: [], // { outputPath, projectPath, name, version } of packages made while the view is open
    canvasRequest: null, // { name, path } of the Canvas's project waiting for a signing identity
    identityName: "", // the name typed for a new signing identity
  };
  const refs = {};

  // ---- identity and developer password ----

  function drawIdentity() {
    const id = state.identity;
    const rows = [];
    if (!id || !id.exists) rows.push(h("p", { id: "pack-identity-none", class: "muted", text: t("packNoIdentity") }));
    else {
      rows.push(h("p", { id: "pack-identity-name", text: t("packIdentityName", { name: id.displayName || "" }) }));
      if (id.keyId) rows.push(h("p", { class: "path", text: t("packIdentityKey", { key: id.keyId }) }));
      if (id.publicKeyFingerprint) rows.push(h("p", { id: "pack-identity-fingerprint", class: "path", text: t("packIdentityFingerprint", { fingerprint: id.publicKeyFingerprint }) }));
      if (id.sharedInstallReady) rows.push(h("p", { class: "ok", text: t("packIdentityShared") }));
    }
    const exists = !!(id && id.exists);
    const nameInput = exists
      ? null
      : h("input", {
          type: "text",
          id: "pack-identity-name-input",
          maxLength: 64,
          value: state.identityName,
          placeholder: t("packIdentityNameHint"),
          attrs: { "aria-label": t("packIdentityNameLabel"), autocomplete: "name" },
          on: { input: (e) => (state.identityName = e.currentTarget.value) },
        });
    const create = h("button", {
      type: "button",
      id: "pack-create-identity",
      class: "primary",
      text: t("packCreateIdentity"),
      disabled: !has("QNAppSignerCreateIdentity") || exists,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            state.identity = await call("QNAppSignerCreateIdentity", state.identityName);
            state.identityName = "";
            draw();
            showInfo(t("packIdentityCreated", { name: state.identity.displayName || "" }));
          }),
      },
    });
    if (nameInput) nameInput.addEventListener("keydown", (e) => { if (e.key === "Enter") create.click(); });
    const regenerate = h("button", {
      type: "button",
      id: "pack-regenerate-identity",
      text: t("packRegenerateIdentity"),
      disabled: !has("QNAppSignerRegenerateIdentity") || !(id && id.exists),
      on: {
        click: async (e) => {
          const button = e.currentTarget;
          if (!(await confirmDialog(t("packConfirmRegenerate"), t("packRegenerateIdentity")))) return;
          await run(button, async () => { state.identity = await call("QNAppSignerRegenerateIdentity"); draw(); });
        },
      },
    });
    return h(
      "section",
      { id: "pack-identity", class: "card" },
      h("h3", { text: t("packIdentity") }),
      drawCanvasRequest(),
      rows,
      nameInput ? h("label", { class: "field" }, h("span", { text: t("packIdentityNameLabel") }), nameInput) : null,
      h("div", { class: "buttons" }, create, regenerate),
    );
  }

  // ---- the Canvas's project waiting for a signing identity ----

  // What the Canvas asked for: make an identity first (its name typed above), then pack the
  // Canvas's current project with the build shown below.
  function drawCanvasRequest() {
    const req = state.canvasRequest;
    if (!req) return null;
    const ready = !!(state.identity && state.identity.exists);
    return h(
      "div",
      { id: "pack-canvas-request", class: ready ? "ok" : "warn" },
      h("p", { text: ready ? t("packCanvasReady", { name: req.name }) : t("packCanvasNeedsIdentity", { name: req.name }) }),
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          id: "pack-canvas-package",
          class: ready ? "primary" : "",
          text: t("packCanvasPackageNow"),
          disabled: !ready || !has("CanvasBuildAndPackageCurrentQNAppProject") || state.build.active,
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                const saved = await withBuild("canvas", (opId) => call("CanvasBuildAndPackageCurrentQNAppProject", opId));
                state.canvasRequest = null;
                remember(saved, req.path || "");
                showInfo(t("packSaved", { path: saved.outputPath }));
              }),
          },
        }),
        h("button", { type: "button", class: "link", id: "pack-canvas-dismiss", text: t("dismiss"), on: { click: () => { state.canvasRequest = null; draw(); } } }),
      ),
    );
  }

  // A package made: kept (newest first) so that it can be made and signed again.
  function remember(saved, projectPath) {
    if (!saved || !saved.outputPath) return;
    const entry = { outputPath: saved.outputPath, projectPath, name: saved.name || "", version: saved.version || "" };
    state.packed = [entry, ...state.packed.filter((p) => p.outputPath !== entry.outputPath)];
    draw();
  }

  function drawPassword() {
    const p = state.password;
    const current = h("input", { type: "password", id: "pack-current-password", attrs: { "aria-label": t("packCurrentPassword"), autocomplete: "current-password" }, placeholder: t("packCurrentPassword") });
    const next = h("input", { type: "password", id: "pack-new-password", attrs: { "aria-label": t("packNewPassword"), autocomplete: "new-password" }, placeholder: t("packNewPassword") });
    const clearInputs = () => {
      current.value = "";
      next.value = "";
    };
    return h(
      "section",
      { id: "pack-password", class: "card" },
      h("h3", { text: t("packPassword") }),
      h("p", { id: "pack-password-state", text: p && p.enabled ? t("packPasswordOn", { time: p.updatedAt ? shortTime(p.updatedAt) : "" }) : t("packPasswordOff") }),
      h("div", { class: "toolbar small" }, current, next),
      h(
        "div",
        { class: "buttons" },
        h("button", {
          type: "button",
          id: "pack-set-password",
          text: t("packSetPassword"),
          disabled: !has("QNAppSignerSetPassword"),
          on: { click: (e) => run(e.currentTarget, async () => { state.password = await call("QNAppSignerSetPassword", current.value, next.value); clearInputs(); showInfo(t("packPasswordSaved")); draw(); }) },
        }),
        h("button", {
          type: "button",
          id: "pack-verify-password",
          text: t("packVerifyPassword"),
          disabled: !has("QNAppSignerVerifyPassword") || !(p && p.enabled),
          on: { click: (e) => run(e.currentTarget, async () => { await call("QNAppSignerVerifyPassword", current.value); showInfo(t("packPasswordVerified")); }) },
        }),
        h("button", {
          type: "button",
          id: "pack-clear-password",
          text: t("packClearPassword"),
          disabled: !has("QNAppSignerClearPassword") || !(p && p.enabled),
          on: { click: (e) => run(e.currentTarget, async () => { state.password = await call("QNAppSignerClearPassword", current.value); clearInputs(); draw(); }) },
        }),
      ),
    );
  }

  // ---- the project and its analysis ----

  // Analyses asked for one after another answer in any order: only the last one asked is shown.
  let analysisAsked = 0;
  async function analyse(fn) {
    const asked = ++analysisAsked;
    const a = await fn();
    if (asked === analysisAsked) adoptAnalysis(a);
  }

  function adoptAnalysis(a) {
    state.analysis = a || null;
    if (a && a.sourcePath) state.projectPath = a.sourcePath;
    state.targets = new Set();
    state.artifacts = [];
    if (a && a.build) state.targets.add(a.build.os + "/" + a.build.arch);
    draw();
  }

  function drawAnalysis() {
    const a = state.analysis;
    if (!a) return null;
    const skipped = a.skippedPaths || [];
    return h(
      "div",
      { id: "pack-analysis" },
      h("p", { id: "pack-analysis-app", text: t("packAnalysisApp", { name: a.name || "", appId: a.appId || "", version: a.version || "" }) }),
      h("p", { id: "pack-analysis-counts", text: t("packAnalysisCounts", { files: a.estimatedFiles ?? 0, size: sizeText(a.estimatedBytes ?? 0) }) }),
      a.sourceSummary ? h("p", { class: "muted", text: a.sourceSummary }) : null,
      (a.warnings || []).map((w) => h("p", { class: "warn pack-warning", text: w })),
      h("h4", { text: t("packSkipped") }),
      skipped.length
        ? h("ul", { id: "pack-skipped", class: "path" }, skipped.map((s) => h("li", { text: s })))
        : h("p", { id: "pack-skipped-none", class: "muted", text: t("packNoSkipped") }),
      a.build ? h("p", { id: "pack-build-info", text: t("packBuildInfo", { os: a.build.os, arch: a.build.arch, entry: a.build.entry || "" }) }) : null,
      a.buildError ? h("p", { id: "pack-build-error", class: "warn", text: t("packBuildError", { error: a.buildError }) }) : null,
    );
  }

  function drawProject() {
    const input = h("input", {
      type: "text",
      id: "pack-project-path",
      class: "wide",
      value: state.projectPath,
      placeholder: "/home/…/my-app",
      attrs: { "aria-label": t("packProjectPath") },
      on: { input: (e) => (state.projectPath = e.currentTarget.value) },
    });
    const analyze = h("button", {
      type: "button",
      id: "pack-analyze",
      class: "primary",
      text: t("packAnalyze"),
      disabled: !has("QNAppSignerAnalyzePackage"),
      on: { click: (e) => run(e.currentTarget, () => analyse(() => call("QNAppSignerAnalyzePackage", state.projectPath))) },
    });
    const choose = h("button", {
      type: "button",
      id: "pack-choose-project",
      text: t("packChooseProject"),
      disabled: !has("QNAppSignerPickAndAnalyzeProject"),
      on: { click: (e) => run(e.currentTarget, () => analyse(() => call("QNAppSignerPickAndAnalyzeProject"))) },
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") analyze.click();
    });
    return h(
      "section",
      { id: "pack-project", class: "card" },
      h("h3", { text: t("packProject") }),
      h("div", { class: "toolbar small" }, input, analyze, choose),
      drawCanvasProjects(),
      h("p", { id: "pack-resign-note", class: "muted", text: t("packResignNote") }),
      drawAnalysis(),
    );
  }

  // The Canvas's QNAPP projects: choosing one analyses its folder.
  function drawCanvasProjects() {
    const list = state.canvasProjects;
    const select = h(
      "select",
      { id: "pack-canvas-projects", disabled: list.length === 0, attrs: { "aria-label": t("packCanvasProjects") } },
      h("option", { value: "", text: list.length ? t("packCanvasProjectsPick") : t("packCanvasProjectsNone") }),
      list.map((p) => h("option", { value: p.path, text: (p.name || p.id) + " — " + p.path, selected: p.path === state.projectPath })),
    );
    select.addEventListener("change", () => {
      if (!select.value) return;
      state.projectPath = select.value;
      const chosen = select.value;
      run(select, () => analyse(() => call("QNAppSignerAnalyzePackage", chosen)));
    });
    return h("div", { class: "toolbar small" }, h("label", { for: "pack-canvas-projects", text: t("packCanvasProjects") }), select);
  }

  async function loadCanvasProjects() {
    const items = await allRecentProjects();
    return items.filter((p) => p && p.projectType === "qnapp" && p.path).map((p) => ({ id: p.id, name: p.name || "", path: p.path }));
  }

  // ---- packages made, made and signed again ----

  function drawPacked() {
    if (state.packed.length === 0) return null;
    return h(
      "section",
      { id: "pack-packed", class: "card" },
      h("h3", { text: t("packPacked") }),
      h(
        "ul",
        { class: "pack-packed-list" },
        state.packed.map((p) =>
          h(
            "li",
            { class: "pack-packed-item", dataset: { output: p.outputPath } },
            h("span", { class: "path", text: p.outputPath }),
            " ",
            h("span", { class: "muted", text: [p.name, p.version].filter(Boolean).join(" ") }),
            " ",
            h("button", {
              type: "button",
              class: "pack-sign-again",
              text: t("packSignAgain"),
              disabled: !has("QNAppSignerSignAndSavePackage") || !p.projectPath || state.build.active,
              title: p.projectPath ? t("packSignAgainFrom", { path: p.projectPath }) : t("packSignAgainNoFolder"),
              on: {
                click: (e) =>
                  run(e.currentTarget, async () => {
                    const saved = await call("QNAppSignerSignAndSavePackage", p.projectPath, false, "", "");
                    remember(saved, p.projectPath);
                    showInfo(t("packSaved", { path: saved.outputPath }));
                  }),
              },
            }),
          ),
        ),
      ),
    );
  }

  // ---- pack options and packing ----

  function buildTargets() {
    const b = state.analysis && state.analysis.build;
    if (!b) return [];
    const list = (b.targets || []).length ? b.targets : [{ os: b.os, arch: b.arch }];
    return list;
  }

  function drawOptions() {
    const a = state.analysis;
    const python = state.mode === "python";
    const mode = h(
      "select",
      { id: "pack-mode", attrs: { "aria-label": t("packMode") }, on: { change: (e) => { state.mode = e.currentTarget.value; draw(); } } },
      h("option", { value: "normal", text: t("packModeNormal"), selected: !python }),
      h("option", { value: "python", text: t("packModePython"), selected: python }),
    );
    const enable = h("input", { type: "checkbox", id: "pack-enable-password", checked: state.enablePassword, on: { change: (e) => { state.enablePassword = e.currentTarget.checked; draw(); } } });
    const password = h("input", { type: "password", id: "pack-import-password", disabled: !state.enablePassword, placeholder: t("packImportPassword"), attrs: { "aria-label": t("packImportPassword"), autocomplete: "new-password" } });
    const confirm = h("input", { type: "password", id: "pack-confirm-password", disabled: !state.enablePassword, placeholder: t("packConfirmPassword"), attrs: { "aria-label": t("packConfirmPassword"), autocomplete: "new-password" } });
    const own = a && a.build ? a.build.os + "/" + a.build.arch : "";
    const targets = python
      ? h(
          "fieldset",
          { id: "pack-targets" },
          h("legend", { text: t("packTargets") }),
          buildTargets().map((tg) => {
            const key = tg.os + "/" + tg.arch;
            return h(
              "label",
              { class: "pack-target" },
              h("input", {
                type: "checkbox",
                checked: state.targets.has(key),
                disabled: key === own,
                dataset: { target: key },
                on: { change: (e) => { if (e.currentTarget.checked) state.targets.add(key); else state.targets.delete(key); draw(); } },
              }),
              " " + key,
            );
          }),
        )
      : null;
    const others = python ? [...state.targets].filter((k) => k !== own) : [];
    const artifacts = python
      ? h(
          "div",
          { id: "pack-artifacts" },
          h("h4", { text: t("packArtifacts") }),
          state.artifacts.length
            ? h("ul", { class: "path" }, state.artifacts.map((art, i) => h("li", {}, art.os + "/" + art.arch + " " + art.path + " ", h("button", { type: "button", class: "link", text: t("packRemoveArtifact"), on: { click: () => { state.artifacts.splice(i, 1); draw(); } } }))))
            : h("p", { class: "muted", text: t("packNoArtifacts") }),
          others.map((key) => {
            const [os, arch] = key.split("/");
            return h("button", {
              type: "button",
              class: "pack-add-artifact",
              text: t("packAddArtifact", { os, arch }),
              disabled: !has("QNAppBuildPickArtifact"),
              on: {
                click: (e) =>
                  run(e.currentTarget, async () => {
                    const info = await call("QNAppBuildPickArtifact", state.projectPath, os, arch);
                    if (info && info.path) {
                      state.artifacts = state.artifacts.filter((x) => !(x.os === info.os && x.arch === info.arch)).concat([info]);
                      draw();
                    }
                  }),
              },
            });
          }),
        )
      : null;
    const pack = h("button", {
      type: "button",
      id: "pack-start",
      class: "primary",
      text: t("packStart"),
      disabled: !has("QNAppSignerPackageProject") || !state.projectPath.trim() || state.build.active,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const options = { mode: state.mode, enablePassword: state.enablePassword, packagePassword: password.value, confirmPassword: confirm.value };
            if (python) {
              options.targets = [...state.targets].map((k) => ({ os: k.split("/")[0], arch: k.split("/")[1] }));
              options.artifactPaths = state.artifacts.map((x) => x.path);
            }
            const projectPath = state.projectPath;
            // A plain package is the signer's build-and-save; source protection takes the
            // whole request with its targets and artifacts.
            const saved = await withBuild("pack", (id) =>
              python
                ? call("QNAppSignerPackageProject", projectPath, { ...options, operationId: id })
                : call("QNAppSignerBuildAndSavePackage", projectPath, options.enablePassword, options.packagePassword, options.confirmPassword, id),
            );
            remember(saved, projectPath);
            showInfo(t("packSaved", { path: saved.outputPath }));
          }),
      },
    });
    return h(
      "section",
      { id: "pack-options", class: "card" },
      h("h3", { text: t("packOptions") }),
      h("div", { class: "toolbar small" }, h("label", { for: "pack-mode", text: t("packMode") }), mode),
      h("div", { class: "toolbar small" }, h("label", {}, enable, " " + t("packEnablePassword")), password, confirm),
      targets,
      artifacts,
      h("div", { class: "buttons" }, pack),
    );
  }

  // ---- build environment and artifact export ----

  // A missing tool in the page's words: its name and the Debian package that provides it, or
  // for the compiler package the preparation that installs it from the package index.
  const knownTools = new Set(["python3", "python-headers", "venv", "gcc", "patchelf", "nuitka"]);
  const toolName = (tool) => (knownTools.has(tool.tool) ? t("packTool_" + tool.tool) : tool.tool);
  function missingToolText(tool, env) {
    const name = toolName(tool);
    if (!tool.package) return t("packToolFromIndex", { tool: name, version: env.nuitkaVersion || "" });
    return t("packToolMissing", { tool: name, package: tool.package });
  }

  function drawEnvironment() {
    const env = state.environment;
    const rows = [];
    if (env) {
      const tools = env.missingTools || [];
      const lacks = (name) => tools.some((tool) => tool.tool === name);
      const stateWord = (ready) => (ready ? t("packReady") : t("packNotReady"));
      rows.push(h("p", { id: "pack-env-platform", text: t("packEnvPlatform", { os: env.os || "", arch: env.arch || "" }) }));
      rows.push(h("p", { id: "pack-env-python", text: t("packEnvPython", { state: stateWord(env.pythonReady) }) + (env.pythonVersion ? " " + env.pythonVersion : "") }));
      rows.push(h("p", { id: "pack-env-compiler", text: t("packEnvCompiler", { state: stateWord(env.compilerReady) }) }));
      rows.push(h("p", { id: "pack-env-patchelf", text: t("packEnvPatchelf", { state: stateWord(!lacks("patchelf")) }) }));
      rows.push(
        h("p", {
          id: "pack-env-ready",
          class: env.ready ? "ok" : "warn",
          dataset: { ready: String(!!env.ready) },
          text: env.ready ? t("packEnvReady") : t("packEnvNotReady", { list: tools.map(toolName).join(t("packListSeparator")) }),
        }),
      );
      if (tools.length) {
        rows.push(h("ul", { id: "pack-env-missing" }, tools.map((tool) => h("li", { dataset: { tool: tool.tool, package: tool.package || "" }, text: missingToolText(tool, env) }))));
      }
      if (env.helpUrl) rows.push(h("p", {}, h("a", { href: env.helpUrl, target: "_blank", rel: "noopener noreferrer", text: t("packEnvHelp") })));
      // The package index the preparation installs the compiler package from (a mirror or a
      // local index where the public one cannot be reached).
      const index = h("input", {
        type: "text",
        id: "pack-package-index",
        class: "wide",
        value: state.packageIndex === null ? env.packageIndexUrl || "" : state.packageIndex,
        placeholder: "https://pypi.org/simple",
        attrs: { "aria-label": t("packPackageIndex") },
        on: { input: (e) => (state.packageIndex = e.currentTarget.value) },
      });
      const saveIndex = h("button", {
        type: "button",
        id: "pack-save-index",
        text: t("packSaveIndex"),
        disabled: !has("QNAppBuildSetPackageIndex"),
        on: {
          click: (e) =>
            run(e.currentTarget, async () => {
              const typed = state.packageIndex === null ? env.packageIndexUrl || "" : state.packageIndex;
              state.environment = await call("QNAppBuildSetPackageIndex", typed);
              state.packageIndex = null;
              draw();
              showInfo(t("packIndexSaved", { url: state.environment.packageIndexUrl || "" }));
            }),
        },
      });
      rows.push(h("label", { class: "field" }, h("span", { text: t("packPackageIndex") }), index));
      rows.push(h("p", { class: "muted", text: t("packPackageIndexHelp") }));
      rows.push(h("div", { class: "buttons" }, saveIndex));
    }
    const check = h("button", {
      type: "button",
      id: "pack-check-environment",
      text: t("packCheckEnvironment"),
      disabled: !has("QNAppBuildGetEnvironment"),
      on: { click: (e) => run(e.currentTarget, async () => { state.environment = await call("QNAppBuildGetEnvironment"); draw(); }) },
    });
    const prepare = h("button", {
      type: "button",
      id: "pack-prepare-environment",
      text: t("packPrepareEnvironment"),
      disabled: !has("QNAppBuildPrepareEnvironment") || state.build.active,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            state.environment = await withBuild("env", (id) => call("QNAppBuildPrepareEnvironment", id));
            // withBuild drew the view before the report came back: draw the report.
            draw();
          }),
      },
    });
    const exportArtifact = h("button", {
      type: "button",
      id: "pack-export-artifact",
      text: t("packExportArtifact"),
      disabled: !has("QNAppBuildExportArtifact") || !state.projectPath.trim() || state.build.active,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            const info = await withBuild("artifact", (id) => call("QNAppBuildExportArtifact", state.projectPath, id));
            showInfo(t("packExported", { path: info.path }));
          }),
      },
    });
    return h("section", { id: "pack-environment", class: "card" }, h("h3", { text: t("packEnvironment") }), rows, h("div", { class: "buttons" }, check, prepare, exportArtifact));
  }

  // ---- the running build ----

  // The record is taken over by the events of the id the view started; a build started
  // elsewhere shows once its first event arrives.
  function startBuild(id) {
    state.build = { operationId: id, stage: "", lines: [], active: true, cancelRequested: false };
    drawBuild();
  }

  // Runs a build operation under a new id; when it has answered, the program's record stands
  // in for what the events told (a request refused before the build began leaves none).
  async function withBuild(kind, fn) {
    const id = newOperationId(kind);
    const before = state.build;
    startBuild(id);
    try {
      return await fn(id);
    } finally {
      const op = has("QNAppBuildGetOperation") ? await call("QNAppBuildGetOperation").catch(() => null) : null;
      // The record may have been read just before the build's last event, which the page can
      // have shown already: an ended build is never taken back to a running stage.
      const shownEnded = state.build.operationId === id && endedStage(state.build.stage);
      if (op && op.operationId === id) {
        if (!(shownEnded && !endedStage(op.stage))) state.build = { ...op, lines: (op.lines || []).slice(-lineLimit) };
      } else if (state.build.operationId === id) state.build = before;
      draw();
    }
  }

  function drawBuild() {
    if (!refs.build) return;
    const b = state.build;
    const cancel = h("button", {
      type: "button",
      id: "pack-cancel-build",
      text: b.cancelRequested ? t("packCancelRequested") : t("packCancelBuild"),
      disabled: !has("QNAppBuildCancel") || !b.active || b.cancelRequested,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            if (await call("QNAppBuildCancel", b.operationId)) b.cancelRequested = true;
            drawBuild();
          }),
      },
    });
    replace(
      refs.build,
      h("h3", { text: t("packProgress") }),
      b.operationId
        ? h("p", { id: "pack-build-stage", dataset: { stage: b.stage || "", active: String(!!b.active), operationId: b.operationId }, text: t("packBuildStage", { stage: stageText(b.stage) }) })
        : h("p", { class: "muted", text: t("packNoBuild") }),
      b.lines.length ? h("pre", { id: "pack-build-lines", class: "events", attrs: { "aria-live": "polite" }, text: b.lines.join("\n") }) : null,
      h("div", { class: "buttons" }, cancel),
    );
    // Buttons that depend on a running build follow it.
    for (const id of ["pack-start", "pack-prepare-environment", "pack-export-artifact", "pack-canvas-package"]) {
      const button = document.getElementById(id);
      if (button && b.active) button.disabled = true;
    }
    if (b.active) for (const button of document.querySelectorAll("#pack-packed .pack-sign-again")) button.disabled = true;
  }

  on("qnapp-build:progress", (p) => {
    if (!p || typeof p !== "object" || !p.operationId) return;
    const b = state.build;
    if (b.operationId !== p.operationId) {
      state.build = { operationId: p.operationId, stage: "", lines: [], active: true, cancelRequested: false };
    }
    const cur = state.build;
    // A report of the build's own thread can come after the ending one: an ended build does
    // not run again.
    if (endedStage(cur.stage) && !endedStage(String(p.stage || ""))) return;
    cur.stage = String(p.stage || "");
    if (p.line) {
      cur.lines.push(String(p.line));
      if (cur.lines.length > lineLimit) cur.lines.splice(0, cur.lines.length - lineLimit);
    }
    const ended = endedStage(cur.stage);
    if (ended) {
      cur.active = false;
      draw();
    } else drawBuild();
  });

  function draw() {
    if (!refs.body) return;
    // A field being typed in (the identity's name, the project's path) keeps its focus and
    // caret through a redraw.
    replaceKeepingFocus(refs.body, drawIdentity(), drawPassword(), drawProject(), drawOptions(), drawPacked(), drawEnvironment());
    drawBuild();
  }

  function build() {
    refs.body = h("div", { id: "packaging-body" });
    refs.build = h("section", { id: "pack-build", class: "card", attrs: { "aria-live": "polite" } });
    replace(
      section,
      h("div", { class: "toolbar" }, h("h2", { text: t("navPackaging") }), h("span", { class: "spacer" }), h("button", { type: "button", id: "refresh-packaging", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } })),
      h("p", { class: "muted", text: t("packagingHelp") }),
      refs.body,
      refs.build,
    );
    draw();
  }

  async function load() {
    const [identity, password, op, canvasProjects] = await Promise.all([
      has("QNAppSignerGetIdentity") ? call("QNAppSignerGetIdentity") : null,
      has("QNAppSignerGetPasswordState") ? call("QNAppSignerGetPasswordState") : null,
      has("QNAppBuildGetOperation") ? call("QNAppBuildGetOperation") : null,
      loadCanvasProjects(),
    ]);
    state.identity = identity;
    state.password = password;
    state.canvasProjects = canvasProjects;
    if (op && op.operationId) state.build = { ...op, lines: (op.lines || []).slice(-lineLimit) };
    draw();
  }

  onLocaleChange(build);
  build();

  return {
    start: () => load().catch((err) => showError(err, null, section)),
    onShow: () => load().catch((err) => showError(err, null, section)),
    // The Canvas's project { name, path } waits for a signing identity: the view shows why,
    // with the project chosen and the identity's name field focused.
    needIdentityFor(project) {
      state.canvasRequest = { name: (project && project.name) || "", path: (project && project.rootPath) || "" };
      if (state.canvasRequest.path) state.projectPath = state.canvasRequest.path;
      draw();
      const field = document.getElementById("pack-identity-name-input");
      if (field) field.focus();
    },
  };
}
