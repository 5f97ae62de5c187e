/*
 * Reads a pinned recipe and builds a speech runtime from it: source, model files, Python
 * environment, worker script and a lock record. Parsing refuses a faulty recipe before the first
 * folder is made, so the build can rely on positive sizes, well-formed digests and model paths
 * that stay inside their folder. The build fills a fresh staging folder in a fixed order, hashes
 * files once they are written, and swaps the folder in as its last step. A build that fails or is
 * cancelled ends in one place that removes the folder. The recipe path set for tests is shared
 * state under a mutex.
 */
#include "connectors/tts/tts_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/host_platform.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/remove_tree.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas_tools/imported_payload.h"
#include "connectors/connector_install_command.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_runtime.h"
#include "runtimes/component_store.h"
#include "runtimes/python_env.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kRecipeMismatch = "TTS 运行环境配方与内置版本不一致";
// Names the staging folder and also finds abandoned ones in a later install, so both uses must
// keep the same prefix.
constexpr const char* kTTSInstallerStagingPrefix = ".installing-";

std::mutex g_recipeMu;
std::optional<std::string> g_recipeForTest;  // guarded by g_recipeMu

Error invalidRecipe(std::string_view reason) { return Error(fmt::format("TTS 运行环境配方无效: {}", reason)); }

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The where argument is put straight before the key, so it carries its own dot: "model.files[2]."
// and "path" read as "model.files[2].path" in the message, while top-level keys pass an empty one.
Result<std::string> textField(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return Fail(invalidRecipe(fmt::format("{}{} 必须是文本", where, key)));
  return it->get<std::string>();
}

Status downloadField(const json& obj, std::string_view where, canvasTTSRuntimeDownload& d) {
  if (!obj.is_object()) return Fail(invalidRecipe(fmt::format("{} 必须是对象", where)));
  auto url = textField(obj, "url", std::string(where) + ".");
  if (!url) return Fail(url.error());
  d.URL = TrimSpace(*url);
  if (!HasPrefix(d.URL, "https://")) return Fail(invalidRecipe(fmt::format("{}.url 必须是 HTTPS 地址", where)));
  auto size = obj.find("size");
  // An unsigned size above INT64_MAX turns negative when read as int64_t, so the same test refuses
  // it.
  if (size == obj.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
    return Fail(invalidRecipe(fmt::format("{}.size 必须是正整数", where)));
  }
  d.Size = size->get<int64_t>();
  auto sha = textField(obj, "sha256", std::string(where) + ".");
  if (!sha) return Fail(sha.error());
  // Upper-case digits are accepted but stored in lower case, so the digest handed to the
  // downloader has one spelling.
  d.SHA256 = ToLower(TrimSpace(*sha));
  if (!isHex64(d.SHA256)) return Fail(invalidRecipe(fmt::format("{}.sha256 必须是 64 位十六进制 SHA-256", where)));
  return Ok();
}

// A clean relative path that stays inside the folder it is joined to.
bool cleanInsidePath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) {
    return false;
  }
  // Refuses other spellings of a path, such as "a//b", "a/./b" or "a/b/../c", so the parser can
  // find repeated files by comparing strings.
  if (path::Clean(p) != p) return false;
  // In a cleaned relative path ".." can stand only at the front, so these tests are enough: "../x"
  // is refused while "..x" is an ordinary name.
  return p != "." && p != ".." && !HasPrefix(p, "../");
}

// Every requirement of the lock is pinned by a SHA-256; option lines (another index, another
// file, an editable checkout) are refused, so the lock alone decides what is installed.
Status checkRequirementsLock(std::string_view text) {
  std::vector<std::string> logical;
  std::string current;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string trimmed = TrimSpace(line);
    // A requirement and its hashes may span several lines joined by backslashes. "a==1 \" followed
    // by "--hash=sha256:..." becomes one logical line; taken apart, the first would lack its hash
    // and the second would look like an option.
    if (!trimmed.empty() && trimmed.back() == '\\') {
      trimmed.pop_back();
      current += trimmed + " ";
      continue;
    }
    current += trimmed;
    logical.push_back(TrimSpace(current));
    current.clear();
  }
  if (!TrimSpace(current).empty()) logical.push_back(TrimSpace(current));
  int requirements = 0;
  for (const auto& line : logical) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '-') return Fail(invalidRecipe(fmt::format("requirementsLock 不允许选项行: {}", line)));
    if (line.find("--hash=sha256:") == std::string::npos) {
      return Fail(invalidRecipe(fmt::format("requirementsLock 的每个依赖都必须带 --hash=sha256: {}", line)));
    }
    ++requirements;
  }
  // A lock of blank lines and comments alone would install nothing, so it is refused.
  if (requirements == 0) return Fail(invalidRecipe("requirementsLock 没有依赖"));
  return Ok();
}

