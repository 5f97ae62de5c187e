// A seeded corpus of damaged inputs: archives, chat-record texts, WhatsApp exports and export
// chat.json files mutated from valid seeds run through the intake, the export decoder and the
// text parsers.
// Each case must end in a chat or one of the importers' own refusals, and nothing may be
// written outside the case's destination folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/strings.h"
#include "chat_import/archive_intake.h"
#include "chat_import/conversation_export.h"
#include "chat_import/wechat_text.h"
#include "chat_import/whatsapp_text.h"
#include "chat_test_support.h"

namespace quarnel::chat_import {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The refusals an importer may give; anything else is a fault.
bool knownFailure(const std::string& m) {
  // Compared whole. A new or reworded refusal in an importer has to be listed here, or the corpus
  // reports it as a fault. The request to choose a ZIP file is absent, since each archive case
  // writes a regular file named in.zip.
  static const char* exact[] = {"EXPORT_LIMIT_EXCEEDED",
                                "EXPORT_DISK_FULL",
                                "EXPORT_MESSAGE_LIMIT_EXCEEDED",
                                "EXPORT_MESSAGE_INVALID",
                                "EXPORT_HISTORY_INCOMPLETE",
                                "这不是有效的 ZIP 文件",
                                "ZIP 文件为空或文件数量过多",
                                "ZIP 包含不安全路径",
                                "ZIP 包含越界路径",
                                "ZIP 解压后的总大小超过限制",
                                kNoChatText,
                                kNoChatHeader,
                                kChatTextEncoding,
                                kNoWhatsAppChat,
                                kWhatsAppTextEncoding,
                                "路径越界"};
  for (const char* e : exact) {
    if (m == e) return true;
  }
  // These messages end in a name or detail that varies with the input, so just the start is
  // compared.
  static const char* prefixes[] = {
      "ZIP 包含不安全的符号链接: ", "ZIP 内文件过大: ", "ZIP 包含不安全路径: ", "无法读取 ZIP 文件项 "};
  for (const char* p : prefixes) {
    if (HasPrefix(m, p)) return true;
  }
  return false;
}

// Produces damaged copies of a seed from one random stream. Each method takes its string by value,
// so the caller's seed stays intact. Every Pick advances the stream: adding, removing or
// reordering one changes all the cases that follow it.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}
  // Returns 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0; callers test for
  // empty strings first.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Flip(std::string s) {
    const size_t flips = 1 + Pick(8);
    // Each round toggles one bit of one byte, so a pick of 3 XORs with 0x08. Two rounds can hit
    // the same bit and undo each other, so the result may equal the seed.
    for (size_t i = 0; i < flips && !s.empty(); ++i) s[Pick(s.size())] ^= static_cast<char>(1u << Pick(8));
    return s;
  }
  // Pick stays below the size, so a non-empty string loses at least its last byte and may be cut
  // to nothing.
  std::string Truncate(std::string s) { return s.substr(0, s.empty() ? 0 : Pick(s.size())); }
  // Overwrites a 4-byte size field of one local or central header with a lie.
  std::string LieSizes(std::string s) {
    std::vector<size_t> headers;
    // Every occurrence of the signature counts, including one that happens to lie in file data.
    // Resuming at p + 1 makes the search advance past each hit.
    for (size_t p = s.find("PK\x01\x02"); p != std::string::npos; p = s.find("PK\x01\x02", p + 1)) headers.push_back(p);
    for (size_t p = s.find("PK\x03\x04"); p != std::string::npos; p = s.find("PK\x03\x04", p + 1)) headers.push_back(p);
    // Without a header there is no size to falsify, so the case falls back to flipped bits.
    if (headers.empty()) return Flip(s);
    const size_t h = headers[Pick(headers.size())];
    const bool central = s.compare(h, 4, "PK\x01\x02") == 0;
    // In a central header the compressed size is at offset 20 and the uncompressed size at 24; a
    // local header has them at 18 and 22.
    const size_t field = h + (central ? (Pick(2) ? 20 : 24) : (Pick(2) ? 18 : 22));
    // Covers empty, tiny and huge claims; 0xFFFFFFFF is also the ZIP marker for a size kept in a
    // Zip64 field. The whole array is built first, so the random entry uses up a Pick even when
    // another value is chosen.
    const uint32_t values[] = {0, 1, 10, 0xFFFFFFFFu, 0x7FFFFFFFu, static_cast<uint32_t>(Pick(1 << 20))};
    const uint32_t v = values[Pick(6)];
    // A signature near the end may have no complete field after it; the string is then returned
    // unchanged. Otherwise the value is stored low byte first, so 10 becomes 0A 00 00 00.
    if (field + 4 <= s.size()) {
      for (int i = 0; i < 4; ++i) s[field + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
  }
  std::string LongLine(std::string s) {
    const size_t at = s.empty() ? 0 : Pick(s.size());
    // Inserts 1 to 200000 copies of a single byte. The index counts bytes, not characters, so a
    // run can consist of 0xC2 alone, which is not valid UTF-8. No newline is added, so the run
    // stays within one line.
    return s.insert(at, std::string(1 + Pick(200000), "x\xC2\xB7年:\r"[Pick(5)]));
  }
  std::string DeepJSON(std::string s) {
    const size_t depth = 1 + Pick(5000);
    const size_t at = s.find("\"rawText\"");
    // Two times in three the brackets balance; otherwise half of the closing ones are left out, so
    // a depth of 5 gives five opening and two closing brackets.
    std::string deep = std::string(depth, '[') + std::string(Pick(3) ? depth : depth / 2, ']');
    if (at == std::string::npos) return s + deep;
    // Lands before the first "rawText" key, inside the details object of the first message, so the
    // nesting sits within otherwise valid JSON.
    return s.insert(at, "\"deep\":" + deep + ",");
  }
  std::string RepeatKey(std::string s) {
    const char* keys[] = {"\"messages\"", "\"schemaVersion\"", "\"participants\"", "\"sourceId\""};
    const std::string k = keys[Pick(4)];
    const size_t at = s.find(k);
    if (at == std::string::npos) return s;
    // The key then appears twice, first with the number 1: "messages":1,"messages": [...]. This
    // tests a duplicate together with a value of the wrong type or version.
    return s.insert(at, k + ":1,");
  }

 private:
  std::mt19937 rng_;
};

// Runs three corpora through one Mutator: whole archives, chat-record text and chat.json. The text
// and JSON cases feed the parsers directly, so damage reaches them without first having to survive
// the ZIP checks.
TEST(ChatMutationCorpus, EveryCaseEndsInAChatOrARefusal) {
  TempDir dir;
  const std::string script = std::string(chat_testing::kZipPreamble) + R"PY(
import json
out = sys.argv[1]
record = "·张三\n2024年2月1日 09:05\n早上好 img/a.png\n\n·李四\n2024年2月1日 09:06\n[文件] doc.pdf\n"
z = zf(out + "/record.zip")
add(z, "聊天记录.txt", record)
add(z, "img/a.png", b"\x89PNG" * 50)
add(z, "doc.pdf", b"%PDF" * 300)
add(z, "sub/", b"", 0o40755)
z.close()
chat = {"schemaVersion": 3, "sourceTextPath": "", "participants": ["甲"], "messages": [
  {"id": "m%d" % i, "index": i, "sender": "甲", "timeRaw": "2024年2月1日 09:05", "type": "text",
   "text": "hi %d" % i, "sourceId": "s%d" % i, "timestamp": i, "details": {"rawText": "hi"}} for i in range(1, 4)]}
chat["messages"][0]["assetPath"] = "extracted/attachments/p.png"
manifest = {"format": "quarnel.wechat.conversation.v1", "messageCount": 3, "historyComplete": True}
z = zf(out + "/export.zip")
add(z, "quarnelwechat-export.json", json.dumps(manifest))
add(z, "chat.json", json.dumps(chat, ensure_ascii=False))
add(z, "attachments/p.png", b"png")
z.close()
open(out + "/chat.json", "w").write(json.dumps(chat, ensure_ascii=False))
open(out + "/record.txt", "w").write(record)
)PY";
  auto made = chat_testing::RunPython(dir.path(), script, "'" + dir.path() + "'");
  ASSERT_TRUE(made.ok()) << made.output;
  // The seeds are held in memory, and each case writes its damaged bytes to in.zip, so the
  // originals on disk stay as they were built.
  const std::string seeds[] = {testing::ReadFileOrEmpty(dir.Sub("record.zip")),
                               testing::ReadFileOrEmpty(dir.Sub("export.zip"))};
  const std::string textSeed = testing::ReadFileOrEmpty(dir.Sub("record.txt"));
  const std::string jsonSeed = testing::ReadFileOrEmpty(dir.Sub("chat.json"));

  WeChatIntakeOptions options;
  options.availableBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  const CancelToken never;
  const auto perCase = std::chrono::seconds(30);  // a guard against hangs, far above a normal case
  Mutator mut(20241217);
  const std::string work = dir.Sub("work");
  int results = 0, refusals = 0;

  // A null err means that a chat was parsed. A failure must be a known refusal, and either outcome
  // must arrive within the time allowed. EXPECT lets the remaining cases run after a mismatch.
  auto check = [&](const std::string& what, const Error* err, auto started) {
    if (err == nullptr) {
      ++results;
    } else {
      ++refusals;
      EXPECT_TRUE(knownFailure(err->message())) << what << ": " << err->message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, perCase) << what;
  };

  for (int i = 0; i < 900; ++i) {
    const std::string& seed = seeds[i % 2];
    std::string bytes;
    switch (mut.Pick(3)) {
      case 0:
        bytes = mut.Flip(seed);
        break;
      case 1:
        bytes = mut.Truncate(seed);
        break;
      default:
        bytes = mut.LieSizes(seed);
        break;
    }
    // Starting from an empty folder means that whatever is listed afterwards was written by this
    // case.
    fs::remove_all(work);
    fs::create_directories(work);
    testing::WriteFileOrDie(dir.Sub("in.zip"), bytes);
    const auto started = std::chrono::steady_clock::now();
    const std::string what = "archive case " + std::to_string(i);
    auto digest = copyWeChatArchiveContext(never, dir.Sub("in.zip"), work + "/source.zip", options);
    // A refusal at any stage ends the case, and check runs once for it. Extraction reads the copy,
    // not in.zip, and parsing starts only when both steps before it succeeded.
    if (!digest) {
      check(what, &digest.error(), started);
    } else if (auto ex = extractWeChatArchiveContext(never, work + "/source.zip", work + "/extracted", options); !ex) {
      check(what, &ex.error(), started);
    } else {
      auto chat = detectAndParseWeChatChatContext(never, work + "/extracted");
      check(what, chat ? nullptr : &chat.error(), started);
    }
    // Nothing beside the copy and the extracted folder.
    for (const auto& e : fs::directory_iterator(work)) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "source.zip" || name == "extracted") << what << ": " << name;
    }
    // The parent folder is where an entry with .. in its name would end up. The names allowed here
    // belong to the seeds, the script and the test's own files.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "work" || name == "in.zip" || name == "script.py" || HasSuffix(name, ".zip") ||
                  name == "chat.json" || name == "record.txt")
          << what << ": " << name;
    }
  }

  for (int i = 0; i < 700; ++i) {
    std::string text;
    switch (mut.Pick(4)) {
      case 0:
        text = mut.Flip(textSeed);
        break;
      case 1:
        text = mut.Truncate(textSeed);
        break;
      case 2:
        text = mut.LongLine(textSeed);
        break;
      default:
        // A UTF-16 byte order mark, little-endian on odd cases and big-endian on even ones, stands
        // before UTF-8 bytes, so the mark and the content disagree.
        text = std::string(i % 2 ? "\xFF\xFE" : "\xFE\xFF") + mut.Flip(textSeed);
        break;
    }
    const auto started = std::chrono::steady_clock::now();
    StringReader r(text);
    // The list names the two files that the seed text mentions, so undamaged references can be
    // matched to attachments.
    auto chat = parseWeChatTextReader(r, std::vector<std::string>{"img/a.png", "doc.pdf"});
    check("text case " + std::to_string(i), chat ? nullptr : &chat.error(), started);
  }

  for (int i = 0; i < 700; ++i) {
    std::string text;
    switch (mut.Pick(4)) {
      case 0:
        text = mut.Flip(jsonSeed);
        break;
      case 1:
        text = mut.Truncate(jsonSeed);
        break;
      case 2:
        text = mut.DeepJSON(jsonSeed);
        break;
      default:
        text = mut.RepeatKey(jsonSeed);
        break;
    }
    const auto started = std::chrono::steady_clock::now();
    StringReader r(text);
    auto chat = decodeBoundedWeChatChat(r);
    check("json case " + std::to_string(i), chat ? nullptr : &chat.error(), started);
  }
  // Both outcomes must occur; otherwise the corpus could pass while refusing everything, or while
  // damaging nothing that matters.
  EXPECT_GT(results, 0);
  EXPECT_GT(refusals, 0);
}

