// The application object's side of web apps: the approval questions before a launch (data
// folders, the JSON setup file and its confirmation, the form-prefill consent) in the
// interface's two locales, and the confined opening of a file an app owns.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "packages/manifest/record.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {

inline constexpr const char* kWebInstanceClosed = "Web 应用实例已关闭";

// The three dialogs of an approval, bound to the main window.
struct webSetupDialogs {
  // Open-file dialog with the title and the one filter "JSON" (*.json): the chosen path, ""
  // when cancelled.
  std::function<Result<std::string>(const std::string& title)> chooseFile;
  // Open-folder dialog with the title: the chosen folder, "" when cancelled.
  std::function<Result<std::string>(const std::string& title)> chooseFolder;
  // Question dialog with the buttons allow, cancel (cancel the default and the cancel
  // button): true only when the answer is the allow label.
  std::function<Result<bool>(const std::string& title, const std::string& message, const std::string& allow,
                             const std::string& cancel)>
      question;
};

// Asked before, after and between the steps of an import whose launch may close meanwhile.
using webSetupLiveness = std::function<Status()>;

// The four texts of a question.
struct webSetupQuestion {
  std::string title;
  std::string message;
  std::string allow;
  std::string cancel;
};

// Permissions, then the import unless the app is already approved.
Result<webapps::web::WebPermissionProfile> approveWebJSONSetup(webapps::web::WebServiceManager& service, std::string_view locale,
                                                               const webSetupDialogs& dialogs,
                                                               const packages::Manifest& manifest);
// The setup file chosen, its missing folders picked, the confirmation asked, the private copy
// and the profile stored; errors in English for "en-US".
Result<webapps::web::WebPermissionProfile> importWebJSONSetup(webapps::web::WebServiceManager& service, std::string_view locale,
                                                              const webSetupDialogs& dialogs,
                                                              const webSetupLiveness& alive,
                                                              const packages::Manifest& manifest);
// False (no question) only for the read-only key-bundle layout of a chat account folder.
bool webJSONSetupNeedsConfirmation(const webapps::web::WebSetupPlan* plan, const packages::Manifest& manifest);
webSetupQuestion webSetupConfirmation(const webapps::web::WebSetupPlan& plan, std::string_view locale,
                                      const packages::Manifest& manifest);
// The English text of each setup error, by its Chinese text.
const std::map<std::string, std::string>& webSetupErrorsInEnglish();
// The English text of a setup error; other errors unchanged.
Error localizeWebSetupError(const Error& err);

// Opens the file for reading through a handle confined to the first owned folder that holds
// it, so a link swapped in after the caller's checks cannot lead outside; a regular file only.
Result<UniqueFD> openWebOwnedFile(const std::string& path, const std::vector<std::string>& folders);

}  // namespace quarnel::app