// The one folder an unpacked archive holds.
Result<std::string> singleTopFolder(const std::string& dir) {
  auto names = readDirNames(dir);
  if (!names) return Fail(names.error());
  if (names->size() != 1) return Fail("TTS 源码包必须只有一个顶层目录");
  const std::string top = path::Join({dir, names->front()});
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not taken for the top folder.
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("TTS 源码包必须只有一个顶层目录");
  return top;
}

bool isDirNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<canvasTTSRuntimeRecipe> parseCanvasTTSRuntimeRecipe(const json& value) {
  if (!value.is_object()) return Fail(invalidRecipe("配方必须是 JSON 对象"));
  canvasTTSRuntimeRecipe r;
  // The pins are read and compared before the rest, so a recipe made for another runtime reports
  // the mismatch and not some later fault in it.
  const std::pair<const char*, std::string*> pins[] = {
      {"runtimeVersion", &r.RuntimeVersion}, {"repositoryCommit", &r.RepositoryCommit}, {"modelRevision", &r.ModelRevision}};
  for (const auto& [key, into] : pins) {
    auto v = textField(value, key, "");
    if (!v) return Fail(v.error());
    *into = *v;
  }
  if (r.RuntimeVersion != kTTSRuntimeVersion || r.RepositoryCommit != kTTSRepositoryCommit ||
      r.ModelRevision != kTTSModelRevision) {
    return Fail(kRecipeMismatch);
  }
  if (auto st = downloadField(value.contains("source") ? value["source"] : json(), "source", r.Source); !st) {
    return Fail(st.error());
  }

  auto model = value.find("model");
  if (model == value.end() || !model->is_object() || !model->contains("files") || !(*model)["files"].is_array()) {
    return Fail(invalidRecipe("model.files 必须是列表"));
  }
  std::set<std::string> seen;
  bool config = false;
  for (size_t i = 0; i < (*model)["files"].size(); ++i) {
    const json& f = (*model)["files"][i];
    const std::string where = fmt::format("model.files[{}]", i);
    canvasTTSRuntimeModelFile file;
    if (auto st = downloadField(f, where, file.Download); !st) return Fail(st.error());
    auto p = textField(f, "path", where + ".");
    if (!p) return Fail(p.error());
    if (!cleanInsidePath(*p)) return Fail(invalidRecipe(fmt::format("{}.path 必须是 model 内的规范相对路径: {}", where, *p)));
    if (!seen.insert(*p).second) return Fail(invalidRecipe(fmt::format("{}.path 重复: {}", where, *p)));
    // installTTSRuntime later hashes this file for the runtime lock, so a recipe without it must
    // fail here.
    if (*p == "cosyvoice3.yaml") config = true;
    file.Path = *p;
    r.ModelFiles.push_back(std::move(file));
  }
  if (!config) return Fail(invalidRecipe("model.files 缺少 cosyvoice3.yaml"));

  auto lock = textField(value, "requirementsLock", "");
  if (!lock) return Fail(lock.error());
  if (auto st = checkRequirementsLock(*lock); !st) return Fail(st.error());
  r.RequirementsLock = *lock;
  // Done before the text is written out, so the digest in the runtime lock, taken from the file,
  // covers the added line end.
  if (!r.RequirementsLock.empty() && r.RequirementsLock.back() != '\n') r.RequirementsLock.push_back('\n');

  auto index = textField(value, "indexUrl", "");
  if (!index) return Fail(index.error());
  r.IndexURL = TrimSpace(*index);
  if (!connectorRegistryURLAllowed(r.IndexURL)) {
    return Fail(invalidRecipe("indexUrl 必须是 HTTPS 地址，或指向本机回环地址的 HTTP 地址"));
  }
  return r;
}

