// The table of operations the interface calls on the application object. Each entry takes
// the JSON array of the call's positional arguments, checks their number and types, and
// answers the operation's result as JSON (null for an operation without one).
#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/agent_forward.h"
#include "app/operations/ai_bridge.h"
#include "app/operations/apps.h"
#include "app/operations/chat.h"
#include "app/operations/connectors.h"
#include "app/operations/data_bridge.h"
#include "app/operations/notification_bridge.h"
#include "app/operations/packaging.h"
#include "app/operations/phone_bridge.h"
#include "app/operations/shell.h"
#include "app/operations/skills.h"
#include "base/json_exact.h"

namespace quarnel::app {

const char* jsonKindName(const json& v) {
  if (IsExactJSONNumber(v)) return "number";
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "nothing";
    default: return "number";
  }
}

Status expectArgCount(std::string_view op, const json& args, size_t n) {
  if (!args.is_array()) return Fail(kInvalidArgumentCode, fmt::format("{}: arguments must be a JSON array", op));
  if (args.size() != n) {
    return Fail(kInvalidArgumentCode,
                fmt::format("{}: expected {} argument{}, got {}", op, n, n == 1 ? "" : "s", args.size()));
  }
  return Ok();
}

OperationTable App::Bindings() {
  OperationTable b;
  bindOperation<bool>(b, "CanvasSetPreventDisplaySleep",
                      [this](bool enabled) { return CanvasSetPreventDisplaySleep(enabled); });
  bindOperation<std::string>(b, "SyncLocale", [this](const std::string& locale) {
    SyncLocale(locale);
    return Result<json>(json(nullptr));
  });
  bindOperation<>(b, "ResourceLocale", [this] { return Result<json>(json(ResourceLocale())); });
  bindOperation<>(b, "WindowToggleFullscreen", [this] { return WindowToggleFullscreen(); });
  bindOperation<>(b, "WindowIsFullscreen", [this] { return WindowIsFullscreen(); });
  bindOperation<>(b, "WindowPrint", [this] { return WindowPrint(); });
  bindOperation<std::string>(b, "WindowSetTitle", [this](const std::string& title) { return WindowSetTitle(title); });
  bindOperation<>(b, "ShellConsumeLaunchIntent", [this] { return Result<json>(json(ShellConsumeLaunchIntent())); });
  bindOperation<>(b, "ShellConsumeWeChatImportIntent",
                  [this] { return Result<json>(json(ShellConsumeWeChatImportIntent())); });

  // Canvas operations on proposals, annotations, Markdown images, the QNAPP starter and
  // directory migration.
  bindOperation<json>(b, "CanvasDecideProposal", [this](const json& r) { return CanvasDecideProposal(r); });
  bindOperation<json>(b, "CanvasUpsertAnnotation", [this](const json& r) { return CanvasUpsertAnnotation(r); });
  bindOperation<json>(b, "CanvasSaveMarkdownAsset", [this](const json& r) { return CanvasSaveMarkdownAsset(r); });
  bindOperation<>(b, "CanvasCreateQNAppProject", [this] { return CanvasCreateQNAppProject(); });
  bindOperation<std::string, std::string, std::string>(
      b, "CanvasMigrateProjectDirectory",
      [this](const std::string& id, const std::string& parent, const std::string& name) {
        return CanvasMigrateProjectDirectory(id, parent, name);
      });

  // Canvas projects, files, previews, the MCP server with its OAuth consent and public URL
  // checks, the tunnel and the log.
  bindCanvasOperations(b);
  bindCanvasMCPOperations(b);
  // Chat canvases: creation, archive imports and appends, the canvas data, the user's
  // identity, attachments and the analysis download.
  bindChatOperations(*this, b);

  // Connectors: the list and catalog, approvals, installs, configurations, instances, their
  // tests, compute templates and runs, and the command-line tool's link.
  bindCanvasConnectorOperations(*this, b);
  // Skills: imports through dialogs, deletion and the project's selection.
  bindCanvasSkillOperations(*this, b);
  // Prompts for desktop AI programs: built, forwarded and pasted, or copied and the target opened.
  bindAgentForwardOperations(*this, b);
  // Speech synthesis: voices with picked reference audio, settings, jobs and their outputs.
  bindSpeechOperations(b);
  // Remote pages and downloads, staged files, jobs, results and the clipboard.
  bindFileOperations(b);
  // Platform runtimes and app environments.
  bindRuntimeOperations(b);
  // The phone bridge: its state and settings, pairing, the bound device, the file records and
  // the receive folder's dialogs.
  bindPhoneBridgeOperations(*this, b);
  // The AI bridge: providers and keys, tests and trials, app permissions, the usage log and
  // the generation calls of apps.
  bindAIBridgeOperations(*this, b);
  // The notification bridge: settings, channels and their test, the log, app permissions,
  // the apps' sends and features, and the user's side of the features.
  bindNotificationBridgeOperations(*this, b);
  // The data bridge: settings and the MySQL copies, apps' local databases, sources, datasets,
  // actions, syncs, the query log, grants and permission checks, and apps' data calls.
  bindDataBridgeOperations(*this, b);
  // Installed apps: the listing, launches and their closing, and the addresses of their files.
  bindAppOperations(b);
  bindRemoteWebOperations(b);
  bindBrowserOperations(b);
  // The operations on running web apps.
  bindWebOperations(b);
  // The host API that apps reach through their bridge: version, capabilities, runtimes, files,
  // jobs and diagnostics.
  bindHostAPIOperations(b);
  bindSystemEntryOperations(b);
  bindUpdateOperations(b);
  // The developer signer, packing of QNAPP projects (the Canvas's current one too), the build
  // environment, platform artifacts and the build slot's record and cancellation.
  bindPackagingOperations(*this, b);
  // The hosted MCP relay: status, switching on and off, token rotation, warm-up, restart.
  bindOfficialMCPOperations(b);
  // Dialogs the page answers when the shell has no window of its own, the folder listing of
  // its file dialogs, and what the shell shows. They read and change no engine state.
  bindShellDialogOperations(*this, b);
  return b;
}

StreamedOperationTable App::StreamedBindings() {
  StreamedOperationTable t;
  bindChatStreamedOperations(*this, t);
  bindAppImportStreamedOperations(*this, t);
  return t;
}

}  // namespace quarnel::app
