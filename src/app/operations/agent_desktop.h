// The Linux desktop of prompt forwards: a target program is the desktop entry named by its
// bundle identifier (else its key) + ".desktop", opened with "gio launch"; the clipboard goes
// through clipboard::SetText and Read; pasting needs an X11 session with XTest and the
// accessibility bus (AT-SPI), which finds the target's text input and reads its value.
// Wayland forbids synthetic input from clients: there nothing is trusted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/operations/agent_forward.h"

namespace quarnel::app {

// A desktop entry file of a target.
struct agentDesktopEntry {
  std::string path;            // the entry file
  std::string id;              // its file name ("claude.desktop")
  std::string startupWMClass;  // StartupWMClass of its [Desktop Entry] group, "" when none
};

// The folders searched, in order: "$XDG_DATA_HOME/applications" (an absolute XDG_DATA_HOME,
// else "~/.local/share"), then "applications" of each absolute folder of $XDG_DATA_DIRS
// (default "/usr/local/share:/usr/share").
std::vector<std::string> agentDesktopEntryFolders();

// The first regular file named <bundle id>.desktop, else <key>.desktop, in those folders.
std::optional<agentDesktopEntry> findAgentDesktopEntry(const agentForwardTarget& target);

// Whether a window's WM_CLASS (either part) names the entry: its StartupWMClass, or its id
// without ".desktop", without regard to case.
bool agentWindowClassMatches(const agentDesktopEntry& entry, const std::string& resName, const std::string& resClass);

}  // namespace quarnel::app