std::string ttsRuntimeRecipePath() {
  {
    std::lock_guard lock(g_recipeMu);
    // An empty test path counts as set: it hides the variable and reads as no recipe at all.
    if (g_recipeForTest) return *g_recipeForTest;
  }
  const char* env = std::getenv(kTTSRuntimeRecipeEnv);
  return env ? TrimSpace(env) : std::string();
}

void setTTSRuntimeRecipePathForTest(std::optional<std::string> path) {
  std::lock_guard lock(g_recipeMu);
  g_recipeForTest = std::move(path);
}

Status installTTSRuntime(const CancelToken& cancel, const std::function<void(std::string)>& log,
                         const ttsRuntimeInstallOptions& options) {
  auto say = [&](std::string line) {
    if (log) log(std::move(line));
  };
  const std::string recipePath = ttsRuntimeRecipePath();
  if (recipePath.empty()) return Fail(fmt::format("TTS Connector 暂不支持 {}/{}", HostOS(), HostArch()));
  say("读取 TTS 运行环境配方: " + recipePath);
  auto recipeJSON = ReadJSONFile(recipePath);
  if (!recipeJSON) return Fail(Error::Wrap("读取 TTS 运行环境配方失败: ", recipeJSON.error()));
  auto recipe = parseCanvasTTSRuntimeRecipe(*recipeJSON);
  if (!recipe) return Fail(recipe.error());
  if (cancel.Done()) return Fail(cancel.Err());

  const std::string target = ttsRuntimeDir(options.connectorsDir);
  const std::string parent = path::Dir(target);
  if (auto st = MkdirAll(parent, 0700); !st) return st;
  // Folders of installs that never finished (the program ended during one) go first.
  if (auto names = readDirNames(parent)) {
    for (const auto& name : *names) {
      // A folder that cannot be removed does not stop the install, since the new one gets a random
      // name. Whatever carries the prefix goes, even a folder in use, so two installs must not
      // work under the same parent at once.
      if (HasPrefix(name, kTTSInstallerStagingPrefix)) (void)RemoveTreePath(path::Join({parent, name}));
    }
  }
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  const std::string stagingName = kTTSInstallerStagingPrefix + *suffix;
  const std::string staging = path::Join({parent, stagingName});
  // Plain mkdir fails when the name exists, so the build starts in an empty folder of its own. Its
  // place beside the target lets the final swap be a rename.
  if (::mkdir(staging.c_str(), 0700) != 0) return Fail(Error::System("mkdir", staging, errno));

  // Kept as one closure so that each early return below lands in the same cleanup after the call.
  auto build = [&]() -> Status {
    runtimes::ComponentHttpClient client = runtimes::DefaultComponentHttpClient();
    client.transport.ca_file = options.caFile;
    auto download = [&](const canvasTTSRuntimeDownload& d, const std::string& dest) {
      return runtimes::DownloadComponent(cancel, client, d.URL, "sha256-" + d.SHA256, dest,
                                         static_cast<std::uint64_t>(d.Size));
    };

    // The source checkout, under one top folder in the archive.
    const std::string archive = path::Join({staging, ".downloads", "source.tar.gz"});
    say("下载 CosyVoice 源码: " + recipe->Source.URL);
    if (auto st = download(recipe->Source, archive); !st) return Fail(Error::Wrap("下载 TTS 源码失败: ", st.error()));
    say("解压 CosyVoice 源码");
    const std::string unpacked = path::Join({staging, ".source"});
    if (auto st = runtimes::ExtractComponent(archive, unpacked, "tgz"); !st) {
      return Fail(Error::Wrap("解压 TTS 源码失败: ", st.error()));
    }
    auto top = singleTopFolder(unpacked);
    if (!top) return Fail(top.error());
    const std::string repository = path::Join({staging, "CosyVoice"});
    if (::rename(top->c_str(), repository.c_str()) != 0) return Fail(Error::System("rename", *top, errno));
    // Checked before the model files are fetched, so an incomplete source archive fails early.
    if (!isDirNoFollow(path::Join({repository, "third_party", "Matcha-TTS"}))) {
      return Fail("TTS 源码缺少 third_party/Matcha-TTS");
    }
    // Whatever is left in staging becomes part of the runtime, so the scratch folders go now.
    if (auto st = RemoveTreePath(path::Join({staging, ".source"})); !st) return st;
    if (auto st = RemoveTreePath(path::Join({staging, ".downloads"})); !st) return st;

    // The model snapshot, each file checked against its size and digest.
    const size_t total = recipe->ModelFiles.size();
    for (size_t i = 0; i < total; ++i) {
      const auto& file = recipe->ModelFiles[i];
      say(fmt::format("下载模型文件 ({}/{}): {}", i + 1, total, file.Path));
      // The path passed cleanInsidePath, so it may name subfolders but stays below the staging
      // folder's "model" when joined.
      if (auto st = download(file.Download, path::Join({staging, "model", file.Path})); !st) {
        return Fail(Error::Wrap(fmt::format("下载模型文件 {} 失败: ", file.Path), st.error()));
      }
    }

    // The Python environment, filled from the lock alone.
    const std::string requirements = path::Join({staging, "requirements.lock"});
    if (auto st = writeCanvasConnectorAtomicFile(requirements, recipe->RequirementsLock, 0644); !st) return st;
    auto python = runtimes::FindPython();
    if (!python) return Fail(Error::Wrap("未找到可用于创建 TTS 虚拟环境的 Python 3: ", python.error()));
    say("创建 Python 虚拟环境");
    const std::string venv = path::Join({staging, "venv"});
    if (auto st = runCanvasConnectorInstallCommand(cancel, log, staging, *python, {}, {"-m", "venv", venv}); !st) {
      return Fail(Error::Wrap("创建 TTS 虚拟环境失败: ", st.error()));
    }
    say("安装 Python 依赖");
    const std::string venvPython = path::Join({venv, "bin", "python"});
    // Runs the environment's own interpreter, so the packages land there. With --isolated pip
    // ignores user settings and its environment variables, --require-hashes makes it refuse a file
    // whose digest is not in the lock, and --no-deps means the lock has to list indirect
    // dependencies itself.
    if (auto st = runCanvasConnectorInstallCommand(
            cancel, log, staging, venvPython, {},
            {"-m", "pip", "install", "--isolated", "--no-input", "--disable-pip-version-check", "--require-hashes",
             "--no-deps", "--index-url", recipe->IndexURL, "-r", requirements});
        !st) {
      return Fail(Error::Wrap("安装 TTS Python 依赖失败: ", st.error()));
    }

    // The worker, then the lock with the digests of the files as written.
    const std::string worker = path::Join({staging, "cosyvoice_worker.py"});
    if (auto st = writeCanvasConnectorAtomicFile(worker, embeddedTTSWorkerScript(), 0600); !st) return st;
    canvasTTSRuntimeLock lock;
    lock.SchemaVersion = kTTSRuntimeLockSchemaVersion;
    lock.RuntimeVersion = kTTSRuntimeVersion;
    lock.Repository = kTTSRepository;
    lock.RepositoryCommit = kTTSRepositoryCommit;
    lock.ModelID = kTTSModelID;
    lock.ModelRevision = kTTSModelRevision;
    // Each digest goes through a pointer into lock, so the loop has to run after the files are
    // written and before lock is turned into JSON.
    const std::pair<std::string, std::string*> digests[] = {
        {requirements, &lock.DependencyLockSha256},
        {worker, &lock.WorkerSha256},
        {path::Join({staging, "model", "cosyvoice3.yaml"}), &lock.ModelConfigSha256},
    };
    for (const auto& [file, into] : digests) {
      auto sum = canvas_tools::canvasHashFile(file);
      if (!sum) return Fail(sum.error());
      *into = *sum;
    }
    lock.InstalledAt = FormatRFC3339(SystemClock().Now());
    // Written last, so a staging folder that holds this record has the other pieces in place.
    if (auto st = writeCanvasConnectorJSON(path::Join({staging, "runtime.lock.json"}), canvasTTSRuntimeLockToJSON(lock));
        !st) {
      return st;
    }
    // The last point where a cancel is noticed; the swap below is not given the token.
    if (cancel.Done()) return Fail(cancel.Err());
    say("启用新的 TTS 运行环境");
    return runtimes::replaceComponentDirectory(staging, target);
  };

  Status built = build();
  if (!built) {
    (void)RemoveTreePath(path::Join({parent, stagingName}));
    // A download or command stopped by the cancel reports an error of its own, so the cancel
    // reason is put in its place.
    if (cancel.Done()) return Fail(cancel.Err());
    return built;
  }
  say("TTS 运行环境已就绪: " + target);
  return Ok();
}

}  // namespace quarnel::connectors
