#include "data_bridge/app_cache.h"

#include <sys/stat.h>

#include "base/paths.h"

namespace quarnel::data_bridge {

AppCache::Identity AppCache::identityOf(const std::string* path) {
  Identity id;
  struct stat st {};
  if (path == nullptr || ::stat(path->c_str(), &st) != 0) return id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtimeSec = st.st_mtim.tv_sec;
  id.mtimeNsec = st.st_mtim.tv_nsec;
  return id;
}

bool AppCache::settled(const Identity& id) {
  if (id.ino == 0) return true;  // no file: nothing to change within a tick
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(id.mtimeSec));
  return std::chrono::system_clock::now() - mtime > std::chrono::seconds(2);
}

std::shared_ptr<const AppCache::Loaded> AppCache::Get(const std::string& appId) {
  if (packages_ == nullptr) return nullptr;
  // The identities are taken before the files are read: a change made while they are read
  // shows as a new identity on the next call, which reads them again.
  auto dir = packages_->AppDir(appId);
  const std::string manifestPath = dir ? path::Join({*dir, "app.json"}) : std::string();
  auto recordPath = safeJoin(packages_->installedDir(), {appId + ".install.json"});
  const Identity manifest = identityOf(dir ? &manifestPath : nullptr);
  const Identity record = identityOf(recordPath ? &*recordPath : nullptr);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(appId);
    if (it != entries_.end() && it->second.manifest == manifest && it->second.record == record) {
      return it->second.loaded;
    }
  }
  auto loaded = std::make_shared<Loaded>(Loaded{packages_->LoadManifest(appId), packages_->Load(appId)});
  std::lock_guard lock(mu_);
  if (!settled(manifest) || !settled(record)) {
    entries_.erase(appId);
    return loaded;
  }
  if (entries_.size() >= kMaxApps && !entries_.contains(appId)) entries_.clear();
  entries_[appId] = Entry{manifest, record, loaded};
  return loaded;
}

}  // namespace quarnel::data_bridge
