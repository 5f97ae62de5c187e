/*
 * Finds the per-user data folder and keeps one identifier in a file there. A stored value is
 * checked by the same filter that picks among candidates, so text of the wrong shape is never
 * handed out. Only a missing file leads to making a new one.
 */
#include "base/device_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {

std::string quarnelUserDataDir() {
  std::string base;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && path::IsAbs(v)) {
    base = v;
  } else {
    base = path::Join({userHomeDirOrTemp(), ".local", "share"});
  }
  return path::Join({base, "quarnel"});
}

std::string resolveDeviceIDHint(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates) {
    std::string v = TrimSpace(c);
    if (v.size() != 64) continue;
    bool hex = true;
    for (char ch : v) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) {
        hex = false;
        break;
      }
    }
    if (hex) return ToLower(v);
  }
  return "";
}

std::string installationDeviceID() {
  const std::string dir = quarnelUserDataDir();
  const std::string file = path::Join({dir, "device-id"});
  // Any read error other than "not found" gives up here, so an identifier that exists but cannot
  // be read at the moment is not replaced.
  if (auto stored = ReadFile(file)) return resolveDeviceIDHint({*stored});
  else if (!stored.error().IsNotExist()) return "";
  auto made = RandomHexToken(32);
  if (!made) return "";
  if (!MkdirAll(dir, 0700)) return "";
  // Two first callers may race: each writes its own temporary file and links it into place,
  // which fails when the name exists; the loser reads the winner's identifier.
  const std::string temp = path::Join({dir, ".device-id-" + made->substr(0, 16)});
  if (!WriteFileAtomic(temp, *made, 0600)) return "";
  const int linked = ::link(temp.c_str(), file.c_str());
  // Saved at once, because the unlink below may overwrite errno and the EEXIST test depends on it.
  const int linkErr = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return *made;
  if (linkErr != EEXIST) return "";
  auto winner = ReadFile(file);
  return winner ? resolveDeviceIDHint({*winner}) : std::string();
}

}  // namespace quarnel
