// The connectors view: every connector instance with its state, blocker and last error, and
// connect/disconnect where the program offers them; the catalog's refresh, installing and
// uninstalling connectors, the command-line tool's link, and the configuration forms of SSH
// hosts (test, host-key trust, key file picked in the program's dialog), compute servers
// (test, workflow templates from a dropped or named file, recent runs to import) and cloud
// model services (named cURL examples, token, what was read from them, connection check;
// cloud_service_form.js). Secrets typed into a form are sent once and never shown
// back; a native connector with a managed
// runtime also shows whether it is installed, its size on disk, the device its worker runs
// on and the last lines of its log; a connector with queued or running jobs shows them. Pending approvals are answered in the
// prompt area (lib/prompts.js), which every view shows.
import { h, replace, replaceKeepingFocus, debounce } from "../lib/dom.js";
import { call, has, on } from "../lib/client.js";
import { t, textOr, onLocaleChange, stateWord, translateMessage, describeFailure } from "../lib/i18n.js";
import { run, showError, confirmDialog, failureDetails } from "../lib/ui.js";
import { setApprovals, approvalsShown } from "../lib/prompts.js";
import { cloudFields, cloudRequest, cloudSaved, cloudReadList, cloudNotReady } from "./cloud_service_form.js";

// The catalog id of a card that is a connector of the catalog itself (not an instance the user
// added, such as an SSH host), else "".
function catalogEntry(c) {
  const id = c.id || "";
  return !c.connectorId || c.connectorId === id ? id : "";
}

// Whether the card's name is one the user gave.
function namedByUser(c) {
  const id = catalogEntry(c);
  return !!c.displayName && !(id && c.displayName === c.name);
}

// Whether the card shows the catalog's own words for the connector: a catalog entry the page has
// no name of its own for comes from the registry the user added, and is shown as it stands.
function namedByCatalog(c) {
  const id = catalogEntry(c);
  return !namedByUser(c) && (!id || textOr("connectorName." + id, null) === null);
}

// A connector's name: the one the user gave an instance; for the program's own connectors the
// page's name (a catalog connector's display name is the catalog's name until the user changes
// it); else the catalog's.
function connectorName(c) {
  const id = catalogEntry(c);
  if (namedByUser(c)) return c.displayName;
  return id ? textOr("connectorName." + id, c.name || id) : c.name || c.id || "";
}

