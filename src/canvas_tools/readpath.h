// The read-path policy: whether a path an AI client asks to read may be read, and which root
// it belongs to. It knows nothing of projects or permission levels; the caller passes the
// path, the alias asked for, whether Full Access is confirmed and the roots that may match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::canvas_tools::readpath {

// The only failure of the policy: an upper-case code and a user message, both trimmed. As an
// Error its code is the code and its text the message.
struct PolicyError {
  std::string Code;
  std::string Message;
  std::string text() const { return Message; }
  Error toError() const { return Error(Code, Message); }
};

struct Root {
  std::string Alias;
  std::string Path;
};

struct ResolveRequest {
  std::string Path;       // relative or absolute
  std::string RootAlias;  // the alias the client named; blank when none
  bool FullAccess = false;
  bool AllowRoot = false;  // the path may name a root itself
  std::string HomeAlias;
  std::string HomeRoot;
  std::string HostAlias;
  std::string HostRoot;
  std::vector<Root> ExtraRoots;
};

struct ResolveResult {
  std::string RootAlias;     // the normalised alias of the chosen root
  std::string RelativePath;  // relative to that root; empty for the root itself
  std::string RootPath;      // the root with its links resolved; empty for relative requests
  std::string ResolvedPath;  // the target with its links resolved; empty for relative requests
};

// True when the trimmed path begins with "/" or a backslash.
bool IsAbsolute(std::string_view path);

// Trimmed and lower-cased; "", "." and "canvas" become "canvas".
std::string NormalizeAlias(std::string_view alias);

// The policy. A relative path is cleaned and checked lexically only (the caller resolves it
// inside the root its alias names). An absolute path needs Full Access and is matched against
// the home root, then the extra roots (longest first), then the host root; links are resolved
// and the target must stay inside the matching root. Failures carry the codes and messages
// the Canvas tools answer with.
std::expected<ResolveResult, PolicyError> Resolve(ResolveRequest request);

}  // namespace quarnel::canvas_tools::readpath
