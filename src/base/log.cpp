/*
 * Sends messages to standard error from warn up and, when a log file is set, to that file as JSON
 * lines from info up. Info, Warn and Error go through Log, which holds the mutex of the one shared
 * State while the logger runs; the sinks do no locking of their own and rely on it. SetLogFile
 * opens the new file before taking that mutex, then swaps the sink and rebuilds the logger under
 * it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/time.h"

namespace quarnel::log {

namespace {

// One JSON object per line: {"time": RFC 3339 with nanoseconds, "level", "msg"}.
class JsonLinesSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit JsonLinesSink(int fd) : fd_(fd) {}
  // The sink owns the descriptor. It closes when the last reference goes, which for a replaced
  // file is when Rebuild discards the old logger.
  ~JsonLinesSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    ordered_json rec;
    rec["time"] = FormatRFC3339Nano(msg.time);
    rec["level"] = LevelName(msg.level);
    rec["msg"] = std::string(msg.payload.data(), msg.payload.size());
    std::string line = EncodeJSON(rec, -1);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      // write may take only part of the line, so the loop goes on with what is left.
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot be written is not worth failing the caller over
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush_() override {}

 private:
  static const char* LevelName(spdlog::level::level_enum l) {
    switch (l) {
      case spdlog::level::warn: return "warn";
      case spdlog::level::err: return "error";
      case spdlog::level::critical: return "error";
      case spdlog::level::debug: return "debug";
      case spdlog::level::trace: return "debug";
      default: return "info";
    }
  }

  int fd_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::unique_ptr<spdlog::logger> logger;

  State() {
    stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
    stderr_sink->set_level(spdlog::level::warn);
    stderr_sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z [%l] %v");
    Rebuild();
  }

  // Called with mu held, except from the constructor, when no other thread can reach the state
  // yet. The logger's own level is the lower bound; each sink then filters by its own.
  void Rebuild() {
    std::vector<spdlog::sink_ptr> sinks{stderr_sink};
    if (file_sink) sinks.push_back(file_sink);
    logger = std::make_unique<spdlog::logger>("quarnel", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
  }
};

State& GetState() {
  static State* state = new State();  // lives until exit, so late loggers stay safe
  return *state;
}

void Log(spdlog::level::level_enum level, std::string_view msg) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.logger->log(level, spdlog::string_view_t(msg.data(), msg.size()));
}

}  // namespace

void Info(std::string_view msg) { Log(spdlog::level::info, msg); }
void Warn(std::string_view msg) { Log(spdlog::level::warn, msg); }
void Error(std::string_view msg) { Log(spdlog::level::err, msg); }

void SetLogFile(const std::string& file) {
  State& s = GetState();
  // Stays null for an empty name and after a failure, so both take away the file set before.
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string failure;
  if (!file.empty()) {
    if (auto made = MkdirAll(path::Dir(file), 0755); !made) {
      failure = made.error().message();
    } else {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        failure = quarnel::Error::System("open", file, errno).message();
      } else {
        sink = std::make_shared<JsonLinesSink>(fd);
        sink->set_level(spdlog::level::info);
      }
    }
  }
  {
    std::lock_guard lock(s.mu);
    s.file_sink = std::move(sink);
    s.Rebuild();
  }
  // Warn locks the same non-recursive mutex, so it must run after the block above has released it.
  if (!failure.empty()) Warn("log file unavailable: " + failure);
}

}  // namespace quarnel::log