export function createConnectorsView(section) {
  // shown: how many snapshots were shown so far.
  const state = { snapshot: null, shown: 0, cli: null, forms: {}, results: {}, runs: {}, open: {} };
  const refs = {};

  function build() {
    refs.summary = h("div", { id: "connectors-summary" });
    refs.list = h("ul", { id: "connector-list", class: "cards" });
    replace(
      section,
      h(
        "div",
        { class: "toolbar" },
        h("h2", { text: t("navConnectors") }),
        h("span", { class: "spacer" }),
        has("CanvasRefreshConnectorRegistry")
          ? h("button", {
              type: "button",
              id: "refresh-registry",
              text: t("connRefreshRegistry"),
              on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasRefreshConnectorRegistry"))).then(load) },
            })
          : null,
        h("button", { type: "button", id: "refresh-connectors", text: t("refresh"), on: { click: (e) => run(e.currentTarget, load) } }),
      ),
      refs.summary,
      (refs.cli = h("div", { id: "agent-cli", class: "card" })),
      (refs.add = h("div", { id: "connector-add", class: "buttons" })),
      (refs.addForm = h("div", { id: "connector-add-form" })),
      refs.list,
    );
    drawCLI();
    drawAdd();
    draw();
  }

  // ---- the command-line tool's link ----

  function drawCLI() {
    if (!refs.cli) return;
    if (!has("CanvasAgentCLIStatus")) {
      refs.cli.hidden = true;
      return;
    }
    const st = state.cli;
    const line = !st
      ? t("connCLIUnknown")
      : st.installed
        ? t("connCLIInstalled", { path: st.installPath || "" })
        : st.supported === false
          ? t("connCLIUnsupported")
          : t("connCLIMissing");
    replace(
      refs.cli,
      h("h3", { text: t("connCLI") }),
      h("p", { id: "agent-cli-state", dataset: { installed: String(!!(st && st.installed)) }, text: line }),
      st && st.reason ? h("p", { class: "muted", text: translateMessage(st.reason) }) : null,
      h(
        "div",
        { class: "buttons" },
        st && !st.installed && st.supported !== false && has("CanvasInstallAgentCLI")
          ? h("button", {
              type: "button",
              id: "agent-cli-install",
              class: "primary",
              text: t("connCLIInstall"),
              on: { click: (e) => run(e.currentTarget, async () => ((state.cli = await call("CanvasInstallAgentCLI")), drawCLI())) },
            })
          : null,
      ),
    );
  }

  // ---- forms: what is typed is kept by instance (or "new-<kind>") across redraws ----

  function form(key) {
    return (state.forms[key] = state.forms[key] || {});
  }

  // One labelled input bound to form(key)[name]; secret inputs are password fields.
  function field(key, name, label, props = {}) {
    const values = form(key);
    const input = h(props.multiline ? "textarea" : "input", {
      type: props.multiline ? undefined : props.secret ? "password" : props.type || "text",
      class: "wide",
      rows: props.multiline ? 6 : undefined,
      value: values[name] !== undefined ? values[name] : props.value !== undefined ? String(props.value) : "",
      placeholder: props.placeholder || "",
      autocomplete: props.secret ? "new-password" : "off",
      dataset: { field: name },
      attrs: { "aria-label": label },
      on: { input: (e) => (values[name] = e.currentTarget.value) },
    });
    return h("label", { class: "stack" }, h("span", { text: label }), input);
  }

  // The form's values, the secret ones taken out of it (they are sent once).
  function take(key, secrets) {
    const values = Object.assign({}, form(key));
    for (const name of secrets) delete form(key)[name];
    return values;
  }

  function sshRequest(key, c) {
    const v = take(key, ["password", "privateKeyPassphrase"]);
    const r = {};
    if (c) r.instanceId = c.instanceId || c.id;
    for (const name of ["alias", "displayName", "host", "username", "privateKeyPath", "password", "privateKeyPassphrase"]) {
      if (v[name] !== undefined && v[name] !== "") r[name] = v[name];
    }
    if (v.port !== undefined && v.port !== "") r.port = Number.parseInt(v.port, 10) || 0;
    r.authMode = r.privateKeyPath ? "key" : r.password ? "password" : c ? c.authMode || "" : "password";
    return r;
  }

  function sshFields(key, c) {
    return [
      field(key, "displayName", t("connName"), { value: c ? c.displayName || "" : "" }),
      field(key, "host", t("connHost"), { value: c ? c.host || "" : "", placeholder: "192.168.1.10" }),
      field(key, "port", t("connPort"), { type: "number", value: c && c.port ? c.port : 22 }),
      field(key, "username", t("connUser"), { value: c ? c.username || "" : "" }),
      field(key, "password", t("connPassword"), { secret: true }),
      h(
        "div",
        { class: "row" },
        field(key, "privateKeyPath", t("connKeyPath"), { value: "" }),
        has("CanvasChooseSSHPrivateKey")
          ? h("button", {
              type: "button",
              class: "choose-key",
              text: t("connChooseKey"),
              on: {
                click: (e) =>
                  run(e.currentTarget, async () => {
                    form(key).privateKeyPath = await call("CanvasChooseSSHPrivateKey");
                    redraw();
                  }),
              },
            })
          : null,
      ),
      field(key, "privateKeyPassphrase", t("connKeyPassphrase"), { secret: true }),
    ];
  }

  function computeFields(key, c) {
    return [
      field(key, "displayName", t("connName"), { value: c ? c.displayName || "" : "" }),
      field(key, "serverUrl", t("connServerURL"), { value: c ? c.serverUrl || "" : "", placeholder: "http://127.0.0.1:8188" }),
    ];
  }

  function computeRequest(key, c) {
    const v = take(key, []);
    const r = {};
    if (c) r.instanceId = c.instanceId || c.id;
    for (const name of ["alias", "displayName", "serverUrl"]) if (v[name] !== undefined) r[name] = v[name];
    return r;
  }

  // What the cloud service form (cloud_service_form.js) needs of the view.
  const cloudContext = { form, field, take, redraw: () => redraw() };

  // ---- adding instances ----

  const kinds = [
    { kind: "ssh", title: "connAddSSH", op: "CanvasCreateSSHConnectorInstance" },
    { kind: "compute", title: "connAddCompute", op: "CanvasCreateConnectorInstance" },
    { kind: "cloudmodels", title: "connAddCloud", op: "CanvasCreateConnectorInstance" },
  ];

  function drawAdd() {
    if (!refs.add) return;
    replace(
      refs.add,
      kinds
        .filter((k) => has(k.op))
        .map((k) =>
          h("button", {
            type: "button",
            id: "connector-add-" + k.kind,
            text: t(k.title),
            on: { click: () => ((state.adding = state.adding === k.kind ? null : k.kind), drawAddForm()) },
          }),
        ),
    );
    drawAddForm();
  }

  function drawAddForm() {
    if (!refs.addForm) return;
    const kind = state.adding;
    if (!kind) {
      refs.addForm.replaceChildren();
      return;
    }
    const key = "new-" + kind;
    const fields = [
      field(key, "alias", t("connAlias"), { placeholder: "lab-1" }),
      kind === "ssh" ? sshFields(key, null) : kind === "compute" ? computeFields(key, null) : field(key, "displayName", t("connName")),
    ];
    const submit = h("button", { type: "submit", class: "primary", id: "connector-add-submit", text: t("create") });
    replace(
      refs.addForm,
      h(
        "form",
        {
          class: "card settings",
          on: {
            submit: (e) => {
              e.preventDefault();
              run(submit, async () => {
                let snapshot;
                if (kind === "ssh") snapshot = await call("CanvasCreateSSHConnectorInstance", sshRequest(key, null));
                else if (kind === "compute") snapshot = await call("CanvasCreateConnectorInstance", "compute", computeRequest(key, null));
                else {
                  const v = take(key, []);
                  snapshot = await call("CanvasCreateConnectorInstance", "cloudmodels", { alias: v.alias || "", displayName: v.displayName || "" });
                  // A new service is of no use before its examples: its form opens at once.
                  state.open["cloudmodels-" + String(v.alias || "").trim().toLowerCase()] = true;
                }
                delete state.forms[key];
                state.adding = null;
                drawAddForm();
                apply(snapshot);
              }).then(load);
            },
          },
        },
        h("h3", { text: t(kinds.find((k) => k.kind === kind).title) }),
        fields,
        h("div", { class: "buttons" }, submit),
      ),
    );
  }

  // A snapshot to show. Only the full list (and its change event) carries the pending
  // approvals, where a missing list means none; the answers of connect and disconnect do not.
  // `approvalsAskedAt` comes with a list that answers a request (see setApprovals).
  function apply(snapshot, withApprovals, approvalsAskedAt) {
    if (!snapshot || typeof snapshot !== "object") return;
    state.snapshot = snapshot;
    state.shown++;
    if (withApprovals) setApprovals(snapshot.pendingApprovals || [], approvalsAskedAt);
    draw();
  }

  function draw() {
    if (!refs.list) return;
    const s = state.snapshot;
    if (!s) {
      refs.summary.replaceChildren();
      refs.list.replaceChildren();
      return;
    }
    const summary = [h("p", { text: t("connectorsSummary", { connected: s.connectedCount || 0, tools: s.toolsCount || 0 }) })];
    if (s.registrySource) summary.push(h("p", { class: "muted", text: t("registry", { source: textOr("registrySource." + s.registrySource, s.registrySource) }) }));
    // While the cloud address is the built-in placeholder (a reserved ".invalid" host, never
    // looked up) the catalogue cannot load: that is a setting to make, not an error.
    if (s.registryErrorCode === "NOT_CONFIGURED") {
      summary.push(h("p", { class: "muted", id: "cloud-not-configured", text: t("cloudNotConfigured", { setting: "QUARNEL_API_BASE_URL" }) }));
    } else if (s.registryError) {
      summary.push(h("p", { class: "error", text: t("registryError", { error: s.registryError }) }));
    }
    replace(refs.summary, summary);
    const items = Array.isArray(s.items) ? s.items : [];
    if (items.length === 0) {
      replace(refs.list, h("li", { class: "muted", text: t("noConnectors") }));
      return;
    }
    // A background refresh keeps the field being typed in (a cloud service's form, say).
    replaceKeepingFocus(refs.list, items.map(card));
  }

  function card(c) {
    const id = c.instanceId || c.id;
    const name = connectorName(c);
    const connected = c.state === "connected" || c.state === "degraded";
    // A cloud service without its examples (or their token) can only fail to connect: the
    // button waits, with the card's list saying why.
    const notReady = kindOf(c) === "cloudmodels" && id !== "cloudmodels" ? cloudNotReady(c) : "";
    const buttons = h("div", { class: "buttons" });
    if (!connected && has("CanvasConnectConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "primary connect",
          text: t("connect"),
          disabled: !!notReady,
          title: notReady || undefined,
          attrs: { "aria-label": t("connect") + " " + name },
          on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasConnectConnector", id))).then(load) },
        }),
      );
    }
    if (connected && has("CanvasDisconnectConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "disconnect",
          text: t("disconnect"),
          attrs: { "aria-label": t("disconnect") + " " + name },
          on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasDisconnectConnector", id))).then(load) },
        }),
      );
    }
    installButtons(c, buttons);
    return h(
      "li",
      { class: "card connector", dataset: { id, kind: kindOf(c) } },
      h(
        "div",
        { class: "toolbar" },
        h("h3", { class: "connector-name", attrs: namedByUser(c) || namedByCatalog(c) ? { "data-user-text": "" } : {}, text: name }),
        h("span", {
          class: ["badge", "state", connected ? "ok" : c.blocker ? "warn" : ""],
          dataset: { state: c.state || "" },
          text: c.state ? stateWord("state", c.state) : "—",
        }),
        h("span", { class: "spacer" }),
        buttons,
      ),
      c.description
        ? h("p", {
            class: "muted connector-desc",
            attrs: namedByCatalog(c) && translateMessage(c.description) === c.description ? { "data-user-text": "" } : {},
            text: catalogEntry(c) ? textOr("connectorDesc." + catalogEntry(c), translateMessage(c.description)) : translateMessage(c.description),
          })
        : null,
      c.blocker
        ? h("p", { class: "warn blocker", dataset: { blocker: c.blocker }, text: t("blocker") + ": " + stateWord("blocker", c.blocker) + (c.statusDetail ? " — " + translateMessage(c.statusDetail) : "") })
        : null,
      !c.blocker && c.statusDetail ? h("p", { class: "muted", text: translateMessage(c.statusDetail) }) : null,
      c.lastError ? lastErrorLine(c) : null,
      runtimeDetails(c),
      !c.installCompleted && c.installUnavailable ? installUnavailable(c.installUnavailable) : null,
      activeJobs(c),
      h("p", { class: "muted" }, h("code", { text: id }), " · " + (c.transport || "") + " · " + t("tools", { n: c.toolsCount || 0 })),
      kindOf(c) === "cloudmodels" && id !== "cloudmodels" ? cloudReadList(c) : null,
      configuration(c),
    );
  }

  // The connector's last failure as one sentence, the whole chain under "Details".
  function lastErrorLine(c) {
    const f = describeFailure(c.lastErrorCode || c.errorCode, c.lastError);
    return h("div", { class: "error last-error" }, h("p", { text: t("lastError", { error: f.sentence }) }), failureDetails(f.details));
  }

  // "ssh", "compute", "cloudmodels" or "" for the other connectors.
  function kindOf(c) {
    const cid = c.connectorId || c.id || "";
    return ["ssh", "compute", "cloudmodels"].includes(cid) ? cid : "";
  }

  // Install and uninstall, for connectors that have something to install.
  function installButtons(c, buttons) {
    const cid = c.connectorId || c.id;
    const name = connectorName(c);
    const installable = c.installStrategy && !["none", "manual"].includes(c.installStrategy);
    if (!installable || (c.instanceId && c.instanceId !== cid)) return;
    // An Install that can only fail is not offered; the card says what is missing instead.
    if (!c.installCompleted && !c.installUnavailable && has("CanvasInstallConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "install",
          text: t("connInstall"),
          attrs: { "aria-label": t("connInstall") + " " + name },
          on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasInstallConnector", cid))).then(load) },
        }),
      );
    }
    if (c.installCompleted && has("CanvasUninstallConnector")) {
      buttons.append(
        h("button", {
          type: "button",
          class: "uninstall",
          text: t("connUninstall"),
          attrs: { "aria-label": t("connUninstall") + " " + name },
          on: {
            click: async (e) => {
              const b = e.currentTarget;
              if (!(await confirmDialog(t("connUninstallConfirm", { name }), t("connUninstall")))) return;
              await run(b, async () => apply(await call("CanvasUninstallConnector", cid)));
              load();
            },
          },
        }),
      );
    }
  }

  // A result line of a test: success with its message, or a failure as one sentence (its
  // message, else the first piece of its error) with the error and the HTTP status under
  // "Details".
  function resultLine(id) {
    const r = state.results[id];
    if (!r) return null;
    const ok = r.success === true || r.ok === true;
    let line;
    if (ok) {
      line = h("p", {
        class: "ok",
        text: [translateMessage(r.message || ""), translateMessage(r.error || ""), r.httpStatus ? "HTTP " + r.httpStatus : ""].filter(Boolean).join(" — ") || t("connTestOK"),
      });
    } else {
      const f = describeFailure(r.code || r.errorCode, r.error || r.message || "", r.message && r.error ? translateMessage(r.message) : undefined);
      const details = r.httpStatus ? [...f.details, "HTTP " + r.httpStatus] : f.details;
      line = h("div", { class: "error" }, h("p", { class: "failure-sentence", text: f.sentence || t("connTestFailed") }), failureDetails(details));
    }
    return h(
      "div",
      { class: "test-result", dataset: { ok: String(ok) } },
      line,
      r.trustRequired && r.fingerprint && has("CanvasTrustSSHConnectorHost")
        ? h(
            "p",
            null,
            h("code", { class: "fingerprint", text: r.fingerprint }),
            " ",
            h("button", {
              type: "button",
              class: "trust-host",
              text: t("connTrustHost"),
              on: {
                click: (e) =>
                  run(e.currentTarget, async () => {
                    const snapshot = await call("CanvasTrustSSHConnectorHost", id, r.fingerprint);
                    delete state.results[id];
                    apply(snapshot);
                  }),
              },
            }),
          )
        : null,
    );
  }

  // The test of an instance; `notReady`, when given, is why it cannot run yet.
  function testButton(id, op, notReady = "") {
    if (!has(op)) return null;
    return h("button", {
      type: "button",
      class: "test-connection",
      text: t("connTest"),
      disabled: !!notReady,
      title: notReady || undefined,
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            state.results[id] = await call(op, id);
            redraw();
          }),
      },
    });
  }

  // The configuration of an instance, in a section that stays open across redraws.
  function configuration(c) {
    const kind = kindOf(c);
    const id = c.instanceId || c.id;
    if (!kind || id === kind) return null;
    const key = "edit-" + id;
    let fields, save, test, extra = null;
    if (kind === "ssh") {
      fields = sshFields(key, c);
      save = () => call("CanvasSaveConnectorConfig", sshRequest(key, c));
      test = testButton(id, "CanvasTestSSHConnector");
    } else if (kind === "compute") {
      fields = computeFields(key, c);
      save = () => call("CanvasSaveConnectorConfig", computeRequest(key, c));
      test = testButton(id, "CanvasTestComputeConnector");
      extra = computeExtras(c, id);
    } else {
      fields = cloudFields(key, c, cloudContext);
      save = async () => {
        const snapshot = await call("CanvasSaveCloudConfig", cloudRequest(key, c, cloudContext));
        cloudSaved(key, cloudContext);
        return snapshot;
      };
      test = testButton(id, "CanvasCheckCloudConnection", cloudNotReady(c));
    }
    const saveButton = h("button", { type: "submit", class: "primary save-config", text: t("save") });
    const remove = has(kind === "ssh" ? "CanvasDeleteSSHConnectorInstance" : "CanvasDeleteConnectorInstance")
      ? h("button", {
          type: "button",
          class: "danger delete-instance",
          text: t("delete"),
          on: {
            click: async (e) => {
              const b = e.currentTarget;
              if (!(await confirmDialog(t("connDeleteConfirm", { name: c.displayName || id }), t("delete")))) return;
              await run(b, async () => apply(await call(kind === "ssh" ? "CanvasDeleteSSHConnectorInstance" : "CanvasDeleteConnectorInstance", id)));
              load();
            },
          },
        })
      : null;
    const details = h(
      "details",
      { class: "connector-config", open: !!state.open[id], on: { toggle: (e) => (state.open[id] = e.currentTarget.open) } },
      h("summary", { text: t("connConfigure") }),
      h(
        "form",
        {
          class: "settings",
          on: {
            submit: (e) => {
              e.preventDefault();
              run(saveButton, async () => apply(await save())).then(load);
            },
          },
        },
        fields,
        h("div", { class: "buttons" }, saveButton, test, remove),
      ),
      resultLine(id),
      extra,
    );
    return details;
  }

  // A compute server's templates (enabled or not, deleted, added from a workflow file or
  // text) and its recent runs, each of which can become a template.
  function computeExtras(c, id) {
    const bindings = (c.computeConfig && c.computeConfig.bindings) || {};
    const templates = Object.values(bindings);
    const key = "tmpl-" + id;
    const values = form(key);
    const list = h(
      "ul",
      { class: "templates" },
      templates.map((tp) =>
        h(
          "li",
          { class: "template", dataset: { template: tp.id } },
          h(
            "label",
            { class: "check" },
            h("input", {
              type: "checkbox",
              checked: !!tp.enabled,
              attrs: { "aria-label": t("connTemplateEnabled") + " " + (tp.name || tp.id) },
              on: {
                change: (e) =>
                  run(e.currentTarget, async () =>
                    apply(await call("CanvasSetComputeTemplateEnabled", { serverId: id, templateId: tp.id, enabled: e.currentTarget.checked })),
                  ),
              },
            }),
            h("span", { text: tp.name || tp.id }),
          ),
          h("button", {
            type: "button",
            class: "link",
            text: t("delete"),
            on: { click: (e) => run(e.currentTarget, async () => apply(await call("CanvasDeleteComputeTemplate", id, tp.id))) },
          }),
        ),
      ),
    );
    // A dropped file: read by the program when the shell gives its path, else in the page.
    const workflow = field(key, "workflow", t("connWorkflow"), { multiline: true });
    const area = workflow.querySelector("textarea");
    area.addEventListener("dragover", (e) => e.preventDefault());
    area.addEventListener("drop", (e) => {
      const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (!file) return;
      e.preventDefault();
      const fill = (text) => {
        values.workflow = text;
        area.value = text;
      };
      if (file.path) run(null, async () => fill(await call("CanvasReadComputeWorkflowFile", file.path)));
      else if (file.size > 4 * 1024 * 1024) showError(new Error(t("connWorkflowTooLarge")));
      else file.text().then(fill);
    });
    const readButton = has("CanvasReadComputeWorkflowFile")
      ? h("button", {
          type: "button",
          class: "read-workflow",
          text: t("connReadWorkflow"),
          on: {
            click: (e) =>
              run(e.currentTarget, async () => {
                values.workflow = await call("CanvasReadComputeWorkflowFile", values.workflowPath || "");
                redraw();
              }),
          },
        })
      : null;
    const saveTemplate = h("button", {
      type: "button",
      class: "primary save-template",
      text: t("connSaveTemplate"),
      on: {
        click: (e) =>
          run(e.currentTarget, async () => {
            let parsed;
            try {
              parsed = JSON.parse(values.workflow || "");
            } catch {
              throw new Error(t("connWorkflowNotJSON"));
            }
            const name = (values.name || "").trim();
            const tid = (values.id || name).trim();
            apply(await call("CanvasSaveComputeTemplate", id, { id: tid, name: name || tid, enabled: true, workflow: parsed }));
            delete state.forms[key];
            redraw();
          }),
      },
    });
    const runs = state.runs[id];
    return h(
      "div",
      { class: "compute-extras" },
      h("h4", { text: t("connTemplates") }),
      templates.length ? list : h("p", { class: "muted", text: t("connNoTemplates") }),
      field(key, "id", t("connTemplateID")),
      field(key, "name", t("connTemplateName")),
      h("div", { class: "row" }, field(key, "workflowPath", t("connWorkflowPath"), { placeholder: "/home/…/workflow.json" }), readButton),
      workflow,
      h("div", { class: "buttons" }, saveTemplate),
      h("h4", { text: t("connRecentRuns") }),
      has("CanvasListComputeRecentRuns")
        ? h("button", {
            type: "button",
            class: "list-runs",
            text: t("connListRuns"),
            on: {
              click: (e) =>
                run(e.currentTarget, async () => {
                  state.runs[id] = await call("CanvasListComputeRecentRuns", id, 20);
                  redraw();
                }),
            },
          })
        : null,
      Array.isArray(runs)
        ? runs.length
          ? h(
              "ul",
              { class: "recent-runs" },
              runs.map((r) =>
                h(
                  "li",
                  { dataset: { run: r.promptId } },
                  h("span", { text: [r.title || r.promptId, r.createdAt, t("connNodes", { n: r.nodeCount || 0 })].filter(Boolean).join(" · ") }),
                  " ",
                  h("button", {
                    type: "button",
                    class: "link import-run",
                    text: t("connImportRun"),
                    on: {
                      click: (e) =>
                        run(e.currentTarget, async () => {
                          const imported = await call("CanvasImportComputeRecentRun", id, r.promptId);
                          const tp = (imported && imported.template) || {};
                          Object.assign(values, { id: tp.id || "", name: tp.name || "", workflow: JSON.stringify(tp.workflow || {}, null, 2) });
                          redraw();
                        }),
                    },
                  }),
                ),
              ),
            )
          : h("p", { class: "muted", text: t("connNoRuns") })
        : null,
    );
  }

  // Redraws the list from the snapshot shown (after a local change of the forms).
  function redraw() {
    draw();
  }

  // Bytes in the largest unit that keeps the number at or above 1, one decimal beyond bytes.
  function size(bytes) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let n = bytes;
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i++;
    }
    return i === 0 ? n + " B" : n.toFixed(1) + " " + units[i];
  }

  // Why Install cannot succeed here, in the page's language.
  function installUnavailable(reason) {
    const key = reason === "runtime-recipe-missing" ? "runtimeRecipeMissing" : "installUnavailable";
    return h("p", { class: "warn install-unavailable", dataset: { reason }, text: t(key) });
  }

  // What a managed runtime shows: installed or not, size, device and the last log lines.
  function runtimeDetails(c) {
    if (c.transport !== "native" || c.installStrategy !== "managed-runtime") return null;
    const facts = [t(c.installCompleted ? "managedRuntimeInstalled" : "managedRuntimeMissing")];
    if (c.diskUsageBytes > 0) facts.push(t("managedRuntimeDiskUsage", { size: size(c.diskUsageBytes) }));
    if (c.runtimeDevice) facts.push(t("managedRuntimeDevice", { device: c.runtimeDevice }));
    const logs = Array.isArray(c.logs) ? c.logs.slice(-3) : [];
    return h(
      "div",
      { class: "runtime", dataset: { installed: c.installCompleted ? "true" : "false" } },
      h("p", { class: "muted runtime-facts", text: facts.join(" · ") }),
      logs.length
        ? h("details", { class: "runtime-log" }, h("summary", { text: t("recentLog") }), h("ul", {}, logs.map((l) => h("li", { text: l }))))
        : null,
    );
  }

  // The jobs still queued or running (renders, installs): their count, and each of the
  // listed ones with its state, stage and progress.
  function activeJobs(c) {
    const n = Number(c.activeJobs) || 0;
    if (n <= 0) return null;
    const jobs = (Array.isArray(c.jobs) ? c.jobs : []).filter((j) => j && (j.state === "queued" || j.state === "running"));
    return h(
      "div",
      { class: "active-jobs", dataset: { count: String(n) } },
      h("p", { class: "active-jobs-count", text: t("activeJobs", { n }) }),
      jobs.length
        ? h(
            "ul",
            { class: "active-job-list" },
            jobs.map((j) => {
              const parts = [j.id, stateWord("job", j.state)];
              if (j.stage) parts.push(j.stage);
              if (typeof j.progress === "number" && j.progress > 0) parts.push(Math.round(j.progress * 100) + "%");
              return h("li", { class: "muted", dataset: { job: j.id || "", state: j.state }, text: parts.join(" · ") });
            }),
          )
        : null,
    );
  }

  async function load() {
    if (!has("CanvasListConnectors")) return;
    try {
      // Every change of the list comes as an event carrying the whole list: an answer asked for
      // before another snapshot was shown may be older than that one and is passed over.
      const asked = state.shown;
      const approvalsAsked = approvalsShown();
      const snapshot = await call("CanvasListConnectors");
      if (asked === state.shown) apply(snapshot, true, approvalsAsked);
      if (has("CanvasAgentCLIStatus")) {
        state.cli = await call("CanvasAgentCLIStatus");
        drawCLI();
      }
    } catch (err) {
      showError(err, null, section);
    }
  }

  const reload = debounce(load, 200);
  // The event carries the whole list; it is applied at once.
  on("canvas:connectors-changed", (snapshot) => {
    if (snapshot && typeof snapshot === "object" && Array.isArray(snapshot.items)) apply(snapshot, true);
    else reload();
  });
  onLocaleChange(build);
  build();

  return { start: load };
}
