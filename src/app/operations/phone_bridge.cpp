// The interface's phone bridge operations. Each forward makes sure the engine exists, calls the
// service with its arguments as they came and answers the service's record (its own toJSON)
// or error unchanged. The folder chooser, the folder check and the file chooser work without
// the engine. Nothing here writes arguments or results to a log or into an error text: the
// session's addresses carry its bind token.
#include "app/operations/phone_bridge.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/engine_forward.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "phone_bridge/config.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::app {

using phone_bridge::PhoneBridgeAddFileRequest;
using phone_bridge::PhoneBridgeConfig;
using phone_bridge::PhoneBridgeCreateSessionRequest;
using phone_bridge::PhoneBridgeService;

// The settings record decoded over one whose members are all zero, false or empty, so that a
// key left out reaches the service as its zero value (autoPortSwitch false, not the default
// true) and the service's rules decide what it becomes.
template <>
struct argDecoder<PhoneBridgeConfig> {
  static Result<PhoneBridgeConfig> decode(std::string_view op, const json& v, size_t i) {
    // A non-object is refused before the merge. The index i counts from zero while the message
    // counts from one, so the first argument reads "argument 1".
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    PhoneBridgeConfig c;
    // These resets must come before the merge, which fills in the keys that are present. A member
    // added to the record with a non-zero default needs its own reset here, or a key left out
    // would reach the service as that default.
    c.transferConfigVersion = 0;
    c.port = 0;
    c.locale.clear();
    c.autoPortSwitch = false;
    c.allowQNAPP = false;
    c.qrCodeTTLSeconds = 0;
    c.maxFileSizeMB = 0;
    c.sendTaskTTLMinute = 0;
    // The merge's own error text is kept and prefixed with the operation and the argument's
    // position, so the caller can tell which value of which call was refused.
    if (auto st = phone_bridge::mergePhoneBridgeConfigJSON(v, c); !st) {
      return Fail(fmt::format("{}: argument {}: {}", op, i + 1, st.error().text()));
    }
    return c;
  }
};

// Null is refused here along with arrays and plain values, since a session request must be an
// object even when it has nothing to set.
template <>
struct argDecoder<PhoneBridgeCreateSessionRequest> {
  static Result<PhoneBridgeCreateSessionRequest> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = PhoneBridgeCreateSessionRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

template <>
struct argDecoder<PhoneBridgeAddFileRequest> {
  static Result<PhoneBridgeAddFileRequest> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    // The outcome of fromJSON goes back as it is, so unlike the session request above no operation
    // name or argument position is put before its text.
    return PhoneBridgeAddFileRequest::fromJSON(v);
  }
};

