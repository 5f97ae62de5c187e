// Reading pasted cURL examples: parseCloudInstructions over a 128 KiB text of 20 commands, one
// of them with a 100 KiB single-quoted body over 1,000 lines (the block finder reads each line
// once as it carries the command on), beside bash splitting the same command texts into
// words (eval "set -- ..." with globbing and brace expansion off).
//
//   cloud_examples [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/cloud/cloud_examples.h"

using namespace quarnel;
using Clock = std::chrono::steady_clock;

namespace {

std::string makeText() {
  std::string text = "Official examples of the service:\n";
  std::string body;
  for (int line = 0; body.size() < 100 * 1024; ++line) {
    body += "line " + std::to_string(line) + " of a long prompt with enough words to fill the row\n";
  }
  text += "curl -X POST https://api.example.com/v1/long -H 'Content-Type: text/plain' \\\n  -H 'Authorization: Bearer "
          "tok-bench' --data-raw '" + body + "'\n";
  for (int i = 1; i < 20; ++i) {
    text += "Step " + std::to_string(i) + ":\ncurl -X POST 'https://api.example.com/v1/tasks/" + std::to_string(i) +
            "?lang=zh' \\\n  -H 'Authorization: Bearer tok-bench' \\\n  -H 'Content-Type: application/json' \\\n  -d "
            "'{\"prompt\": \"a cat\", \"n\": " + std::to_string(i) + "}'\n";
  }
  while (text.size() < connectors::kCloudInstructionsMaxBytes - 1) text += ".";
  return text;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string text = makeText();
  auto blocks = connectors::cloudCurlBlocks(text);
  if (!blocks) {
    std::fprintf(stderr, "blocks: %s\n", blocks.error().text().c_str());
    return 1;
  }
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto parsed = connectors::parseCloudInstructions(text, "");
    if (!parsed) {
      std::fprintf(stderr, "parse: %s\n", parsed.error().text().c_str());
      return 1;
    }
  }
  const double ours = seconds(start) / rounds;

  // bash over the same command texts, one bash process for all of them.
  char dir[] = "/tmp/cloud-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string files;
  for (size_t i = 0; i < blocks->size(); ++i) {
    const std::string path = std::string(dir) + "/c" + std::to_string(i);
    std::ofstream(path) << (*blocks)[i];
    files += " " + path;
  }
  const std::string cmd = "bash -c 'set -f +B; for f in \"$@\"; do t=$(cat \"$f\"); eval \"set -- $t\"; done' _" + files;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const double bash = seconds(start) / rounds;
  std::system((std::string("rm -rf ") + dir).c_str());

  double load[1] = {0};
  (void)::getloadavg(load, 1);
  std::printf("text %zu bytes, %zu commands, 1-minute load %.2f\n", text.size(), blocks->size(), load[0]);
  std::printf("parseCloudInstructions: %.3f ms per text\n", ours * 1000);
  std::printf("bash word splitting:    %.3f ms per text (process start included)\n", bash * 1000);
  std::printf("ratio ours/bash: %.2f\n", ours / bash);
  return 0;
}
