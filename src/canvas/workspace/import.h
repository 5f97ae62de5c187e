// Reading web projects from folders on disk: the one rule of which files the Canvas treats as
// text, the reading of a workspace from a project root, and the recognition of a folder's
// project type and root for the folder import. None takes a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "canvas/workspace/managed_layout.h"

namespace quarnel::canvas {

// The largest file the Canvas reads whole into memory for the user (a picked picture, an
// entry document): the limit of file references, 50 MiB.
inline constexpr int64_t kCanvasFileReadLimit = 52428800;

// True when the last element, lower-cased, is ".env" or begins with ".env.", or its extension
// (from the last "."), lower-cased, is one of the 48 text extensions (".md", ".html", ".json",
// ".properties", ...). A name without extension is not text.
bool canvasTextFileAllowed(std::string_view path);

// The whole file when it is no larger than `limit` bytes; nullopt when it is larger (also when
// it grows past the limit while being read); the system's error otherwise.
Result<std::optional<std::string>> readCanvasFileBounded(const std::string& file, int64_t limit);

// The whole file at root/relative (safeJoin: "路径越界" when it leaves the root) as text.
Result<std::string> readCanvasWorkspaceTextFile(const std::string& root, std::string_view relativePath);

// The text of an entry document: nullopt when the file is larger than kCanvasFileReadLimit
// (the entry stays, without text); the read error otherwise (a missing file included).
Result<std::optional<std::string>> readCanvasEntryText(const std::string& root, std::string_view relativePath);

// The type of a folder: its managed type; "qnapp" for an app.json naming an existing entry;
// "html" when "index.html" is a file; "markdown" when "new.md" is a file; else "".
std::string detectCanvasWebProjectType(const std::string& folder);

// The folder or its nearest ancestor (up to the file-system root) that has a type, with that
// type; the trimmed folder and "" when none has one.
std::pair<std::string, std::string> detectCanvasImportRoot(const std::string& folder);

// The workspace of a web project read from its root: managed types through the managed
// reader; others start from the zh-CN starting workspace (tab "html", "markdown" for
// Markdown) and open the first preferred name, else for Markdown new.md / README.md /
// readme.md / index.md, else index.html, else any text file the root or its "files" folder
// lists first. The entry's text is read unless the file is missing or too large.
Result<canvasWorkspaceRead> readCanvasWebWorkspace(const std::string& root, std::string_view projectType,
                                                   const std::vector<std::string>& preferred);

}  // namespace quarnel::canvas
