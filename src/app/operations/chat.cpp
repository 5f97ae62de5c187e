// The interface's chat canvas operations (see chat.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/operations/canvas_forward.h"
#include "app/operations/chat.h"
#include "app/operations/phone_bridge.h"
#include "app/shell/binding_status.h"
#include "app/shell/streamed_arguments.h"
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/system_open.h"
#include "chat_import/chat_records.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::app {

namespace {

using canvas::CanvasService;
using S = std::string;
using Paths = std::vector<std::string>;

// Longest header (the text before the first comma) a data URL may have.
constexpr size_t kDataURLHeaderLimit = 64 << 10;

// The text after the last "." that follows the last "/", with the dot; "" without one.
std::string extensionAfterLastSlash(std::string_view p) {
  // The last dot counts even when it leads the name: "a/b.tar.gz" gives ".gz" and ".zip" gives
  // ".zip", while "a.zip/b" gives "" because its dot lies before the last slash.
  const size_t slash = p.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// The archive of an import: the paths as given, or the dialog's choice when there are none;
// more than one is refused with `tooMany` before any service call.
Result<std::string> chooseChatArchive(App& app, ChatPlatformKind p, Paths paths, const char* tooMany) {
  // The dialog's choice replaces the empty list, so both routes end with a path to move out of it.
  // An empty choice means the user cancelled and comes back as an error, which stops the caller
  // before the import.
  if (paths.empty()) {
    auto shell = app.windowShell();
    if (!shell) return Fail(shell.error());
    auto chosen = (*shell)->OpenFileDialog(chatArchiveDialog(p));
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
    paths = {std::move(*chosen)};
  }
  if (paths.size() > 1) return Fail(tooMany);
  return std::move(paths.front());
}

// A shared archive's import: the share inbox's original name goes to the service, and the
// inbox learns the outcome (the archive leaves it, or is kept as failed with the error).
template <class F>
Result<json> handOverSharedArchive(App& app, const std::string& path, F&& importWithName) {
  // The inbox needs the outcome, so the import runs to its end first. The inbox is told on success
  // and on failure alike, and r has to be read for that before it is moved into the answer.
  Result<canvas::CanvasProject> r = importWithName(app.weChatSharedArchiveOriginalName(path));
  app.finishWeChatSharedArchive(path, r ? std::nullopt : std::optional<Error>(r.error()));
  return toAnswer(std::move(r));
}

// A chat record, or a list of them, as the table answers it.
template <class T>
Result<json> chatRecordAnswer(Result<T> r) {
  if (!r) return Fail(r.error());
  return json(chat_import::toJSON(*r));
}
template <class T>
Result<json> chatRecordAnswer(Result<std::vector<T>> r) {
  if (!r) return Fail(r.error());
  // Starting from an array makes an empty list answer [] and not null.
  json out = json::array();
  for (const T& item : *r) out.push_back(json(chat_import::toJSON(item)));
  return out;
}

// Removes the temporary archive of a data-URL import on every way out.
struct TemporaryArchive {
  std::string path;
  // An empty path means there is nothing to remove, either because no file was made or because the
  // path was handed on. A copy of this struct would unlink the same file again, so keep it as one
  // local.
  ~TemporaryArchive() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<json> importChatArchiveData(App& app, ChatPlatformKind p, const S& canvasID, const S& fileName,
                                   const TextPieces& dataURL) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(app, keep);
  if (!canvas) return Fail(canvas.error());
  // The name is checked before any decoding, so a wrong file type costs no temporary file.
  if (!chatFileNameIsZIP(fileName)) {
    return Fail(p == ChatPlatformKind::kWeChat ? kChatWeChatDataNotZIP : kChatWhatsAppDataNotZIP);
  }
  auto written = writeChatArchiveFromDataURLPieces(p, dataURL);
  if (!written) return Fail(written.error());
  // From here this guard owns the file. A return statement builds its answer before locals are
  // destroyed, so the archive exists throughout the import and is gone once the function returns.
  // The user's file name goes along separately, since the temporary name says nothing about it.
  TemporaryArchive archive{std::move(*written)};
  if (p == ChatPlatformKind::kWeChat) {
    return toAnswer((*canvas)->chat().ImportWeChatArchiveIntoProject(canvasID, archive.path, fileName));
  }
  return toAnswer((*canvas)->chat().ImportWhatsAppArchiveIntoProject(canvasID, archive.path, fileName));
}

// Reads the phone's file as one data URL and feeds it to importChatArchiveData as a single text,
// with the bridge's file name in place of one sent by the page. The ZIP check, the size limit and
// the cleanup are therefore those of a data-URL import.
Result<json> importChatArchiveFromPhoneBridge(App& app, ChatPlatformKind p, const S& canvasID, const S& fileID) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->PhoneBridge) return Fail(kPhoneBridgeUnavailable);
  auto payload = (*eng)->PhoneBridge->ReadFile(fileID);
  if (!payload) return Fail(payload.error());
  const std::string name = payload->name;
  // Moved because the text can be as large as a whole archive; the local then has to last until
  // the import returns.
  const std::string dataURL = std::move(payload->dataUrl);
  payload->dataUrl.clear();
  return importChatArchiveData(app, p, canvasID, name, wholeTextPieces(dataURL));
}

