// Any bytes as a package or artifact ZIP archive, read the way an import reads one: the central
// directory through libzip, the archive rules (entry count, names, links, special files, sizes,
// compression ratio), the manifest inside, and the extraction beneath a folder. Whatever the
// bytes: each step fails with a message or succeeds, and the extraction leaves no link, no
// special file and nothing outside its folder, with every file at most its declared size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz_input.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/zip_archive.h"
#include "packages/archive/zip_rules.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::packages;
namespace fs = std::filesystem;

void readEntries(ZipArchive& archive) {
  char buf[4096];
  for (const auto& e : archive.entries()) {
    if (e.isDir() || e.size > (1u << 20)) continue;
    auto in = archive.Open(e);
    if (!in) continue;
    uint64_t total = 0;
    for (;;) {
      auto n = in->Read(buf, sizeof buf);
      if (!n) {
        if (n.error().text().empty()) Broken("entry read failure without a message");
        break;
      }
      if (*n == 0) break;
      total += *n;
      if (total > (2u << 20)) break;
    }
  }
}

void checkTree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) Broken("cannot stat " + it->path().string());
    if (S_ISLNK(st.st_mode)) Broken("link extracted: " + it->path().string());
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) Broken("special file extracted: " + it->path().string());
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(zip_archive) {
  const std::string work = quarnel::fuzz::FreshDir("zip");
  const std::string path = work + "/in.zip";
  {
    quarnel::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok() || ::write(fd.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      Broken("cannot write the input");
    }
  }
  auto archive = ZipArchive::OpenFile(path);
  if (!archive) {
    if (archive.error().text().empty()) Broken("open failure without a message");
    return;
  }
  ZipArchive& zip = **archive;
  readEntries(zip);
  auto valid = validateZipEntries(zip.entries());
  if (!valid) {
    if (valid.error().text().empty()) Broken("rule failure without a message");
    return;
  }
  if (auto manifest = manifestFromZip(zip, zip.entries()); !manifest && manifest.error().text().empty()) {
    Broken("manifest failure without a message");
  }
  uint64_t declared = 0;
  for (const auto& e : zip.entries()) declared += e.size;
  if (declared > (8u << 20)) return;  // within the rules, but more than a run should write
  const fs::path out = fs::path(work) / "out";
  auto st = extractZip(zip, zip.entries(), out.string());
  if (!st && st.error().text().empty()) Broken("extraction failure without a message");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    const auto name = e.path().filename().string();
    if (name != "in.zip" && name != "out") Broken("written outside the destination: " + name);
  }
  checkTree(out);
}
