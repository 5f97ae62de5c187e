// What a sandbox started by a program running as root must not show of the system folders it
// binds: the entries others may not read.
//
// Inside the sandbox a command keeps uid 0 (without capabilities), and reading a file one owns
// needs no capability: /etc/shadow, the SSH host keys and every other file or folder of the
// host that only root may read would be readable through the read-only system binds. Each
// such entry is covered by a stand-in of mode 0000 (an empty file or an empty folder, both
// owned by root and bound read-only), which a process without CAP_DAC_OVERRIDE can neither
// open, list nor change. A program run by another user binds nothing extra: such a command
// already cannot read what only root may read.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::commands {

// One entry to cover: its path and whether it is a folder (else a file of any other kind).
struct SandboxMask {
  std::string path;
  bool folder = false;
  bool operator==(const SandboxMask&) const = default;
};

// The entries under `root` (a folder, walked without following symbolic links) that others
// may not read: files without the others' read bit, folders without the others' read or
// search bit (not walked further: the folder is covered whole). A missing root gives none.
std::vector<SandboxMask> sandboxUnreadableEntries(const std::string& root);

// The entries to cover in the sandbox for the read-only folders `roots`: none unless the
// program runs as root. "/etc", where the host's secrets change, is walked each time; the
// other roots (the system and tool folders, which only package installs change) once per
// run of the program, when a sandbox first binds them, the scan kept in the stand-ins' folder
// for the next programs while this boot, the root folder and the package database stay the
// same.
std::vector<SandboxMask> sandboxRootOnlyMasks(const std::vector<std::string>& roots);

// The stand-ins' folder (root's own, mode 0700, outside everything a sandbox binds) with an
// empty file "file" and an empty folder "dir", both mode 0000; made when missing and checked
// (owner, kind and mode) each time. Failure: the folder or a stand-in cannot be made, or is
// not what it must be.
struct SandboxMaskSources {
  std::string file;
  std::string folder;
};
Result<SandboxMaskSources> sandboxMaskSources();

}  // namespace quarnel::commands
