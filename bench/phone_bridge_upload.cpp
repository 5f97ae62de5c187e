// Resumable uploads into the phone bridge against nginx's WebDAV PUT on loopback. Two files
// of random bytes are split into 8 MiB chunks and hashed first (the phone's share). The
// bridge, with a bound session, is timed from the batch's create request to both
// completions; each file goes through one curl process over one kept-alive connection
// (`--next` per chunk), both at once, as the phone client sends them. nginx receives the same
// two files with two `curl -T` at once, followed by `sync -d` and `sha256sum` of each file
// (the durability and the whole-file check the bridge's protocol gives). Also timed: the
// creation of a 10,000-file batch, and one file sent through the one-request multipart upload
// (curl -F) against one `curl -T` PUT to nginx followed by `sync -d` of the file.
//
//   phone_bridge_upload [--mib N] [--batch-files N] [--multipart-mib N]
//                                       (defaults 512 MiB per file, 10000, 150 MiB)
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/time.h"
#include "phone_bridge/phone_bridge_service.h"
#include "testlib/nginx_proxy.h"

namespace {

using namespace quarnel;
using namespace quarnel::phone_bridge;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Signed 64-bit, so that std::min(kChunk, size - off) in makeSource gets two arguments of one
// type. Chunk i starts at byte i * kChunk there and in the Upload-Offset that curlLine writes
// (chunk 3 at 25165824), so both must keep using this one constant.
constexpr int64_t kChunk = 8388608;

class NoSink : public EventSink {
 public:
  void Emit(std::string_view, const json&) override {}
};

// Port 0 lets the kernel pick an unused port. The listener goes out of scope on return, so the
// number is a hint and not a reservation; main therefore sets autoPortSwitch and reads the port
// really in use from activePort(). Returns 0 when listening fails.
int freePort() {
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  return l ? l->port() : 0;
}

double seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

// True only for exit status 0. The message is cut at 300 characters because one curl line carries
// the options of every chunk.
bool sh(const std::string& line) {
  if (std::system(line.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", line.substr(0, 300).c_str());
  return false;
}

// The value runs from the '=' to the next '&' or the end of the string and is then
// percent-decoded. In "?sid=ab&token=cd", "sid" matches at 1 and is read from 5 up to the '&' at
// 7, giving "ab"; "token" has no '&' after it and reads to the end. A missing name and an empty
// value both give "".
std::string queryParam(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = url.find('&', start);
  return net::PercentDecode(url.substr(start, end == std::string::npos ? std::string::npos : end - start), true);
}

Result<net::ClientResponse> post(const std::string& url, const std::string& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Add("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(600);
  return net::DoRequest(req);
}

// chunks[i] and hashes[i] describe the same chunk, and i also fixes its offset, so the two vectors
// must grow together and stay in file order.
struct Source {
  std::string path;
  std::vector<std::string> chunks;  // chunk files
  std::vector<std::string> hashes;  // their SHA-256
  std::string sha256;
};

// Writes the whole file and its chunk files in one pass, hashing both on the way, so each source
// takes twice its size on disk. The generator is seeded, so the same seed and size give the same
// bytes; main uses a different seed for each file.
Source makeSource(const std::string& dir, const std::string& name, int64_t size, uint32_t seed) {
  Source s;
  s.path = dir + "/" + name;
  std::mt19937_64 gen(seed);
  std::ofstream out(s.path, std::ios::binary);
  SHA256Hasher whole;
  std::string chunk(kChunk, '\0');
  // The last chunk may be short: 150 MiB makes 19 chunks, 18 of 8 MiB and one of 6 MiB. A size of
  // 0 makes none.
  for (int64_t off = 0, i = 0; off < size; off += kChunk, ++i) {
    const size_t len = static_cast<size_t>(std::min(kChunk, size - off));
    // Shrinks the buffer for a short last chunk, because both hashes below take the whole string.
    chunk.resize(len);
    // Fills whole 8-byte words only; sizes here are whole MiB, so no tail is left over.
    for (size_t k = 0; k + 8 <= len; k += 8) {
      const uint64_t v = gen();
      std::memcpy(chunk.data() + k, &v, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(len));
    whole.Update(chunk);
    const std::string cpath = fmt::format("{}.{:04}", s.path, i);
    // The temporary stream closes at the end of this statement, so the chunk file is complete
    // before its path is recorded.
    std::ofstream(cpath, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(len));
    s.chunks.push_back(cpath);
    s.hashes.push_back(SHA256Hex(chunk));
  }
  s.sha256 = whole.FinishHex();
  return s;
}

// One curl process: every chunk of one transfer, then its completion, on one connection.
std::string curlLine(const std::string& api, const std::string& q, const std::string& id, const Source& s) {
  std::string line = "curl -sS -o /dev/null --fail";
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    // --next starts a new set of per-request options, so the output and failure options have to be
    // given again for each request.
    if (i > 0) line += " --next -sS -o /dev/null --fail";
    // --data-binary sends the file byte for byte, where plain --data would drop newlines and spoil
    // the hash. The content type is explicit because curl would otherwise label the body as a
    // form. q already begins with '?', so it is appended straight to the path.
    line += fmt::format(" -X PUT -H 'Upload-Offset: {}' -H 'X-Chunk-SHA256: {}' -H 'Content-Type: application/octet-stream'"
                        " --data-binary @{} '{}/{}/chunk{}'",
                        static_cast<int64_t>(i) * kChunk, s.hashes[i], s.chunks[i], api, id, q);
  }
  line += fmt::format(" --next -sS -o /dev/null --fail -X POST -H 'Content-Type: application/json' --data '{{\"sha256\":\"{}\"}}' '{}/{}/complete{}'",
                      s.sha256, api, id, q);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 512;
  int batchFiles = 10000;
  int64_t multipartMiB = 150;
  // Stops one short of the end so that argv[i + 1] exists; an option given last without its value
  // is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::atoll(argv[i + 1]);
    if (std::string(argv[i]) == "--multipart-mib") multipartMiB = std::atoll(argv[i + 1]);
    if (std::string(argv[i]) == "--batch-files") batchFiles = std::atoi(argv[i + 1]);
  }
  const int64_t size = mib * 1024 * 1024;
  // Every folder lives on one file system: the sources, the bridge's receive folder and
  // nginx's WebDAV root and body buffers.
  const std::string dir = fs::temp_directory_path() / fmt::format("phone_bridge_upload_bench_{}", ::getpid());
  fs::create_directories(dir + "/src");
  fs::create_directories(dir + "/recv");
  fs::create_directories(dir + "/dav");
  fs::create_directories(dir + "/davtmp");
  std::printf("preparing two files of %lld MiB in %s\n", static_cast<long long>(mib), dir.c_str());
  const Source a = makeSource(dir + "/src", "a.bin", size, 1);
  const Source b = makeSource(dir + "/src", "b.bin", size, 2);

  // ---- The bridge ----
  NoSink sink;
  PhoneBridgeOptions options;
  options.listenAddress = "127.0.0.1";
  options.preferredHost = [] { return std::string(); };
  options.listInterfaces = []() -> Result<std::vector<NetInterface>> {
    NetInterface i;
    i.name = "en0";
    i.up = true;
    i.addresses.push_back({"192.168.1.5", 24});
    return std::vector<NetInterface>{i};
  };
  auto service = NewPhoneBridgeService(dir + "/base", &sink, options);
  PhoneBridgeConfig config = service->Snapshot().config;
  config.enabled = true;
  config.port = freePort();
  config.autoPortSwitch = true;
  config.receiveDir = dir + "/recv";
  // In MiB, twice the file size but at least 1024: --mib 512 gives 1024, --mib 2000 gives 4000.
  config.maxFileSizeMB = static_cast<int>(std::max<int64_t>(mib * 2, 1024));
  if (auto [snap, st] = service->SaveConfig(config); !st) {
    std::fprintf(stderr, "enable: %s\n", st.error().text().c_str());
    return 1;
  }
  // Read after the save, since the port may differ from the one asked for in the config.
  const int port = service->activePort();
  const std::string qr = service->Snapshot().session.qrUrl;
  const std::string sid = queryParam(qr, "sid");
  // Trades the sid and token of the QR link for an access token; the later API requests carry sid
  // and accessToken in their query string.
  auto bound = post(fmt::format("http://127.0.0.1:{}/api/phone-bridge/session/bind", port),
                    json{{"sid", sid}, {"token", queryParam(qr, "token")}}.dump());
  if (!bound || bound->status != 200) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  const std::string access = json::parse(bound->body).value("accessToken", "");
  const std::string q = fmt::format("?sid={}&accessToken={}", sid, access);
  const std::string api = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers", port);

  const auto bridgeStart = Steady::now();
  auto made = post(api + q, json{{"requestId", "bench"},
                                 {"direction", "upload"},
                                 {"files", {{{"name", "a.bin"}, {"size", size}}, {{"name", "b.bin"}, {"size", size}}}}}
                                .dump());
  if (!made || made->status != 201) {
    std::fprintf(stderr, "create failed: %s\n", made ? made->body.c_str() : made.error().text().c_str());
    return 1;
  }
  const json batch = json::parse(made->body);
  // The ids are matched to the sources by position, in the order of the request's files; swapped,
  // each transfer would receive the other file's hashes.
  const std::string ida = batch["transfers"][0]["id"], idb = batch["transfers"][1]["id"];
  // The subshell runs both curl processes in the background and waits for both, so the time covers
  // the slower one.
  const bool bridgeOK = sh("(" + curlLine(api, q, ida, a) + " & " + curlLine(api, q, idb, b) + " & wait)");
  const double bridgeSecs = seconds(bridgeStart);
  // A bare wait exits 0 whatever its jobs returned, so the transfer states are what prove that
  // both files arrived.
  auto ta = service->transfers()->transfer(ida), tb = service->transfers()->transfer(idb);
  if (!bridgeOK || !ta || !tb || ta->state != "completed" || tb->state != "completed") {
    std::fprintf(stderr, "the bridge did not complete both files\n");
    return 1;
  }

  // ---- nginx ----
  testing::NginxProxyOptions nginxOptions;
  // Size 0 turns off nginx's body limit, which would refuse bodies this large. With the temporary
  // path on the same file system as the root, nginx can finish a PUT with a rename instead of a
  // copy.
  nginxOptions.server_config = fmt::format(
      "    client_max_body_size 0;\n"
      "    client_body_temp_path {0}/davtmp;\n"
      "    location / {{\n"
      "      root {0}/dav;\n"
      "      dav_methods PUT;\n"
      "      create_full_put_path on;\n"
      "    }}",
      dir);
  auto nginx = testing::NginxProxy::Start(nginxOptions);
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().text().c_str());
    return 1;
  }
  const std::string dav = (*nginx)->BaseURL();
  const std::string put = fmt::format("curl -sS --fail -o /dev/null -T {} {}/a.bin & curl -sS --fail -o /dev/null -T {} {}/b.bin & wait",
                                      a.path, dav, b.path, dav);
  const auto plainStart = Steady::now();
  const bool plainOK = sh("(" + put + ")");
  const double plainSecs = seconds(plainStart);
  // The second run then creates its files afresh, like the first, instead of replacing existing
  // ones.
  sh(fmt::format("rm -f {0}/dav/a.bin {0}/dav/b.bin", dir));
  const auto nginxStart = Steady::now();
  const bool nginxOK =
      sh("(" + put + ")") &&
      sh(fmt::format("(sync -d {0}/dav/a.bin & sync -d {0}/dav/b.bin & wait) && (sha256sum {0}/dav/a.bin >/dev/null & sha256sum {0}/dav/b.bin >/dev/null & wait)",
                     dir));
  const double nginxSecs = seconds(nginxStart);

  // ---- A batch of 10,000 files ----
  json many = json::array();
  for (int i = 0; i < batchFiles; ++i) many.push_back({{"name", fmt::format("f{}.txt", i)}, {"size", 1}});
  // Only the creation is timed, as no content is sent for these files; it includes serialising the
  // request body.
  const auto manyStart = Steady::now();
  auto big = post(api + q, json{{"requestId", "many"}, {"direction", "upload"}, {"files", many}}.dump());
  const double manySecs = seconds(manyStart);
  const bool manyOK = big && big->status == 201;

  // ---- One multipart upload against one PUT ----
  const Source one = makeSource(dir + "/src", "one.bin", multipartMiB * 1024 * 1024, 3);
  const std::string upload = fmt::format("http://127.0.0.1:{}/api/phone-bridge/upload{}", port, q);
  const auto multipartStart = Steady::now();
  const bool multipartOK =
      sh(fmt::format("curl -sS --fail -o /dev/null -F 'files=@{};type=application/octet-stream' '{}'", one.path, upload));
  const double multipartSecs = seconds(multipartStart);
  const auto putStart = Steady::now();
  const bool putOK = sh(fmt::format("curl -sS --fail -o /dev/null -T {} {}/one.bin && sync -d {}/dav/one.bin", one.path,
                                    dav, dir));
  const double putSecs = seconds(putStart);
  bool multipartSame = false;
  for (const auto& f : service->Snapshot().files) {
    if (f.value("name", "") != "one.bin") continue;
    std::ifstream in(f.value("realPath", ""), std::ios::binary);
    SHA256Hasher h;
    std::string piece(1 << 20, '\0');
    // A short last read sets the fail bit but still leaves bytes in gcount(), so they are hashed
    // too. A 2.5 MiB file takes two full reads, one of 524288 bytes, and a fourth that gets
    // nothing and ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      h.Update(std::string_view(piece.data(), static_cast<size_t>(in.gcount())));
    }
    multipartSame = h.FinishHex() == one.sha256;
  }

