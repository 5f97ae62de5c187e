// The questions a web app's user answers before the app may start, in their order and in the
// interface's two locales, and the data import a running app asks for. Everything stored goes
// through the web-app service's Approve or ApproveJSONSetup.
#include <fmt/format.h>

#include <map>
#include <set>

#include "app/app.h"
#include "app/operations/web.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/manifest/browser.h"
#include "packages/manifest/web.h"

namespace quarnel::app {

namespace {

using webapps::web::WebPermissionProfile;
using webapps::web::WebSetupLabel;
using webapps::web::WebSetupPlan;

constexpr const char* kSetupNotDeclared = "应用未声明 JSON 文件设置";
// This text is also a key in webSetupErrorsInEnglish, and the lookup there is by exact text.
// Changing one without the other leaves the message in Chinese under "en-US".
constexpr const char* kSaveFailed = "资料授权保存失败，请重新选择";

// The match is exact: "en" or "en-GB" gets the Chinese texts, like any other locale.
bool english(std::string_view locale) { return locale == "en-US"; }

// The form-prefill consent, asked at every launch until the app holds an approved profile.
Status askFormPrefillConsent(const webSetupDialogs& dialogs, std::string_view locale,
                             const packages::Manifest& manifest) {
  // Each target becomes one "id: url" line of the question, so the user sees the addresses before
  // agreeing. Without browser capabilities the list is empty, but the question is still asked.
  std::vector<std::string> lines;
  if (manifest.capabilities && manifest.capabilities->browser) {
    for (const auto& t : manifest.capabilities->browser->targets) lines.push_back(t.id + ": " + t.url);
  }
  const std::string list = JoinStrings(lines, "\n");
  webSetupQuestion q;
  if (english(locale)) {
    q = {"Allow form prefill on these pages?",
         "This app requests to open and prefill these pages in Quarnel:\n\n" + list +
             "\n\nReview the form, complete verification and submit yourself.",
         "Allow", "Cancel"};
  } else {
    q = {"允许预填这些页面的表单？", "此应用请求在 Quarnel 中打开并预填以下页面：\n\n" + list + "\n\n填写后由你核对、完成人机验证并亲自提交。",
         "允许", "取消"};
  }
  auto allowed = dialogs.question(q.title, q.message, q.allow, q.cancel);
  // A dialog that could not be shown passes on its own error, while a refusal becomes a
  // userCancelled error, so callers can tell the two apart.
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return Fail(userCancelled("已取消表单预填页面授权"));
  return Ok();
}

// The import's steps; importWebJSONSetup localises what they return.
Result<WebPermissionProfile> runImport(webapps::web::WebServiceManager& service, std::string_view locale,
                                       const webSetupDialogs& dialogs, const webSetupLiveness& alive,
                                       const packages::Manifest& manifest) {
  // Read here so that a failing permission store ends the import before any dialog opens. The
  // approved flag is not looked at: a running app that already holds an approval may import again.
  auto before = service.Permissions(manifest);
  if (!before) return Fail(before.error());
  if (auto st = alive(); !st) return Fail(st.error());
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup) return Fail(kSetupNotDeclared);

  auto chosen = dialogs.chooseFile(WebSetupLabel(web->setup->fileLabel, web->setup->fileLabelI18n, locale));
  if (!chosen) return Fail(chosen.error());
  // An empty path is the dialog's sign for cancelled, not an error of the dialog, so it has to be
  // turned into one here.
  if (chosen->empty()) return Fail(userCancelled("已取消资料文件选择"));
  auto plan = service.PrepareJSONSetup(*chosen, manifest);
  if (!plan) return Fail(plan.error());

  // Asks only for required folders the setup file did not settle. With a required and found, b
  // required and missing, c optional and missing, the user gets one folder dialog, for b.
  for (const auto& d : web->dataDirectories) {
    if (d.optional || plan->directories.contains(d.id)) continue;
    const std::string label = WebSetupLabel(d.label, d.labelI18n, locale);
    const std::string title = english(locale) ? "Data path missing or outdated: choose the folder for " + label
                                              : "未找到有效的数据路径，请选择「" + label + "」所在文件夹";
    auto folder = dialogs.chooseFolder(title);
    if (!folder) return Fail(folder.error());
    if (folder->empty()) return Fail(userCancelled("已取消 " + label + " 选择"));
    // The service gets the same plan object that the confirmation and the approval use below. A
    // refused folder ends the import; the user is not asked again.
    if (auto st = service.SelectJSONSetupDirectory(&*plan, d.id, *folder, manifest); !st) return Fail(st.error());
  }

