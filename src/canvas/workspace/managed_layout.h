// The managed project layout: blank, QNAPP and chat projects use their project directory
// itself as file root, with the system folders ".quarnel", "canvas" and "skills" and the
// metadata file ".quarnel/project.json". These are the rules that recognise such a folder,
// find the document it opens with and hide system and build folders in listings. None takes a
// lock; they only read the file system.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"

namespace quarnel::canvas {

// Folders and candidate lists read at most this many entries of a folder, in the order the
// operating system lists them.
inline constexpr size_t kCanvasDiscoveryEntryLimit = 512;

// The metadata record of ".quarnel/project.json"; the four keys are always written, in this
// order, copied untrimmed from the project record.
struct canvasBlankProjectMetadata {
  std::string id;
  std::string name;
  std::string projectType;
  std::string createdAt;
};
void to_json(ordered_json& j, const canvasBlankProjectMetadata& v);
void from_json(const json& j, canvasBlankProjectMetadata& v);

// A workspace read from disk and the entry (the document it opens with; may be empty).
struct canvasWorkspaceRead {
  CanvasWorkspaceState workspace;
  std::string entry;
};

// True for "blank", "qnapp", "wechat" and "whatsapp" (trimmed, any case).
bool canvasProjectUsesManagedWorkspace(std::string_view projectType);

// "blank", "qnapp", "wechat", "whatsapp" from ".quarnel/project.json" when it reads and names
// one of them; else, for a folder holding "files", "skills" and "canvas", "qnapp" when its
// app.json names an existing entry file and "blank" otherwise; else "".
std::string detectCanvasManagedProjectType(const std::string& folder);

// The trimmed `entry` of the folder's app.json when the manifest parses and validates and the
// entry names an existing file inside the folder; "" otherwise (never fails).
std::string readCanvasQNAPPEntry(const std::string& folder);

// The text path a workspace opens with: the first candidate that passes the filter (a text
// file, ending with one of the suffixes when any are given) and is a file inside the root;
// else the first such file among the first 512 entries of the root, then of its "files"
// folder, in listing order; else "". Errors: a candidate that leaves the root ("路径越界"), a
// folder that exists but cannot be opened or read.
Result<std::string> discoverCanvasWorkspaceTextPath(const std::string& root, const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& suffixes);

// The smallest key (byte order) of the given maps, trimmed, blank keys left out; "" when none.
std::string firstCanvasWorkspaceTextPath(std::initializer_list<const canvasTextMap*> maps);

// The workspace of a managed project: chat projects open "analysis.html" (read when it
// exists); others the first preferred path found, else a QNAPP project its app.json entry,
// else the first of files/index.html, index.html, files/README.md, README.md, files/readme.md,
// readme.md that exists. An entry file too large to hold in memory stays the entry without
// its text.
Result<canvasWorkspaceRead> readCanvasManagedWorkspace(const std::string& root, std::string_view projectType,
                                                       const std::vector<std::string>& preferred);

// True when the trimmed name is one of the build and tool folders that listings never show
// (".git", "node_modules", "dist", ...), compared exactly.
bool canvasSkippedFolderName(std::string_view name);

// Whether a listing of a managed project hides the entry: a folder named in the skipped set,
// or the top-level folders ".quarnel", "canvas" and "skills" (files of those names are shown).
bool shouldSkipBlankProjectEntry(std::string_view relativePath, bool isDir);

}  // namespace quarnel::canvas
