// A program that keeps changing a web app's persistent cookie, for the test that kills it
// while its jar is being written:
//   cookie_jar_probe <jar file> <step> <write>
// It loads the jar the way the web-app service does and prints one line: "loaded <n>", the
// value of the cookie "n" it holds (0 without one), or "error <text>" when the jar does not
// load. Then it sets n to n + 1, n + 2, ... (as a backend's answers would), printing
// "set <value>" after each set returned, and never ends on its own. When the jar's write
// number <write> (from 1) comes to its step <step> (create, write, sync, close, rename or
// syncfolder) it prints "writing <step>" and that write waits there for good, so that a kill
// lands inside it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/atomic_write.h"
#include "webapps/web/cookies.h"

int main(int argc, char** argv) {
  using namespace quarnel::webapps::web;
  if (argc != 4) {
    std::fprintf(stderr, "usage: cookie_jar_probe <jar file> <step> <write>\n");
    return 2;
  }
  static const std::string stopStep = argv[2];
  static const int stopWrite = std::atoi(argv[3]);
  static std::atomic<int> writes{0};
  quarnel::SetAtomicWriteFaultForTesting([](quarnel::AtomicWriteStep step, const std::string&) {
    static const char* const names[] = {"create", "write", "sync", "close", "rename", "syncfolder"};
    if (step == quarnel::AtomicWriteStep::kCreate) ++writes;
    if (writes.load() == stopWrite && stopStep == names[static_cast<int>(step)]) {
      std::printf("writing %s\n", names[static_cast<int>(step)]);
      std::fflush(stdout);
      for (;;) ::pause();
    }
    return 0;
  });
  auto jar = webCookieJar::load(argv[1]);
  if (!jar) {
    std::printf("error %s\n", jar.error().text().c_str());
    return 1;
  }
  const std::string held = (*jar)->header("/", false);
  long n = held.rfind("n=", 0) == 0 ? std::stol(held.substr(2)) : 0;
  std::printf("loaded %ld\n", n);
  std::fflush(stdout);
  for (;;) {
    ++n;
    auto c = parseSetCookie("n=" + std::to_string(n) + "; Path=/; Max-Age=3600");
    if (!c) return 1;
    if (auto st = (*jar)->set({std::move(*c)}, "/", false); !st) {
      std::printf("error %s\n", st.error().text().c_str());
      return 1;
    }
    std::printf("set %ld\n", n);
    std::fflush(stdout);
  }
}
