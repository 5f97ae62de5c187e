// The share panel as a GTK 3 window: the status text, a spinner, and the "取消" and "去看看"
// buttons, which paint themselves (rounded fills, dimmed while insensitive) and keep their
// accessible names and actions. Built into quarnel-share alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarnel::share {

struct PanelWindowOptions {
  std::vector<std::string> items;
  std::optional<std::string> standardInputName;
};

// True when GTK found a display.
bool panelWindowAvailable(int* argc, char*** argv);
// Runs the panel until it closes; the program's exit status (0 opened or cancelled, 1 closed
// after a failure, 130 ended by SIGINT or SIGTERM).
int runPanelWindow(const PanelWindowOptions& options);

}  // namespace quarnel::share