  // Decimal megabytes for both files together: two of 512 MiB are 1073.7 MB.
  const double mb = 2.0 * static_cast<double>(size) / 1e6;
  std::printf("bridge (create, chunks with flush, completions):     %8.2f s  %8.1f MB/s\n", bridgeSecs, mb / bridgeSecs);
  if (nginxOK) {
    std::printf("nginx PUT + sync -d + sha256sum:                      %8.2f s  %8.1f MB/s\n", nginxSecs, mb / nginxSecs);
    // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the times:
    // nginx in 8 s and the bridge in 10 s give 0.80.
    std::printf("ratio bridge / nginx (target >= 0.8):                 %8.2f\n", nginxSecs / bridgeSecs);
  }
  if (plainOK) {
    std::printf("nginx PUT alone:                                      %8.2f s  %8.1f MB/s\n", plainSecs, mb / plainSecs);
    std::printf("ratio bridge / nginx PUT alone (for information):     %8.2f\n", plainSecs / bridgeSecs);
  }
  std::printf("create a batch of %5d files:                         %8.3f s%s\n", batchFiles, manySecs, manyOK ? "" : " (failed)");
  const double onemb = static_cast<double>(multipartMiB) * 1048576.0 / 1e6;
  std::printf("multipart upload of %4lld MiB (curl -F):               %8.3f s  %8.1f MB/s%s\n",
              static_cast<long long>(multipartMiB), multipartSecs, onemb / multipartSecs,
              multipartOK && multipartSame ? "" : " (failed)");
  std::printf("nginx PUT + sync -d of the same file:                 %8.3f s  %8.1f MB/s%s\n", putSecs,
              onemb / putSecs, putOK ? "" : " (failed)");
  std::printf("ratio multipart / nginx PUT + sync (target >= 0.8):   %8.2f\n", putSecs / multipartSecs);
  // Prints -1.00 when the system cannot supply the sample.
  std::printf("load average (1 min): %.2f\n", [] {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1.0;
  }());
  // nginx and the service both work in folders under dir, so they are shut down before it is
  // removed.
  nginx->reset();
  (void)service->Close();
  service.reset();
  fs::remove_all(dir);
  // The plain PUT run is informational and a missed target ratio is only printed; neither affects
  // the exit code.
  return manyOK && nginxOK && multipartOK && multipartSame && putOK ? 0 : 1;
}
