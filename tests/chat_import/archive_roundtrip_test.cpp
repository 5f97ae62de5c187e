// Whole roads through the intake: archives made by Info-ZIP zip and python3,
// copied, checked, extracted, parsed, merged and rendered.
#include <gtest/gtest.h>

#include "base/json.h"
#include "chat_import/archive_intake.h"
#include "chat_import/chat_merge.h"
#include "chat_import/wechat_text.h"
#include "chat_test_support.h"

namespace quarnel::chat_import {
namespace {

using testing::RunShell;
using testing::TempDir;

// Reports 2^40 bytes (1 TiB) free for any path, so that the outcome does not hang on how full the
// test machine's disk is.
WeChatIntakeOptions plenty() {
  WeChatIntakeOptions o;
  o.availableBytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
  return o;
}

TEST(ChatArchiveRoad, InfoZipRecordInUtf16WithThreeAttachments) {
  REQUIRE_COMPONENT(
      std::string(RunShell("command -v zip && command -v iconv >/dev/null").ok() ? "" : "zip or iconv missing"));
  TempDir dir;
  const std::string src = dir.Sub("src");
  testing::WriteFileOrDie(src + "/images/photo_1.jpg", "jpeg bytes");
  testing::WriteFileOrDie(src + "/video/clip_2.mp4", "mp4 bytes");
  testing::WriteFileOrDie(src + "/files/报告.pdf", "pdf bytes");
  // The attachments are referred to in two ways: the photo by its path in the archive, the video
  // and the PDF by bare file name, which the parser has to find in their folders. The last message
  // is plain text with a web address and must come out as a link.
  const std::string record =
      "微信聊天记录\n\n"
      "·张三\n2024年2月1日 09:05\n早上好\n\n"
      "·李四\n2024年2月1日 09:06\n[图片] images/photo_1.jpg\n"
      "·张三\n2024年2月1日 09:07\n[视频] clip_2.mp4\n"
      "·李四\n2024年2月1日 09:08\n[文件] 报告.pdf\n"
      "·张三\n2024年2月1日 09:09\nhttps://example.com 看看\n";
  // Lies beside the source folder, not in it, so the archive holds a single chat record.
  testing::WriteFileOrDie(dir.Sub("record.utf8"), record);
  // printf writes the byte order mark FF FE, because iconv adds none when the target is named
  // UTF-16LE. The archive goes one level up, so zip does not pack its own output.
  auto conv = RunShell("cd '" + dir.path() +
                       "' && { printf '\\377\\376'; iconv -f UTF-8 -t UTF-16LE "
                       "record.utf8; } > '" +
                       src + "/聊天记录.txt' && cd '" + src + "' && zip -qr ../chat.zip .");
  ASSERT_TRUE(conv.ok()) << conv.output;

  CancelToken never;
  auto digest = copyWeChatArchiveContext(never, dir.Sub("chat.zip"), dir.Sub("canvas/source.zip"), plenty());
  ASSERT_TRUE(digest) << digest.error().message();
  // The folder's name matters: the asset paths expected below begin with "extracted/".
  ASSERT_TRUE(extractWeChatArchiveContext(never, dir.Sub("canvas/source.zip"), dir.Sub("canvas/extracted"), plenty()));
  // An empty diff proves that file contents and names, the Chinese ones included, survived
  // packing, copying and extraction.
  auto diff = RunShell("diff -r '" + src + "' '" + dir.Sub("canvas/extracted") + "'");
  EXPECT_TRUE(diff.ok()) << diff.output;

  auto parsed = detectAndParseWeChatChatContext(never, dir.Sub("canvas/extracted"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->second, "聊天记录.txt");
  const auto& msgs = parsed->first.messages;
  // Has to stop the test on a mismatch, because the loop below uses the message index on want[],
  // which has five entries.
  ASSERT_EQ(msgs.size(), 5u);
  struct Want {
    const char* type;
    const char* asset;
  } want[] = {{"text", ""},
              {"image", "extracted/images/photo_1.jpg"},
              {"video", "extracted/video/clip_2.mp4"},
              {"file", "extracted/files/报告.pdf"},
              {"link", ""}};
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i].type, want[i].type) << i;
    EXPECT_EQ(msgs[i].assetPath, want[i].asset) << i;
  }

  // Merging into an empty chat takes the parsed messages through the merge step, so that the
  // rendered text comes from its result.
  auto merged = mergeChatCanvasChats(ChatPlatform::kWeChat, {}, parsed->first);
  testing::WriteFileOrDie(dir.Sub("canvas/merged-chat.txt"), formatChatCanvasMergedText(ChatPlatform::kWeChat, merged));
  // The text is read back from a folder without attachments. That is why the loop below compares
  // sender, time and text but not asset paths.
  testing::WriteFileOrDie(dir.Sub("again/merged-chat.txt"),
                          testing::ReadFileOrEmpty(dir.Sub("canvas/merged-chat.txt")));
  auto again = detectAndParseWeChatChatContext(never, dir.Sub("again"));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->first.messages.size(), merged.messages.size());
  for (size_t i = 0; i < merged.messages.size(); ++i) {
    EXPECT_EQ(again->first.messages[i].sender, merged.messages[i].sender);
    EXPECT_EQ(again->first.messages[i].timeRaw, merged.messages[i].timeRaw);
    EXPECT_EQ(again->first.messages[i].text, merged.messages[i].text);
  }
}

