/*
 * Turns path strings into cleaned, absolute, home-expanded or root-confined forms, and adds a few
 * file system checks and folder creation. Clean is the core: joining, Rel, Dir and Abs run their
 * text through it, so they work on paths without doubled slashes or inner ".." elements. safeJoin
 * and safeJoinAll build on that by joining first and then comparing absolute texts with the root.
 * These textual steps never look at links, so they say nothing about where a link leads. Failures
 * come back as Result or Status values, and no state is kept between calls.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.h"

namespace quarnel {
namespace path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // dotdot: the length of out below which ".." may not back up.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;  // empty element
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;  // ".." element
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // The slash goes together with the element: "a/b" shrinks to "a". For a rooted path w
        // stops at 1, so "/a" shrinks to "/" and the root is never lost.
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps leading "..".
        if (!out.empty()) out += '/';
        out += "..";
        // Raising the floor protects the ".." just written from the next one. "a/../../b" empties
        // out, then writes ".." with the floor at 2, and ends as "../b".
        dotdot = out.size();
      }
    } else {
      // A real element: add a slash when needed, then copy it.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined.append(part);
    any = true;
  }
  // Tested before cleaning, because Clean would turn the empty text into "." and callers could not
  // tell "nothing given" from the current folder.
  if (!any) return "";
  return Clean(joined);
}

std::string JoinAll(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  // The loop below relies on this test: it ends only at a differing element, which two equal paths
  // would never reach.
  if (targ == base) return std::string(".");
  // An empty base has no element to match, so the whole target comes back unchanged: "." to "a/b"
  // gives "a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targpath) + " relative to " +
                std::string(basepath));
  };
  if (base_slashed != targ_slashed) return cannot();
  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base cannot be climbed out of, since the name of the folder it came from is not
  // in the text. "../x" to "a" therefore fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Climb out of what remains of base, then down into what remains of target.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') ++seps;
    }
    // One ".." for the first remaining element and one more for each slash. From "/a/b/c" to
    // "/a/d" the rest of base is "b/c", with one slash, so the result is "../../d".
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// Cuts after the last slash, so "/a" gives "/" rather than an empty text. Unlike Base, a trailing
// slash counts: "a/b/" gives "a/b".
std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string Ext(std::string_view p) {
  // Scanning backwards and stopping at a slash keeps a dot in a folder name out: "a.b/c" has no
  // extension, while ".profile" is all extension.
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::string wd(4096, '\0');
  while (getcwd(wd.data(), wd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::System("getwd", errno));
    wd.resize(wd.size() * 2);
  }
  // getcwd fills only the front of the buffer, so the zero padding is cut off before joining. An
  // empty p is skipped by Join and gives the working folder itself.
  wd.resize(wd.find('\0'));
  return Join({wd, p});
}

Result<std::string> EvalSymlinks(std::string_view p) {
  std::string in(p);
  // With a null buffer realpath allocates the result, which must go back through free once copied.
  char* resolved = ::realpath(in.c_str(), nullptr);
  if (resolved == nullptr) return Fail(Error::System("lstat", in, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace path

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  // No $HOME: the password database's entry for this user.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry's strings did not fit. The buffer doubles until it holds at least 1
  // MiB, after which the error stands.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into buf, so it has to be copied before buf goes away.
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::string userHomeDirOrTemp() {
  // Only the environment counts here: an unset or blank HOME falls back to the temporary
  // folder rather than to the password database.
  const char* home = std::getenv("HOME");
  if (home != nullptr && !TrimSpace(home).empty()) return home;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

namespace {

// Compares absolute, cleaned texts, so any ".." is already worked out. With root "/data/apps", the
// part "../apps2" becomes "/data/apps2", which lacks the prefix "/data/apps/" and fails.
Result<std::string> SafeJoinJoined(std::string_view root, const std::string& joined) {
  auto abs_root = path::Abs(root);
  if (!abs_root) return Fail(abs_root.error());
  auto abs_joined = path::Abs(joined);
  if (!abs_joined) return Fail(abs_joined.error());
  // "/" as the root holds every absolute path; otherwise the result must be the root or lie
  // below it at a separator (so that "/data/apps2" is not inside "/data/apps").
  if (*abs_joined == *abs_root || *abs_root == "/" || HasPrefix(*abs_joined, *abs_root + "/")) {
    return *abs_joined;
  }
  return Fail("路径越界");
}

}  // namespace

Result<std::string> safeJoin(std::string_view root, std::initializer_list<std::string_view> parts) {
  std::vector<std::string> all;
  all.reserve(parts.size() + 1);
  // The root goes through the same join as the parts, which is why an absolute part such as "/etc"
  // lands below it instead of replacing it.
  all.emplace_back(root);
  for (auto part : parts) all.emplace_back(part);
  return SafeJoinJoined(root, path::JoinAll(all));
}

Result<std::string> safeJoinAll(std::string_view root, const std::vector<std::string>& parts) {
  std::vector<std::string> all;
  all.reserve(parts.size() + 1);
  all.emplace_back(root);
  all.insert(all.end(), parts.begin(), parts.end());
  return SafeJoinJoined(root, path::JoinAll(all));
}

Result<std::string> ExpandHomePath(std::string_view p) {
  std::string t = TrimSpace(p);
  if (t.empty()) return Fail("路径不能为空");
  if (t == "~") return UserHomeDir();
  if (HasPrefix(t, "~/") || HasPrefix(t, "~\\")) {
    auto home = UserHomeDir();
    if (!home) return Fail(home.error());
    return path::Join({*home, std::string_view(t).substr(2)});
  }
  return path::Clean(t);
}

// Devices, sockets and FIFOs count as files too. A dangling link, or a path that may not be looked
// up, reads as not existing.
bool fileExists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameCleanPath(const std::string& a, const std::string& b) {
  std::string ta = TrimSpace(a);
  std::string tb = TrimSpace(b);
  auto aa = path::Abs(ta);
  auto ab = path::Abs(tb);
  // Without a readable working folder the cleaned texts are compared instead, so a relative and an
  // absolute name of one place then differ.
  if (!aa || !ab) return path::Clean(ta) == path::Clean(tb);
  return *aa == *ab;
}

Status MkdirAll(const std::string& p, unsigned mode) {
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::System("mkdir", p, ENOTDIR));
  }
  // Make the parent first, then this folder.
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  // For "/a/b/" i is 4 and j is 3, so the parent is "/a". The recursion ends at j <= 1, which is a
  // single relative name or a folder directly under "/".
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    if (auto s = MkdirAll(p.substr(0, j - 1), mode); !s) return s;
  }
  if (mkdir(p.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first because the lstat below may overwrite errno. As lstat does not follow links, a
    // link at this name keeps the mkdir error.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::System("mkdir", p, err));
  }
  return Ok();
}

}  // namespace quarnel
