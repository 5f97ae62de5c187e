/*
 * Sorts the command line of a start in one pass; for each argument the first case that fits
 * decides. The trimmed text is what gets compared, while options keep the argument as it was
 * given.
 */
#include "app/launch/open_arguments.h"

#include "app/launch/launch_intents.h"
#include "base/app_group.h"
#include "base/strings.h"

namespace quarnel::app {

OpenArguments splitOpenArguments(const std::vector<std::string>& args) {
  OpenArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string trimmed = TrimSpace(arg);
    if (trimmed == kLaunchAppFlag || trimmed == kImportWeChatFlag) {
      out.options.push_back(arg);
      // The value goes along unread; otherwise the a.zip of --import-wechat a.zip would land in
      // files.
      if (i + 1 < args.size()) out.options.push_back(args[++i]);
      continue;
    }
    if (trimmed == kHeadlessFlag) {
      out.headless = true;
    } else if (trimmed == kAfterUpdateFlag) {
      out.afterUpdate = true;
    } else if (HasPrefix(ToLower(trimmed), "quarnel://")) {
      out.urls.push_back(trimmed);
    } else if (HasPrefix(ToLower(trimmed), "file:")) {
      if (auto local = localPathOfFileURL(trimmed)) out.files.push_back(std::move(*local));
    } else if (!trimmed.empty() && trimmed[0] != '-' && HasSuffix(ToLower(trimmed), ".zip")) {
      out.files.push_back(trimmed);
    } else {
      out.options.push_back(arg);
    }
  }
  return out;
}

}  // namespace quarnel::app