// The seeds cover both export styles: bracketed times with invisible direction marks, and dashed
// lines with CRLF endings. The dashed one holds 13/02/2024 as well as 02/13/24, so the inference
// of day and month order meets conflicting evidence.
TEST(ChatMutationCorpus, WhatsAppCasesEndInAChatOrARefusal) {
  TempDir dir;
  const std::string script = std::string(chat_testing::kZipPreamble) + R"PY(
out = sys.argv[1]
ios = ("\ufeff[13/02/2024, 10:00:00] Trip: \u200eMessages and calls are end-to-end encrypted.\n"
       "[13/02/2024, 10:00:05] Alice: \u200e<attached: 00000012-PHOTO.jpg>\n"
       "[13/02/2024, 3:01:00\u202fPM] Bob: POLL:\nLunch?\nOPTION: Pizza (3 votes)\nOPTION: Sushi\n"
       "[13/02/2024, 15:02:00] Alice: hello <This message was edited>\nmore\n"
       "[13/02/2024, 15:03:00] Bob: \u200eaudio omitted\n")
android = ("13/02/2024, 10:00 - Alice created group Trip\r\n"
           "13/02/2024, 10:01 - Alice: IMG-1.webp (file attached)\r\n"
           "13/02/2024, 10:02 - Bob: <Media omitted>\r\n"
           "02/13/24, 下午3:05 - Bob: 投票：\r\n午饭？\r\n选项：面（1 票）\r\n")
z = zf(out + "/ios.zip")
add(z, "_chat.txt", ios)
add(z, "00000012-PHOTO.jpg", b"\xff\xd8\xff" * 100)
add(z, "__MACOSX/._chat.txt", b"fork")
z.close()
z = zf(out + "/android.zip")
add(z, "WhatsApp Chat with Trip.txt", android)
add(z, "Media/IMG-1.webp", b"RIFF" * 50)
add(z, "notes.txt", "no messages here\n")
z.close()
open(out + "/ios.txt", "w").write(ios)
open(out + "/android.txt", "w").write(android)
)PY";
  auto made = chat_testing::RunPython(dir.path(), script, "'" + dir.path() + "'");
  ASSERT_TRUE(made.ok()) << made.output;
  const std::string archives[] = {testing::ReadFileOrEmpty(dir.Sub("ios.zip")),
                                  testing::ReadFileOrEmpty(dir.Sub("android.zip"))};
  const std::string texts[] = {testing::ReadFileOrEmpty(dir.Sub("ios.txt")),
                               testing::ReadFileOrEmpty(dir.Sub("android.txt"))};

  WeChatIntakeOptions options;
  options.availableBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  options.platformWord = "WhatsApp";
  const CancelToken never;
  const auto perCase = std::chrono::seconds(30);  // a guard against hangs, far above a normal case
  Mutator mut(20261217);
  const std::string work = dir.Sub("work");
  int results = 0, refusals = 0;
  auto check = [&](const std::string& what, const Error* err, auto started) {
    if (err == nullptr) {
      ++results;
    } else {
      ++refusals;
      EXPECT_TRUE(knownFailure(err->message())) << what << ": " << err->message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, perCase) << what;
  };

  for (int i = 0; i < 600; ++i) {
    const std::string& seed = archives[i % 2];
    const size_t how = mut.Pick(3);
    const std::string bytes = how == 0 ? mut.Flip(seed) : how == 1 ? mut.Truncate(seed) : mut.LieSizes(seed);
    fs::remove_all(work);
    fs::create_directories(work);
    testing::WriteFileOrDie(dir.Sub("in.zip"), bytes);
    const auto started = std::chrono::steady_clock::now();
    const std::string what = "WhatsApp archive case " + std::to_string(i);
    auto digest = copyWeChatArchiveContext(never, dir.Sub("in.zip"), work + "/source.zip", options);
    if (!digest) {
      check(what, &digest.error(), started);
    } else if (auto ex = extractWeChatArchiveContext(never, work + "/source.zip", work + "/extracted", options); !ex) {
      check(what, &ex.error(), started);
    } else {
      auto chat = detectAndParseWhatsAppChat(never, work + "/extracted");
      check(what, chat ? nullptr : &chat.error(), started);
      // A parsed chat may point to attachments only below extracted/, or leave the path empty when
      // there is none.
      if (chat) {
        for (const auto& m : chat->first.messages) {
          EXPECT_TRUE(m.assetPath.empty() || HasPrefix(m.assetPath, "extracted/")) << what;
        }
      }
    }
  }

  // The limits are lowered so that LongLine can cross them: a run of 100000 bytes breaks the line
  // limit alone, and one of 150000 breaks the text limit too.
  ChatParseLimits small;
  small.maxLineBytes = 65536;
  small.maxTextBytes = 131072;
  for (int i = 0; i < 800; ++i) {
    const std::string& seed = texts[i % 2];
    const size_t how = mut.Pick(3);
    const std::string text = how == 0 ? mut.Flip(seed) : how == 1 ? mut.Truncate(seed) : mut.LongLine(seed);
    const auto started = std::chrono::steady_clock::now();
    // Inferring the date order consumes its reader, so the parse below starts again from a fresh
    // one over the same text.
    StringReader orderReader(text);
    auto order = inferWhatsAppDateOrder(orderReader, small);
    if (!order) {
      // A refusal during inference is a valid end of the case; the continue keeps it from being
      // counted twice.
      check("WhatsApp text case " + std::to_string(i), &order.error(), started);
      continue;
    }
    StringReader r(text);
    auto chat = parseWhatsAppTextReader(r, {"00000012-PHOTO.jpg", "Media/IMG-1.webp"}, *order, small);
    check("WhatsApp text case " + std::to_string(i), chat ? nullptr : &chat.error(), started);
  }
  EXPECT_GT(results, 0);
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace quarnel::chat_import
