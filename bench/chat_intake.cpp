// Chat archive intake against the plain tools: the copy with its digest of a large archive
// against cp followed by sha256sum, extraction of 100,004 tiny entries against unzip -q, the
// streaming WeChat text scan of a large generated record against grep -c '^·' (its count
// written to a file), and matching 100,000
// messages against 100,004 attachments, and the WhatsApp parse (date order, then messages) of a
// generated export of 100,000 messages and about 400 MiB against grep -c '^\[', held whole as an
// import holds it and streamed to a sink that keeps nothing. Prints seconds, ratios and the peak
// resident size. Then the files of a chat canvas's first import (merged-chat.txt, the metadata
// and chat.json) made from a generated WeChat export of the given size and from the WhatsApp
// export, written from the text message by message and from the whole chat, against grep -c.
//
//   chat_intake [work folder] [size in MiB, default 1024]
//               [copy|extract|scan|match|whatsapp|canvas|canvas-unordered|canvas-whatsapp: that step alone]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chat_import/archive_intake.h"
#include "chat_import/asset_matcher.h"
#include "chat_import/chat_import_files.h"
#include "chat_import/chat_merge.h"
#include "chat_import/wechat_text.h"
#include "chat_import/whatsapp_text.h"

using namespace quarnel;
using namespace quarnel::chat_import;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double timeShell(const std::string& line) {
  const auto t = Clock::now();
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
  return since(t);
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

// The streaming scan of one record: each message goes to a sink that counts it and its text,
// as a writer of records would take it. Prints "<seconds> <messages> <text bytes> <peak KiB>".
int scanOnly(const std::string& path) {
  ChatParseLimits limits;
  limits.maxMessages = SIZE_MAX;  // the scan itself, not the message and text limits
  limits.maxTotalBytes = UINT64_MAX;
  const auto t = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  FDReader file(fd, path);
  uint64_t textBytes = 0;
  const WeChatAssetMatcher noAssets(std::vector<std::string>{});
  auto scan = scanWeChatTextReader(file, noAssets, limits, [&](WeChatMessage&& m) {
    textBytes += m.text.size();
    return Ok();
  });
  ::close(fd);
  const double seconds = since(t);
  if (!scan) {
    std::fprintf(stderr, "scan failed: %s\n", scan.error().message().c_str());
    return 1;
  }
  std::printf("%f %zu %llu %ld\n", seconds, scan->messages, static_cast<unsigned long long>(textBytes), peakKiB());
  return 0;
}

// The WhatsApp parse of one extracted export as an import runs it (date order, then messages).
// Prints "<seconds> <messages> <peak KiB>".
int whatsAppOnly(const std::string& folder) {
  CancelToken never;
  const auto t = Clock::now();
  auto wa = detectAndParseWhatsAppChat(never, folder);
  const double seconds = since(t);
  if (!wa) {
    std::fprintf(stderr, "WhatsApp parse failed: %s\n", wa.error().message().c_str());
    return 1;
  }
  std::printf("%f %zu %ld\n", seconds, wa->first.messages.size(), peakKiB());
  return 0;
}

// The streamed WhatsApp scan of one text (date order, then each message to a sink that counts it
// and its text, keeping nothing). Prints "<seconds> <messages> <text bytes> <peak KiB>".
int whatsAppScanOnly(const std::string& path) {
  ChatParseLimits limits;
  limits.maxTotalBytes = UINT64_MAX;  // the scan itself, not the total text bound
  const auto t = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  FDReader orderFile(fd, path);
  auto order = inferWhatsAppDateOrder(orderFile, limits);
  if (!order) {
    std::fprintf(stderr, "date order failed: %s\n", order.error().message().c_str());
    return 1;
  }
  FDReader file(fd, path);
  uint64_t textBytes = 0;
  const WhatsAppAssetIndex noAssets;
  auto scan = scanWhatsAppTextReader(file, noAssets, *order, limits, [&](WeChatMessage&& m) {
    textBytes += m.text.size();
    return Ok();
  });
  ::close(fd);
  const double seconds = since(t);
  if (!scan) {
    std::fprintf(stderr, "WhatsApp scan failed: %s\n", scan.error().message().c_str());
    return 1;
  }
  std::printf("%f %zu %llu %ld\n", seconds, scan->messages, static_cast<unsigned long long>(textBytes), peakKiB());
  return 0;
}

// The WhatsApp export of the benchmark in `work`/wa/_chat.txt: 100,000 messages of 40
// continuation lines each (about 400 MiB, under the text bounds).
void writeWhatsAppExport(const std::string& work) {
  std::system(("mkdir -p '" + work + "/wa' && python3 -c \"import sys\nbody=('lorem ipsum dolor sit amet, ' * 4)[:100]"
               ".encode() + b'\\n'\nbody=body*40\nf=open(sys.argv[1],'wb')\nfor i in range(100000):\n"
               " d,t=1+i//28000,i%28000\n"
               " f.write(('[%02d/02/2024, %02d:%02d:%02d] Sender%d: message %d\\n' % (d,t//3600,t%3600//60,t%60,i%7,i))"
               ".encode()+body)\" '" +
               work + "/wa/_chat.txt'")
                  .c_str());
}

// The files of a first import from the extracted export in `folder` written into `out`, from the
// text as a stream ("stream") or from the whole chat ("whole"), with the bounds lifted so that
// the size alone counts. Prints "<seconds> <messages> <peak KiB>".
int canvasFilesOnly(const std::string& how, const std::string& platformName, const std::string& folder,
                    const std::string& out) {
  const ChatPlatform platform = platformName == "whatsapp" ? ChatPlatform::kWhatsApp : ChatPlatform::kWeChat;
  ChatParseLimits limits;
  limits.maxMessages = SIZE_MAX;
  limits.maxTotalBytes = UINT64_MAX;
  const CancelToken never;
  const std::string name = platform == ChatPlatform::kWhatsApp ? "WhatsApp Chat - Bench.zip" : "bench.zip";
  const auto t = Clock::now();
  size_t messages = 0;
  Status written = Ok();
  if (how == "stream") {
    auto stream = openChatTextStream(never, platform, folder, limits);
    if (!stream || !*stream) {
      std::fprintf(stderr, "no stream: %s\n", stream ? "a conversation export" : stream.error().message().c_str());
      return 1;
    }
    const ChatTextSummary& summary = (*stream)->summary();
    messages = summary.messages;
    written = writeChatImportFilesStreamed(
        never, out, **stream, platform == ChatPlatform::kWhatsApp ? whatsAppConversationName(name) : "",
        firstImportMetadata(platform, name, std::string(64, '0'), "2024-01-01T00:00:00Z",
                            static_cast<int64_t>(summary.messages), summary.missingAttachments));
  } else {
    auto parsed = platform == ChatPlatform::kWhatsApp ? detectAndParseWhatsAppChat(never, folder, limits)
                                                      : detectAndParseWeChatChatContext(never, folder, limits);
    if (!parsed) {
      std::fprintf(stderr, "parse failed: %s\n", parsed.error().message().c_str());
      return 1;
    }
    if (platform == ChatPlatform::kWhatsApp) parsed->first.conversationName = whatsAppConversationName(name);
    WeChatChat merged = mergeChatCanvasChats(platform, WeChatChat{}, std::move(parsed->first));
    merged.sourceTextPath = "merged-chat.txt";
    messages = merged.messages.size();
    written = writeChatImportFiles(out, platform, merged,
                                   firstImportMetadata(platform, name, std::string(64, '0'), "2024-01-01T00:00:00Z",
                                                       static_cast<int64_t>(merged.messages.size()),
                                                       countMissingAttachments(merged.messages)));
  }
  const double seconds = since(t);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
    return 1;
  }
  std::printf("%f %zu %ld\n", seconds, messages, peakKiB());
  return 0;
}

