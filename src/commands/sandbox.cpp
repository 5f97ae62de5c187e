// Building a command to launch, plain or inside the bubblewrap sandbox.
//
// The sandbox is made from the same rules as the grant list of the command runtime: the
// system folders and the tool roots that hold the executable are readable, the root and the
// temporary folder are writable, deny-write paths are bound read-only over themselves, and
// nothing else of the machine is mounted at all (so the rest of the home folder is not even
// listable). Processes get a PID namespace of their own and no capabilities. With network
// access not allowed, the sandbox runs under the network guard, which keeps every IP socket
// on the local machine.
#include "commands/sandbox.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "commands/environment.h"
#include "commands/sandbox_masks.h"
#include "runtimes/runtime_root.h"

namespace quarnel::commands {

namespace {

constexpr const char* kBubblewrapPath = "/usr/bin/bwrap";
constexpr const char* kNetguardName = "quarnel-netguard";
constexpr const char* kLauncherName = "quarnel-launcher";

// The descriptor on which bubblewrap writes its status lines (the outer process id of the
// sandbox's init, then the command's exit code); the supervisor reads them.
constexpr const char* kSandboxStatusFd = "4";

// Read-only system folders of every sandbox (symbolic links among them, as the merged /usr
// layout has, are recreated as links).
const std::vector<std::string>& systemFolders() {
  static const std::vector<std::string> folders = {"/usr", "/bin", "/sbin", "/lib", "/lib32",
                                                   "/lib64", "/libx32", "/etc"};
  return folders;
}

std::optional<std::string> resolvedPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// True when p is root itself or lies below it (both absolute and clean).
bool pathWithin(const std::string& root, const std::string& p) {
  auto rel = path::Rel(root, p);
  if (!rel) return false;
  return *rel != ".." && !HasPrefix(*rel, "../");
}

bool anyWithin(const std::vector<std::string>& roots, const std::string& p) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return pathWithin(r, p); });
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void appendUnique(std::vector<std::string>& list, const std::string& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// True for paths every sandbox shows anyway (inside one of the system folders).
bool insideSystemFolder(const std::string& p) {
  return std::any_of(systemFolders().begin(), systemFolders().end(),
                     [&](const std::string& f) { return pathWithin(f, p); });
}

// A helper program of ours: next to the running program, else the build tree's copy.
std::string helperProgramPath(const char* name, const std::string& built) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::string beside = path::Join({path::Dir(buf), name});
    if (isExecutableFile(beside)) return beside;
  }
  if (!built.empty() && isExecutableFile(built)) return built;
  return "";
}

}  // namespace

std::string commandNetguardPath() { return helperProgramPath(kNetguardName, commandNetguardBuildPath()); }

std::string commandLauncherPath() { return helperProgramPath(kLauncherName, commandLauncherBuildPath()); }

void sandboxExecutableGrants(const std::string& executable, SandboxRules& rules) {
  std::vector<std::string> homes;
  if (auto home = UserHomeDir(); home && !TrimSpace(*home).empty()) {
    homes = sandboxPathVariants({*home});
  }
  std::vector<std::string> runtimeRoots;
  if (auto rr = runtimes::ManagedRuntimeRoot(); !rr.empty()) runtimeRoots = sandboxPathVariants({rr});

  for (const auto& exe : sandboxPathVariants({executable})) {
    if (insideSystemFolder(exe)) continue;
    const std::string folder = path::Dir(exe);
    const std::string parent = path::Dir(folder);
    bool fileOnly = false;
    for (const auto& f : {folder, parent}) {
      if (f == "/" || f == "." || insideSystemFolder(f)) continue;
      const bool managed = anyWithin(runtimeRoots, f);
      const bool touchesHome =
          std::any_of(homes.begin(), homes.end(),
                      [&](const std::string& h) { return pathWithin(h, f) || pathWithin(f, h); });
      if (touchesHome && !managed) {
        fileOnly = true;
        continue;
      }
      appendUnique(rules.read_paths, f);
    }
    if (fileOnly) appendUnique(rules.read_files, exe);
  }
}


std::vector<std::string> sandboxPathVariants(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  auto offer = [&](const std::string& candidate) {
    std::string t = TrimSpace(candidate);
    if (t.empty()) return;
    auto abs = path::Abs(t);
    if (!abs) return;
    if (seen.insert(*abs).second) kept.push_back(*abs);
  };
  for (const auto& p : paths) {
    offer(p);
    std::string t = TrimSpace(p);
    if (t.empty()) continue;
    if (auto resolved = resolvedPath(t)) offer(*resolved);
  }
  return kept;
}

