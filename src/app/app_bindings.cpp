// The table of operations the interface calls on the application object. Each entry takes
// the JSON array of the call's positional arguments, checks their number and types, and
// answers the operation's result as JSON (null for an operation without one).
#include <fmt/format.h>

#include "app/app.h"

namespace quarnel::app {

namespace {

const char* jsonTypeName(const json& v) {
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
  if (!args.is_array()) return Fail(fmt::format("{}: arguments must be a JSON array", op));
  if (args.size() != n) {
    return Fail(fmt::format("{}: expected {} argument{}, got {}", op, n, n == 1 ? "" : "s", args.size()));
  }
  return Ok();
}

Result<bool> boolArg(std::string_view op, const json& args, size_t i) {
  const json& v = args[i];
  if (!v.is_boolean()) {
    return Fail(fmt::format("{}: argument {} must be a boolean, got {}", op, i + 1, jsonTypeName(v)));
  }
  return v.get<bool>();
}

Result<std::string> stringArg(std::string_view op, const json& args, size_t i) {
  const json& v = args[i];
  if (!v.is_string()) {
    return Fail(fmt::format("{}: argument {} must be a string, got {}", op, i + 1, jsonTypeName(v)));
  }
  return v.get<std::string>();
}

Result<json> objectArg(std::string_view op, const json& args, size_t i) {
  const json& v = args[i];
  if (!v.is_object()) {
    return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonTypeName(v)));
  }
  return v;
}

Result<json> statusResult(const Status& st) {
  if (!st) return Fail(st.error());
  return json(nullptr);
}

}  // namespace

OperationTable App::Bindings() {
  OperationTable b;
  b["CanvasSetPreventDisplaySleep"] = [this](const json& args) -> Result<json> {
    constexpr std::string_view op = "CanvasSetPreventDisplaySleep";
    if (auto st = expectArgCount(op, args, 1); !st) return Fail(st.error());
    auto enabled = boolArg(op, args, 0);
    if (!enabled) return Fail(enabled.error());
    return statusResult(CanvasSetPreventDisplaySleep(*enabled));
  };
  b["SyncLocale"] = [this](const json& args) -> Result<json> {
    constexpr std::string_view op = "SyncLocale";
    if (auto st = expectArgCount(op, args, 1); !st) return Fail(st.error());
    auto locale = stringArg(op, args, 0);
    if (!locale) return Fail(locale.error());
    SyncLocale(*locale);
    return json(nullptr);
  };
  b["ResourceLocale"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("ResourceLocale", args, 0); !st) return Fail(st.error());
    return json(ResourceLocale());
  };
  b["WindowToggleFullscreen"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("WindowToggleFullscreen", args, 0); !st) return Fail(st.error());
    auto full = WindowToggleFullscreen();
    if (!full) return Fail(full.error());
    return json(*full);
  };
  b["WindowIsFullscreen"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("WindowIsFullscreen", args, 0); !st) return Fail(st.error());
    auto full = WindowIsFullscreen();
    if (!full) return Fail(full.error());
    return json(*full);
  };
  b["WindowPrint"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("WindowPrint", args, 0); !st) return Fail(st.error());
    return statusResult(WindowPrint());
  };
  b["WindowSetTitle"] = [this](const json& args) -> Result<json> {
    constexpr std::string_view op = "WindowSetTitle";
    if (auto st = expectArgCount(op, args, 1); !st) return Fail(st.error());
    auto title = stringArg(op, args, 0);
    if (!title) return Fail(title.error());
    return statusResult(WindowSetTitle(*title));
  };
  b["ShellConsumeLaunchIntent"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("ShellConsumeLaunchIntent", args, 0); !st) return Fail(st.error());
    return json(ShellConsumeLaunchIntent());
  };
  b["ShellConsumeWeChatImportIntent"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("ShellConsumeWeChatImportIntent", args, 0); !st) return Fail(st.error());
    return json(ShellConsumeWeChatImportIntent());
  };
  // Canvas operations that take one record.
  const auto recordOperation = [&b, this](std::string_view name, Result<json> (App::*operation)(const json&)) {
    b[std::string(name)] = [this, name = std::string(name), operation](const json& args) -> Result<json> {
      if (auto st = expectArgCount(name, args, 1); !st) return Fail(st.error());
      auto record = objectArg(name, args, 0);
      if (!record) return Fail(record.error());
      return (this->*operation)(*record);
    };
  };
  recordOperation("CanvasDecideProposal", &App::CanvasDecideProposal);
  recordOperation("CanvasUpsertAnnotation", &App::CanvasUpsertAnnotation);
  recordOperation("CanvasSaveMarkdownAsset", &App::CanvasSaveMarkdownAsset);
  b["CanvasCreateQNAppProject"] = [this](const json& args) -> Result<json> {
    if (auto st = expectArgCount("CanvasCreateQNAppProject", args, 0); !st) return Fail(st.error());
    return CanvasCreateQNAppProject();
  };
  b["CanvasMigrateProjectDirectory"] = [this](const json& args) -> Result<json> {
    constexpr std::string_view op = "CanvasMigrateProjectDirectory";
    if (auto st = expectArgCount(op, args, 3); !st) return Fail(st.error());
    std::string texts[3];
    for (size_t i = 0; i < 3; ++i) {
      auto text = stringArg(op, args, i);
      if (!text) return Fail(text.error());
      texts[i] = std::move(*text);
    }
    return CanvasMigrateProjectDirectory(texts[0], texts[1], texts[2]);
  };
  return b;
}

}  // namespace quarnel::app
