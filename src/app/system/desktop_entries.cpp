/*
 * Builds desktop entry texts, installs them for the current user and claims the link scheme when
 * nobody else serves it. Registration works in a fixed order: build the texts, write those that
 * are neither provided by the system nor owned by the user, refresh the desktop database, then
 * query and perhaps set the default handler. The handler step comes last because it looks for the
 * entry files on disk. The marker line inside each text is what lets a later run recognise its own
 * files and replace them.
 */
#include "app/system/desktop_entries.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

// Any of these in an Exec argument forces quotes. "%" is absent because doubling it is enough.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders of $XDG_DATA_DIRS (absolute ones only).
std::vector<std::string> systemDataDirs() {
  std::vector<std::string> out;
  for (const std::string& d : Split(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ":")) {
    if (HasPrefix(d, "/")) out.push_back(path::Clean(d));
  }
  return out;
}

ProcessOutcome runTool(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  // Error output is kept apart because the caller reads the standard output of the query as an
  // entry name.
  o.error_output = ErrorOutputMode::kSeparate;
  o.timeout = std::chrono::seconds(30);
  return RunProcessOutput(o);
}

}  // namespace

Result<std::string> userApplicationsDir() {
  std::string data = envOr("XDG_DATA_HOME", "");
  if (!HasPrefix(data, "/")) {
    auto home = UserHomeDir();
    if (!home) return Fail(home.error());
    data = path::Join({*home, ".local/share"});
  }
  return path::Join({data, "applications"});
}

std::string desktopStringValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Only a space at index 0 is escaped, since readers ignore blanks after the equals sign: " a
    // b" becomes "\sa b".
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

Result<std::string> desktopExecArgument(std::string_view arg) {
  std::string quoted;
  // An empty argument also needs quotes, or it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(fmt::format("cannot write a control character in a desktop entry: {}", arg));
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted = "\"" + quoted + "\"";
  // The string escape of the value comes on top of the quoting.
  std::string out;
  // A reader undoes the string escape first and the quoting second, so the two are applied in
  // reverse order here. /opt/a$b first becomes "/opt/a\$b" with its quotes, then "/opt/a\\$b"; a
  // literal backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Result<std::string> quarnelDesktopEntry(const std::string& program) {
  auto exec = desktopExecArgument(program);
  if (!exec) return Fail(exec.error());
  // The field code stands outside the quoted argument, where it is expanded and its "%" is not
  // doubled. %u passes at most one URL, while %F in the share entry passes a list of files.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quarnel\nComment=Canvas workspace and app host\n"
      "Exec={} %u\nTerminal=false\nCategories=Utility;\nMimeType=x-scheme-handler/quarnel;application/zip;\n"
      "StartupNotify=false\n{}\n",
      *exec, kDesktopEntryMarker);
}

Result<std::string> quarnelShareDesktopEntry(const std::string& shareProgram) {
  auto exec = desktopExecArgument(shareProgram);
  if (!exec) return Fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quarnel 微信画布\nName[en]=Send to Quarnel\n"
      "Comment=Hand a chat export to Quarnel\nExec={} %F\nTerminal=false\nNoDisplay=true\n"
      "MimeType=application/zip;application/x-zip-compressed;\nStartupNotify=false\n{}\n",
      *exec, kDesktopEntryMarker);
}

Result<DesktopRegistrationReport> registerDesktopEntries(const DesktopRegistration& r) {
  DesktopRegistrationReport report;
  if (envOr(kSkipDesktopRegistration, "") == "1") return report;
  auto dir = userApplicationsDir();
  if (!dir) return Fail(dir.error());
  const std::vector<std::string> systemDirs = systemDataDirs();
  auto providedBySystem = [&](const std::string& id) {
    for (const std::string& d : systemDirs) {
      if (isFile(path::Join({d, "applications", id}))) return true;
    }
    return false;
  };

  std::vector<std::pair<std::string, Result<std::string>>> entries;
  entries.emplace_back(kDesktopEntryID, quarnelDesktopEntry(r.program));
  if (!r.shareProgram.empty()) entries.emplace_back(kShareDesktopEntryID, quarnelShareDesktopEntry(r.shareProgram));
  for (auto& [id, text] : entries) {
    if (!text) return Fail(text.error());
    // An entry in the user's folder takes precedence over a system one with the same id, so
    // writing it would hide the installed entry.
    if (providedBySystem(id)) {
      report.skipped.push_back(id + ": installed for the system");
      continue;
    }
    const std::string file = path::Join({*dir, id});
    if (isFile(file)) {
      auto existing = ReadFile(file);
      if (!existing) return Fail(existing.error());
      // A file without the marker is left alone even if its text is out of date.
      if (existing->find(kDesktopEntryMarker) == std::string::npos) {
        report.skipped.push_back(id + ": the user's own entry");
        continue;
      }
      // The text contains the program's path, so a moved program makes it differ and the file is
      // rewritten.
      if (*existing == *text) {
        report.skipped.push_back(id + ": unchanged");
        continue;
      }
    }
    if (auto st = MkdirAll(*dir, 0755); !st) return Fail(st.error());
    if (auto st = WriteFileAtomic(file, *text, 0644); !st) return Fail(st.error());
    report.written.push_back(file);
  }

  // The outcome is ignored: a failed refresh does not fail the registration. It runs even when no
  // entry was written.
  if (LookPath("update-desktop-database")) (void)runTool("update-desktop-database", {*dir});

  if (!LookPath("xdg-mime")) return report;
  const ProcessOutcome query = runTool("xdg-mime", {"query", "default", "x-scheme-handler/quarnel"});
  const std::string current = TrimSpace(query.output);
  bool working = false;
  // The answer is joined to folder paths below, so one with a slash is not looked up and counts as
  // no working handler, as does an empty answer.
  if (!current.empty() && current.find('/') == std::string::npos) {
    working = isFile(path::Join({*dir, current})) || providedBySystem(current);
  }
  // The entry may have been skipped above, so its presence is checked on disk before it is made
  // the default. If the query names "old.desktop" and that file is gone everywhere, working is
  // false and the default is set.
  const bool ours = isFile(path::Join({*dir, kDesktopEntryID})) || providedBySystem(kDesktopEntryID);
  if (!working && ours) {
    const ProcessOutcome set = runTool("xdg-mime", {"default", kDesktopEntryID, "x-scheme-handler/quarnel"});
    // The entries already written stay in place when this fails.
    if (!set.status) return Fail(Error::Wrap("xdg-mime default: ", set.status.error()));
    report.handlerSet = true;
  }
  return report;
}

}  // namespace quarnel::app
