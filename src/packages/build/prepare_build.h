// The folder a "python" pack packs: the compiled release tree of this platform alone, or a
// merged tree that carries one compiled backend per target platform ("backend/<os>-<arch>/"),
// the common files once, a merged app.json and a receipt for the whole tree.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "packages/archive/temp_dir.h"
#include "packages/build/build_records.h"

namespace quarnel::packages {

// A prepared folder. It lives in `owned` until Cleanup() or the object's end removes it.
struct QNAppPreparedBuild {
  std::string dir;
  QNAppBuildInfo info;  // targets: every packed platform in order
  int64_t files = 0;
  int64_t bytes = 0;
  TempDir owned;
  void Cleanup() { owned.Remove(); }
};

// Checks the targets, extracts and matches every chosen artifact before anything compiles
// ("额外平台产物无法匹配: <last failure>"), builds this platform, and with more than one
// target merges the trees in "qnapp-multi-native-*" (stage "merge"). Every target's receipt
// must carry this build's source fingerprint ("编译期间项目发生变化，请重新导入同一份源码的产物")
// and the same common files ("不同平台的公共资源不一致，请使用同一份项目重新构建"); the project
// must not change before the merge ends ("合并期间项目内容已变化，请保存后重新构建"). On failure
// nothing is left on disk.
Result<QNAppPreparedBuild> PrepareQNAppBuild(const std::string& projectDir, const QNAppBuildOptions& options);

}  // namespace quarnel::packages