Result<json> downloadChatAnalysis(App& app, ChatPlatformKind p, const S& canvasID) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(app, keep);
  if (!canvas) return Fail(canvas.error());
  // Fetched before the dialog opens, so a canvas the service cannot name fails without asking the
  // user for a path. The same call serves both platforms; p only shapes the dialog.
  auto name = (*canvas)->chat().WeChatProjectName(canvasID);
  if (!name) return Fail(name.error());
  auto shell = app.windowShell();
  if (!shell) return Fail(shell.error());
  auto chosen = (*shell)->SaveFileDialog(chatAnalysisSaveDialog(p, *name));
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  // The export and the answer both use this final path: choosing "/tmp/report" writes and returns
  // "/tmp/report.html".
  const std::string target = chatAnalysisSavePath(*chosen);
  if (auto st = (*canvas)->chat().ExportWeChatAnalysis(canvasID, target); !st) return Fail(st.error());
  return json(target);
}

// The page's path is not opened as given: the service resolves it for this canvas first, and a
// path it cannot resolve ends here with its error.
Status openChatAsset(App& app, const S& canvasID, const S& path) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(app, keep);
  if (!canvas) return Fail(canvas.error());
  auto resolved = (*canvas)->chat().ResolveWeChatAssetPath(canvasID, path);
  if (!resolved) return Fail(resolved.error());
  return openInDefaultApplication(*resolved);
}

}  // namespace

// ---- rules ----

const char* chatPlatformWord(ChatPlatformKind p) { return p == ChatPlatformKind::kWeChat ? "wechat" : "whatsapp"; }
// This label goes into text the user reads. The word above becomes part of a temporary file's
// name, so it must not contain a slash.
const char* chatPlatformLabel(ChatPlatformKind p) { return p == ChatPlatformKind::kWeChat ? "微信" : "WhatsApp"; }

DialogOptions chatArchiveDialog(ChatPlatformKind p) {
  DialogOptions o;
  if (p == ChatPlatformKind::kWeChat) {
    o.title = "选择微信聊天记录 ZIP";
    o.filters = {{"微信聊天记录 ZIP (*.zip)", "*.zip"}};
  } else {
    o.title = "选择 WhatsApp 聊天记录 ZIP";
    o.filters = {{"WhatsApp 聊天记录 ZIP (*.zip)", "*.zip"}};
  }
  return o;
}

// Replaces byte for byte, then trims: " A/B:C " becomes "A-B-C". Control characters turn into "-"
// before the trim, so a lone newline gives "-", while a name of spaces is trimmed to nothing and
// becomes "微信聊天" or "WhatsApp聊天".
std::string chatAnalysisBaseName(ChatPlatformKind p, std::string_view canvasName) {
  std::string out(canvasName);
  for (char& c : out) {
    // Compared as unsigned: where char is signed, the UTF-8 bytes of a Chinese name are negative
    // and would count as below 32, turning the name into dashes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      c = '-';
      continue;
    }
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '-';
        break;
      default:
        break;
    }
  }
  out = TrimSpace(out);
  if (out.empty()) out = std::string(chatPlatformLabel(p)) + "聊天";
  return out;
}