TEST(ChatArchiveRoad, PythonConversationExport) {
  TempDir dir;
  // The script writes the same chat twice: into the archive as chat.json, and as a loose file that
  // serves as the expected value. The second message carries an asset path and nested details,
  // which must survive import. The timestamp 1706749500 is 01:05 UTC, the 09:05 of timeRaw at
  // UTC+8.
  const std::string script = std::string(chat_testing::kZipPreamble) + R"PY(
import json
chat = {"schemaVersion": 3, "sourceTextPath": "", "participants": ["我", "她"], "messages": [
  {"id": "m1", "index": 1, "sender": "我", "timeRaw": "2024年2月1日 09:05", "type": "text", "text": "你好",
   "sourceId": "wx-1", "timestamp": 1706749500},
  {"id": "m2", "index": 2, "sender": "她", "timeRaw": "2024年2月1日 09:06", "type": "image", "text": "[图片]",
   "assetPath": "extracted/attachments/p.png", "sourceId": "wx-2", "timestamp": 1706749560,
   "details": {"rawText": "[图片]", "w": 3}}]}
manifest = {"format": "quarnel.wechat.conversation.v1", "messageCount": 2, "historyComplete": True,
            "conversationName": "她", "identity": "我"}
z = zf(sys.argv[1])
add(z, "quarnelwechat-export.json", json.dumps(manifest, ensure_ascii=False))
add(z, "chat.json", json.dumps(chat, ensure_ascii=False))
add(z, "attachments/p.png", b"png")
z.close()
json.dump(chat, open(sys.argv[2], "w"), ensure_ascii=False)
)PY";
  auto made =
      chat_testing::RunPython(dir.path(), script, "'" + dir.Sub("export.zip") + "' '" + dir.Sub("want.json") + "'");
  ASSERT_TRUE(made.ok()) << made.output;
  CancelToken never;
  ASSERT_TRUE(copyWeChatArchiveContext(never, dir.Sub("export.zip"), dir.Sub("c/source.zip"), plenty()));
  ASSERT_TRUE(extractWeChatArchiveContext(never, dir.Sub("c/source.zip"), dir.Sub("c/extracted"), plenty()));
  auto parsed = detectAndParseWeChatChatContext(never, dir.Sub("c/extracted"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->second, "chat.json");
  auto want = ReadJSONFile(dir.Sub("want.json"));
  ASSERT_TRUE(want);
  // Encoding and parsing again brings our side to the same form as the file read from disk, so key
  // order and spacing play no part. A field lost or added on import would show up as a difference.
  EXPECT_EQ(json::parse(EncodeJSON(toJSON(parsed->first))), *want);
}

// The same tree zipped by three independent tools: our extraction must give back
// exactly what unzip gives back, and both must equal the source tree.
TEST(ChatArchiveRoad, ArchivesOfThreeToolsExtractAsUnzipDoes) {
  struct Tool {
    const char* name;
    const char* create;  // run inside the source folder; the archive path is appended
  } tools[] = {
      {"zip", "zip -qr"},
      {"7z", "7z a -tzip -bd -bso0 -bsp0"},
      {"bsdtar", "bsdtar --format zip -cf"},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    REQUIRE_COMPONENT(std::string(RunShell(std::string("command -v ") + tool.name + " && command -v unzip").ok()
                                      ? ""
                                      : std::string(tool.name) + " or unzip missing"));
    // Created inside the loop, so no tool meets files or an archive left by the one before.
    TempDir dir;
    const std::string src = dir.Sub("src");
    testing::WriteFileOrDie(src + "/聊天记录.txt", "·张三\n2024年2月1日 09:05\n你好\n");
    // 70,000 bytes is more than 64 KiB, and one repeated byte compresses very well. The path adds
    // nested Chinese folder names and a space.
    testing::WriteFileOrDie(src + "/images/深/层/photo 1.jpg", std::string(70000, '\xff'));
    testing::WriteFileOrDie(src + "/files/empty.bin", "");
    // The apostrophe would end a quoted shell argument, but the commands below name only folders
    // and the archive, not this file.
    testing::WriteFileOrDie(src + "/files/#hash & amp's.txt", "odd name");
    auto made = RunShell("cd '" + src + "' && " + tool.create + " '" + dir.Sub("chat.zip") + "' .");
    ASSERT_TRUE(made.ok()) << made.output;

    CancelToken never;
    // Extracts straight from the tool's archive; the copy step that the other tests run first is
    // not a precondition.
    ASSERT_TRUE(extractWeChatArchiveContext(never, dir.Sub("chat.zip"), dir.Sub("ours"), plenty()));
    auto unzipped = RunShell("unzip -q '" + dir.Sub("chat.zip") + "' -d '" + dir.Sub("theirs") + "'");
    ASSERT_TRUE(unzipped.ok()) << unzipped.output;
    // Comparing with the source as well as with unzip shows which side is wrong when a case fails:
    // if only "theirs" differs, our tree still matches the source.
    for (const char* other : {"src", "theirs"}) {
      auto diff = RunShell("diff -r '" + dir.Sub(other) + "' '" + dir.Sub("ours") + "'");
      EXPECT_TRUE(diff.ok()) << other << ": " << diff.output;
    }
    // Equal trees are not the end of the road: the record must also be picked out among the other
    // files, whichever tool packed them.
    auto parsed = detectAndParseWeChatChatContext(never, dir.Sub("ours"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->second, "聊天记录.txt");
  }
}

}  // namespace
}  // namespace quarnel::chat_import
