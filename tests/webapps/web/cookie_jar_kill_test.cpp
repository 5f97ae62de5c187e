// A program killed while it keeps changing a persistent cookie (probe/cookie_jar_probe.cpp),
// each time inside a write of its jar at another of the write's steps, leaves the jar whole:
// every run after a kill loads it, finds a value the killed run had set, never an older one
// than the run before found, and removes what the cut write left beside it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/spawn.h"
#include "testlib/test_support.h"
#include "webapps/web/cookies.h"

namespace quarnel::webapps::web {
namespace {

namespace fs = std::filesystem;

// The lines of a child's output, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; "" at the end of the output or after 60 s without one.
  std::string next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

long valueAfter(const std::string& line, const std::string& word) {
  return line.rfind(word + " ", 0) == 0 ? std::stol(line.substr(word.size() + 1)) : -1;
}

TEST(WebCookieJarKillTest, AKilledWriterLeavesTheJarWhole) {
  quarnel::testing::TempDir tmp;
  const std::string dir = fs::canonical(tmp.path()).string() + "/web_runtime/cookies";
  const std::string file = dir + "/com.example.app.json";
  long found = 0;      // what the last run loaded
  long lastSet = 0;    // the last value the killed run reported set
  bool progressed = false;
  const char* const steps[] = {"create", "write", "sync", "close", "rename", "syncfolder"};
  constexpr int kRuns = 12;
  for (int run = 0; run < kRuns; ++run) {
    const std::string step = steps[run % 6];
    // The first write of a run is made by the set itself, the later ones by the writer.
    const int write = 1 + run / 6 * 2;
    SCOPED_TRACE("run " + std::to_string(run) + ", write " + std::to_string(write) + " killed at " + step);
    proc::SpawnOptions o;
    o.path = QUARNEL_COOKIE_JAR_PROBE;
    o.argv = {o.path, file, step, std::to_string(write)};
    o.stderr_mode = proc::Stdio::kInherit;
    auto spawned = proc::Spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().text();
    proc::Child child = std::move(*spawned);
    LineReader out(child.stdout_fd());
    const std::string first = out.next();
    const long loaded = valueAfter(first, "loaded");
    ASSERT_GE(loaded, 0) << first;
    // The file moves only forward, and holds nothing the killed run had not begun to set
    // (its last set may have been written before it could report it).
    EXPECT_GE(loaded, found);
    EXPECT_LE(loaded, lastSet + 1);
    // A run killed in a later write, or once its rename was done, had written something new.
    if (progressed) {
      EXPECT_GT(loaded, found);
    }
    found = loaded;
    // Changes stream until the chosen write reaches its step; the kill lands there.
    long seen = loaded;
    for (;;) {
      const std::string line = out.next();
      if (line == "writing " + step) break;
      const long v = valueAfter(line, "set");
      ASSERT_EQ(v, seen + 1) << line;
      seen = v;
    }
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    for (std::string line = out.next(); !line.empty(); line = out.next()) {
      const long v = valueAfter(line, "set");
      ASSERT_EQ(v, seen + 1) << line;
      seen = v;
    }
    (void)child.Wait();
    lastSet = seen;
    progressed = write >= 2 || step == "syncfolder";
    // Killed after making its temporary file and before renaming it: the file is left.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(dir)) left += entry.path().extension() == ".tmp";
    EXPECT_EQ(left, step == "create" || step == "syncfolder" ? 0 : 1);
  }
  // Loaded here too: whole, and what a kill cut short is gone from the folder.
  auto jar = webCookieJar::load(file);
  ASSERT_TRUE(jar) << jar.error().text();
  const std::string h = (*jar)->header("/", false);
  ASSERT_EQ(h.rfind("n=", 0), 0u) << h;
  const long last = std::stol(h.substr(2));
  EXPECT_GT(last, found);
  EXPECT_LE(last, lastSet + 1);
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string(), "com.example.app.json");
  }
}

}  // namespace
}  // namespace quarnel::webapps::web
