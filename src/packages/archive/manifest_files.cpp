/*
 * Reads app.json from an archive or a folder into a Manifest and encodes a Manifest back to text.
 * Both readers end in ParseManifest and share one message for an absent file, so callers see the
 * same failure for either source.
 */
#include "packages/archive/manifest_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_handle.h"
#include "base/json.h"
#include "base/paths.h"
#include "packages/manifest/codec.h"
#include "packages/manifest/validate.h"
#include "packages/zip_names.h"

namespace quarnel::packages {

namespace {
constexpr const char* kMissingManifest = ".qnapp 根目录缺少 app.json";
}

Result<Manifest> manifestFromZip(ZipArchive& archive, const std::vector<ZipEntry>& entries) {
  for (const auto& e : entries) {
    // The first match decides the result: if it fails to open, read or parse, later entries are
    // not tried.
    if (cleanZipName(e.name) != "app.json") continue;
    auto in = archive.Open(e);
    if (!in) return Fail(in.error());
    std::string text(kMaxArchivedManifestBytes, '\0');
    size_t got = 0;
    while (got < text.size()) {
      auto n = in->Read(text.data() + got, text.size() - got);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    // Cuts off the unused zero bytes of the 1 MiB buffer, which would otherwise reach the parser
    // as text.
    text.resize(got);
    return ParseManifest(text);
  }
  return Fail(Error(kMissingManifest));
}

Result<Manifest> loadManifestFromDirectory(const std::string& directory) {
  auto text = ReadFile(path::Join({directory, "app.json"}));
  if (!text) {
    if (text.error().IsNotExist()) return Fail(Error(kMissingManifest));
    return Fail(text.error());
  }
  return ParseManifest(*text);
}

Result<std::string> marshalManifestBytes(const Manifest& manifest) { return EncodeManifest(manifest, 2) + "\n"; }

Status WriteManifest(const std::string& path, const Manifest& manifest) {
  const std::string text = EncodeManifest(manifest, 2);
  UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  if (auto st = WriteAllFD(fd.get(), text, path); !st) return st;
  // Closed by hand so that a failure reported only at close is returned; release() keeps the
  // UniqueFD from closing the descriptor again.
  if (::close(fd.release()) != 0) return Fail(Error::System("close", path, errno));
  return Ok();
}

}  // namespace quarnel::packages