  // Comes after the folder loop because the message lists the paths held in the plan, and the rule
  // that may skip the question also looks at them.
  if (webJSONSetupNeedsConfirmation(&*plan, manifest)) {
    const webSetupQuestion q = webSetupConfirmation(*plan, locale, manifest);
    auto allowed = dialogs.question(q.title, q.message, q.allow, q.cancel);
    if (!allowed) return Fail(allowed.error());
    if (!*allowed) return Fail(userCancelled("已取消本地资料访问授权"));
  }
  // The dialogs above can stay open for a long time. Asking again here keeps an import whose
  // launch has closed meanwhile from storing an approval.
  if (auto st = alive(); !st) return Fail(st.error());
  if (auto st = service.ApproveJSONSetup(&*plan, manifest); !st) return Fail(st.error());
  // The profile returned is the one read back from the service, not one built from the plan. If
  // the store still says unapproved after a successful approval, the import counts as failed.
  auto after = service.Permissions(manifest);
  if (!after) return Fail(after.error());
  if (!after->approved) return Fail(kSaveFailed);
  return after->profile;
}

}  // namespace

// ---- the rules and texts ----

const std::map<std::string, std::string>& webSetupErrorsInEnglish() {
  // Built once, on the first call, and returned by reference. The keys must equal the Chinese
  // messages byte for byte, including punctuation and spaces, so a reworded message needs its key
  // changed too.
  static const std::map<std::string, std::string> english = {
      {"已取消资料文件选择", "Data file selection cancelled"},
      {"已取消本地资料访问授权", "Local data access was not approved"},
      {"资料授权保存失败，请重新选择", "Could not save data permissions; please choose your data file again"},
      {"请选择普通 JSON 文件", "Please choose a regular JSON file"},
      {"无法读取所选 JSON 文件，请重新选择", "Could not read the selected JSON file; please choose it again"},
      {"请选择不超过 4 MB 的 JSON 文件", "Please choose a JSON file no larger than 4 MB"},
      {"无法读取 JSON 文件或文件过大", "Could not read the JSON file or the file is too large"},
      {"所选文件不是有效的 JSON 对象，请重新选择", "The file is not a valid JSON object; please choose another file"},
      {"所选文件不是有效的微信 Key JSON", "The file is not a valid WeChat key JSON"},
      {"所选文件没有微信数据库密钥，请选择包含 enc_key 的 Key JSON",
       "The file contains no WeChat database keys; choose a key JSON containing enc_key"},
      {"请选择资料所在的文件夹", "Please choose the folder containing your data"},
      {"资料文件夹不存在，请重新选择", "The data folder does not exist; please choose it again"},
      {"所选文件夹中没有所需资料，请选择正确的账号文件夹",
       "The required data is missing; please choose the correct account folder"},
      {"授权目录必须是有效的绝对路径", "The approved folder must have a valid absolute path"},
      {"授权目录已失效或符号链接发生变化，请重新授权", "The folder or its symlinks have changed; please approve access again"},
      {"授权的数据目录不存在", "The approved data folder does not exist"},
      {"请授权具体的数据子目录，不能授权系统根目录、Home 或 Quarnel 根目录",
       "Choose a specific data subfolder, not the filesystem, Home, or Quarnel root"},
      {"不能将 Quarnel 内部目录授权为外部数据目录", "Quarnel's internal folders cannot be used as external data folders"},
      {"不能授权系统目录；请选择业务数据目录", "System folders cannot be approved; choose a data folder"},
      {"数据授权目录不能重叠，请选择独立的具体子目录",
       "Data permissions must not overlap; choose separate specific subfolders"},
      {"无法创建应用私有设置目录", "Could not create the app's private settings folder"},
      {"无法保存应用私有设置", "Could not save the app's private settings"},
      {"应用私有数据目录无效", "The app's private data folder is invalid"},
      {"设置已变更，请重新选择资料文件", "Settings have changed; please choose the data file again"},
  };
  return english;
}

