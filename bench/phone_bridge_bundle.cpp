// ZIP bundles of the phone bridge: a download batch packed into a stored ZIP and fetched by
// curl. Reports the packing rate in MB/s for a batch of real data (--mib, default 1024 MiB
// in four files), and with --zip64 also packs a sparse source of 4200 MiB (`truncate -s
// 4200M`; about 5 GB of free disk for the archive) beside a small one, so that the entry's
// size and the next entry's offset pass the classic 32-bit fields; the downloaded archive is
// then checked with `unzip -t` and python3's zipfile (sizes and offsets read back), and its
// sha256sum against the bundle's.
//
//   phone_bridge_bundle [--mib N] [--zip64]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "phone_bridge/phone_bridge_service.h"

namespace {

using namespace quarnel;
using namespace quarnel::phone_bridge;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

class NoSink : public EventSink {
 public:
  void Emit(std::string_view, const json&) override {}
};

int freePort() {
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  return l ? l->port() : 0;
}

double seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

bool sh(const std::string& line) {
  if (std::system(line.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", line.c_str());
  return false;
}

std::string queryParam(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  const size_t end = url.find('&', start);
  return net::PercentDecode(url.substr(start, end == std::string::npos ? std::string::npos : end - start), true);
}

struct Bridge {
  NoSink sink;
  std::unique_ptr<PhoneBridgeService> service;
  std::string q;
  int port = 0;
};

bool startBridge(Bridge& b, const std::string& dir) {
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
  b.service = NewPhoneBridgeService(dir + "/base", &b.sink, options);
  PhoneBridgeConfig config = b.service->Snapshot().config;
  config.enabled = true;
  config.port = freePort();
  config.autoPortSwitch = true;
  config.receiveDir = dir + "/recv";
  config.maxFileSizeMB = 8192;
  if (auto [snap, st] = b.service->SaveConfig(config); !st) {
    std::fprintf(stderr, "enable: %s\n", st.error().text().c_str());
    return false;
  }
  b.port = b.service->activePort();
  const std::string qr = b.service->Snapshot().session.qrUrl;
  const std::string sid = queryParam(qr, "sid");
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/phone-bridge/session/bind", b.port);
  req.body = json{{"sid", sid}, {"token", queryParam(qr, "token")}}.dump();
  req.headers.Add("Content-Type", "application/json");
  auto bound = net::DoRequest(req);
  if (!bound || bound->status != 200) return false;
  b.q = fmt::format("?sid={}&accessToken={}", sid, json::parse(bound->body).value("accessToken", ""));
  return true;
}

// Packs the files as one bundle; the packing time and the ready bundle.
std::optional<std::pair<double, PhoneBridgeTransfer>> pack(Bridge& b, const std::vector<std::string>& paths) {
  PhoneBridgeCreateTransferBatchRequest req;
  req.direction = "download";
  req.sourcePaths = paths;
  auto batch = b.service->CreateTransferBatch(req);
  if (!batch) {
    std::fprintf(stderr, "batch: %s\n", batch.error().text().c_str());
    return std::nullopt;
  }
  const auto start = Steady::now();
  auto bundle = b.service->PrepareDownloadBundle(batch->batch.id);
  if (!bundle) {
    std::fprintf(stderr, "bundle: %s\n", bundle.error().text().c_str());
    return std::nullopt;
  }
  for (;;) {
    auto t = b.service->transfers()->transfer(bundle->id);
    if (t && t->state == "ready") return std::make_pair(seconds(start), *t);
    if (!t || (t->state != "queued" && t->state != "preparing")) {
      std::fprintf(stderr, "packing ended %s: %s\n", t ? t->state.c_str() : "?", t ? t->errorMessage.c_str() : "");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Lines in order with those of the tools it runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int64_t mib = 1024;
  bool zip64 = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--mib" && i + 1 < argc) mib = std::atoll(argv[++i]);
    if (std::string(argv[i]) == "--zip64") zip64 = true;
  }
  const std::string dir = fs::temp_directory_path() / fmt::format("phone_bridge_bundle_bench_{}", ::getpid());
  fs::create_directories(dir + "/src");
  fs::create_directories(dir + "/recv");
  Bridge b;
  if (!startBridge(b, dir)) return 1;

  // ---- Packing rate on real data ----
  std::vector<std::string> paths;
  const int64_t each = mib * 1024 * 1024 / 4;
  for (int i = 0; i < 4; ++i) {
    const std::string p = fmt::format("{}/src/part{}.bin", dir, i);
    if (!sh(fmt::format("head -c {} /dev/urandom > '{}'", each, p))) return 1;
    paths.push_back(p);
  }
  (void)sh("sync");
  auto packed = pack(b, paths);
  if (!packed) return 1;
  std::printf("packed %lld MiB in 4 files: %.2f s, %.1f MB/s\n", static_cast<long long>(mib), packed->first,
              static_cast<double>(mib * 1024 * 1024) / 1e6 / packed->first);

  int rc = 0;
  if (zip64) {
    const std::string big = dir + "/src/sparse.bin";
    const std::string small = dir + "/src/after.txt";
    if (!sh("truncate -s 4200M '" + big + "'") || !sh("printf 'after the big one' > '" + small + "'")) return 1;
    auto large = pack(b, {big, small});
    if (!large) return 1;
    std::printf("packed a 4200 MiB sparse file: %.2f s, %.1f MB/s, archive %lld bytes\n", large->first,
                4200.0 * 1048576 / 1e6 / large->first, static_cast<long long>(large->second.size));
    const std::string zip = dir + "/got.zip";
    const std::string url = fmt::format("http://127.0.0.1:{}/api/phone-bridge/transfers/{}/download{}", b.port,
                                        large->second.id, b.q);
    const auto fetchStart = Steady::now();
    if (!sh("curl -sS -f -o '" + zip + "' '" + url + "'")) return 1;
    std::printf("downloaded in %.2f s\n", seconds(fetchStart));
    if (!sh("unzip -tq '" + zip + "'")) rc = 1;
    if (!sh("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); i = z.infolist(); "
            "assert [x.file_size for x in i] == [4200 * 1048576, 17], [x.file_size for x in i]; "
            "assert i[1].header_offset > 0xFFFFFFFF, i[1].header_offset; "
            "assert z.read(i[1]) == b'after the big one'; print('zipfile: ZIP64 sizes and offsets read back')\" '" +
            zip + "'")) {
      rc = 1;
    }
    if (!sh("test \"$(sha256sum '" + zip + "' | cut -c1-64)\" = '" + large->second.sha256 + "'")) rc = 1;
    else std::printf("sha256sum equals the bundle's sha256\n");
  }
  (void)b.service->Close();
  fs::remove_all(dir);
  return rc;
}
