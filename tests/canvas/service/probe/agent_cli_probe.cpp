// Installs the command-line tool link as the calling user and prints the outcome as one JSON
// line: {"status": ..., "error": "..."}. Arguments: the install path and the runner; the
// source comes from QUARNEL_CLI_PATH.
#include <cstdio>

#include "canvas_tools/agent_cli.h"

int main(int argc, char** argv) {
  using namespace quarnel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_cli_probe <install path> <runner>\n");
    return 64;
  }
  canvas_tools::canvasAgentCLISettings settings;
  settings.installPath = argv[1];
  settings.runner = argv[2];
  auto result = canvas_tools::installCanvasAgentCLI(settings);
  json out = {{"status", json(result.status)}, {"error", result.error ? "" : result.error.error().text()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