// Tries the whole text in the table first, then the one message that carries a folder label and so
// cannot be a fixed key. The error code is kept in both cases, so a cancellation still reads as
// one after translation.
Error localizeWebSetupError(const Error& err) {
  if (err.empty()) return err;
  const std::string& text = err.text();
  const auto& english = webSetupErrorsInEnglish();
  if (auto it = english.find(text); it != english.end()) return Error(err.code(), it->second);
  // The trailing space belongs to the prefix: it marks the message with a label. "已取消 Photos 选择"
  // loses the prefix and then the suffix, leaving "Selection cancelled: Photos".
  constexpr std::string_view kCancelled = "已取消 ";
  if (text.starts_with(kCancelled)) {
    std::string rest = text.substr(kCancelled.size());
    // Both sizes are byte counts, so the cut falls exactly before the suffix even though its
    // characters take several bytes each.
    if (rest.ends_with(" 选择")) rest.resize(rest.size() - std::string_view(" 选择").size());
    return Error(err.code(), "Selection cancelled: " + rest);
  }
  return err;
}

// Works by exclusion: each check returns true at the first difference from the one expected
// layout, and false is reached only when all have passed. A rule field not compared here has no
// influence, so a new one that widens access needs its own check.
bool webJSONSetupNeedsConfirmation(const WebSetupPlan* plan, const packages::Manifest& manifest) {
  auto web = packages::webRuntimeSpec(manifest);
  if (!web || !web->setup || web->setup->format != "wcdb-key-bundle") return true;
  // One folder with any access other than "read" is enough to bring the question back.
  for (const auto& d : web->dataDirectories) {
    if (d.access != "read") return true;
  }
  const auto& rules = web->setup->directories;
  // The empty check must come before rules[0] is used below. Equal counts matter as well: two
  // declared folders with a single rule would leave one folder that no rule describes.
  if (rules.empty() || rules.size() > 2 || rules.size() != web->dataDirectories.size()) return true;
  const auto& first = rules[0];
  if (first.jsonKey != "_db_dir" || !first.fromDirectory.empty() || first.parentLevels != 1 ||
      !first.relativePath.empty() || first.requiredPaths != std::vector<std::string>{"db_storage"}) {
    return true;
  }
  if (plan == nullptr) return true;
  // Looks at the name of the parent folder: "/home/u/xwechat_files/acc1" has the parent
  // "xwechat_files" and passes, while "/data/acc1" has "data" and is asked about. A first folder
  // that is absent from the plan is asked about too.
  auto proposed = plan->directories.find(first.id);
  if (proposed == plan->directories.end() || path::Base(path::Dir(proposed->second)) != "xwechat_files") return true;
  // Rule order counts: the second rule must take its start from the first one's folder, not from a
  // key of its own in the JSON file.
  if (rules.size() == 2) {
    const auto& second = rules[1];
    if (second.fromDirectory != first.id || !second.jsonKey.empty() || second.parentLevels != 2 ||
        second.relativePath != "app_data" || !second.requiredPaths.empty()) {
      return true;
    }
  }
  // Equal counts do not prove equal ids, so each declared folder is matched to a rule. With rules
  // a and b, folders a and optional b pass; a required b, or a folder c, brings the question.
  for (const auto& d : web->dataDirectories) {
    if (d.id == first.id) continue;
    if (rules.size() == 2 && d.id == rules[1].id && d.optional) continue;
    return true;
  }
  return false;
}

// Builds the text from the plan, so it has to be called once the missing folders have been picked;
// the paths shown are then the ones handed to the approval.
webSetupQuestion webSetupConfirmation(const WebSetupPlan& plan, std::string_view locale,
                                      const packages::Manifest& manifest) {
  const bool en = english(locale);
  const std::string name = WebSetupLabel(manifest.name, manifest.nameI18n, locale);
  webSetupQuestion q;
  if (en) {
    q.title = "Allow " + name + " to access local data?";
    q.allow = "Allow and open";
    q.cancel = "Cancel";
    q.message =
        "The selected JSON file will be saved in this app's private folder, so you only need to choose it once. This "
        "app will access:";
  } else {
    q.title = "允许 " + name + " 访问本地资料？";
    q.allow = "允许并打开";
    q.cancel = "取消";
    q.message = "所选 JSON 文件会保存在此应用的私有目录，无需每次重新选择。此应用将访问以下资料：";
  }
  auto web = packages::webRuntimeSpec(manifest);
  // Without a web section there are no folders to list, and the question keeps just its opening
  // text.
  if (!web) return q;
  for (const auto& d : web->dataDirectories) {
    auto it = plan.directories.find(d.id);
    // An optional folder that was not found has no path in the plan and is left out of the list.
    if (it == plan.directories.end()) continue;
    const bool rw = d.access == "read-write";
    const std::string access = en ? (rw ? "read and modify files" : "read-only; files are not modified")
                                  : (rw ? "读取及修改文件" : "只读，不修改文件");
    // A read-only folder in English adds "• Photos (read-only; files are not modified)" and its
    // path on the next line. The Chinese text uses full-width brackets.
    q.message += "\n\n• " + WebSetupLabel(d.label, d.labelI18n, locale) + (en ? " (" : "（") + access +
                 (en ? ")" : "）") + "\n" + it->second;
  }
  return q;
}