DialogOptions chatAnalysisSaveDialog(ChatPlatformKind p, std::string_view canvasName) {
  DialogOptions o;
  o.title = fmt::format("下载{}聊天分析", chatPlatformLabel(p));
  // A canvas named "A/B" proposes "A-B-分析结果.html".
  o.defaultFilename = chatAnalysisBaseName(p, canvasName) + "-分析结果.html";
  o.filters = {{"HTML 文件 (*.html)", "*.html"}};
  return o;
}

// Judges the name, not the content: " Chat.ZIP " passes, "chat.zip.txt" fails on ".txt", and a
// name without a dot fails on "".
bool chatFileNameIsZIP(std::string_view name) {
  return EqualFold(extensionAfterLastSlash(TrimSpace(name)), ".zip");
}

// Another ending is kept and extended, not replaced: "report.htm" becomes "report.htm.html", while
// "Report.HTML" stays as it is.
std::string chatAnalysisSavePath(std::string_view chosen) {
  std::string out(chosen);
  if (!EqualFold(extensionAfterLastSlash(out), ".html")) out += ".html";
  return out;
}

// Runs the piecewise decoder over one text: the source gives the whole URL once and then empty
// views, which mark the end. An empty URL thus ends before any comma and is refused as unreadable.
Result<std::string> writeChatArchiveFromDataURL(ChatPlatformKind p, std::string_view dataURL, uint64_t limit) {
  bool given = false;
  return writeChatArchiveFromDataURLPieces(
      p,
      [&]() -> Result<std::string_view> {
        if (given) return std::string_view();
        given = true;
        return dataURL;
      },
      limit);
}

// Pulls pieces until the comma appears, then lets the decoder go on pulling from the same source.
// For the pieces "data:;base", "64,UEsD" and "BA==" the header becomes "data:;base64", rest keeps
// "UEsD", and the decoder fetches "BA==" itself. Without rest, the payload that shared a piece
// with the comma would be lost.
Result<std::string> writeChatArchiveFromDataURLPieces(ChatPlatformKind p, const TextPieces& pieces, uint64_t limit) {
  // The header: the text up to the first comma.
  std::string header;
  std::string rest;
  for (;;) {
    auto piece = pieces();
    if (!piece) return Fail(piece.error());
    // An empty piece is the end of the text, here reached before any comma.
    if (piece->empty()) return Fail(kChatDataUnreadable);
    const size_t comma = piece->find(',');
    if (comma == std::string_view::npos) {
      header.append(*piece);
      // Stops a body that sends no comma from piling up in memory: the piece that takes the header
      // past 65,536 bytes ends the import.
      if (header.size() > kDataURLHeaderLimit) return Fail(kChatDataUnreadable);
      continue;
    }
    header.append(piece->substr(0, comma));
    rest.assign(piece->substr(comma + 1));
    break;
  }
  // Without this marker a data URL carries percent-encoded text, which a base64 decoder would
  // misread. The check comes before a file is made.
  if (ToLower(header).find(";base64") == std::string::npos) return Fail(kChatDataUnreadable);

  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  TemporaryArchive archive{path::Join({dir, std::string("quarnel-") + chatPlatformWord(p) + "-XXXXXX"}) + ".zip"};
  // mkstemps writes the random characters over the X's in this very string, so archive.path then
  // holds the real name for the guard. The 4 is the length of ".zip", the ending it must leave in
  // place.
  const int fd = ::mkstemps(archive.path.data(), 4);
  if (fd < 0) {
    // No file was made, so the guard must have no name to unlink.
    archive.path.clear();
    return Fail(Error::System("create temporary file", dir, errno));
  }
  auto written = decodeBase64PiecesInto(fd, archive.path, rest, pieces, limit);
  Status st = Ok();
  if (!written) st = Fail(written.error());
  // close stands on the left of the && so that it runs on every path; st on the right only keeps a
  // close error from replacing an earlier decoding error. A failed close counts as a failure
  // because it can report a write that did not reach the disk.
  if (::close(fd) != 0 && st) st = Fail(Error::System("close", archive.path, errno));
  if (!st) return Fail(st.error());
  // The one byte written past the limit is what tells too large from just fitting: with a limit of
  // 10, a count of 10 passes and 11 is refused, and the guard removes the file.
  if (*written > limit) return Fail(kChatDataTooLarge);
  // Emptying the path disarms the guard, which leaves the file to the caller.
  return std::exchange(archive.path, std::string());
}

