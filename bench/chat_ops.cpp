// A WeChat archive imported as a data URL through the interface's POST /bind, as the page
// sends it: the program's peak resident size against the archive's size (the body is about
// 4/3 of it and is never held whole). The body is sent by curl from a file, so that the
// client's memory does not count. Prints the sizes, the seconds and the peak before and after.
// With "text", the chat record itself has the size (messages of about 10 KiB a minute apart,
// deflated in the archive), so that the peak is that of parsing it and writing the canvas's
// chat files.
//
//   chat_ops [work folder] [archive size in MiB, default 500] [text]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "base/json.h"
#include "engine/engine.h"

using namespace quarnel;
using namespace quarnel::app;
using SteadyClock = std::chrono::steady_clock;

namespace {

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int run(const std::string& line) { return std::system(line.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const std::string work = argc > 1 ? argv[1] : "/tmp/chat_ops_bench";
  const long mib = argc > 2 ? std::atol(argv[2]) : 500;
  const bool textSized = argc > 3 && std::string(argv[3]) == "text";
  run("rm -rf '" + work + "' && mkdir -p '" + work + "/frontend' '" + work + "/base/canvas' '" + work + "/tmp'");
  run("echo '<!doctype html>' > '" + work + "/frontend/index.html'");
  run("echo '{\"schemaVersion\":2,\"config\":{\"enabled\":false}}' > '" + work + "/base/canvas/state.json'");
  // A stored archive: a short WeChat record and one random attachment filling the size.
  const std::string make = "cd '" + work + "' && printf '·张三\\n2024年2月1日 09:05\\n你好\\n' > 聊天记录.txt && head -c " +
                           std::to_string(mib - 1) + "M /dev/urandom > big.bin && zip -q -0 chat.zip 聊天记录.txt big.bin && rm big.bin";
  // The record of the given size alone, deflated.
  const std::string makeText =
      "cd '" + work + "' && python3 -c \"import sys\nline = ('你好 hello <a&b> ' * 5).encode() + b'\\n'\n"
      "body = line * 100\nn = " + std::to_string(mib) + " * 1048576 // (len(body) + 40)\n"
      "f = open('聊天记录.txt', 'wb')\nfor i in range(n):\n"
      "    d, m = i // 1440, i % 1440\n"
      "    f.write(('\\u00b7Sender%d\\n2024年%d月%d日 %02d:%02d\\n' % (i % 7, 1 + d // 28, 1 + d % 28, m // 60, m % 60))"
      ".encode() + body)\" && zip -q chat.zip 聊天记录.txt && rm 聊天记录.txt";
  if (run(textSized ? makeText : make) != 0) return 1;
  setenv("TMPDIR", (work + "/tmp").c_str(), 1);

  const std::string base = work + "/base";
  auto app = NewApp("", {}, AppOptions{[base](std::string, EventSink* sink) { return engine::New(base, sink); }});
  HeadlessShellOptions options;
  options.frontend_dir = work + "/frontend";
  options.streamed_operations = app->StreamedBindings();
  auto shell = HeadlessShell::Start(options, app->Bindings());
  if (!shell) {
    std::fprintf(stderr, "shell: %s\n", shell.error().text().c_str());
    return 1;
  }
  app->startup(shell->get());
  auto ops = app->Bindings();
  auto made = ops["CanvasCreateWeChatProject"](json::array({"zh-CN"}));
  if (!made) {
    std::fprintf(stderr, "canvas: %s\n", made.error().text().c_str());
    return 1;
  }
  const std::string id = (*made)["id"];
  // The body: ["<id>","chat.zip","data:application/zip;base64,<archive>"].
  run("cd '" + work + "' && { printf '[\"%s\",\"chat.zip\",\"data:application/zip;base64,' '" + id +
      "'; base64 -w0 chat.zip; printf '\"]'; } > body.json");
  const long before = peakKiB();
  const auto t = SteadyClock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string((*shell)->port()) + "/bind/WeChatImportArchiveData";
  const int rc = run("curl -s -o '" + work + "/answer.json' -w '%{http_code}\\n' -H 'X-Quarnel-Token: " +
                     (*shell)->token() + "' --data-binary @'" + work + "/body.json' '" + url + "'");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t).count();
  const long after = peakKiB();
  std::printf("archive %ld MiB, curl exit %d, %.2f s; answer: ", mib, rc, seconds);
  std::fflush(stdout);
  run("head -c 300 '" + work + "/answer.json'; echo");
  std::printf("peak resident size: %ld KiB before the call, %ld KiB after (%.1f%% of the archive)\n", before, after,
              100.0 * static_cast<double>(after) / static_cast<double>(mib * 1024));
  app->shutdown();
  (*shell)->Close();
  return 0;
}