// The message requests: each key optional, a key of the wrong type refused naming it.
template <>
struct argDecoder<phone_bridge::PhoneBridgeGetMessagesRequest> {
  static Result<phone_bridge::PhoneBridgeGetMessagesRequest> decode(std::string_view op, const json& v, size_t i) {
    // Null passes as well as an object, so a caller without any filter need not build an empty
    // one; a string, number or array is still refused.
    if (!v.is_object() && !v.is_null()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = phone_bridge::PhoneBridgeGetMessagesRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

// Unlike the request for reading messages, null is no substitute for an object here: a message to
// send has to come with its keys.
template <>
struct argDecoder<phone_bridge::PhoneBridgeSendMessageRequest> {
  static Result<phone_bridge::PhoneBridgeSendMessageRequest> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = phone_bridge::PhoneBridgeSendMessageRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

// The transfer requests: each key optional, a key of the wrong type refused naming it.
template <>
struct argDecoder<phone_bridge::PhoneBridgeGetTransfersRequest> {
  static Result<phone_bridge::PhoneBridgeGetTransfersRequest> decode(std::string_view op, const json& v, size_t i) {
    // As with reading messages, null is let through to fromJSON, because a listing makes sense
    // without any filter.
    if (!v.is_object() && !v.is_null()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = phone_bridge::PhoneBridgeGetTransfersRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

// Control requests act on a transfer, so null is refused here although the listing request accepts
// it.
template <>
struct argDecoder<phone_bridge::PhoneBridgeTransferControlRequest> {
  static Result<phone_bridge::PhoneBridgeTransferControlRequest> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = phone_bridge::PhoneBridgeTransferControlRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

template <>
struct argDecoder<phone_bridge::PhoneBridgeCreateTransferBatchRequest> {
  static Result<phone_bridge::PhoneBridgeCreateTransferBatchRequest> decode(std::string_view op, const json& v,
                                                                            size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    auto r = phone_bridge::PhoneBridgeCreateTransferBatchRequest::fromJSON(v);
    if (!r) return Fail(fmt::format("{}: argument {}: {}", op, i + 1, r.error().text()));
    return r;
  }
};

template <>
struct argDecoder<phone_bridge::PhoneBridgeSendRequest> {
  static Result<phone_bridge::PhoneBridgeSendRequest> decode(std::string_view op, const json& v, size_t i) {
    if (!v.is_object()) {
      return Fail(fmt::format("{}: argument {} must be an object, got {}", op, i + 1, jsonKindName(v)));
    }
    // Only the object check adds the operation's name and the argument's position; whatever
    // fromJSON answers is passed on without them.
    return phone_bridge::PhoneBridgeSendRequest::fromJSON(v);
  }
};

namespace {

// Plain ASCII ranges keep the locale out of the decision, and a byte of a multi-byte UTF-8
// character ends the name: in "$HOME目录" the name is HOME. A digit may also come first, so "$1"
// asks for a variable named "1".
bool variableNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A folder written with a variable that is not set (or is empty) names no folder the user
// meant: "$UNSET/x" would otherwise be "/x", made at the root of the file system.
Error unsetVariable(const std::string& name) {
  // The code lets the page recognise this case without reading the text. The text names the
  // variable alone and leaves out the rest of what was typed.
  return Error(kPhoneBridgeDirectoryVariableUnset,
               fmt::format("接收目录中的环境变量 {} 没有设置或为空，请填写完整的目录路径", name));
}

// The value is copied into a string at once, because the pointer from getenv belongs to the
// environment and a later change there could invalidate it.
Result<std::string> variableValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return Fail(unsetVariable(name));
  return std::string(v);
}

// Replaces $NAME and ${NAME} (NAME of letters, digits and "_") by the variable's value; a
// variable that is not set or is empty refuses the whole text. A "$" followed by anything
// else, "${}" and an unclosed "${" stay as written.
Result<std::string> expandVariables(std::string_view s) {
  // One pass from left to right builds the result. A value is appended and not scanned again, so a
  // "$B" inside the value of $A stays literal and variables that mention each other cannot loop.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Ordinary characters are copied here, and so is a "$" at the very end of the text. The second
    // test also keeps s[start] below within the text.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    size_t start = i + 1;
    size_t end = start;
    const bool braced = s[start] == '{';
    // For "${NAME" the name begins after the brace. With the text "${" alone, start equals the
    // length, so the loop below does not run and nothing past the end is read.
    if (braced) start = end = i + 2;
    while (end < s.size() && variableNameChar(s[end])) ++end;
    // A name needs at least one character and, when braced, a "}" directly after it. "${A-b}"
    // therefore stays as written: the scan stops at "-", which is not the closing brace.
    const bool named = end > start && (!braced || (end < s.size() && s[end] == '}'));
    if (!named) {
      // Only the "$" is copied and the scan goes on at the next character, so a later variable is
      // still found: "$$HOME" gives "$" followed by the value of HOME.
      out.push_back(s[i++]);
      continue;
    }
    auto value = variableValue(std::string(s.substr(start, end - start)));
    // One refused variable drops everything built so far; a partly expanded path is not handed
    // out.
    if (!value) return Fail(value.error());
    out += *value;
    // The closing brace is skipped too. In "a${X}b" the name spans index 3 up to 4, the brace sits
    // at 4, and copying resumes at 5 with "b".
    i = braced ? end + 1 : end;
  }
  return out;
}

// Shared by the two file choosers below, so that importing files and merely picking paths show the
// same title.
DialogOptions addFilesDialog() {
  DialogOptions o;
  o.title = kPhoneBridgeAddFilesTitle;
  return o;
}

// Ties the forwards below to the engine's PhoneBridge accessor and to one text for an unavailable
// service. The callbacks passed in capture their arguments by reference, so they may run only
// during this call and must not be kept for later.
template <class F>
Result<json> forwardToPhoneBridge(App& app, F&& fn) {
  return forwardToService<&engine::Engine::PhoneBridge>(app, kPhoneBridgeUnavailable, std::forward<F>(fn));
}

}  // namespace

// The steps depend on their order: trim, home folder, variables, absolute, clean. Because "~" is
// handled before the variables, a "~" that comes out of a variable's value is not expanded and
// counts as an ordinary folder name.
Result<std::string> phoneBridgeResolveDirectory(std::string_view text) {
  std::string p = TrimSpace(text);
  if (p.empty()) return Fail(kPhoneBridgeDirectoryEmpty);
  if (p == "~" || p.starts_with("~/")) {
    auto home = UserHomeDir();
    if (!home) return Fail(home.error());
    // For "~/in" the two leading characters are dropped and "in" is joined to the home folder with
    // a slash. A bare "~" is handled apart, since substr(2) on a text of one character would
    // throw.
    p = p == "~" ? *home : *home + "/" + p.substr(2);
  }
  auto expanded = expandVariables(p);
  if (!expanded) return Fail(expanded.error());
  p = std::move(*expanded);
  // Tested after the expansion, because the leading slash may come from a value: "$HOME/in" starts
  // with "$" yet is absolute once expanded. Testing earlier would put the working folder in front
  // of it.
  if (!p.starts_with('/')) {
    auto abs = path::Abs(p);
    if (!abs) return Fail(abs.error());
    p = *abs;
  }
  // Cleaning comes last so that it sees the expanded text. Done first, it could reduce "$A/../x"
  // to "x" and an unset A would no longer be refused.
  return path::Clean(p);
}

// The callbacks keep a plain pointer to the application object, so it has to outlive the table
// they are stored in. The table itself is used only while binding.
void bindPhoneBridgeOperations(App& app, OperationTable& b) {
  App* a = &app;
  using S = std::string;
  using Svc = PhoneBridgeService;

  bindOperation<>(b, "PhoneBridgeGetState", [a] { return forwardToPhoneBridge(*a, [](Svc& s) { return s.GetState(); }); });
  bindOperation<PhoneBridgeConfig>(b, "PhoneBridgeSaveConfig", [a](const PhoneBridgeConfig& config) {
    return forwardToPhoneBridge(*a, [&](Svc& s) -> Result<phone_bridge::PhoneBridgeSnapshot> {
      // The service answers a snapshot together with a status, and the status decides: on failure
      // the snapshot is dropped and the error alone goes back. The return type is spelled out
      // because the two returns differ in type.
      auto [snapshot, st] = s.SaveConfig(config);
      if (!st) return Fail(st.error());
      return snapshot;
    });
  });
  bindOperation<PhoneBridgeCreateSessionRequest>(
      b, "PhoneBridgeCreateSession", [a](const PhoneBridgeCreateSessionRequest& req) {
        return forwardToPhoneBridge(*a, [&](Svc& s) { return s.CreateSession(req); });
      });
  bindOperation<phone_bridge::PhoneBridgeConnectByCodeRequest>(
      b, "PhoneBridgeConnectByCode", [a](const phone_bridge::PhoneBridgeConnectByCodeRequest& req) {
        // The request is taken apart here, and the service receives the code and the locale as
        // separate arguments.
        return forwardToPhoneBridge(*a, [&](Svc& s) { return s.ConnectByCode(req.code, req.locale); });
      });
  bindOperation<phone_bridge::PhoneBridgeBoostDiscoveryRequest>(
      b, "PhoneBridgeBoostDiscovery", [a](const phone_bridge::PhoneBridgeBoostDiscoveryRequest& req) {
        return forwardToPhoneBridge(*a, [&](Svc& s) { return s.BoostDiscovery(req.ttlSeconds, req.locale); });
      });
  bindOperation<>(b, "PhoneBridgeDisconnect",
                  [a] { return forwardToPhoneBridge(*a, [](Svc& s) { return s.Disconnect(); }); });
  bindOperation<PhoneBridgeAddFileRequest>(b, "PhoneBridgeAddFile", [a](const PhoneBridgeAddFileRequest& req) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.AddFile(req); });
  });
  bindOperation<S>(b, "PhoneBridgeReadFile", [a](const S& id) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.ReadFile(id); });
  });
  // What travels is a list of ids and the target's id, not file contents; the service call behind
  // it is MarkSentToApp.
  bindOperation<std::vector<S>, S>(b, "PhoneBridgeSendToApp", [a](const std::vector<S>& ids, const S& appId) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.MarkSentToApp(ids, appId); });
  });
  bindOperation<S>(b, "PhoneBridgeDeleteFile", [a](const S& id) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.DeleteFile(id); });
  });
  bindOperation<>(b, "PhoneBridgeClearFiles",
                  [a] { return forwardToPhoneBridge(*a, [](Svc& s) { return s.ClearFiles(); }); });

  // The message log.
  using phone_bridge::PhoneBridgeGetMessagesRequest;
  using phone_bridge::PhoneBridgeSendMessageRequest;
  bindOperation<PhoneBridgeGetMessagesRequest>(b, "PhoneBridgeGetMessages", [a](const PhoneBridgeGetMessagesRequest& r) {
    // The three values are passed by position, so their order has to follow the service's
    // signature and not that of the JSON keys.
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.GetMessages(r.before, r.afterCursor, r.limit); });
  });
  bindOperation<PhoneBridgeSendMessageRequest>(b, "PhoneBridgeSendMessage", [a](const PhoneBridgeSendMessageRequest& r) {
    // The request id goes along with the text and the session, also by position; keep the order
    // when a field is added.
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.SendMessage(r.sessionId, r.requestId, r.text); });
  });
  bindOperation<S>(b, "PhoneBridgeExportMessage", [a](const S& id) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.ExportMessage(id); });
  });
  bindOperation<S>(b, "PhoneBridgeDeleteMessage", [a](const S& id) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.DeleteMessage(id); });
  });
  bindOperation<>(b, "PhoneBridgeClearMessages",
                  [a] { return forwardToPhoneBridge(*a, [](Svc& s) { return s.ClearMessages(); }); });
  bindOperation<S>(b, "PhoneBridgeGetFilePreview", [a](const S& id) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.ReadPreview(id); });
  });

  // Resumable transfers.
  using phone_bridge::PhoneBridgeGetTransfersRequest;
  using phone_bridge::PhoneBridgeTransferControlRequest;
  bindOperation<PhoneBridgeGetTransfersRequest>(b, "PhoneBridgeGetTransfers", [a](const PhoneBridgeGetTransfersRequest& r) {
    // The page is wrapped in a Result explicitly, which gives this callback the same kind of
    // answer as the calls that can fail.
    return forwardToPhoneBridge(
        *a, [&](Svc& s) { return Result<phone_bridge::PhoneBridgeTransferPage>(s.GetTransfers(r)); });
  });
  bindOperation<PhoneBridgeTransferControlRequest>(b, "PhoneBridgeControlTransfer",
                                                   [a](const PhoneBridgeTransferControlRequest& r) {
                                                     return forwardToPhoneBridge(*a, [&](Svc& s) { return s.ControlTransfer(r); });
                                                   });
  bindOperation<>(b, "PhoneBridgeClearCompletedTransfers",
                  [a] { return forwardToPhoneBridge(*a, [](Svc& s) { return s.ClearCompletedTransfers(); }); });
  using phone_bridge::PhoneBridgeCreateTransferBatchRequest;
  using phone_bridge::PhoneBridgeSendRequest;
  bindOperation<PhoneBridgeSendRequest>(b, "PhoneBridgeSendToPhone", [a](const PhoneBridgeSendRequest& r) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.SendToPhone(r); });
  });
  bindOperation<PhoneBridgeCreateTransferBatchRequest>(
      b, "PhoneBridgeCreateTransferBatch", [a](const PhoneBridgeCreateTransferBatchRequest& r) {
        return forwardToPhoneBridge(*a, [&](Svc& s) { return s.CreateTransferBatch(r); });
      });
  bindOperation<S>(b, "PhoneBridgePrepareDownloadBundle", [a](const S& batchID) {
    return forwardToPhoneBridge(*a, [&](Svc& s) { return s.PrepareDownloadBundle(batchID); });
  });

  // The folder dialog starts at the current folder when it resolves to one that exists; the
  // choice is answered as the dialog gave it and changes no setting (the page saves it).
  bindOperation<S>(b, "PhoneBridgeChooseDirectory", [a](const S& current) -> Result<json> {
    Shell* shell = a->shell();
    // Without a window there is nothing to open the dialog on, so the call ends here before the
    // typed folder is even looked at.
    if (shell == nullptr) return Fail(kWindowNotReady);
    DialogOptions o;
    o.title = kPhoneBridgeChooseDirectoryTitle;
    // A folder that fails to resolve is no error here. Empty text, an unset variable or a missing
    // folder only leaves the dialog without a starting place, so the user can still pick a valid
    // one.
    if (auto dir = phoneBridgeResolveDirectory(current); dir && dirExists(*dir)) o.defaultDirectory = *dir;
    auto chosen = shell->OpenDirectoryDialog(o);
    if (!chosen) return Fail(chosen.error());
    // An empty path from a dialog that did not fail means the user closed it. It becomes the
    // cancel error, so the page does not mistake it for a chosen folder.
    if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
    return json(*chosen);
  });
  // Creates the folder along with missing parents and answers the resolved path, so the page gets
  // the absolute form of a text such as "~/in". Mode 0755 lets the owner write and others read and
  // enter, less what the umask removes.
  bindOperation<S>(b, "PhoneBridgeEnsureDirectory", [](const S& text) -> Result<json> {
    auto dir = phoneBridgeResolveDirectory(text);
    if (!dir) return Fail(dir.error());
    if (auto st = MkdirAll(*dir, 0755); !st) return Fail(st.error());
    return json(*dir);
  });
  bindOperation<>(b, "PhoneBridgeImportFilesDialog", [a] {
    // The dialog opens inside the forward, so a missing engine or service is reported before the
    // user has spent time picking files.
    return forwardToPhoneBridge(*a, [&](Svc& s) -> Result<std::vector<phone_bridge::PhoneBridgeFile>> {
      Shell* shell = a->shell();
      if (shell == nullptr) return Fail(kWindowNotReady);
      auto chosen = shell->OpenMultipleFilesDialog(addFilesDialog());
      if (!chosen) return Fail(chosen.error());
      // A cancel ends here with its own error, and ImportFiles is not called with an empty list.
      if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
      return s.ImportFiles(*chosen);
    });
  });
  // The same dialog for callers that only want the paths: a cancel is an empty list.
  bindOperation<>(b, "PhoneBridgeChooseFiles", [a]() -> Result<json> {
    Shell* shell = a->shell();
    if (shell == nullptr) return Fail(kWindowNotReady);
    auto chosen = shell->OpenMultipleFilesDialog(addFilesDialog());
    // Only a cancel counts as an empty list; a dialog that failed still answers its error.
    if (!chosen) return Fail(chosen.error());
    return json(*chosen);
  });
}

}  // namespace quarnel::app
