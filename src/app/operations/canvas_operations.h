// Pure rules of the interface's Canvas project operations: the dialogs they show and the
// archive name a download proposes.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/shell.h"

namespace quarnel::app {

// The name trimmed ("canvas-project" when blank), each of / \ : * ? " < > | replaced by "-",
// then ".zip".
std::string canvasProjectArchiveFileName(std::string_view name);

// True when a blank reference's mode asks for the entry-file dialog: the mode trimmed and
// lower-cased is "dialog-file", "file" or "html".
bool canvasOpenModeWantsFile(std::string_view mode);

DialogOptions canvasOpenFileDialog();
DialogOptions canvasOpenFolderDialog();
DialogOptions canvasImageFilesDialog();
// The English title for the locale "en-US" (trimmed, any case), else the Chinese one.
DialogOptions canvasMigrationDirectoryDialog(std::string_view locale);
DialogOptions canvasDownloadDialog(std::string defaultFilename);

}  // namespace quarnel::app