// ---- the table ----

void bindChatOperations(App& app, OperationTable& b) {
  using K = ChatPlatformKind;
  // The handlers are called after this function has returned, so they copy this pointer, directly
  // or within canvasCall. The App must outlive the table.
  App* a = &app;
  auto canvasCall = [a](auto fn) { return forwardToCanvas(*a, fn); };

  bindOperation<S>(b, "CanvasCreateWeChatProject", [canvasCall](const S& locale) {
    return canvasCall([&](CanvasService& c) { return c.chat().CreateWeChatProject({locale}); });
  });
  bindOperation<S>(b, "CanvasCreateWhatsAppProject", [canvasCall](const S& locale) {
    return canvasCall([&](CanvasService& c) { return c.chat().CreateWhatsAppProject({locale}); });
  });

  // Imports and appends of archives given as paths or chosen in the dialog; a new canvas from
  // a WhatsApp export is a WhatsApp canvas.
  bindOperation<Paths, S>(b, "CanvasCreateWeChatFromArchive", [a](Paths paths, const S& locale) -> Result<json> {
    std::shared_ptr<engine::Engine> keep;
    auto canvas = canvasOf(*a, keep);
    if (!canvas) return Fail(canvas.error());
    // Comes after the Canvas lookup, so the user is not asked to choose a file when there is no
    // Canvas to import it.
    auto path = chooseChatArchive(*a, K::kWeChat, std::move(paths), kChatOneWeChatArchive);
    if (!path) return Fail(path.error());
    return handOverSharedArchive(*a, *path, [&](const std::string& original) {
      return (*canvas)->chat().CreateChatProjectFromHandedArchive(*path, original, {locale});
    });
  });
  bindOperation<S, Paths>(b, "WeChatAppendArchiveToCanvas", [a](const S& id, const Paths& paths) -> Result<json> {
    std::shared_ptr<engine::Engine> keep;
    auto canvas = canvasOf(*a, keep);
    if (!canvas) return Fail(canvas.error());
    // There is no dialog on this route, so an empty list is refused just like two paths.
    if (paths.size() != 1) return Fail(kChatAppendNeedsOneArchive);
    return handOverSharedArchive(*a, paths.front(), [&](const std::string& original) {
      return (*canvas)->chat().AppendWeChatArchiveToProject(id, paths.front(), original);
    });
  });
  // Binds one set of names per platform, such as "WeChatGetCanvasData" and
  // "WhatsAppGetCanvasData". The handlers run after the loop has ended, so p and wechat are
  // captured by value.
  for (K p : {K::kWeChat, K::kWhatsApp}) {
    const bool wechat = p == K::kWeChat;
    const S prefix = wechat ? "WeChat" : "WhatsApp";
    bindOperation<S, Paths>(b, prefix + "ImportArchiveIntoCanvas", [a, p, wechat](const S& id, Paths paths) -> Result<json> {
      std::shared_ptr<engine::Engine> keep;
      auto canvas = canvasOf(*a, keep);
      if (!canvas) return Fail(canvas.error());
      auto path = chooseChatArchive(*a, p, std::move(paths), wechat ? kChatOneWeChatArchive : kChatOneWhatsAppArchive);
      if (!path) return Fail(path.error());
      if (wechat) return toAnswer((*canvas)->chat().ImportWeChatArchiveIntoProject(id, *path, ""));
      return toAnswer((*canvas)->chat().ImportWhatsAppArchiveIntoProject(id, *path, ""));
    });
    bindOperation<S, S, S>(b, prefix + "ImportArchiveData", [a, p](const S& id, const S& name, const S& dataURL) {
      return importChatArchiveData(*a, p, id, name, wholeTextPieces(dataURL));
    });
    bindOperation<S, S>(b, prefix + "ImportArchiveFromPhoneBridge", [a, p](const S& id, const S& fileID) {
      return importChatArchiveFromPhoneBridge(*a, p, id, fileID);
    });

    // Reads, the identity and attachments: the same service operations serve both platforms.
    bindOperation<S>(b, prefix + "GetCanvasData", [canvasCall](const S& id) {
      return canvasCall([&](CanvasService& c) { return chatRecordAnswer(c.chat().GetWeChatCanvasData(id)); });
    });
    bindOperation<S, S, S>(b, prefix + "SetIdentity", [canvasCall](const S& id, const S& status, const S& name) {
      return canvasCall(
          [&](CanvasService& c) { return chatRecordAnswer(c.chat().SetWeChatIdentity(id, status, name)); });
    });
    bindOperation<>(b, prefix + "ListIdentityHistory", [canvasCall, wechat] {
      return canvasCall([&](CanvasService& c) {
        // Unlike the canvas reads, which name a canvas, the history has no canvas id to go by, so
        // the platform picks the service call.
        return chatRecordAnswer(wechat ? c.chat().ListWeChatIdentityHistory()
                                       : c.chat().ListWhatsAppIdentityHistory());
      });
    });
    bindOperation<S>(b, prefix + "DeleteIdentityHistory", [canvasCall, wechat](const S& itemID) {
      return canvasCall([&](CanvasService& c) {
        return chatRecordAnswer(wechat ? c.chat().DeleteWeChatIdentityHistory(itemID)
                                       : c.chat().DeleteWhatsAppIdentityHistory(itemID));
      });
    });
    bindOperation<S>(b, prefix + "GetAnalysisPreview", [canvasCall](const S& id) {
      return canvasCall([&](CanvasService& c) { return chatRecordAnswer(c.chat().GetWeChatAnalysisPreview(id)); });
    });
    bindOperation<S, S>(b, prefix + "ReadAsset", [canvasCall](const S& id, const S& path) {
      return canvasCall([&](CanvasService& c) { return c.chat().ReadWeChatAsset(id, path); });
    });
    bindOperation<S, S>(b, prefix + "OpenAsset", [a](const S& id, const S& path) { return openChatAsset(*a, id, path); });
    bindOperation<S>(b, prefix + "DownloadAnalysis", [a, p](const S& id) { return downloadChatAnalysis(*a, p, id); });
  }
  bindOperation<S, S>(b, "CanvasGetChatAssetURL", [canvasCall](const S& id, const S& path) {
    return canvasCall([&](CanvasService& c) { return c.chat().GetChatAssetURL(id, path); });
  });
}

