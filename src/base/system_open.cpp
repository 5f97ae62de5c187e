#include "base/system_open.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"

namespace quarnel {

Status openInDefaultApplication(const std::string& p, const std::string& opener) {
  const std::string target = path::Abs(p).value_or(p);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(Error::System("stat", target, errno));

  ProcessOptions options;
  options.program = opener;
  options.args = {target};
  options.error_output = ErrorOutputMode::kCombined;
  options.output_limit = 64u << 10;
  auto run = RunProcess(options);
  Error failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else if (auto st = run->status(); !st) {
    failure = st.error();
    output = TrimSpace(run->output);
  } else {
    return Ok();
  }
  return Fail(Error(fmt::format("打开文件失败: {}: {}", failure.text(), output)).WithCause(failure));
}

}  // namespace quarnel
