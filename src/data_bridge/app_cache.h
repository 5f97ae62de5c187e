// The installed apps the data bridge asks about on every call of a running app (its manifest
// for the declared permissions, its record for the names shown), read once and kept while
// the app's app.json and install record keep their file identity (device, inode,
// modification time and size). A reinstall writes both anew, so it is seen on the next call.
// A file changed within the last two seconds is read on every call: a second write in the
// same tick of the file system's clock, of the same size, would keep its identity.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "packages/package_manager.h"

namespace quarnel::data_bridge {

class AppCache {
 public:
  explicit AppCache(packages::PackageManager* packages) : packages_(packages) {}

  // What PackageManager::LoadManifest and Load give for the app now.
  struct Loaded {
    Result<packages::Manifest> manifest;
    Result<packages::InstalledApp> app;
  };
  // The app as last read while its files are unchanged, else read again; null without a
  // package manager.
  std::shared_ptr<const Loaded> Get(const std::string& appId);

 private:
  // A file's identity; all zero for a file that is not there.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const Identity&) const = default;
  };
  static Identity identityOf(const std::string* path);
  struct Entry {
    Identity manifest;
    Identity record;
    std::shared_ptr<const Loaded> loaded;
  };
  // Whether a file of this identity changed long enough ago to be cached on its identity.
  static bool settled(const Identity& id);
  // At most this many apps are kept; past it the cache starts over.
  static constexpr size_t kMaxApps = 256;

  packages::PackageManager* const packages_;  // not owned; may be null
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace quarnel::data_bridge