// Uses the same names as the ordinary data imports. There the data URL is the third argument; here
// args holds only the canvas id and the file name, and the URL comes through text. Both routes end
// in importChatArchiveData, so they share its checks and cleanup.
void bindChatStreamedOperations(App& app, StreamedOperationTable& table) {
  App* a = &app;
  for (ChatPlatformKind p : {ChatPlatformKind::kWeChat, ChatPlatformKind::kWhatsApp}) {
    const S name = std::string(p == ChatPlatformKind::kWeChat ? "WeChat" : "WhatsApp") + "ImportArchiveData";
    table[name] = StreamedBinding{2, [a, p, name](const json& args, const TextPieces& text, const json&) -> Result<json> {
                                    // The canvas id and the file name, checked as the table checks them.
                                    for (size_t i = 0; i < 2; ++i) {
                                      // The size is tested before args[i] is read, so a short
                                      // array is refused and not read past its end. With ["c1", 5]
                                      // the first pass succeeds and the second reports argument 2.
                                      if (!args.is_array() || args.size() != 2 || !args[i].is_string()) {
                                        return Fail(kInvalidArgumentCode,
                                                    fmt::format("{}: argument {} must be a string", name, i + 1));
                                      }
                                    }
                                    return importChatArchiveData(*a, p, args[0].get<S>(), args[1].get<S>(), text);
                                  }};
  }
}

}  // namespace quarnel::app
