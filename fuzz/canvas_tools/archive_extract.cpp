// Any bytes as a ZIP or gzip-compressed tar archive an AI asks the Canvas to extract, into a
// fresh target folder that already holds a file and a link pointing outside it. The first byte
// picks the format, the leading components stripped and whether files are overwritten.
// Whatever the bytes: the extraction succeeds or fails with a message; nothing outside the
// target folder is created, changed or removed (also not through the link); the target holds
// no new link and no special file; the files reported are at most the entries the bound
// allows, and the bytes reported at most the byte bound.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "canvas_tools/archive_extract.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace ct = quarnel::canvas_tools;
namespace fs = std::filesystem;

struct Seen {
  mode_t mode;
  off_t size;
  std::string link;
};

// Every path under `root` (links not followed) with its type, size and link text; the
// target folder's inside is left out when `target` is given.
std::map<std::string, Seen> listTree(const fs::path& root, const fs::path& target) {
  std::map<std::string, Seen> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (!target.empty() && p.string().starts_with(target.string() + "/")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) Broken("cannot stat " + p.string());
    Seen s{st.st_mode, S_ISREG(st.st_mode) ? st.st_size : 0, ""};
    if (S_ISLNK(st.st_mode)) s.link = fs::read_symlink(p, ec).string();
    out[p.string()] = s;
  }
  return out;
}

}  // namespace

QUARNEL_FUZZ_TARGET(archive_extract) {
  if (input.empty()) return;
  const unsigned char mode = static_cast<unsigned char>(input[0]);
  const fs::path work = quarnel::fuzz::FreshDir("extract");
  const fs::path target = work / "root" / "target";
  fs::create_directories(target);
  fs::create_directories(work / "outside");
  quarnel::fuzz::WriteScratchFile("extract/outside/kept.txt", "outside");
  quarnel::fuzz::WriteScratchFile("extract/root/target/existing.txt", "existing");
  fs::create_directory_symlink("../../outside", target / "escape");
  const std::string archive = quarnel::fuzz::WriteScratchFile("extract/archive", input.substr(1));

  const auto before = listTree(work, target);
  ct::canvasArchiveLimits limits;
  limits.maxEntries = 200;
  limits.maxBytes = 4 << 20;
  const int strip = (mode >> 1) & 3;
  const bool overwrite = (mode & 8) != 0;
  const ct::canvasExtractResult result =
      (mode & 1) ? ct::extractCanvasTarGz(archive, target.string(), strip, overwrite, limits)
                 : ct::extractCanvasZip(archive, target.string(), strip, overwrite, limits);
  if (!result.ok() && result.error.text().empty()) Broken("failure without a message");
  if (static_cast<int64_t>(result.files.size()) > limits.maxEntries) Broken("more files than the entry bound");
  if (result.bytes > limits.maxBytes) Broken("more bytes than the byte bound");

  const auto after = listTree(work, target);
  for (const auto& [path, seen] : after) {
    auto was = before.find(path);
    if (was == before.end()) Broken("created outside the target: " + path);
    if (was->second.mode != seen.mode || was->second.size != seen.size || was->second.link != seen.link) {
      Broken("changed outside the target: " + path);
    }
  }
  for (const auto& [path, seen] : before) {
    if (!after.contains(path)) Broken("removed outside the target: " + path);
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) Broken("cannot stat " + it->path().string());
    if (S_ISLNK(st.st_mode) && it->path() != target / "escape") Broken("link extracted: " + it->path().string());
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      Broken("special file extracted: " + it->path().string());
    }
  }
}
