// The AI requests an app's frame may send (web apps and plain pages alike): the bridge's status, the
// permission check (asking the user in the prompt area when the bridge says so), the text,
// vision and image calls, and the 3D-model and video tasks. Each calls its operation under the
// AI session of the frame host's launch, never one from the message; the message's arguments
// follow it. The configuration, keys, tests, trials, decisions and the usage log have no row:
// they are the interface's alone.
import { registerBridgeRows, strings } from "../bridge_rows.js";
import { askPrompt } from "../prompts.js";
import { t } from "../i18n.js";

const features = ["ai.text.generate", "ai.vision.analyze", "ai.image.generate", "ai.model3d.generate", "ai.video.generate"];

// One request record (an object).
const oneRecord = (args) => args.length === 1 && args[0] !== null && typeof args[0] === "object" && !Array.isArray(args[0]);
const oneFeature = (args) => strings(args, 1, 64) && features.includes(args[0]);

function session(ctx) {
  if (!ctx.bridgeSessionId) throw new Error("AI_SESSION_INVALID: 这个应用实例没有 AI 会话");
  return ctx.bridgeSessionId;
}

// The check, and when the bridge needs the user's word: the question, the answer recorded (a
// one-time grant for this launch's session, or the app's lasting decision), the check again.
async function checkPermission(ctx, feature) {
  const sid = session(ctx);
  const check = await ctx.call("AIBridgeCheckPermission", sid, feature);
  if (!check || !check.needsPrompt) return check;
  const app = check.appName || check.appId || ctx.appId;
  const label = check.featureLabel || feature;
  const choice = await askPrompt("ai-permission:" + ctx.instanceId + ":" + feature, {
    title: t("aiPromptTitle"),
    text: t("aiPromptText", { app, feature: label }),
    choices: [
      { value: "once", label: t("aiPromptOnce"), primary: true },
      { value: "always", label: t("aiPromptAlways") },
      { value: "deny", label: t("aiPromptDeny") },
    ],
  });
  if (choice === "once") await ctx.call("AIBridgeAllowOnce", sid, feature);
  else if (choice === "always") await ctx.call("AIBridgeSetAppPermission", ctx.appId, feature, "allow");
  else if (choice === "deny") await ctx.call("AIBridgeSetAppPermission", ctx.appId, feature, "deny");
  return ctx.call("AIBridgeCheckPermission", sid, feature);
}

const recordRow = (operation) => ({ check: oneRecord, call: (ctx, args) => ctx.call(operation, session(ctx), args[0]) });
const taskRow = (operation) => ({ check: (args) => strings(args, 1, 256), call: (ctx, args) => ctx.call(operation, session(ctx), args[0]) });

registerBridgeRows(["web", "page"], {
  "ai.getStatus": { check: (args) => args.length === 0, call: (ctx) => ctx.call("AIBridgeGetStatus", session(ctx)) },
  "ai.checkPermission": { check: oneFeature, call: (ctx, args) => checkPermission(ctx, args[0]) },
  "ai.textGenerate": recordRow("AIBridgeTextGenerate"),
  "ai.visionAnalyze": recordRow("AIBridgeVisionAnalyze"),
  "ai.imageGenerate": recordRow("AIBridgeImageGenerate"),
  "ai.model3DGenerate": recordRow("AIBridgeModel3DGenerate"),
  "ai.model3DGetTask": taskRow("AIBridgeModel3DGetTask"),
  "ai.model3DCancelTask": taskRow("AIBridgeModel3DCancelTask"),
  "ai.videoCreate": recordRow("AIBridgeVideoCreate"),
  "ai.videoGetTask": taskRow("AIBridgeVideoGetTask"),
  "ai.videoCancelTask": taskRow("AIBridgeVideoCancelTask"),
});
