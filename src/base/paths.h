// Lexical path rules with the classic semantics (clean, join, rel), which differ from
// std::filesystem::path on purpose, and the shared path helpers of the back end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel {
namespace path {

// Shortest equivalent path by purely lexical processing: multiple slashes collapse, "."
// elements go, ".." eats the element before it (never above "/" of a rooted path), a
// trailing slash goes; an empty result is ".". Clean("a/./b/../c/") == "a/c".
std::string Clean(std::string_view p);
// Joins non-empty parts with "/" and cleans; all empty gives "". An absolute part after the
// first does not replace the root: Join("/a", "/b") == "/a/b".
std::string Join(std::initializer_list<std::string_view> parts);
std::string JoinAll(const std::vector<std::string>& parts);
// Relative path from base to target, both cleaned (both absolute or both relative), or an
// error "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);
// Last element ("/" for the root, "." for empty); trailing slashes ignored.
std::string Base(std::string_view p);
// All but the last element, cleaned ("." when none).
std::string Dir(std::string_view p);
// Extension of the last element from its last dot, with the dot; "" when none.
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Absolute and clean: a relative path is joined to the current working directory (whose
// failure is returned).
Result<std::string> Abs(std::string_view p);
// The path with every symbolic link resolved (realpath): absolute and clean. Fails with the
// system's error ("lstat <p>: no such file or directory", errno kept) when a component is
// missing, a link dangles or links loop.
Result<std::string> EvalSymlinks(std::string_view p);

}  // namespace path

// The user's home folder from $HOME, else the password database; an error when unknown.
Result<std::string> UserHomeDir();
// The user's home folder when it is not blank (returned untrimmed), else $TMPDIR when not
// empty, else "/tmp". Never fails.
std::string userHomeDirOrTemp();

// Joins parts under an absolute root and fails with "路径越界" when the result would leave
// the root. Purely textual; an absolute part is appended below what comes before it.
Result<std::string> safeJoin(std::string_view root, std::initializer_list<std::string_view> parts);
Result<std::string> safeJoinAll(std::string_view root, const std::vector<std::string>& parts);

// Expands "~" and "~/" (or "~\") against the home folder, cleans the rest; fails with
// "路径不能为空" for an empty or blank path. "~alice/x" stays as it is.
Result<std::string> ExpandHomePath(std::string_view p);

// True for an existing path that is not a directory (links followed).
bool fileExists(const std::string& p);
// True for an existing directory (links followed).
bool dirExists(const std::string& p);
// Compares two paths after making both absolute and clean.
bool sameCleanPath(const std::string& a, const std::string& b);

// Creates a folder with all missing parents with the mode (before the umask); an existing
// folder is fine; a file in the way fails with the system's error ("mkdir <path>: not a
// directory" or "... file exists").
Status MkdirAll(const std::string& p, unsigned mode);

}  // namespace quarnel
