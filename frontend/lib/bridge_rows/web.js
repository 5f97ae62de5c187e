// The requests a web app's frame may send (table "web"): the host's version and its
// app-facing capabilities, opening a web link, the instance's own status, data import, shared
// requests, file actions and downloads, the chat-archive import and the browser pane. Each
// passes the frame host's own instance id, never one from the message.
import { registerBridgeRows, strings, utf8Length } from "../bridge_rows.js";

// The capabilities a web app may learn of; every other row of the host's answer is left out.
export const webAppCapabilities = ["runtime.web", "locale.sync", "file.export", "file.reveal", "browser.mdac", "browser.form.prefill"];

const mdacProfile = "mdac-registration-v1";
const prefillProfile = "form-prefill-v1";
const sharedAction = /^[a-z][a-z0-9_-]{0,31}$/;
const openTarget = /^[a-zA-Z][a-zA-Z0-9_-]{0,63}$/;

// At most two strings of at most 8,192 characters.
const plain = (args) => strings(args, [0, 2]);

// An http(s) link without credentials, as the URL parser writes it.
export function checkedExternalURL(text) {
  let url = null;
  try {
    url = new URL(String(text));
  } catch (_) {
    url = null;
  }
  if (!url || (url.protocol !== "https:" && url.protocol !== "http:") || url.username !== "" || url.password !== "") {
    throw new Error("Expected an HTTP(S) URL");
  }
  return url.href;
}

const profileOf = (allowPrefill) => (args) =>
  strings(args, 1) && (args[0] === mdacProfile || (allowPrefill && args[0] === prefillProfile));

registerBridgeRows("web", {
  getHostVersion: { check: plain, call: (ctx) => ctx.call("GetHostVersion") },
  getCapabilities: {
    check: plain,
    call: async (ctx) => {
      const caps = await ctx.call("GetCapabilities");
      const rows = (caps && Array.isArray(caps.capabilities) ? caps.capabilities : []).filter((c) => c && webAppCapabilities.includes(c.id));
      return { ...caps, capabilities: rows };
    },
  },
  openExternalURL: {
    check: plain,
    call: async (ctx, args) => {
      const url = checkedExternalURL(args[0]);
      return ctx.call("OpenExternalURL", url);
    },
  },
  "web.getStatus": { check: plain, call: (ctx) => ctx.call("AppsWebStatus", ctx.instanceId) },
  "web.sharedRequest": {
    check: (args) => strings(args, 2, Infinity) && sharedAction.test(args[0]) && utf8Length(args[1]) <= 65536,
    call: (ctx, args) => ctx.call("AppsWebSharedRequest", ctx.instanceId, args[0], args[1]),
  },
  "web.importData": {
    check: (args) => Array.isArray(args) && args.length === 0,
    lock: "import",
    busyError: "A data import is already in progress",
    call: async (ctx) => {
      const info = await ctx.call("AppsWebImportData", ctx.instanceId);
      // The instance restarted behind a new launch address: the frame loads it.
      ctx.replaceWebInfo(info);
      return { configured: true };
    },
  },
  "canvas.importWeChatArchive": {
    check: (args) => strings(args, [1, 2]),
    lock: "archive",
    busyError: "EXPORT_BUSY",
    call: async (ctx, args) => {
      // The operation answers the canvas record, whose id is `id`; the app is told it as
      // `canvasId`.
      const canvas = await ctx.call("AppsWebImportWeChatArchive", ctx.instanceId, args[0], args.length > 1 ? args[1] : "");
      const result = { canvasId: (canvas && canvas.id) || "", name: (canvas && canvas.name) || "" };
      ctx.canvasCreated(result);
      return result;
    },
  },
  "web.saveAs": { check: plain, call: (ctx, args) => ctx.call("AppsWebFileAction", ctx.instanceId, "saveAs", args[0] ?? "") },
  "web.download": { check: plain, call: (ctx, args) => ctx.call("AppsWebDownload", ctx.instanceId, args[0] ?? "", args[1] ?? "") },
  "web.revealFile": { check: plain, call: (ctx, args) => ctx.call("AppsWebFileAction", ctx.instanceId, "revealFile", args[0] ?? "") },
  "browser.open": {
    check: profileOf(false),
    call: async (ctx, args) => {
      const status = await ctx.call("AppsBrowserOpen", ctx.instanceId, args[0]);
      ctx.pane.show(status);
      return status;
    },
  },
  "browser.fill": {
    check: (args) => strings(args, 2) && args[0] === mdacProfile,
    call: (ctx, args) => ctx.call("AppsBrowserFill", ctx.instanceId, args[0], args[1]),
  },
  "browser.getStatus": { check: profileOf(true), call: (ctx, args) => ctx.call("AppsBrowserStatus", ctx.instanceId, args[0]) },
  "browser.close": {
    check: profileOf(true),
    call: async (ctx, args) => {
      const result = await ctx.call("AppsBrowserClose", ctx.instanceId, args[0]);
      ctx.pane.hide();
      return result;
    },
  },
  "browser.prefill": {
    check: (args) => strings(args, 1, 65536),
    before: (ctx) => ctx.pane.show({ open: true, phase: "loading", profile: prefillProfile, total: 0 }),
    call: async (ctx, args) => {
      const result = await ctx.call("AppsBrowserPrefill", ctx.instanceId, args[0]);
      ctx.pane.show(await ctx.call("AppsBrowserStatus", ctx.instanceId, prefillProfile));
      return result;
    },
  },
  "browser.openTarget": {
    check: (args) => strings(args, 1) && openTarget.test(args[0]),
    call: async (ctx, args) => {
      const status = await ctx.call("AppsBrowserOpenTarget", ctx.instanceId, args[0]);
      ctx.pane.show(status);
      return status;
    },
  },
});
