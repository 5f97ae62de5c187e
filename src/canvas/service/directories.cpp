// Where each project's files live: its state file and its directory, found through the
// directory overrides, the project's state file and the default project roots. These take
// no Canvas lock.
#include "canvas/service/directories.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_long_strings.h"
#include "base/json_source_iterator.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

namespace {

// The trimmed P or L, or R/projects when it is empty.
std::string projectsRootOr(const std::string& dir, const std::string& root) {
  std::string trimmed = TrimSpace(dir);
  return trimmed.empty() ? path::Join({root, "projects"}) : trimmed;
}

// Reads the events of a state file up to project.managedRootPath and stops there: no tree of
// the document is built, and the texts that follow it (the workspace's files) are not read.
class managedRootReader : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> found;  // the field's value when it is a string
  bool projectSeen = false;           // "project" was an object

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (inProjectField("managedRootPath")) {
      found = std::move(value);
      return false;  // done
    }
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && key_ == "project") projectSeen = true;
    return open(true);
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Inside the top-level "project" object, at the named field.
  bool inProjectField(std::string_view name) const {
    return depth_ == 2 && objects_.size() == 2 && objects_[0] && objects_[1] && inProject_ && key_ == name;
  }
  bool scalar() {
    // A managedRootPath that is not a string answers "" as the whole-file reader did; so does
    // a "project" that is not an object.
    if (inProjectField("managedRootPath") || (depth_ == 1 && key_ == "project")) return false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 1) inProject_ = object && key_ == "project";
    objects_.push_back(object);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    objects_.pop_back();
    // The project object is over without the field.
    if (depth_ == 1 && inProject_) return false;
    return true;
  }

  int depth_ = 0;
  bool inProject_ = false;
  std::vector<bool> objects_;
  std::string key_;
};

// A state file read in pieces for the parser with its long strings cut short: the first
// kKeptStringBytes bytes of a string reach the parser, the rest is checked here with the
// lexer's rules (escapes, surrogate pairs, control characters, well-formed UTF-8) and passed
// over, so that the workspace's texts are neither built nor copied character by character.
// A string the check refuses reaches the parser as a control character, which fails the parse
// where the lexer would have failed it. Comments are followed as the lexer skips them.
class stateFileSource {
 public:
  static constexpr size_t kKeptStringBytes = 4096;

  explicit stateFileSource(int fd) : fd_(fd) {}

  // The next character for the parser, or -1 at the end.
  int next() {
    if (skipping_) return skipString();
    const int c = raw();
    if (c < 0) return -1;
    step(static_cast<unsigned char>(c));
    return c;
  }

 private:
  enum class Where { kOutside, kSlash, kBlock, kBlockStar, kLine, kString };
  enum class In { kGround, kEscape, kHex, kBackslash, kU, kUTF8 };

  int raw() {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    return buf_[pos_++];
  }

  // Follows one character outside strings and comments, in them, and in a string's content.
  void step(unsigned char c) {
    switch (where_) {
      case Where::kOutside:
        if (c == '"') {
          where_ = Where::kString;
          in_ = In::kGround;
          kept_ = 0;
        } else if (c == '/') {
          where_ = Where::kSlash;
        }
        return;
      case Where::kSlash: where_ = c == '*' ? Where::kBlock : c == '/' ? Where::kLine : Where::kOutside; return;
      case Where::kBlock: if (c == '*') where_ = Where::kBlockStar; return;
      case Where::kBlockStar: where_ = c == '/' ? Where::kOutside : c == '*' ? Where::kBlockStar : Where::kBlock; return;
      case Where::kLine: if (c == '\n' || c == '\r') where_ = Where::kOutside; return;
      case Where::kString:
        if (!content(c)) {
          where_ = Where::kOutside;  // the lexer has failed here (or the string ended)
          return;
        }
        // Cut only where the parser would read a whole string: between characters.
        if (++kept_ >= kKeptStringBytes && in_ == In::kGround) skipping_ = true;
        return;
    }
  }

