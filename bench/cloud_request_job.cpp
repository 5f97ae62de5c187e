// One cloud request job whose loopback answer is a large JSON document, and one whose answer
// is an event stream of the same size: the whole job (send, read, normalise, redact, store,
// preview) timed and its peak resident size read, beside python3's json.loads plus json.dumps
// of the same body. The answer comes from the recording loopback server of the cloud tests.
// Each job runs in a process of its own (this program run again with a mode) so that its peak
// resident size is its own.
//
//   cloud_request_job [megabytes]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/net/http.h"
#include "base/process.h"
#include "base/spawn.h"
#include "connectors/connector_manager.h"

using namespace quarnel;
using namespace quarnel::connectors;

namespace {

// Builds one object whose data array is filled with small records until fewer than 200 bytes are
// left. A record and the closing brackets take less than that, so the text stays below the
// requested size: for 300 bytes one record of 99 bytes is written, and 108 + 200 then ends the
// loop. A request of 209 bytes or less gives an empty array, which is still valid JSON.
std::string makeJSON(size_t bytes) {
  std::string doc = "{\"data\":[";
  for (size_t i = 0; doc.size() + 200 < bytes; ++i) {
    // The comma goes before each record except the first, so no trailing comma can appear whatever
    // the size at which the loop stops.
    if (i > 0) doc += ',';
    // The id is an 18-digit counter with 1234 put after it, so it has 22 digits and fits neither a
    // 64-bit integer nor, exactly, a double. The score ends in an extra zero, as in 0.50 for
    // record 5. A reader that turns numbers into doubles and prints them again would therefore
    // change the text of both.
    doc += "{\"id\":" + std::to_string(100000000000000000ULL + i) + "1234,\"score\":0." + std::to_string(i % 997) +
           "0,\"text\":\"record " + std::to_string(i) + " with some words in it\",\"tags\":[\"a\",\"b\"]}";
  }
  doc += "]}";
  return doc;
}

// The event-stream counterpart of makeJSON, with the same 200-byte margin and the same long ids.
// The blank line after each data line is what ends an event, so dropping one newline would merge
// neighbouring events into one.
std::string makeEvents(size_t bytes) {
  std::string doc;
  for (size_t i = 0; doc.size() + 200 < bytes; ++i) {
    doc += "event: delta\ndata: {\"id\":" + std::to_string(100000000000000000ULL + i) +
           "1234,\"delta\":\"token number " + std::to_string(i) + "\"}\n\n";
  }
  // The closing marker is plain text and not JSON, so a reader that parses each data line has to
  // treat this last event apart.
  doc += "data: [DONE]\n\n";
  return doc;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The job in this process: prints "<seconds> <peak KiB> <state>".
int runJob(const std::string& url) {
  // The process id keeps the folders of the two jobs apart, since each job runs in its own process
  // and starts from an empty store.
  const std::string dir = "/tmp/quarnel-bench-cloud-" + std::to_string(getpid());
  canvasConnectorManagerOptions o;
  o.secretStoreDir = dir + "/secrets";
  auto made = newCanvasConnectorManager(dir + "/connectors", nullptr, o);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  auto& m = **made;
  CanvasConnectorConfigRequest create;
  // The result of the creation is not looked at. What follows addresses the instance by the fixed
  // id cloudmodels-bench, so this alias and that id have to be changed together.
  create.Alias = "bench";
  (void)m.CreateCloudInstance(create);
  CanvasCloudConfigRequest save;
  save.InstanceID = "cloudmodels-bench";
  // The instructions are a pasted curl command holding a placeholder, and the token travels in its
  // own field. The URL sits in single quotes because its query contains an ampersand.
  save.Instructions = "curl '" + url + "' -H 'Authorization: Bearer {{token}}'";
  save.Token = "tok-bench-secret";
  if (auto st = m.SaveCloudConfig(save).status; !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  (void)m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-bench");
  std::filesystem::create_directories(dir + "/project");
  cloudRequestInput in;
  in.ServiceID = "cloudmodels-bench";
  in.ExampleID = "request-1";
  in.IdempotencyKey = "bench";
  // The clock starts once the instance is created, configured and connected, so the seconds cover
  // the job alone. The peak read below belongs to the whole process and includes that setup.
  const auto t = std::chrono::steady_clock::now();
  auto job = m.startCloudRequest("canvas", "p", "P", dir + "/project", in);
  if (!job) {
    std::fprintf(stderr, "%s\n", job.error().text().c_str());
    return 1;
  }
  (void)m.jobs().WaitIdle(CancelToken(), "cloudmodels");
  // Read right after WaitIdle returns, because startCloudRequest hands back a job that may still
  // be running. The lookup of the final state and the clean-up stay outside the time.
  const double s = secondsSince(t);
  auto done = m.jobs().Get("cloudmodels", "canvas", job->ID);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // The parent reads this one line through readLine, so the order of the fields is a contract
  // between the two. Errors go to standard error and leave standard output empty, which the parent
  // sees as a failed measurement.
  std::printf("%f %ld %s\n", s, ru.ru_maxrss, done ? done->State.c_str() : "missing");
  std::fflush(stdout);
  (void)m.Close();
  std::filesystem::remove_all(dir);
  return 0;
}

struct Measured {
  // Stays at -1 when nothing could be measured, so a failed run can be told from a very fast one.
  double seconds = -1;
  long kib = 0;
  std::string extra;
};

// Runs a shell command and reads its figures from standard output. Two fields are enough, since
// the python3 command prints no state and leaves extra empty. With fewer than two, or when the
// command cannot be started, seconds is -1.
Measured readLine(const std::string& command) {
  Measured r;
  if (FILE* f = popen(command.c_str(), "r")) {
    // The width of 63 in the format below leaves one byte for the terminating zero, so the two
    // numbers must change together.
    char state[64] = {0};
    int n = std::fscanf(f, "%lf %ld %63s", &r.seconds, &r.kib, state);
    if (n < 2) r.seconds = -1;
    r.extra = state;
    pclose(f);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before the size is read and the server is started, as the child processes
  // enter through the same main and must only run their job.
  if (argc > 2 && std::string(argv[1]) == "--job") return runJob(argv[2]);
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 96;
  const std::string dir = "/tmp/quarnel-bench-cloud-files-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string jsonPath = dir + "/answer.json";
  const std::string ssePath = dir + "/answer.sse";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server can be asked for it, and the large string is released there too.
  std::ofstream(jsonPath, std::ios::binary) << makeJSON(mib * 1024 * 1024);
  std::ofstream(ssePath, std::ios::binary) << makeEvents(mib * 1024 * 1024);

  // The recording server; it runs until its standard input closes.
  auto python = LookPath("python3");
  if (!python) {
    std::fprintf(stderr, "python3 is not installed\n");
    return 1;
  }
  proc::SpawnOptions so;
  so.path = *python;
  so.argv = {"python3", std::string(QUARNEL_SOURCE_DIR) + "/tests/connectors/cloud/echo_server.py", "/dev/null"};
  so.stdin_mode = proc::Stdio::kPipe;
  auto server = proc::Spawn(so);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::string line;
  // A pipe may deliver the greeting in pieces, so reading goes on until a newline. End of file or
  // an error leaves the line incomplete, and the READY check below then reports that the server
  // did not start.
  while (line.find('\n') == std::string::npos) {
    char buf[256];
    ssize_t n = ::read(server->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  int port = 0;
  if (std::sscanf(line.c_str(), "READY %d", &port) != 1) {
    std::fprintf(stderr, "the loopback server did not start\n");
    return 1;
  }
  auto url = [&](const std::string& path, const std::string& type) {
    // Path and type both contain slashes and are escaped so that each stays a single query value.
    return "http://127.0.0.1:" + std::to_string(port) + "/file?path=" + net::QueryEscape(path) +
           "&type=" + net::QueryEscape(type);
  };
  // The link is resolved here because inside the shell started by popen the name /proc/self/exe
  // would mean another program. The resolved path also works when the benchmark was started
  // through PATH or from another folder.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The two jobs run one after the other, so they do not compete for the processor or the server.
  // The quotes keep the shell from cutting the URL at its ampersand.
  Measured jsonJob = readLine("'" + self + "' --job '" + url(jsonPath, "application/json") + "'");
  Measured sseJob = readLine("'" + self + "' --job '" + url(ssePath, "text/event-stream") + "'");
  // Python reads the file before its clock starts, so its time covers parsing and encoding only,
  // while the job's time also holds the transfer and the storing. The ratios printed at the end
  // compare these two different spans.
  const std::string py =
      "python3 -c \"import json,sys,time,resource; d=open(sys.argv[1],'rb').read(); t=time.time(); "
      "json.dumps(json.loads(d), sort_keys=True, separators=(',',':')); "
      "print(time.time()-t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\" ";
  Measured pyJSON = readLine(py + jsonPath);
  // The server runs until its input ends, so closing the pipe has to come before Wait, which would
  // otherwise not return.
  server->CloseStdin();
  (void)server->Wait();
  std::filesystem::remove_all(dir);

  std::printf("answer: %zu MiB\n", mib);
  std::printf("request job, JSON answer:         %.2f s, peak %ld MiB (%s)\n", jsonJob.seconds, jsonJob.kib / 1024,
              jsonJob.extra.c_str());
  std::printf("request job, event-stream answer: %.2f s, peak %ld MiB (%s)\n", sseJob.seconds, sseJob.kib / 1024,
              sseJob.extra.c_str());
  std::printf("python3 loads+dumps of the JSON:  %.2f s, peak %ld MiB\n", pyJSON.seconds, pyJSON.kib / 1024);
  // Keeps the division away from zero and from the -1 of a python3 run that gave no figures.
  if (pyJSON.seconds > 0) {
    std::printf("time ratio JSON job/python %.2f, event job/python %.2f\n", jsonJob.seconds / pyJSON.seconds,
                sseJob.seconds / pyJSON.seconds);
  }
  return 0;
}