// Runs both ways of writing a first import's files from `folder` in processes of their own, then
// grep -c over `text` with its count written to a file, and compares the files written. The whole
// chat is left out when `withWhole` is false: its peak grows with the export (about seven times
// a WeChat export's size).
void compareCanvasFiles(const std::string& work, const std::string& platform, const std::string& folder,
                        const std::string& text, const std::string& grepPattern, const std::string& label,
                        bool withWhole = true) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* metadataFile = platform == "whatsapp" ? "whatsapp.json" : "wechat.json";
  for (const char* how : {"stream", "whole"}) {
    if (!withWhole && std::string(how) == "whole") {
      std::printf("%s canvas files (whole): left out at this size\n", label.c_str());
      continue;
    }
    const std::string out = work + "/canvas-" + how;
    std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str());
    double seconds = -1;
    unsigned long long messages = 0;
    long kib = 0;
    if (FILE* f = popen(("'" + self + "' --canvas-files " + how + " " + platform + " '" + folder + "' '" + out + "'")
                            .c_str(),
                        "r")) {
      if (std::fscanf(f, "%lf %llu %ld", &seconds, &messages, &kib) != 3) seconds = -1;
      pclose(f);
    }
    std::printf("%s canvas files (%s): %.2fs (%llu messages), peak %ld KiB\n", label.c_str(), how, seconds, messages,
                kib);
  }
  bool same = withWhole;
  for (const char* file : {"merged-chat.txt", "chat.json", metadataFile}) {
    same = same && std::system(("cmp -s '" + work + "/canvas-stream/" + file + "' '" + work + "/canvas-whole/" + file +
                                "'")
                                   .c_str()) == 0;
  }
  const double grepT = timeShell("grep -c '" + grepPattern + "' '" + text + "' > '" + work + "/canvas.count'");
  std::printf("%s: grep -c %.2fs; streamed and whole files %s\n", label.c_str(), grepT,
              !withWhole ? "not compared" : same ? "identical" : "DIFFERENT");
  std::system(("rm -rf '" + work + "/canvas-stream' '" + work + "/canvas-whole' '" + work + "/canvas.count'").c_str());
}