  // One byte of a string's content; false at its closing quote or at a fault.
  bool content(unsigned char c) {
    switch (in_) {
      case In::kGround:
        if (c == '"') return false;
        if (c == '\\') {
          in_ = In::kEscape;
        } else if (c < 0x20) {
          return false;
        } else if (c >= 0x80) {
          if (c >= 0xC2 && c <= 0xDF) {
            need_ = 1, lo_ = 0x80, hi_ = 0xBF;
          } else if (c == 0xE0) {
            need_ = 2, lo_ = 0xA0, hi_ = 0xBF;
          } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            need_ = 2, lo_ = 0x80, hi_ = 0xBF;
          } else if (c == 0xED) {
            need_ = 2, lo_ = 0x80, hi_ = 0x9F;
          } else if (c == 0xF0) {
            need_ = 3, lo_ = 0x90, hi_ = 0xBF;
          } else if (c >= 0xF1 && c <= 0xF3) {
            need_ = 3, lo_ = 0x80, hi_ = 0xBF;
          } else if (c == 0xF4) {
            need_ = 3, lo_ = 0x80, hi_ = 0x8F;
          } else {
            return false;
          }
          in_ = In::kUTF8;
        }
        return true;
      case In::kUTF8:
        if (c < lo_ || c > hi_) return false;
        lo_ = 0x80, hi_ = 0xBF;
        if (--need_ == 0) in_ = In::kGround;
        return true;
      case In::kEscape:
        if (c == 'u') {
          in_ = In::kHex, need_ = 4, unit_ = 0, low_ = false;
          return true;
        }
        in_ = In::kGround;
        return std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos;
      case In::kHex: {
        const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (h < 0) return false;
        unit_ = unit_ * 16 + static_cast<unsigned>(h);
        if (--need_ > 0) return true;
        if (low_) {
          in_ = In::kGround;
          return unit_ >= 0xDC00 && unit_ <= 0xDFFF;
        }
        if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) return false;
        in_ = unit_ >= 0xD800 && unit_ <= 0xDBFF ? In::kBackslash : In::kGround;
        return true;
      }
      case In::kBackslash:
        if (c != '\\') return false;
        in_ = In::kU;
        return true;
      case In::kU:
        if (c != 'u') return false;
        in_ = In::kHex, need_ = 4, unit_ = 0, low_ = true;
        return true;
    }
    return false;
  }

  // Passes over the rest of a long string, checking it; then answers its closing quote for
  // the parser, or a control character where the check failed; -1 at the end of the file.
  int skipString() {
    for (;;) {
      if (in_ == In::kGround) {
        // Plain printable ASCII passes in a run.
        pos_ += JSONStringPlainRun(reinterpret_cast<const char*>(buf_) + pos_, len_ - pos_);
      }
      const int c = raw();
      if (c < 0) return -1;
      if (!content(static_cast<unsigned char>(c))) {
        skipping_ = false;
        where_ = Where::kOutside;
        return c == '"' && in_ == In::kGround ? '"' : 0x01;
      }
    }
  }

  int fd_;
  unsigned char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  Where where_ = Where::kOutside;
  In in_ = In::kGround;
  bool skipping_ = false;
  size_t kept_ = 0;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  unsigned unit_ = 0;
  bool low_ = false;
};

using stateFileIterator = JSONSourceIterator<stateFileSource>;

// The `managedRootPath` of the project in a state file, trimmed; empty when the file cannot
// be read or names none. Reads the file only up to that field, its long strings passed over
// unbuilt; a value long enough to have been cut short is read again in full.
std::string managedRootFromStateFile(const std::string& file) {
  {
    UniqueFD fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return "";
    auto source = std::make_unique<stateFileSource>(fd.get());
    managedRootReader reader;
    try {
      (void)json::sax_parse(stateFileIterator(source.get()), stateFileIterator(), &reader,
                            nlohmann::detail::input_format_t::json, true, true);
    } catch (const std::exception&) {
      return "";
    }
    if (!reader.found) return "";
    if (reader.found->size() < stateFileSource::kKeptStringBytes) return TrimSpace(*reader.found);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  managedRootReader reader;
  try {
    (void)json::sax_parse(in, &reader, nlohmann::detail::input_format_t::json, true, true);
  } catch (const std::exception&) {
    return "";
  }
  return reader.found ? TrimSpace(*reader.found) : "";
}

}  // namespace

Result<std::string> checkCanvasProjectID(std::string_view id) {
  std::string trimmed = TrimSpace(id);
  const bool plainElement = !trimmed.empty() && trimmed != "." && trimmed != ".." &&
                            trimmed.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plainElement) return Fail(fmt::format("无效的 Canvas ID: {}", quote(ClipForMessage(id))));
  return trimmed;
}

CanvasProjectDirectories::CanvasProjectDirectories(CanvasService& canvas) : canvas_(canvas) {}

