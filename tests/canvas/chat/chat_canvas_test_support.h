// Shared pieces of the chat canvas tests: the peer into the service, WhatsApp and WeChat
// exports built by python3's zipfile, and a service on a temporary root in a fixed zone.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "canvas/workspace/disk_test_support.h"
#include "chat_import/chat_test_support.h"

namespace quarnel::canvas {

struct ChatCanvasTestPeer {
  static void setMoveHook(CanvasService& s, std::function<Status(std::string_view)> hook) {
    s.chat().chatImportMoveHook_ = std::move(hook);
  }
  static void setAvailableBytes(CanvasService& s, std::function<Result<uint64_t>(const std::string&)> f) {
    s.chat().chatIntake_.availableBytes = std::move(f);
  }
  static void setAppendWriteHook(CanvasService& s, std::function<Status(std::string_view)> hook) {
    s.chat().chatAppendWriteHook_ = std::move(hook);
  }
  static void setAssetKey(CanvasService& s, std::string key) { s.chat().chatAssetTestKey_ = std::move(key); }
  // The attachment server's address; empty while none runs.
  static std::string assetServerAddress(CanvasService& s) {
    std::lock_guard lock(s.chat().chatAssetMu_);
    return s.chat().chatAssets_ ? s.chat().chatAssets_->address() : "";
  }
  static size_t cachedCount(CanvasService& s) {
    std::shared_lock lock(s.core().stateMutex());
    return s.core().projectsLocked().size();
  }
};

namespace chat_canvas_testing {

using namespace disk_testing;
namespace fs = std::filesystem;
namespace ci = chat_import;



// An iOS export: an encryption note, texts, a photo at the root, a link with a second line
// and an omitted image.
constexpr const char* kIOSExport = R"PY(
photo = bytes(i % 256 for i in range(10240))
add(z, "_chat.txt", "\ufeff[13/02/2024, 10:00:00] Family: \u200eMessages and calls are end-to-end encrypted.\n"
    "[13/02/2024, 10:00:05] Alice: Hi all\n"
    "[13/02/2024, 10:01:00] Bob: \u200e<attached: 00000012-PHOTO.jpg>\n"
    "[13/02/2024, 10:02:00] Alice: see https://example.com\nsecond line\n"
    "[13/02/2024, 10:03:00] Bob: \u200eimage omitted\n")
add(z, "00000012-PHOTO.jpg", photo)
)PY";

// A conversation export whose manifest names the user.
constexpr const char* kConversationExport = R"PY(
import json
chat = {"schemaVersion": 3, "sourceTextPath": "", "participants": ["我", "她"], "messages": [
  {"id": "m1", "index": 1, "sender": "我", "timeRaw": "2024年2月1日 09:05", "type": "text", "text": "你好",
   "sourceId": "wx-1", "timestamp": 1706749500},
  {"id": "m2", "index": 2, "sender": "她", "timeRaw": "2024年2月1日 09:06", "type": "image", "text": "[图片]",
   "assetPath": "extracted/attachments/p.png", "sourceId": "wx-2", "timestamp": 1706749560}]}
manifest = {"format": "quarnel.wechat.conversation.v1", "messageCount": 2, "historyComplete": True,
            "conversationName": " 家人 ", "identity": "我", "missingAttachments": 1, "omittedMessages": 2,
            "omittedAttachments": 3}
add(z, "quarnelwechat-export.json", json.dumps(manifest, ensure_ascii=False))
add(z, "chat.json", json.dumps(chat, ensure_ascii=False))
add(z, "attachments/p.png", b"png")
)PY";

inline std::string photoBytes() {
  std::string out;
  for (int i = 0; i < 10240; ++i) out += static_cast<char>(i % 256);
  return out;
}

// Every path below `root` (folders with a trailing slash), sorted.
inline std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string sha256sum(const std::string& file) {
  auto r = quarnel::testing::RunShell("sha256sum '" + file + "'");
  return r.output.substr(0, 64);
}

class ChatCanvasTest : public DiskTest {
 protected:
  ChatCanvasTest() : tz_("TZ", "Asia/Shanghai") {}
  void SetUp() override {
    tzset();
    DiskTest::SetUp();
  }

  // A ZIP named `name` in the inputs folder, written by `body` (python with `z` open).
  std::string Zip(const std::string& name, const std::string& body) {
    const std::string file = inputs.Sub(name);
    const std::string script = std::string(ci::chat_testing::kZipPreamble) + "z = zf(sys.argv[1])\n" + body +
                               "\nz.close()\n";
    auto made = ci::chat_testing::RunPython(inputs.path(), script, "'" + file + "'");
    EXPECT_TRUE(made.ok()) << made.output;
    return file;
  }

  std::string canvasRoot() const { return dir.Sub("base"); }

  Result<ci::WeChatCanvasData> Data(const std::string& id) { return service->chat().GetWeChatCanvasData(id); }

  TempDir inputs;

 private:
  quarnel::testing::ScopedEnv tz_;
};

}  // namespace chat_canvas_testing
}  // namespace quarnel::canvas
