// Redaction and preview of a large JSON answer: cloudRedactJSONOrText and
// cloudResponsePreview over a 96 MiB document, beside python3's json.loads plus json.dumps of
// the same file. Each run happens in a child process of its own so that its peak resident
// size can be read.
//
//   connector_results [megabytes]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/json.h"
#include "connectors/connector_results.h"

using namespace quarnel;

namespace {

// A document of records with strings, exact decimals, large integers and a token here and
// there, about `bytes` long.
std::string makeDocument(size_t bytes) {
  std::string doc = "{\"items\":[";
  for (size_t i = 0; doc.size() < bytes; ++i) {
    if (i > 0) doc += ',';
    doc += "{\"id\":" + std::to_string(100000000000000000ULL + i) + "1234,\"score\":0." + std::to_string(i % 997) +
           "0,\"name\":\"item number " + std::to_string(i) + " with some text\",\"auth\":\"" +
           (i % 50 == 0 ? "Bearer tok-bench-secret" : "none") + "\",\"tags\":[\"a\",\"b\",\"c\"],\"ok\":true}";
  }
  doc += "]}";
  return doc;
}

struct Run {
  double seconds = -1;
  long peakKiB = 0;
};

// Runs the work in a child; its time (written back through a pipe) and peak RSS.
Run inChild(const std::function<double()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double s = work();
    (void)!write(fds[1], &s, sizeof s);
    _exit(0);
  }
  close(fds[1]);
  Run r;
  (void)!read(fds[0], &r.seconds, sizeof r.seconds);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.peakKiB = ru.ru_maxrss;
  return r;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 96;
  const std::string path = "/tmp/quarnel-bench-results-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream(path, std::ios::binary) << makeDocument(mib * 1024 * 1024);
  }
  auto load = [&] { return *ReadFile(path); };

  Run base = inChild([&] {
    std::string doc = load();
    return 0.0;
  });
  Run redact = inChild([&] {
    std::string doc = load();
    auto t = std::chrono::steady_clock::now();
    std::string out = connectors::cloudRedactJSONOrText(doc, {"tok-bench-secret"});
    double s = secondsSince(t);
    if (out.find("tok-bench-secret") != std::string::npos) std::fprintf(stderr, "token left in output\n");
    return s;
  });
  Run preview = inChild([&] {
    std::string doc = load();
    auto t = std::chrono::steady_clock::now();
    auto p = connectors::cloudResponsePreview(200, "application/json", doc);
    double s = secondsSince(t);
    if (!p.Truncated) std::fprintf(stderr, "preview not truncated\n");
    return s;
  });

  const std::string py =
      "python3 -c \"import json,sys,time,resource; d=open(sys.argv[1]).read(); t=time.time(); "
      "json.dumps(json.loads(d), sort_keys=True, separators=(',',':')); "
      "print(time.time()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\" " + path;
  double pySeconds = -1;
  long pyKiB = 0;
  if (FILE* f = popen(py.c_str(), "r")) {
    if (std::fscanf(f, "%lf %ld", &pySeconds, &pyKiB) != 2) pySeconds = -1;
    pclose(f);
  }
  std::remove(path.c_str());

  std::printf("document: %zu MiB\n", mib);
  std::printf("baseline (document read only): peak %ld MiB\n", base.peakKiB / 1024);
  std::printf("cloudRedactJSONOrText: %.2f s, peak %ld MiB\n", redact.seconds, redact.peakKiB / 1024);
  std::printf("cloudResponsePreview:  %.2f s, peak %ld MiB\n", preview.seconds, preview.peakKiB / 1024);
  std::printf("python3 loads+dumps:   %.2f s, peak %ld MiB\n", pySeconds, pyKiB / 1024);
  if (pySeconds > 0) {
    std::printf("time ratio redact/python %.2f, preview/python %.2f\n", redact.seconds / pySeconds,
                preview.seconds / pySeconds);
  }
  return 0;
}