Result<std::string> CanvasProjectDirectories::projectStatePath(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  return path::Join({canvas_.storageDirs().root, "project_state", *checked + ".json"});
}

Result<std::string> CanvasProjectDirectories::projectDir(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  {
    std::shared_lock lock(overridesMu_);
    if (auto it = projectDirectoryOverrides_.find(*checked); it != projectDirectoryOverrides_.end()) {
      return it->second;
    }
  }
  auto statePath = projectStatePath(*checked);
  if (!statePath) return Fail(statePath.error());
  if (std::string managed = managedRootFromStateFile(*statePath); !managed.empty()) return managed;
  return defaultProjectDir(*checked);
}

Result<std::string> CanvasProjectDirectories::defaultProjectDir(std::string_view id) const {
  auto checked = checkCanvasProjectID(id);
  if (!checked) return Fail(checked.error());
  const std::string projects = projectsRootOr(canvas_.storageDirs().projects, canvas_.storageDirs().root);
  const std::string legacy = projectsRootOr(canvas_.storageDirs().legacyProjects, canvas_.storageDirs().root);
  if (!sameCleanPath(projects, legacy)) {
    std::string old = path::Join({legacy, *checked});
    if (dirExists(old)) return old;
  }
  return path::Join({projects, *checked});
}

namespace {

Result<std::string> under(Result<std::string> dir, std::string_view name) {
  if (!dir) return dir;
  return path::Join({*dir, name});
}

}  // namespace

Result<std::string> CanvasProjectDirectories::projectWorkspaceDir(std::string_view id) const {
  return under(projectDir(id), "workspace");
}
Result<std::string> CanvasProjectDirectories::projectSystemDir(std::string_view id) const {
  return under(projectDir(id), ".quarnel");
}
Result<std::string> CanvasProjectDirectories::projectFilesDir(std::string_view id) const {
  return under(projectDir(id), "files");
}
Result<std::string> CanvasProjectDirectories::projectSkillsDir(std::string_view id) const {
  return under(projectDir(id), "skills");
}
Result<std::string> CanvasProjectDirectories::projectOutputsDir(std::string_view id) const {
  return under(projectDir(id), "outputs");
}
Result<std::string> CanvasProjectDirectories::projectCanvasDataDir(std::string_view id) const {
  return under(projectDir(id), "canvas");
}
Result<std::string> CanvasProjectDirectories::projectVersionsDir(std::string_view id) const {
  return under(projectDir(id), "versions");
}
Result<std::string> CanvasProjectDirectories::projectGeneratedDir(std::string_view id) const {
  return under(projectDir(id), "generated");
}

Result<std::string> CanvasProjectDirectories::projectDirOfRecord(const CanvasProject& project) const {
  auto id = checkCanvasProjectID(project.id);
  if (!id) return Fail(id.error());
  {
    std::shared_lock lock(overridesMu_);
    if (auto it = projectDirectoryOverrides_.find(*id); it != projectDirectoryOverrides_.end()) return it->second;
  }
  // The record is what its state file holds, so its managed root is read from memory.
  if (std::string managed = TrimSpace(project.managedRootPath); !managed.empty()) return managed;
  return defaultProjectDir(*id);
}

Result<std::string> CanvasProjectDirectories::projectWorkspaceDirOfRecord(const CanvasProject& project) const {
  return under(projectDirOfRecord(project), "workspace");
}

std::string CanvasProjectDirectories::cachedProjectRootLocked(const CanvasProject& project) const {
  if (std::string root = TrimSpace(project.rootPath); !root.empty()) return root;
  return projectWorkspaceDirOfRecord(project).value_or("");
}

void CanvasProjectDirectories::restoreProjectDirectoryOverride(const CanvasProject& project) {
  std::string managed = TrimSpace(project.managedRootPath);
  if (managed.empty()) return;
  setProjectDirectoryOverride(project.id, std::move(managed));
}

void CanvasProjectDirectories::setProjectDirectoryOverride(std::string_view id, std::string dir) {
  std::unique_lock lock(overridesMu_);
  projectDirectoryOverrides_[TrimSpace(id)] = std::move(dir);
}

void CanvasProjectDirectories::dropProjectDirectoryOverride(std::string_view id) {
  std::unique_lock lock(overridesMu_);
  projectDirectoryOverrides_.erase(TrimSpace(id));
}

}  // namespace quarnel::canvas
