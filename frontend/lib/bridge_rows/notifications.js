// The notification requests an app's frame may send (web apps and plain pages alike): the bridge's status for
// the app, the permission check (asking the user in the prompt area when the bridge says so),
// sending, and the app's own features. Each calls its operation with the app id of the frame
// host's launch, never one from the message; the message's arguments follow it. Decisions,
// the user's side of features, settings, channels and the log have no row: they are the
// interface's alone.
import { registerBridgeRows, strings } from "../bridge_rows.js";
import { askPrompt } from "../prompts.js";
import { t } from "../i18n.js";

const capabilities = ["send", "schedule"];
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The check, and when the bridge needs the user's word: the question, the app's decision
// recorded, the check again.
async function checkPermission(ctx, capability) {
  const check = await ctx.call("NotificationBridgeCheckPermission", ctx.appId, capability);
  if (!check || !check.needsPrompt) return check;
  const app = check.appName || check.appId || ctx.appId;
  const choice = await askPrompt("notification-permission:" + ctx.instanceId + ":" + capability, {
    title: t("ntfPromptTitle"),
    text: t("ntfPromptText", { app, capability: check.capabilityLabel || capability }),
    choices: [
      { value: "allow", label: t("ntfAllow"), primary: true },
      { value: "deny", label: t("ntfDeny") },
    ],
  });
  if (choice === "allow" || choice === "deny") await ctx.call("NotificationBridgeSetAppPermission", ctx.appId, capability, choice);
  return ctx.call("NotificationBridgeCheckPermission", ctx.appId, capability);
}

registerBridgeRows(["web", "page"], {
  "notifications.getStatus": { check: (args) => args.length === 0, call: (ctx) => ctx.call("NotificationBridgeGetStatus", ctx.appId) },
  "notifications.checkPermission": {
    check: (args) => strings(args, 1, 32) && capabilities.includes(args[0]),
    call: (ctx, args) => checkPermission(ctx, args[0]),
  },
  "notifications.sendApp": {
    check: (args) => args.length === 1 && isRecord(args[0]),
    call: (ctx, args) => ctx.call("NotificationBridgeSendApp", ctx.appId, args[0]),
  },
  "notifications.registerFeature": {
    check: (args) => args.length === 1 && isRecord(args[0]),
    call: (ctx, args) => ctx.call("NotificationBridgeRegisterFeature", ctx.appId, args[0]),
  },
  "notifications.updateAppFeature": {
    check: (args) => args.length === 2 && typeof args[0] === "string" && args[0].length <= 256 && isRecord(args[1]),
    call: (ctx, args) => ctx.call("NotificationBridgeUpdateAppFeature", ctx.appId, args[0], args[1]),
  },
  "notifications.removeAppFeature": {
    check: (args) => strings(args, 1, 256),
    call: (ctx, args) => ctx.call("NotificationBridgeRemoveAppFeature", ctx.appId, args[0]),
  },
  "notifications.listOwnFeatures": { check: (args) => args.length === 0, call: (ctx) => ctx.call("NotificationBridgeListOwnFeatures", ctx.appId) },
});