Result<WebPermissionProfile> importWebJSONSetup(webapps::web::WebServiceManager& service, std::string_view locale,
                                                const webSetupDialogs& dialogs, const webSetupLiveness& alive,
                                                const packages::Manifest& manifest) {
  auto r = runImport(service, locale, dialogs, alive, manifest);
  // The steps produce Chinese errors, so translating once at this exit covers each return in
  // runImport. Errors without a translation come through unchanged.
  if (!r && english(locale)) return Fail(localizeWebSetupError(r.error()));
  return r;
}

Result<WebPermissionProfile> approveWebJSONSetup(webapps::web::WebServiceManager& service, std::string_view locale,
                                                 const webSetupDialogs& dialogs, const packages::Manifest& manifest) {
  auto state = service.Permissions(manifest);
  if (!state) return Fail(state.error());
  // An approved app gets its stored profile back without a dialog.
  if (state->approved) return state->profile;
  // No running instance is tied to this approval, so the liveness check has nothing to watch and
  // answers Ok.
  return importWebJSONSetup(service, locale, dialogs, [] { return Ok(); }, manifest);
}

// ---- the application object's side ----

bool App::hasNativeWindow() {
  Shell* s = shell();
  // Callers ask this before opening a dialog, so that a program without a window fails with a
  // message naming the step that needs one.
  return s != nullptr && s->InterfaceAttached();
}

// Each function fetches the window shell when it is called, so a shell that is gone by the second
// dialog gives an error instead of a stale pointer. They capture this and must not outlive the
// application object.
webSetupDialogs App::setupDialogs() {
  webSetupDialogs d;
  d.chooseFile = [this](const std::string& title) -> Result<std::string> {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    DialogOptions o;
    o.title = title;
    o.filters.push_back({"JSON", "*.json"});
    return (*s)->OpenFileDialog(o);
  };
  d.chooseFolder = [this](const std::string& title) -> Result<std::string> {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    DialogOptions o;
    o.title = title;
    return (*s)->OpenDirectoryDialog(o);
  };
  d.question = [this](const std::string& title, const std::string& message, const std::string& allow,
                      const std::string& cancel) -> Result<bool> {
    auto s = windowShell();
    if (!s) return Fail(s.error());
    MessageDialogOptions o;
    o.kind = "question";
    o.title = title;
    o.message = message;
    o.buttons = {allow, cancel};
    o.defaultButton = cancel;
    o.cancelButton = cancel;
    auto answer = (*s)->MessageDialog(o);
    if (!answer) return Fail(answer.error());
    // The answer is the label of the pressed button, so allow and cancel must be different texts;
    // with equal ones a cancel would read as consent.
    return *answer == allow;
  };
  return d;
}

// Goes from the cheapest answer to the most involved: a stored approval, then the prefill consent,
// then either the JSON setup or the folder-by-folder approval. The prefill answer is only a gate;
// agreeing to it does not replace the data steps after it.
Result<WebPermissionProfile> App::approveWebRuntime(const packages::Manifest& manifest) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->WebServices) return Fail("Web Runtime 尚未初始化");
  webapps::web::WebServiceManager& service = *(*eng)->WebServices;
  auto state = service.Permissions(manifest);
  if (!state) return Fail(state.error());
  if (state->approved) return state->profile;

  const std::string locale = currentLocale();
  const webSetupDialogs dialogs = setupDialogs();
  if (packages::BrowserAutomationAllowed(packages::kFormPrefillProfile, manifest)) {
    if (!hasNativeWindow()) return Fail("表单预填页面授权需要在桌面原生窗口中进行");
    if (auto st = askFormPrefillConsent(dialogs, locale, manifest); !st) return Fail(st.error());
  }
  auto web = packages::webRuntimeSpec(manifest);
  if (web && web->setup) {
    // A deferred setup asks for no data now: the app gets the unconfigured profile, and its data
    // can come later through AppsWebImportData.
    if (web->setup->deferred) return service.UnconfiguredProfile(manifest);
    if (!hasNativeWindow()) return Fail("资料导入需要在桌面原生窗口中进行");
    return approveWebJSONSetup(service, locale, dialogs, manifest);
  }
  return approveLegacyWebRuntime(state->profile, manifest);
}

