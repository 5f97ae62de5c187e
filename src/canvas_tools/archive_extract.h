// Extraction of ZIP and gzip-compressed tar archives into a folder of a Canvas root. Every
// entry is written through folder handles opened from the target folder's handle, so no entry
// reaches outside the target, also not through a link that already lies in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_handle.h"
#include "base/error.h"

namespace quarnel::canvas_tools {

// Bounds of one extraction: the number of entries and the bytes written. A ZIP archive with
// too many entries fails before any write (its directory gives the count); a tar archive fails
// at the entry past the bound, and either fails at the chunk passing the byte bound; what was
// written before stays.
struct canvasArchiveLimits {
  int64_t maxEntries = 100000;
  int64_t maxBytes = int64_t{8} << 30;  // 8 GiB
};

// The outcome of an extraction: the extracted file names (stripped, in archive order) and the
// bytes written; on a failure also what was extracted before it.
struct canvasExtractResult {
  std::vector<std::string> files;
  int64_t bytes = 0;
  Error error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Extracts a ZIP archive into `targetDir` (which exists), removing `strip` leading name
// components. Entry names that are absolute or climb out, and link entries, are refused;
// without `overwrite` an existing file fails. Folders already present are no conflict.
canvasExtractResult extractCanvasZip(std::string_view archivePath, std::string_view targetDir, int strip,
                                     bool overwrite, const canvasArchiveLimits& limits = {});

// The same for a gzip-compressed tar archive (any other compression fails). Only regular
// files and folders are extracted; links, hard links, sparse files, devices and FIFOs fail.
canvasExtractResult extractCanvasTarGz(std::string_view archivePath, std::string_view targetDir, int strip,
                                       bool overwrite, const canvasArchiveLimits& limits = {});

// The same from an archive already open for reading (read from its start; the descriptor
// stays open) into a target folder already open (`target`, whose real path bounds every
// entry). `archivePath` and `targetDir` name them in errors and in entry paths.
canvasExtractResult extractCanvasZipAt(int archiveFD, std::string_view archivePath, const ContainedDir& target,
                                       std::string_view targetDir, int strip, bool overwrite,
                                       const canvasArchiveLimits& limits = {});
canvasExtractResult extractCanvasTarGzAt(int archiveFD, std::string_view archivePath, const ContainedDir& target,
                                         std::string_view targetDir, int strip, bool overwrite,
                                         const canvasArchiveLimits& limits = {});

}  // namespace quarnel::canvas_tools
