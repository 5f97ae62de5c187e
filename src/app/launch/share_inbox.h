// The share inbox as the desktop program reads it. The share hand-off program stages chat
// archives into the shared container and opens "quarnel://wechat-share"; here the waiting
// archives are found, named and, once imported, removed or marked as failed.
//
// Layout below the inbox root: "incoming/<delivery>/delivery.json" (schemaVersion 1 and the
// items, each {originalName, stagedRelativePath relative to the root}) and the archives in
// "incoming/<delivery>/items". The folder two levels above an archive is its delivery.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::app {

// The inbox root: the override, trimmed and cleaned, when it is not blank; else the shared
// container's inbox folder, or the container's error.
Result<std::string> weChatShareInboxRootFor(std::string_view override_root);

// The archives waiting below the root, as sorted absolute paths. A missing "incoming" gives
// none; any other listing error is returned. Deliveries whose record cannot be read, does not
// decode or has a schemaVersion other than 1 are skipped, and so are items that are not
// ".zip" (any case), leave the root or their delivery, or are not an existing non-folder.
Result<std::vector<std::string>> scanWeChatShareInbox(const std::string& root);

// The file name the user shared for an archive found by the scan: the last element of the
// first matching item's originalName that is neither empty nor "."; "" when there is none
// or the path is not inside the root's "incoming".
std::string weChatSharedArchiveOriginalNameIn(const std::string& root, std::string_view archive);

// Finishes one archive of a delivery inside the root's "incoming" (one whose folder holds a
// regular "delivery.json"); anything else is left alone. With an import error the archive
// becomes "<name>.failed" beside "<name>.failed.error.txt" (0600: the error and a line
// feed). Without one the archive is removed, and the whole delivery too once its "items"
// folder holds no "*.zip" and no "*.failed"; links inside it are removed as links. Returns
// what failed (callers log it and go on).
Status finishWeChatSharedArchiveIn(const std::string& root, std::string_view archive, const Error* importError);

}  // namespace quarnel::app