// Collects all folders first and stores them with one Approve call, so cancelling a required
// folder halfway leaves nothing stored. The profile passed in is not used; the result is read back
// after storing.
Result<WebPermissionProfile> App::approveLegacyWebRuntime(const WebPermissionProfile&,
                                                          const packages::Manifest& manifest) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->WebServices) return Fail("Web Runtime 尚未初始化");
  webapps::web::WebServiceManager& service = *(*eng)->WebServices;
  auto web = packages::webRuntimeSpec(manifest);
  const std::vector<packages::WebDataDirectorySpec> declared = web ? web->dataDirectories
                                                                   : std::vector<packages::WebDataDirectorySpec>{};
  // An app that declares no folders needs no dialog, so it can be approved without a window, with
  // an empty set of grants.
  if (!declared.empty() && !hasNativeWindow()) return Fail("资料授权需要在桌面原生窗口中进行");

  const std::string locale = currentLocale();
  const webSetupDialogs dialogs = setupDialogs();
  std::map<std::string, std::string> grants;
  for (const auto& d : declared) {
    auto folder = dialogs.chooseFolder(WebSetupLabel(d.label, d.labelI18n, locale) + " (" + d.access + ")");
    if (!folder) return Fail(folder.error());
    // A cancelled optional folder simply gets no grant. With a chosen and optional b cancelled,
    // grants holds a alone.
    if (!folder->empty()) {
      grants[d.id] = *folder;
    } else if (!d.optional) {
      return Fail("尚未授权必需的数据目录: " + d.label);
    }
  }
  if (auto st = service.Approve(grants, manifest); !st) return Fail(st.error());
  auto state = service.Permissions(manifest);
  if (!state) return Fail(state.error());
  return state->profile;
}

// Runs the import for a live launch, then stops the app's service and starts it again under the
// same instance id with the new profile.
Result<json> App::AppsWebImportData(std::string_view instanceID) {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  // A second call fails at once instead of waiting behind the first one's dialogs. The lock is
  // held to the end of the function, so it covers the restart as well.
  std::unique_lock importing(webSetupMu_, std::try_to_lock);
  if (!importing.owns_lock()) return Fail("已有资料导入正在进行");

  const std::string id = TrimSpace(instanceID);
  auto launch = liveLaunch(id);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!launch || !launch->WebContext || !(*eng)->WebServices) return Fail(kWebInstanceClosed);
  webapps::web::WebServiceManager& service = *(*eng)->WebServices;
  auto manifest = (*eng)->Packages->LoadManifest(launch->AppID);
  if (!manifest) return Fail(manifest.error());
  auto web = packages::webRuntimeSpec(*manifest);
  if (!web || !web->setup) return Fail(kSetupNotDeclared);

  // Holding the context keeps its address from being reused, which makes the pointer comparison
  // below a reliable sign that the id still belongs to the same launch.
  const std::shared_ptr<webLaunchContext> context = launch->WebContext;
  // The record first: a launch closed meanwhile (which also ends its context) reads as
  // closed; a context ended with the record still there (the program stopping) gives the
  // context's own error.
  const webSetupLiveness alive = [this, context, id]() -> Status {
    auto now = liveLaunch(id);
    if (!now || now->WebContext != context) return Fail(kWebInstanceClosed);
    if (context->done()) return Fail(context->token().Err());
    return Ok();
  };
  if (auto st = alive(); !st) return Fail(st.error());
  auto imported = importWebJSONSetup(service, currentLocale(), setupDialogs(), alive, *manifest);
  if (!imported) return Fail(imported.error());
  // The approval is already stored at this point. If the launch has closed, only the restart is
  // dropped.
  if (auto st = alive(); !st) return Fail(st.error());

  // Loaded before the service is stopped, so a package that cannot be loaded leaves the running
  // app as it is.
  auto installed = (*eng)->Packages->Load(launch->AppID);
  if (!installed) return Fail(installed.error());
  auto state = service.Permissions(*manifest);
  if (!state) return Fail(state.error());
  if (!state->approved) return Fail(kSaveFailed);
  if (auto st = service.Stop(id); !st) return Fail(st.error());
  // Stopping may take a while, and a launch closed during it must not be started again. The check
  // counts on Stop leaving the launch record and its context in place.
  if (auto st = alive(); !st) return Fail(st.error());
  auto info = service.Start(context->token(), installed->path, id, currentLocale(), *manifest, state->profile);
  if (!info) return Fail(info.error());
  return json(info->ToJSON());
}

}  // namespace quarnel::app
