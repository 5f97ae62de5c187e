// The data requests an app's frame may send (tables "page" and "web"): its local collections,
// finds and schemas of shared datasets, runs of shared actions and the permission check
// (asking the user in the prompt area when the bridge says so). Each calls its operation
// under the data session of the frame host's launch, never one from the message; the
// message's arguments follow it, checked by number and kind first, so a message that puts a
// session id of its own in front fails the check. Allow-once, the app's lasting decisions,
// grants, settings, sources and syncs have no row: they are the interface's alone.
//
// App data crosses exactly: the rows that carry records call through the exact client, so a
// whole number beyond JavaScript's exact range (an id of 20 digits, a 30-digit amount) reaches
// the frame as a BigInt holding every digit, and a BigInt the frame puts is stored as that
// JSON number. A BigInt stays a number for the app (it sorts, compares and prints its digits
// with String()) and a record read and put back keeps its numbers numbers, which a string
// would not; the structured clone of the frame's messages carries it unchanged.
import { registerBridgeRows, strings, utf8Length } from "../bridge_rows.js";
import { askPrompt } from "../prompts.js";
import { t } from "../i18n.js";

const maxRecordBytes = 1 << 20;

// The size of a value as JSON, a BigInt counted by its digits (and two quotes).
const digitsOfBigInts = (key, x) => (typeof x === "bigint" ? x.toString() : x);

function isRecord(v) {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  try {
    return utf8Length(JSON.stringify(v, digitsOfBigInts)) <= maxRecordBytes;
  } catch (_) {
    return false;
  }
}
const isId = (v) => typeof v === "string" && v.length <= 256;

// One record.
const oneRecord = (args) => args.length === 1 && isRecord(args[0]);
// An id, and a request record that may be left out or null.
const idAndRequest = (args) => (args.length === 1 || args.length === 2) && isId(args[0]) && (args[1] === undefined || args[1] === null || isRecord(args[1]));

function session(ctx) {
  if (!ctx.dataSessionId) throw new Error("DATA_SESSION_INVALID: 这个应用实例没有数据会话");
  return ctx.dataSessionId;
}

// The request's resource as the prompt names it.
function resourceText(check, request) {
  if (request.actionId) return t("dbPromptAction", { name: check.actionName || request.actionId });
  if (request.datasetId) return t("dbPromptDataset", { name: check.datasetName || request.datasetId });
  return "";
}

// The check, and when the bridge needs the user's word: the question, the answer recorded (a
// mark for this launch's session, or the app's lasting decision), the check again.
export async function checkDataPermission(ctx, request) {
  const sid = session(ctx);
  const req = { permission: request.permission, datasetId: request.datasetId, actionId: request.actionId };
  const check = await ctx.call("DataBridgeCheckPermission", sid, req);
  if (!check || !check.needsPrompt) return check;
  const app = check.appName || check.appId || ctx.appId;
  const choice = await askPrompt("data-permission:" + ctx.instanceId + ":" + [req.permission, req.datasetId || "", req.actionId || ""].join(":"), {
    title: t("dbPromptTitle"),
    text: t("dbPromptText", { app, permission: check.permissionLabel || req.permission, resource: resourceText(check, req) }),
    choices: [
      { value: "once", label: t("dbPromptOnce"), primary: true },
      { value: "always", label: t("dbPromptAlways") },
      { value: "deny", label: t("dbPromptDeny") },
    ],
  });
  if (choice === "once") await ctx.call("DataBridgeAllowOnce", sid, req);
  else if (choice === "always") await ctx.call("DataBridgeSetAppPermission", ctx.appId, req, "allow");
  else if (choice === "deny") await ctx.call("DataBridgeSetAppPermission", ctx.appId, req, "deny");
  return ctx.call("DataBridgeCheckPermission", sid, req);
}

export const dataRows = {
  "data.localGet": { check: oneRecord, call: (ctx, args) => ctx.callExact("DataBridgeLocalGet", session(ctx), args[0]) },
  "data.localFind": { check: idAndRequest, call: (ctx, args) => ctx.callExact("DataBridgeLocalFind", session(ctx), args[0], args[1] ?? null) },
  "data.localPut": { check: oneRecord, call: (ctx, args) => ctx.callExact("DataBridgeLocalPut", session(ctx), args[0]) },
  "data.localDelete": { check: oneRecord, call: (ctx, args) => ctx.call("DataBridgeLocalDelete", session(ctx), args[0]) },
  "data.datasetFind": { check: idAndRequest, call: (ctx, args) => ctx.callExact("DataBridgeDatasetFind", session(ctx), args[0], args[1] ?? null) },
  "data.schema": { check: (args) => strings(args, 1, 256), call: (ctx, args) => ctx.call("DataBridgeSchema", session(ctx), args[0]) },
  "data.actionRun": { check: idAndRequest, call: (ctx, args) => ctx.callExact("DataBridgeActionRun", session(ctx), args[0], args[1] ?? null) },
  "data.checkPermission": { check: oneRecord, call: (ctx, args) => checkDataPermission(ctx, args[0]) },
};

registerBridgeRows(["page", "web"], dataRows);
