// The requests a plain page's frame may send (table "page"): the host API under the names the
// page's window.Quarnel uses. The page runs in an opaque origin and its messages are taken on
// its launch's token alone, so nothing it sends names the app: the app id and the launch's
// session ids are the frame host's (from the launch record), and every job or staged-file id
// it passes must belong to that app before anything is done with it. Settings, keys, grants
// and allow-once are not rows: they answer "Web Bridge method is not allowed".
import { registerBridgeRows, bridgeNotAllowed, optionalObject, strings } from "../bridge_rows.js";
import { checkedExternalURL } from "./web.js";

const none = (args) => Array.isArray(args) && args.length === 0;
const oneId = (args) => strings(args, 1, 256) && args[0].trim() !== "";
const record = (args) => optionalObject(args);
// The page may name an app: the launch's own is used whatever it names.
const anyAppId = (args) => strings(args, [0, 1], 256);

function refuse() {
  throw new Error(bridgeNotAllowed);
}

// The job, when it is the app's own.
async function ownJob(ctx, id) {
  const job = await ctx.call("JobsGet", id);
  if (!job || job.appId !== ctx.appId) refuse();
  return job;
}

// The staged file, when it is the app's own.
async function ownStagedFile(ctx, id) {
  const file = await ctx.call("GetStagedFile", id);
  if (!file || file.appId !== ctx.appId) refuse();
  return file;
}

// The page's object with the app id set from the launch.
function withApp(ctx, value) {
  return { ...(value || {}), appId: ctx.appId };
}

// A file input of exportFile, openFile and revealFile: a job's file only of the app's jobs,
// and the launch's app id, under which the program admits only the app's own paths.
async function fileInput(ctx, value) {
  const input = { ...(value || {}), appId: ctx.appId };
  if (input.jobId !== undefined && input.jobId !== null && input.jobId !== "") {
    if (typeof input.jobId !== "string") refuse();
    await ownJob(ctx, input.jobId);
  }
  return input;
}

registerBridgeRows("page", {
  getHostVersion: { check: none, call: (ctx) => ctx.call("GetHostVersion") },
  getCapabilities: { check: none, call: (ctx) => ctx.call("GetCapabilities") },
  hasCapability: { check: oneId, call: (ctx, args) => ctx.call("HasCapability", args[0]) },
  getRuntimeStatus: { check: none, call: (ctx) => ctx.call("GetRuntimeStatus") },
  requireRuntime: { check: oneId, call: (ctx, args) => ctx.call("RequireRuntime", args[0]) },
  openExternalURL: { check: (args) => strings(args, 1), call: (ctx, args) => ctx.call("OpenExternalURL", checkedExternalURL(args[0])) },

  getStagedFile: { check: oneId, call: (ctx, args) => ownStagedFile(ctx, args[0]) },
  removeStagedFile: {
    check: oneId,
    call: async (ctx, args) => {
      await ownStagedFile(ctx, args[0]);
      return ctx.call("RemoveStagedFile", args[0]);
    },
  },
  chooseFile: { check: record, call: (ctx, args) => ctx.call("ChooseFile", withApp(ctx, args[0])) },
  chooseFiles: { check: record, call: (ctx, args) => ctx.call("ChooseFiles", withApp(ctx, args[0])) },
  chooseDirectory: { check: record, call: (ctx, args) => ctx.call("ChooseDirectory", withApp(ctx, args[0])) },

  runJob: {
    check: record,
    call: async (ctx, args) => {
      const request = withApp(ctx, args[0]);
      const inputs = request.inputFileIds === undefined || request.inputFileIds === null ? [] : request.inputFileIds;
      if (!Array.isArray(inputs) || !inputs.every((id) => typeof id === "string")) refuse();
      for (const id of inputs) await ownStagedFile(ctx, id);
      return ctx.call("JobsRun", request);
    },
  },
  cancelJob: {
    check: oneId,
    call: async (ctx, args) => {
      await ownJob(ctx, args[0]);
      return ctx.call("JobsCancel", args[0]);
    },
  },
  getJob: { check: oneId, call: (ctx, args) => ownJob(ctx, args[0]) },
  listJobs: { check: record, call: (ctx, args) => ctx.call("JobsList", withApp(ctx, args[0])) },
  getJobLogs: {
    check: oneId,
    call: async (ctx, args) => {
      await ownJob(ctx, args[0]);
      return ctx.call("GetJobLogs", args[0]);
    },
  },

  exportFile: { check: record, call: async (ctx, args) => ctx.call("ExportFile", await fileInput(ctx, args[0])) },
  openFile: { check: record, call: async (ctx, args) => ctx.call("OpenFile", await fileInput(ctx, args[0])) },
  revealFile: { check: record, call: async (ctx, args) => ctx.call("RevealFile", await fileInput(ctx, args[0])) },

  getDiagnostics: { check: anyAppId, call: (ctx) => ctx.call("GetDiagnostics", ctx.appId) },
  copyDiagnostics: { check: anyAppId, call: (ctx) => ctx.call("CopyDiagnostics", ctx.appId) },
  exportDiagnostics: { check: anyAppId, call: (ctx) => ctx.call("ExportDiagnostics", ctx.appId) },
});