int main(int argc, char** argv) {
  if (argc > 5 && std::string(argv[1]) == "--canvas-files") return canvasFilesOnly(argv[2], argv[3], argv[4], argv[5]);
  if (argc > 2 && std::string(argv[1]) == "--scan") return scanOnly(argv[2]);
  if (argc > 2 && std::string(argv[1]) == "--whatsapp") return whatsAppOnly(argv[2]);
  if (argc > 2 && std::string(argv[1]) == "--whatsapp-scan") return whatsAppScanOnly(argv[2]);
  const std::string work = argc > 1 ? argv[1] : "/tmp/chat_intake_bench";
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  const std::string only = argc > 3 ? argv[3] : "";
  auto step = [&](const char* name) { return only.empty() || only == name; };
  std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str());
  WeChatIntakeOptions options;
  CancelToken never;
  auto t = Clock::now();

  if (step("copy")) {
    // 1. Copy with digest: a stored (uncompressed) archive of one large random entry.
    std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > '" + work + "/big.bin' && cd '" + work +
                 "' && zip -q -0 big.zip big.bin && rm big.bin")
                    .c_str());
    t = Clock::now();
    auto digest = copyWeChatArchiveContext(never, work + "/big.zip", work + "/copy/source.zip", options);
    const double ours = since(t);
    const double theirs =
        timeShell("cp '" + work + "/big.zip' '" + work + "/cp.zip' && sha256sum '" + work + "/cp.zip' > /dev/null");
    std::printf("copy+digest %ld MiB: %.2fs, cp+sha256sum %.2fs, ratio %.2f (%s), peak %ld KiB\n", mib, ours, theirs,
                ours / theirs, digest ? "ok" : digest.error().message().c_str(), peakKiB());
    std::system(("rm -f '" + work + "/big.zip' '" + work + "/cp.zip' '" + work + "/copy/source.zip'").c_str());
  }
  if (step("extract")) {
    // 2. Extraction of 100,004 tiny entries.
    std::system(("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                 "[z.writestr('d%d/f%d.txt' % (i % 100, i), b'x') for i in range(100004)]; z.close()\" '" +
                 work + "/many.zip'")
                    .c_str());
    t = Clock::now();
    auto ex = extractWeChatArchiveContext(never, work + "/many.zip", work + "/ours", options);
    const double oursX = since(t);
    const double unzipX = timeShell("unzip -q '" + work + "/many.zip' -d '" + work + "/theirs'");
    std::printf("extract 100,004 entries: %.2fs, unzip -q %.2fs, ratio %.2f (%s), peak %ld KiB\n", oursX, unzipX,
                oursX / unzipX, ex ? "ok" : ex.error().message().c_str(), peakKiB());
    std::system(("rm -rf '" + work + "/ours' '" + work + "/theirs' '" + work + "/many.zip'").c_str());
  }
  if (step("scan")) {
    // 3. The text scan of a generated record.
    std::system(("python3 -c \"import sys\nblock=('\\u00b7张三\\n2024年2月1日 09:05\\n' + '你好 hello world ' * 8 + "
                 "'\\n').encode()\nn=" +
                 std::to_string(mib) +
                 "*1048576//len(block)\nf=open(sys.argv[1],'wb')\n"
                 "[f.write(block*1000) for _ in range(n//1000)]\" '" +
                 work + "/record.txt'")
                    .c_str());
    // The scan runs in a process of its own (this program with --scan) so that the peak resident
    // size is the scan's alone.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double oursT = -1;
    unsigned long long messages = 0, textBytes = 0;
    long scanKiB = 0;
    if (FILE* f = popen(("'" + self + "' --scan '" + work + "/record.txt'").c_str(), "r")) {
      if (std::fscanf(f, "%lf %llu %llu %ld", &oursT, &messages, &textBytes, &scanKiB) != 4) oursT = -1;
      pclose(f);
  }
  // grep writes its count to a file: with /dev/null as output GNU grep stops at the first match.
  const double grepT = timeShell("grep -c '^·' '" + work + "/record.txt' > '" + work + "/record.count'");
  std::printf("text scan %ld MiB: %.2fs (%llu messages, %llu text bytes), grep -c %.2fs, ratio %.2f, peak %ld KiB\n",
              mib, oursT, messages, textBytes, grepT, oursT / grepT, scanKiB);
  std::system(("rm -f '" + work + "/record.txt' '" + work + "/record.count'").c_str());

  }
  if (step("match")) {
    // 4. Matching 100,000 messages against 100,004 attachments.
    std::vector<std::string> assets;
    for (int i = 0; i < 100004; ++i) assets.push_back("files/attachment_" + std::to_string(i) + ".dat");
    t = Clock::now();
    WeChatAssetMatcher matcher(assets);
    size_t matched = 0;
    for (int i = 0; i < 100000; ++i) {
      matched += !matcher.Match("[文件] attachment_" + std::to_string(i) + ".dat").empty();
  }
  std::printf("match 100,000 x 100,004: %.2fs (%zu matched)\n", since(t), matched);

  }
  if (step("whatsapp")) {
    // 5. WhatsApp: 100,000 messages of 40 continuation lines each (about 400 MiB, under the text
    // bounds), chosen and read through the detection as an import does; grep writes its count to
    // a file, since with /dev/null as output GNU grep stops at the first match.
    writeWhatsAppExport(work);
    // In a process of its own, as the scan.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double oursW = -1;
    unsigned long long waMessages = 0;
    long waKiB = 0;
    if (FILE* f = popen(("'" + self + "' --whatsapp '" + work + "/wa'").c_str(), "r")) {
      if (std::fscanf(f, "%lf %llu %ld", &oursW, &waMessages, &waKiB) != 3) oursW = -1;
      pclose(f);
    }
    const double grepW = timeShell("grep -c '^\\[' '" + work + "/wa/_chat.txt' > '" + work + "/wa.count'");
    std::printf("WhatsApp parse (two passes): %.2fs (%llu messages), grep -c %.2fs, ratio %.2f, peak %ld KiB\n", oursW,
                waMessages, grepW, oursW / grepW, waKiB);
    // The same two passes streamed: each message handed to a sink that keeps nothing.
    double scanW = -1;
    unsigned long long scanMessages = 0, scanText = 0;
    long scanWKiB = 0;
    if (FILE* f = popen(("'" + self + "' --whatsapp-scan '" + work + "/wa/_chat.txt'").c_str(), "r")) {
      if (std::fscanf(f, "%lf %llu %llu %ld", &scanW, &scanMessages, &scanText, &scanWKiB) != 4) scanW = -1;
      pclose(f);
    }
    std::printf("WhatsApp scan (streamed): %.2fs (%llu messages, %llu text bytes), grep -c %.2fs, ratio %.2f, peak %ld KiB\n",
                scanW, scanMessages, scanText, grepW, scanW / grepW, scanWKiB);
    std::system(("rm -rf '" + work + "/wa' '" + work + "/wa.count'").c_str());
  }
  for (const char* canvasStep : {"canvas", "canvas-unordered"}) {
    if (!step(canvasStep)) continue;
    // 6. A first import's files from a WeChat export of the given size: messages of 100 lines of
    // 100 bytes (about 10 KiB), a minute apart, mixing Chinese, ASCII and characters the JSON
    // escapes. Unordered, the first message is dated a year later, so that the merge's sort
    // moves it to the end.
    const bool unordered = std::string(canvasStep) == "canvas-unordered";
    std::system(("mkdir -p '" + work + "/wx'").c_str());
    {
      std::FILE* script = std::fopen((work + "/wx.py").c_str(), "w");
      std::fputs(R"PY(import sys
line = ('你好 "q" <a&b> \t ' * 5).encode() + b'\n'
body = line * 100
n = int(sys.argv[2]) * 1048576 // (len(body) + 40)
with open(sys.argv[1], 'wb') as f:
    for i in range(n):
        d, m = i // 1440, i % 1440
        year = 2025 if i == 0 and sys.argv[3] == '1' else 2024
        f.write(('\u00b7Sender%d\n%d年%d月%d日 %02d:%02d\n' % (i % 7, year, 1 + d // 28, 1 + d % 28, m // 60, m % 60)).encode() + body)
)PY",
                 script);
      std::fclose(script);
    }
    std::system(("python3 '" + work + "/wx.py' '" + work + "/wx/聊天记录.txt' " + std::to_string(mib) +
                 (unordered ? " 1" : " 0"))
                    .c_str());
    compareCanvasFiles(work, "wechat", work + "/wx", work + "/wx/聊天记录.txt", "^·",
                       "WeChat " + std::to_string(mib) + " MiB" + (unordered ? " out of order" : ""), mib <= 512);
    std::system(("rm -rf '" + work + "/wx'").c_str());
  }
  if (step("canvas-whatsapp")) {
    // 7. The same from the WhatsApp export of step 5 (100,000 messages, about 400 MiB).
    writeWhatsAppExport(work);
    compareCanvasFiles(work, "whatsapp", work + "/wa", work + "/wa/_chat.txt", "^\\[", "WhatsApp 100,000 messages");
    std::system(("rm -rf '" + work + "/wa'").c_str());
  }
  return 0;
}
