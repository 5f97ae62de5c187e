// Form pieces of the Data Bridge view: labelled fields, choices, numbers typed into inputs,
// the MySQL copy settings (the bridge database's and each app's local database's) and the
// copy's status line. A password input always starts empty; what is stored shows only as
// whether a password is configured.
import { h, shortTime } from "../lib/dom.js";
import { t, textOr, translateMessage } from "../lib/i18n.js";

const sslModes = ["preferred", "disabled", "required"];
const copyModes = ["manual", "interval", "daily"];

export function field(label, input) {
  return h("label", { class: "stack" }, h("span", { text: label }), input);
}

export function select(id, values, current, labelOf) {
  const el = h("select", { id }, values.map((v) => h("option", { value: v, text: labelOf ? labelOf(v) : v })));
  el.value = values.includes(current) ? current : values[0];
  return el;
}

// The word of a status the bridge reports (the code itself when the page has none).
export function statusWord(status) {
  return status ? textOr("dbStatus." + status, String(status)) : "";
}

// The word of a TLS mode.
export function sslWord(mode) {
  return textOr("dbSsl." + mode, String(mode));
}

export function number(input) {
  const n = Number.parseInt(input.value, 10);
  return Number.isFinite(n) ? n : 0;
}

// The MySQL copy settings of a form (the bridge's or one app's): the inputs, and the record
// read back from them. The password input starts empty whatever is stored; an empty password
// keeps the stored one.
export function cloudFields(prefix, sync) {
  const s = sync || {};
  const f = {
    enabled: h("input", { type: "checkbox", id: prefix + "-copy-enabled", checked: !!s.enabled }),
    host: h("input", { type: "text", id: prefix + "-copy-host", value: String(s.host || "") }),
    port: h("input", { type: "number", id: prefix + "-copy-port", min: "0", max: "65535", value: s.port ? String(s.port) : "" }),
    database: h("input", { type: "text", id: prefix + "-copy-database", value: String(s.database || "") }),
    username: h("input", { type: "text", id: prefix + "-copy-username", value: String(s.username || ""), attrs: { autocomplete: "off" } }),
    password: h("input", {
      type: "password",
      id: prefix + "-copy-password",
      value: "",
      placeholder: s.passwordConfigured ? t("dbPasswordKept") : "",
      attrs: { autocomplete: "new-password" },
    }),
    sslMode: select(prefix + "-copy-ssl", sslModes, s.sslMode, sslWord),
    mode: select(prefix + "-copy-mode", copyModes, s.mode, (m) => t("dbCopyMode_" + m)),
    intervalMinutes: h("input", { type: "number", id: prefix + "-copy-interval", min: "0", value: s.intervalMinutes ? String(s.intervalMinutes) : "" }),
    dailyTime: h("input", { type: "time", id: prefix + "-copy-daily", value: String(s.dailyTime || "") }),
    timezone: h("input", { type: "text", id: prefix + "-copy-timezone", placeholder: "Asia/Shanghai", value: String(s.timezone || ""), attrs: { list: prefix + "-copy-timezones" } }),
  };
  // The time zones the browser knows, offered as choices; empty keeps the default.
  const zones = typeof Intl.supportedValuesOf === "function" ? Intl.supportedValuesOf("timeZone") : [];
  const zoneList = h("datalist", { id: prefix + "-copy-timezones" }, zones.map((z) => h("option", { value: z })));
  const element = h(
    "fieldset",
    { class: "db-cloud" },
    h("legend", { text: t("dbCloudCopy") }),
    h("label", { class: "check" }, f.enabled, h("span", { text: t("dbCloudEnabled") })),
    h(
      "div",
      { class: "toolbar small" },
      field(t("dbHost"), f.host),
      field(t("port"), f.port),
      field(t("dbDatabase"), f.database),
      field(t("dbUsername"), f.username),
      field(t("dbPassword"), f.password),
    ),
    h("p", { class: "muted db-password-state", id: prefix + "-copy-password-state", text: s.passwordConfigured ? t("dbPasswordConfigured") : t("dbPasswordNone") }),
    h(
      "div",
      { class: "toolbar small" },
      field(t("dbSSLMode"), f.sslMode),
      field(t("dbCopyMode"), f.mode),
      field(t("dbInterval"), f.intervalMinutes),
      field(t("dbDailyTime"), f.dailyTime),
      field(t("dbTimezone"), f.timezone),
      zoneList,
    ),
  );
  const read = () => ({
    enabled: f.enabled.checked,
    provider: "mysql",
    host: f.host.value,
    port: number(f.port),
    database: f.database.value,
    username: f.username.value,
    password: f.password.value,
    sslMode: f.sslMode.value,
    mode: f.mode.value,
    intervalMinutes: number(f.intervalMinutes),
    dailyTime: f.dailyTime.value,
    timezone: f.timezone.value,
  });
  // After a send the typed password goes: it is never kept in the page.
  const forget = () => {
    f.password.value = "";
  };
  return { element, read, forget };
}

// The copy's status line: status, message and the time of the last copy.
export function syncStatusLine(id, status) {
  const s = status || {};
  if (!s.status && !s.message && !s.lastSyncAt) return h("p", { id, class: "muted", text: t("dbNoCopyYet") });
  return h(
    "p",
    { id, class: "db-sync-status", dataset: { status: s.status || "" } },
    h("span", { class: ["badge", s.status === "failed" ? "warn" : "ok"], text: statusWord(s.status) || "—" }),
    s.message ? " " + translateMessage(s.message) : "",
    s.lastSyncAt ? h("span", { class: "muted db-last-sync", text: " " + t("dbLastSync", { time: shortTime(s.lastSyncAt) }) }) : null,
  );
}