namespace {

const std::vector<std::string>& platformToolRoots() {
  static const std::vector<std::string> roots = {"/usr/local", "/opt", "/home/linuxbrew/.linuxbrew"};
  return roots;
}

// For a program running as root: the arguments that cover what only root may read in the
// system folders and the tool roots among the read grants (commands/sandbox_masks.h), except
// an entry that holds a path the sandbox is given (that grant is bound over it). Without the
// stand-ins, a folder becomes an empty tmpfs and a file the null device: still nothing to read.
std::vector<std::string> rootOnlyMaskArguments(const std::vector<std::string>& bound_folders,
                                               const std::vector<std::string>& given) {
  std::vector<std::string> a;
  const auto masks = sandboxRootOnlyMasks(bound_folders);
  if (masks.empty()) return a;
  auto sources = sandboxMaskSources();
  for (const auto& m : masks) {
    if (std::any_of(given.begin(), given.end(), [&](const std::string& g) { return pathWithin(m.path, g); })) {
      continue;
    }
    if (sources) {
      a.insert(a.end(), {"--ro-bind", m.folder ? sources->folder : sources->file, m.path});
    } else if (m.folder) {
      a.insert(a.end(), {"--tmpfs", m.path, "--remount-ro", m.path});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", m.path});
    }
  }
  return a;
}

}  // namespace

std::vector<std::string> sandboxPlatformToolRoots(const std::string& executable) {
  const auto& roots = platformToolRoots();
  std::vector<std::string> kept;
  const auto variants = sandboxPathVariants({executable});
  for (const auto& root : roots) {
    if (std::any_of(variants.begin(), variants.end(),
                    [&](const std::string& v) { return pathWithin(root, v); })) {
      kept.push_back(root);
    }
  }
  return kept;
}

std::vector<std::string> sandboxDenyWriteHolders(const std::vector<std::string>& writable,
                                                 const std::vector<std::string>& denied) {
  std::vector<std::string> holders;
  for (const auto& d : denied) {
    for (const auto& w : writable) {
      if (d == w || !pathWithin(w, d)) continue;
      // The folders strictly between the writable folder and the protected path, outermost
      // first.
      std::vector<std::string> chain;
      for (std::string p = path::Dir(d); p != w && pathWithin(w, p); p = path::Dir(p)) chain.push_back(p);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Only real folders, reached without a symbolic link: a link is not a folder to
        // mount onto (the resolved form of the protected path is a variant of its own).
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        // A folder inside a protected path is read-only already.
        if (anyWithin(denied, *it)) break;
        if (std::find(writable.begin(), writable.end(), *it) != writable.end()) continue;  // bound already
        appendUnique(holders, *it);
      }
    }
  }
  return holders;
}

std::vector<std::string> sandboxBubblewrapArguments(const SandboxRules& rules) {
  std::vector<std::string> a = {
      // One PID and IPC namespace per command: the command sees and signals only its own
      // processes. No new session here: the supervisor stops the command by its process
      // group, and the launch already made the session (without a controlling terminal).
      // Not tied to bubblewrap's own life: the sandbox's init outlives bubblewrap while the
      // command's leftovers do, so that the supervisor can see them from outside; the
      // supervisor then ends the namespace by killing that init (as it does when stopped).
      "--unshare-pid", "--unshare-ipc", "--cap-drop", "ALL",
      "--proc", "/proc",
  };
  // The kernel's settings stay read-only. Writes to /proc/sys are checked by file mode
  // against the caller's uid outside, so a command run by root could rewrite them whatever
  // capabilities it lacks (kernel.core_pattern names a program that the next crash runs as
  // root outside the sandbox), and bubblewrap's own cover of these after --proc leaves
  // /proc/sys writable for root. Each is bound read-only over itself (an open for writing
  // then fails with EROFS); /proc/sys must be covered, the others where the kernel has them.
  // /sys is not mounted at all.
  a.insert(a.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
  for (const char* knob : {"/proc/sysrq-trigger", "/proc/irq", "/proc/bus"}) {
    a.insert(a.end(), {"--ro-bind-try", knob, knob});
  }
  a.insert(a.end(), {"--dev", "/dev", "--tmpfs", "/tmp"});
  std::vector<std::string> bound;
  for (const auto& f : systemFolders()) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(f.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      a.insert(a.end(), {"--symlink", target, f});
    } else if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", f, f});
      bound.push_back(f);
    }
  }
  const auto read_paths = sandboxPathVariants(rules.read_paths);
  const auto read_files = sandboxPathVariants(rules.read_files);
  const auto writable = sandboxPathVariants(rules.write_paths);
  const auto denied = sandboxPathVariants(rules.deny_write_paths);
  if (rules.allow_network) {
    // The resolver configuration often points into /run.
    a.insert(a.end(), {"--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve"});
  }
  for (const auto& p : read_paths) {
    if (!insideSystemFolder(p)) a.insert(a.end(), {"--ro-bind-try", p, p});
  }
  for (const auto& p : read_files) {
    if (!insideSystemFolder(p)) a.insert(a.end(), {"--ro-bind-try", p, p});
  }
  // What only root may read, covered after the read grants (a grant of a folder above such
  // an entry would show it again) and before the writable folders.
  {
    const auto& tools = platformToolRoots();
    for (const auto& p : read_paths) {
      if (std::find(tools.begin(), tools.end(), p) != tools.end() && !insideSystemFolder(p)) bound.push_back(p);
    }
    std::vector<std::string> given;
    for (const auto* list : {&read_paths, &read_files, &writable, &denied}) {
      for (const auto& p : *list) {
        if (std::find(tools.begin(), tools.end(), p) == tools.end()) given.push_back(p);
      }
    }
    if (!rules.work_dir.empty()) given.push_back(rules.work_dir);
    auto masks = rootOnlyMaskArguments(bound, given);
    a.insert(a.end(), masks.begin(), masks.end());
  }
  // Writable folders after the read grants, so that a writable folder wins over a read grant
  // of a folder below it; then the folders that hold deny-write paths, each bound onto itself;
  // deny-write paths last, re-bound read-only over themselves.
  for (const auto& p : writable) a.insert(a.end(), {"--bind", p, p});
  for (const auto& p : sandboxDenyWriteHolders(writable, denied)) a.insert(a.end(), {"--bind-try", p, p});
  for (const auto& p : denied) a.insert(a.end(), {"--ro-bind-try", p, p});
  if (!rules.work_dir.empty()) a.insert(a.end(), {"--chdir", rules.work_dir});
  return a;
}

