// Running the installers of the platform runtimes and app environments (pip, npm, the
// browser download): line splitting of a child's output, a streaming runner that hands each
// line to a log sink and keeps the tail of standard error for its failure message, and a
// collecting runner. Both stop the child's whole process group when their token ends:
// the terminate signal first, the kill signal after a grace period.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "runtimes/progress.h"

namespace quarnel::runtimes {

inline constexpr size_t kCommandLineLimit = 8192;
inline constexpr size_t kStderrTailLines = 12;
inline constexpr size_t kStderrTailBytes = 2048;

// Splits one stream of a child's output into lines (the base line splitter): a line keeps
// at most 8192 bytes (the rest of it is dropped), trailing "\r" and "\n" are removed, and a
// bare newline gives an empty line. Belongs to one stream of one child.
class commandLineWriter {
 public:
  using Emit = std::function<void(const std::string& stream, const std::string& line)>;
  commandLineWriter(std::string stream, Emit emit)
      : stream_(std::move(stream)),
        emit_(std::move(emit)),
        splitter_(LineLimit{kCommandLineLimit, LongLinePolicy::kTruncate},
                  [this](std::string line) {
                    if (emit_) emit_(stream_, line);
                  }) {}
  commandLineWriter(const commandLineWriter&) = delete;
  commandLineWriter& operator=(const commandLineWriter&) = delete;

  // Takes the whole chunk; never fails.
  size_t Write(std::string_view chunk) { return splitter_.Write(chunk); }
  // Hands over the pending partial line, if any.
  void flush() { splitter_.Flush(); }

 private:
  std::string stream_;
  Emit emit_;
  LineSplitter splitter_;
};

// Timings of the runners that tests shorten: the grace between the terminate and the kill
// signal, and how long the output may stay open after the child ended.
struct RunnerTimings {
  std::chrono::milliseconds killGrace{3000};
  std::chrono::milliseconds outputCloseWait{2000};
};
RunnerTimings runnerTimings();
void SetRunnerTimings(RunnerTimings t);

// Runs the executable bound to the token in a process group of its own; a non-empty `env`
// replaces the child's environment. Every line of standard output and error goes to `log`
// (when set) as "stdout"/"stderr". The failure is the token's error once it has ended, else
// the run's error followed by ": " and the last non-blank standard error lines.
Status runStreamingCommandWithEnv(const CancelToken& cancel, const RuntimeProgress& log,
                                  const std::vector<std::string>& env, const std::string& executable,
                                  const std::vector<std::string>& args);

// The same child set-up; both streams collected together. Success answers the text.
Result<std::string> runCommandWithEnv(const CancelToken& cancel, const std::vector<std::string>& env,
                                      const std::string& executable, const std::vector<std::string>& args);

}  // namespace quarnel::runtimes
