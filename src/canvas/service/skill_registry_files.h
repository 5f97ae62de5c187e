// The disk work of skill imports: a free folder name, the copy of a picked skill folder and
// the unpacking of a skill ZIP archive, both within the size limits of a skill and without
// links, and the common top folder of an archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::canvas {

// Limits of one skill: bytes of one file (exactly this many pass) and of all files together.
inline constexpr int64_t kCanvasSkillFileLimit = 8388608;
inline constexpr int64_t kCanvasSkillTotalLimit = 67108864;
inline constexpr size_t kCanvasSkillArchiveEntryLimit = 2048;

// The path itself when nothing exists there, else the first free of path_2, path_3, ...
std::string uniqueCanvasSkillDir(const std::string& path);

// Copies a skill folder into `target` (made with its parents): folders and regular files
// only, walked in name order without following links ("Skill 不允许包含软链接"; any other
// kind of file "Skill 只能包含普通文件: %s"). Files are opened without following links and
// without blocking, and the bytes actually copied count against the limits ("Skill 文件过大:
// %s", "Skill 总大小超过限制"). The target must hold a SKILL.md afterwards ("导入后的 Skill 缺少
// SKILL.md"). The first failure ends the copy; what was written stays.
Status copyCanvasSkillDirectory(const std::string& source, const std::string& target);

// The top folder every named entry of an archive lies in, or "" when they do not share one.
struct canvasSkillArchiveName {
  std::string name;
  bool isDir = false;
};
std::string commonCanvasSkillArchivePrefix(const std::vector<canvasSkillArchiveName>& entries);

// Unpacks a skill ZIP archive into `target` (which exists): 1 to 2048 entries, no absolute,
// drive or climbing names, no links, the common top folder dropped, files written 0644 with
// the bytes actually written held to the limits (declared sizes are checked first). A SKILL.md
// must be at the top afterwards. The first failure ends the unpacking; what was written stays.
Status extractCanvasSkillArchive(const std::string& archivePath, const std::string& target);

}  // namespace quarnel::canvas