Result<std::string> sandboxBubblewrapPath(const std::string& override_path) {
  const std::string bwrap = override_path.empty() ? kBubblewrapPath : override_path;
  if (!fileExists(bwrap)) return Fail("Linux bubblewrap 沙箱不可用: 找不到 " + quote(bwrap));
  return bwrap;
}

Result<std::string> sandboxNetguardProgram(const std::string& override_path) {
  const std::string netguard = override_path.empty() ? commandNetguardPath() : override_path;
  if (netguard.empty() || !fileExists(netguard)) {
    return Fail("Linux 命令网络隔离组件不可用: 找不到 " +
                quote(netguard.empty() ? std::string(kNetguardName) : netguard));
  }
  return netguard;
}

Command sandboxLaunchCommand(const std::string& netguard, const std::vector<std::string>& guard_options,
                             const std::string& bwrap, const SandboxRules& rules, const std::string& executable,
                             const std::vector<std::string>& args) {
  Command cmd;
  if (!netguard.empty()) {
    cmd.path = netguard;
    cmd.args = {netguard};
    cmd.args.insert(cmd.args.end(), guard_options.begin(), guard_options.end());
    cmd.args.insert(cmd.args.end(), {"--", bwrap});
  } else {
    cmd.path = bwrap;
    cmd.args = {bwrap};
  }
  for (auto& arg : sandboxBubblewrapArguments(rules)) cmd.args.push_back(std::move(arg));
  cmd.args.insert(cmd.args.end(), {"--json-status-fd", kSandboxStatusFd});
  cmd.sandbox_launcher_words = cmd.args.size();
  cmd.args.insert(cmd.args.end(), {"--", executable});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = rules.work_dir;
  return cmd;
}

Result<Command> buildCommandSandboxWithRuntimeOptions(const CommandSandboxOptions& options) {
  auto bwrap = sandboxBubblewrapPath(options.bwrap_path);
  if (!bwrap) return Fail(bwrap.error());
  std::string netguard;
  if (!options.allow_network) {
    auto guard = sandboxNetguardProgram(options.netguard_path);
    if (!guard) return Fail(guard.error());
    netguard = *guard;
  }
  if (TrimSpace(options.executable).empty()) return Fail("可执行文件为空");
  auto executable = path::Abs(TrimSpace(options.executable));
  if (!executable) return Fail(executable.error());

  SandboxRules rules;
  rules.allow_network = options.allow_network;
  rules.work_dir = options.work_dir;
  for (const auto& root : sandboxPlatformToolRoots(*executable)) appendUnique(rules.read_paths, root);
  sandboxExecutableGrants(*executable, rules);
  rules.write_paths.push_back(options.root_path);
  rules.write_paths.push_back(options.temp_dir);
  if (options.allow_network) {
    auto home = commandRuntimeCurrentUserHome();
    if (!home) return Fail("Full Access 无法解析当前用户 Home 目录: " + home.error().text());
    rules.write_paths.push_back(*home);
  }
  rules.deny_write_paths = options.deny_write_paths;
  return sandboxLaunchCommand(netguard, {}, *bwrap, rules, *executable, options.args);
}

Result<Command> buildCommandRuntimeCommand(const CommandSandboxOptions& options) {
  if (options.strict_sandbox && !options.legacy_host) return buildCommandSandboxWithRuntimeOptions(options);
  if (TrimSpace(options.executable).empty()) return Fail("可执行文件为空");
  Command cmd;
  cmd.path = options.executable;
  cmd.args.push_back(options.executable);
  cmd.args.insert(cmd.args.end(), options.args.begin(), options.args.end());
  cmd.dir = options.work_dir;
  return cmd;
}

}  // namespace quarnel::commands
