// app.json read from an archive or a folder, and written back.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "packages/archive/zip_archive.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// The most of an archived app.json that is read; a longer file is cut there.
inline constexpr size_t kMaxArchivedManifestBytes = 1048576;

// The first entry whose cleaned name is "app.json", read up to 1 MiB and parsed with
// ParseManifest. None: ".qnapp 根目录缺少 app.json"; open and read failures unchanged.
Result<Manifest> manifestFromZip(ZipArchive& archive, const std::vector<ZipEntry>& entries);

// The folder's app.json read whole and parsed with ParseManifest; a missing file gives
// ".qnapp 根目录缺少 app.json", other read failures come back unchanged.
Result<Manifest> loadManifestFromDirectory(const std::string& directory);

// The manifest's JSON indented by two spaces, keys in the record's order, with one line feed.
Result<std::string> marshalManifestBytes(const Manifest& manifest);

// Writes the manifest indented by two spaces without a final line feed to `path`, in place
// (created or truncated, mode 0644).
Status WriteManifest(const std::string& path, const Manifest& manifest);

}  // namespace quarnel::packages
