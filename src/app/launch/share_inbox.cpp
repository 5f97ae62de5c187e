/*
 * Handles archives left in a share inbox folder: it lists those waiting, looks up the original
 * name of one, and clears it away after the import. On disk a delivery is a folder under incoming
 * with a delivery.json record and an items folder, so an archive's path leads back to its delivery
 * two levels up. The free functions take the inbox root as an argument and keep no state between
 * calls; the App methods find the root on each call and pass it on.
 */
#include "app/launch/share_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "app/app.h"
#include "base/app_group.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "commands/temp_cleanup.h"

namespace quarnel::app {

namespace {

constexpr std::string_view kIncoming = "incoming";
constexpr std::string_view kDeliveryFile = "delivery.json";
constexpr std::string_view kItemsDir = "items";

struct deliveryItem {
  std::string originalName;
  // Relative to the inbox root and not to the delivery, as in incoming/d1/items/a.zip.
  std::string stagedRelativePath;
};

// The items of a delivery record; nullopt when the file cannot be read or does not decode
// (members of the wrong type included). With `requireVersion1`, also for any schemaVersion
// other than the integer 1.
std::optional<std::vector<deliveryItem>> readDelivery(const std::string& file, bool requireVersion1) {
  auto text = ReadFile(file);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json& d = *doc;
  // A missing or null member passes here; only a wrong type voids the record.
  if (d.contains("schemaVersion") && !d["schemaVersion"].is_null() && !d["schemaVersion"].is_number_integer()) {
    return std::nullopt;
  }
  for (const char* key : {"deliveryId", "createdAt"}) {
    if (d.contains(key) && !d[key].is_null() && !d[key].is_string()) return std::nullopt;
  }
  if (requireVersion1) {
    if (!d.contains("schemaVersion") || !d["schemaVersion"].is_number_integer() || d["schemaVersion"].get<int64_t>() != 1) {
      return std::nullopt;
    }
  }
  std::vector<deliveryItem> items;
  if (!d.contains("items") || d["items"].is_null()) return items;
  if (!d["items"].is_array()) return std::nullopt;
  for (const json& it : d["items"]) {
    // A null entry becomes an item with empty names; its path has no .zip ending, so the scan
    // passes over it.
    if (it.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!it.is_object()) return std::nullopt;
    deliveryItem item;
    for (auto [key, out] : {std::pair{"originalName", &item.originalName},
                            std::pair{"stagedRelativePath", &item.stagedRelativePath}}) {
      if (!it.contains(key) || it[key].is_null()) continue;
      if (!it[key].is_string()) return std::nullopt;
      *out = it[key].get<std::string>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// True when p lies inside folder (the folder itself included), both made absolute.
bool pathInside(const std::string& folder, const std::string& p) {
  auto f = path::Abs(folder);
  auto a = path::Abs(p);
  if (!f || !a) return false;
  auto rel = path::Rel(*f, *a);
  if (!rel) return false;
  // The slash matters: a folder named ..old is still inside, while ../old is not. Paths that can't
  // be compared count as outside.
  return *rel != ".." && !HasPrefix(*rel, "../");
}

// The archive path as the reader compares it: trimmed and absolute.
std::optional<std::string> absoluteArchive(std::string_view archive) {
  std::string p = TrimSpace(archive);
  if (p.empty()) return std::nullopt;
  auto abs = path::Abs(p);
  if (!abs) return std::nullopt;
  return *abs;
}

}  // namespace

Result<std::string> weChatShareInboxRootFor(std::string_view override_root) {
  if (std::string o = TrimSpace(override_root); !o.empty()) return path::Clean(o);
  auto container = quarnelGroupContainerPath();
  if (!container) return Fail(container.error());
  return path::Join({*container, kWeChatInboxRelativePath});
}

Result<std::vector<std::string>> scanWeChatShareInbox(const std::string& root) {
  const std::string incoming = path::Join({root, kIncoming});
  auto names = readDirNames(incoming);
  if (!names) {
    // No incoming folder means there is nothing to list, so that is an empty result and not an
    // error. Past this point a bad delivery is skipped and doesn't stop the others.
    if (names.error().HasErrno(ENOENT)) return std::vector<std::string>{};
    return Fail(names.error());
  }
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    const std::string delivery = path::Join({incoming, name});
    struct stat st {};
    // A link is not a delivery folder.
    if (::lstat(delivery.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto items = readDelivery(path::Join({delivery, kDeliveryFile}), true);
    if (!items) continue;
    for (const deliveryItem& item : *items) {
      const std::string rel = TrimSpace(item.stagedRelativePath);
      if (ToLower(path::Ext(rel)) != ".zip") continue;
      auto joined = safeJoin(root, {rel});
      if (!joined) continue;
      // A record may only name archives of its own delivery: one in d1 that points into
      // incoming/d2 is passed over.
      if (!pathInside(delivery, *joined)) continue;
      struct stat target {};
      // An archive already renamed to .failed is still in the record under its old name, which no
      // longer exists, so it is not offered again.
      if (::stat(joined->c_str(), &target) != 0 || S_ISDIR(target.st_mode)) continue;
      auto abs = path::Abs(*joined);
      if (abs) out.push_back(std::move(*abs));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string weChatSharedArchiveOriginalNameIn(const std::string& root, std::string_view archive) {
  auto p = absoluteArchive(archive);
  if (!p || !pathInside(path::Join({root, kIncoming}), *p)) return "";
  // For incoming/d1/items/a.zip the record is incoming/d1/delivery.json. Version 1 isn't demanded
  // here, so a record the scan refuses can still give a name.
  auto items = readDelivery(path::Join({path::Dir(path::Dir(*p)), kDeliveryFile}), false);
  if (!items) return "";
  for (const deliveryItem& item : *items) {
    auto joined = safeJoin(root, {TrimSpace(item.stagedRelativePath)});
    if (!joined || *joined != *p) continue;
    std::string name = path::Base(TrimSpace(item.originalName));
    if (name.empty() || name == ".") continue;
    return name;
  }
  return "";
}

// A null importError means the import succeeded: the archive is removed, and the delivery too once
// nothing holds it. Otherwise the archive is set aside with a note beside it. The status tells
// whether this bookkeeping worked, not the import; an archive outside the inbox gives Ok and is
// left alone.
Status finishWeChatSharedArchiveIn(const std::string& root, std::string_view archive, const Error* importError) {
  auto p = absoluteArchive(archive);
  const std::string incoming = path::Join({root, kIncoming});
  if (!p || !pathInside(incoming, *p)) return Ok();
  // Removals stay inside deliveries of this inbox: the folder two levels up must be inside
  // "incoming" and hold the writer's record.
  const std::string delivery = path::Dir(path::Dir(*p));
  // An archive directly in incoming has the inbox root two levels up, which this stops.
  if (!pathInside(incoming, delivery)) return Ok();
  struct stat st {};
  const std::string record = path::Join({delivery, kDeliveryFile});
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Ok();

  if (importError != nullptr) {
    std::vector<Error> failures;
    const std::string failed = *p + ".failed";
    // After a failed rename the note is still written, and the failures are returned together.
    if (::rename(p->c_str(), failed.c_str()) != 0) failures.push_back(Error::System("rename", *p, errno));
    const std::string note = failed + ".error.txt";
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failures.push_back(Error::System("open", note, errno));
    } else {
      const std::string text = importError->text() + "\n";
      // The mode given to open counts only when the file is created, so a note left from before
      // gets it here.
      bool ok = ::fchmod(fd, 0600) == 0;
      size_t done = 0;
      while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
      }
      // This has to come before close, which can change errno.
      if (!ok) failures.push_back(Error::System("write", note, errno));
      if (::close(fd) != 0 && ok) failures.push_back(Error::System("close", note, errno));
    }
    if (failures.empty()) return Ok();
    return Fail(Error::Join(failures));
  }

  // An archive that is already gone counts as removed, so finishing can be repeated after a
  // partial run.
  if (::remove(p->c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", *p, errno));
  // The delivery goes once nothing in its items folder waits or failed.
  if (auto names = readDirNames(path::Join({delivery, kItemsDir}))) {
    for (const std::string& name : *names) {
      // The note of a failed archive ends in .txt and doesn't hold the delivery by itself; the
      // .failed file does.
      if (HasSuffix(name, ".zip") || HasSuffix(name, ".failed")) return Ok();
    }
  } else if (!names.error().HasErrno(ENOENT)) {
    return Fail(names.error());
  }
  commands::commandTempCleanupBudget unlimited(INT_MAX, std::chrono::steady_clock::time_point::max(), {});
  auto removal = commands::removeCommandTempBatch(delivery, unlimited);
  if (!removal.status) return removal.status;
  if (!removal.gone) return Fail(Error::System("remove", delivery, EAGAIN));
  return Ok();
}

// ---- the application object's share inbox ----

Result<std::string> App::weChatShareInboxRoot() { return weChatShareInboxRootFor(weChatShareInboxOverride_); }

Result<std::vector<std::string>> App::pendingWeChatShareArchives() {
  auto root = weChatShareInboxRoot();
  if (!root) return Fail(root.error());
  return scanWeChatShareInbox(*root);
}

std::string App::weChatSharedArchiveOriginalName(std::string_view archive) {
  auto root = weChatShareInboxRoot();
  if (!root) return "";
  return weChatSharedArchiveOriginalNameIn(*root, archive);
}

void App::finishWeChatSharedArchive(std::string_view archive, const std::optional<Error>& importError) {
  auto root = weChatShareInboxRoot();
  if (!root) return;
  // The caller gets no result, so a failure here shows only in the log.
  Status st = finishWeChatSharedArchiveIn(*root, archive, importError ? &*importError : nullptr);
  if (!st) logWarning(fmt::format("share inbox: finishing {} failed: {}", quote(archive), st.error().text()));
}

}  // namespace quarnel::app
