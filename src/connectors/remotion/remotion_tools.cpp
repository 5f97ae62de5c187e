// The video connector's tools: their list with the input schemas, the provider's
// construction and the dispatcher that routes each call, and the connector's registration
// with the manager.
#include "connectors/remotion/remotion_tools.h"

#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_install_command.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_project.h"
#include "connectors/remotion/remotion_runtime.h"
#include "connectors/tool_arguments.h"

namespace quarnel::connectors {

namespace {

constexpr int64_t kRemotionToolsDefaultJobListLimit = 20;
// Used for the schema's maximum as well as the check in CallTool, so the two agree.
constexpr int64_t kRemotionToolsMaxJobListLimit = 100;

json projectDirectoryProperty() {
  return {{"type", "string"}, {"description", "Remotion 工作区相对当前 Canvas 的路径，默认 video/remotion"}};
}

json remotionToolsStringProperty() { return {{"type", "string"}}; }

// Wraps a property map into a tool entry. Unknown arguments are ruled out by the schema, and
// "required" is left out when there is nothing to require.
json tool(const char* name, const char* description, json properties, std::vector<std::string> required = {}) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The two render tools share the project, entry, composition and props members; a still adds
// format and frame, a render adds codec and concurrency. The enums repeat what
// canvasRemotionOutputType and renderStart accept and must change along with them.
json canvasRemotionRenderSchema(bool still) {
  json properties = {{"projectDirectory", projectDirectoryProperty()},
                     {"entryPoint", remotionToolsStringProperty()},
                     {"compositionId", remotionToolsStringProperty()},
                     {"inputProps", {{"type", "object"}}}};
  if (still) {
    properties["imageFormat"] = {{"type", "string"}, {"enum", {"png", "jpeg"}}};
    properties["frame"] = {{"type", "integer"}, {"minimum", 0}};
  } else {
    properties["codec"] = {{"type", "string"},
                           {"enum", {"h264", "h265", "vp8", "vp9", "gif", "prores", "mp3", "wav", "aac"}}};
    // Has no "type", because both a number and a percentage string are allowed; CallTool hands the
    // value on as it came.
    properties["concurrency"] = {{"description", "Remotion concurrency 数字或百分比字符串"}};
  }
  return properties;
}

Error remotionToolError(std::string_view code, std::string_view message, std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError(code, message, kRemotionConnectorID, true, std::move(cause));
}

// Converts through text because ordered_json and json are different types. The members end up in
// sorted order, whatever order the object had.
Result<json> answer(const ordered_json& object) { return canvasSSHResultJSON(json::parse(object.dump())); }

// The common answer of the calls that start, fetch or cancel a single job.
Result<json> remotionToolsJobAnswer(const CanvasConnectorJob& job) {
  return canvasSSHResultJSON(json{{"ok", true}, {"job", canvasConnectorJobExactJSON(job)}});
}

}  // namespace

// Serves both ListTools and the manifest resolver, so it must not depend on a running provider.
// The names have to match the branches of CallTool; a tool added only here would be answered with
// CONNECTOR_TOOL_NOT_FOUND.
CanvasConnectorToolList canvasRemotionConnectorTools() {
  const json projectOnly = {{"projectDirectory", projectDirectoryProperty()}};
  // One shape serves write, delete and move, so only op and path are required; a delete, for one,
  // has no content to give.
  json operation = {{"type", "object"},
                    {"additionalProperties", false},
                    {"required", {"op", "path"}},
                    {"properties",
                     {{"op", {{"type", "string"}, {"enum", {"write", "delete", "move"}}}},
                      {"path", remotionToolsStringProperty()},
                      {"destination", remotionToolsStringProperty()},
                      {"content", remotionToolsStringProperty()},
                      {"expectedSha256", remotionToolsStringProperty()}}}};
  return {
      tool("project_init", "在当前 Canvas 创建 Remotion React/TypeScript 项目", projectOnly),
      tool("project_inspect", "列出 Remotion 项目文件、大小和 SHA-256", projectOnly),
      tool("project_apply", "以哈希前置条件批量创建、更新、移动或删除 Remotion 项目文件",
           {{"projectDirectory", projectDirectoryProperty()}, {"operations", {{"type", "array"}, {"items", operation}}}},
           {"operations"}),
      tool("asset_import", "复制当前 Canvas 资产或 quarnel.media.v1 媒体包到 Remotion public 目录",
           {{"projectDirectory", projectDirectoryProperty()},
            {"sourcePath", remotionToolsStringProperty()},
            {"destinationDirectory", remotionToolsStringProperty()}},
           {"sourcePath"}),
      tool("dependencies_install",
           "异步安装项目专属 npm 依赖到 Quarnel 托管目录；Remotion、React 等基础依赖由共享 Runtime 提供，不会安装到 Canvas",
           {{"projectDirectory", projectDirectoryProperty()},
            {"packages", {{"type", "array"}, {"items", remotionToolsStringProperty()}}},
            {"dev", {{"type", "boolean"}}}}),
      tool("preview_start", "在 127.0.0.1 启动当前 Canvas 的 Remotion Studio",
           {{"projectDirectory", projectDirectoryProperty()}, {"entryPoint", remotionToolsStringProperty()}}),
      tool("preview_status", "查询当前 Canvas 的 Remotion Studio", json::object()),
      tool("preview_stop", "停止当前 Canvas 的 Remotion Studio", json::object()),
      tool("compositions_list", "枚举 Remotion compositions 及画面尺寸、帧率和时长",
           {{"projectDirectory", projectDirectoryProperty()},
            {"entryPoint", remotionToolsStringProperty()},
            {"inputProps", {{"type", "object"}}}}),
      tool("render_start", "异步渲染 Remotion 视频、GIF 或音频", canvasRemotionRenderSchema(false), {"compositionId"}),
      tool("render_still", "异步渲染 Remotion PNG/JPEG 静帧", canvasRemotionRenderSchema(true), {"compositionId"}),
      tool("job_get", "查询当前 Canvas 的 Remotion 任务", {{"jobId", remotionToolsStringProperty()}}, {"jobId"}),
      tool("job_list", "列出当前 Canvas 最近的 Remotion 任务",
           {{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", kRemotionToolsMaxJobListLimit}}}}),
      tool("job_cancel", "取消当前 Canvas 的 Remotion 任务", {{"jobId", remotionToolsStringProperty()}}, {"jobId"}),
  };
}

// Checks that the runtime is installed, writes the two scripts it needs and only then builds the
// provider. A failed write returns its error and no provider.
Result<std::shared_ptr<canvasRemotionProvider>> newCanvasRemotionProvider(const CancelToken&,
                                                                          canvasConnectorManager* manager,
                                                                          canvasRemotionProviderOptions options) {
  // The null test has to come first, since the second half already calls through the pointer.
  if (manager == nullptr || !nativeRuntimeReady(manager->rootDir(), kRemotionConnectorID)) {
    return Fail(remotionToolError("CONNECTOR_RUNTIME_NOT_READY", "Remotion 托管运行环境尚未安装或已损坏"));
  }
  const std::string root = manager->rootDir();
  // Written anew for each provider, so the bridge that runBridge starts from this path is the one
  // built into the running program, even if an older copy was there.
  if (auto st = writeCanvasConnectorAtomicFile(remotionActiveBridgePath(root), embeddedRemotionBridgeScript(), 0600);
      !st) {
    return Fail(st.error());
  }
  if (auto st = writeCanvasConnectorAtomicFile(remotionStudioPreloadPath(root), embeddedRemotionStudioPreloadScript(),
                                               0600);
      !st) {
    return Fail(st.error());
  }
  (void)manager->SetRuntimeDevice(kRemotionConnectorID, std::string("Node ") + kRemotionNodeVersion, "");
  return std::make_shared<canvasRemotionProvider>(*manager, options);
}

// Needs no Canvas project, unlike CallTool.
Result<CanvasConnectorToolList> canvasRemotionProvider::ListTools(const canvasConnectorCallContext&) {
  return canvasRemotionConnectorTools();
}

// Resolves the Canvas project first, so without one even an unknown tool name gets
// CANVAS_PROJECT_REQUIRED. Each branch then decodes its arguments, calls the function that does
// the work and wraps the outcome as a tool result. Longer work, such as installs and renders, is
// answered with a job that the caller follows through job_get.
Result<json> canvasRemotionProvider::CallTool(const canvasConnectorCallContext& ctx, std::string_view name,
                                              std::string_view arguments) {
  auto project = canvasConnectorToolCallContextFrom(ctx);
  if (!project) {
    return Fail(remotionToolError("CANVAS_PROJECT_REQUIRED", "Remotion Connector 需要当前 Canvas 项目", project.error()));
  }
  const CanvasConnectorToolCallContext& p = *project;
  // A "returned" decode fails the call; an "ignored" one proceeds with what it read.
  auto strict = [&]() { return argDecoder(arguments); };
  // Used by project_inspect, preview_start, compositions_list and job_list, which do not look at
  // the decoder's error. The other tools that take arguments use the strict form and must test
  // ok() before they act.
  auto lenient = [&]() { return argDecoder(arguments, true); };

  if (name == "project_init" || name == "project_inspect") {
    argDecoder args = name == "project_init" ? strict() : lenient();
    const std::string dir = args.str("projectDirectory");
    // Only the init call stops on bad arguments; an inspect goes on with the folder that could be
    // read.
    if (name == "project_init" && !args.ok()) return Fail(args.error());
    auto r = name == "project_init" ? remotionProjectInit(p, dir) : remotionProjectInspect(p, dir);
    if (!r) return Fail(r.error());
    return answer(*r);
  }
  if (name == "project_apply") {
    argDecoder args = strict();
    const std::string dir = args.str("projectDirectory");
    auto raw = args.value("operations");
    // Tested once after the reads, before any of the values is used.
    if (!args.ok()) return Fail(args.error());
    std::vector<canvasRemotionProjectOperation> operations;
    // Absent operations leave the list empty, and the empty list is still passed on to
    // remotionProjectApply.
    if (raw) {
      if (!raw->is_array()) {
        return Fail(std::string("json: cannot unmarshal ") + raw->type_name() +
                    " into field operations of type []canvasRemotionProjectOperation");
      }
      // The whole list is decoded before anything is applied, so a malformed third item fails the
      // call with the first two not carried out.
      for (const auto& item : *raw) {
        auto op = canvasRemotionProjectOperationFromJSON(item);
        if (!op) return Fail(op.error());
        operations.push_back(std::move(*op));
      }
    }
    auto r = remotionProjectApply(p, dir, operations);
    if (!r) return Fail(r.error());
    return answer(*r);
  }
  if (name == "asset_import") {
    argDecoder args = strict();
    const std::string dir = args.str("projectDirectory");
    const std::string source = args.str("sourcePath");
    const std::string destination = args.str("destinationDirectory");
    if (!args.ok()) return Fail(args.error());
    auto r = remotionAssetImport(p, dir, source, destination);
    if (!r) return Fail(r.error());
    return answer(*r);
  }
  if (name == "dependencies_install") {
    argDecoder args = strict();
    const std::string dir = args.str("projectDirectory");
    const std::vector<std::string> packages = args.strings("packages");
    const bool dev = args.boolean("dev");
    if (!args.ok()) return Fail(args.error());
    auto job = dependenciesInstall(p, dir, packages, dev);
    if (!job) return Fail(job.error());
    return remotionToolsJobAnswer(*job);
  }
  if (name == "preview_start") {
    argDecoder args = lenient();
    const std::string dir = args.str("projectDirectory");
    const std::string entry = args.str("entryPoint");
    // Takes the call's own cancel token, as compositions_list does; renders and installs are not
    // given it, since their jobs go on after the call has returned.
    auto r = previewStart(ctx.cancel, p, dir, entry);
    if (!r) return Fail(r.error());
    return answer(*r);
  }
  // Status and stop read no arguments: the Canvas ID alone picks the preview.
  if (name == "preview_status") return answer(previewStatus(p.CanvasID));
  if (name == "preview_stop") return answer(previewStop(p.CanvasID));
  if (name == "compositions_list") {
    argDecoder args = lenient();
    const std::string dir = args.str("projectDirectory");
    const std::string entry = args.str("entryPoint");
    // Absent props become JSON null, which is what the bridge input then carries.
    const json props = args.object("inputProps").value_or(json());
    auto r = compositionsList(ctx.cancel, p, dir, entry, props);
    if (!r) return Fail(r.error());
    return answer(*r);
  }
  if (name == "render_start" || name == "render_still") {
    argDecoder args = strict();
    // Both render tools fill the same request, and the tool's name decides below whether it is a
    // still.
    canvasRemotionRenderRequest request;
    request.ProjectDirectory = args.str("projectDirectory");
    request.EntryPoint = args.str("entryPoint");
    request.CompositionID = args.str("compositionId");
    request.InputProps = args.object("inputProps").value_or(json());
    request.Codec = args.str("codec");
    request.ImageFormat = args.str("imageFormat");
    // Kept optional because frame 0 is a real choice; when absent, renderStart leaves the key out
    // of the bridge input.
    request.Frame = args.optionalInteger("frame");
    request.Concurrency = args.value("concurrency").value_or(json());
    if (!args.ok()) return Fail(args.error());
    auto job = renderStart(p, request, name == "render_still");
    if (!job) return Fail(job.error());
    return remotionToolsJobAnswer(*job);
  }
  if (name == "job_get" || name == "job_cancel") {
    argDecoder args = strict();
    const std::string id = TrimSpace(args.str("jobId"));
    if (!args.ok()) return Fail(args.error());
    // The Canvas ID is part of the lookup, so a job of another Canvas is not found. After a
    // successful cancel the code goes on to the Get below and answers with the job as it then
    // stands.
    if (name == "job_cancel" && !jobs_.Cancel(kRemotionConnectorID, p.CanvasID, id)) {
      return Fail(remotionToolError("JOB_NOT_FOUND", "Remotion 任务不存在或已经结束"));
    }
    auto job = jobs_.Get(kRemotionConnectorID, p.CanvasID, id);
    if (!job) return Fail(remotionToolError("JOB_NOT_FOUND", "Remotion 任务不存在"));
    return remotionToolsJobAnswer(*job);
  }
  if (name == "job_list") {
    argDecoder args = lenient();
    int64_t limit = args.integer("limit");
    // An out-of-range limit falls back to the default and is not clamped: 0 and 500 both give 20,
    // while 100 stays 100. It also makes the narrowing to int below lossless.
    if (limit < 1 || limit > kRemotionToolsMaxJobListLimit) limit = kRemotionToolsDefaultJobListLimit;
    json list = json::array();
    for (const auto& job : jobs_.List(kRemotionConnectorID, p.CanvasID, static_cast<int>(limit))) {
      list.push_back(canvasConnectorJobExactJSON(job));
    }
    return canvasSSHResultJSON(json{{"ok", true}, {"jobs", std::move(list)}});
  }
  // Reached only when no branch above matched the name.
  return Fail(remotionToolError("CONNECTOR_TOOL_NOT_FOUND", "Remotion Connector 工具不存在"));
}

// Stores two functions under the connector's ID. The factory builds a provider, which needs an
// installed runtime; the resolver returns the tool list without one, so the tools can be listed
// before the runtime is ready.
void canvasConnectorManager::registerRemotionConnector() {
  // Captures the manager by pointer, so the function must not be called once the manager is gone.
  nativeRuntimeFactories_[kRemotionConnectorID] =
      [this](const canvasConnectorCallContext& ctx,
             const canvasConnectorPersistedInstance&) -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    auto provider = newCanvasRemotionProvider(ctx.cancel, this);
    if (!provider) return Fail(provider.error());
    // Hands the provider over as its base type; moving the pointer passes on the ownership.
    return std::shared_ptr<canvasConnectorRuntimeClient>(std::move(*provider));
  };
  nativeManifestResolvers_[kRemotionConnectorID] =
      [](const canvasConnectorPersistedInstance&) -> Result<CanvasConnectorToolList> {
    return canvasRemotionConnectorTools();
  };
}

}  // namespace quarnel::connectors
