// Remote file transfers of the SSH connector against OpenSSH's own sftp client, both on the
// tests' loopback sshd (needs root and openssh-server): a 256 MiB file uploaded and downloaded
// through "server.files.upload" / "server.files.download" and through `sftp -b` put / get,
// and the copy of a tree of 10,000 entries with 10 allowed paths through "server.files.copy".
// Prints the times and the ratios of the tools to the sftp client.
//
//   ssh_files [--mib N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "connectors/ssh/ssh_provider.h"
#include "connectors/ssh/sshd_fixture.h"  // the tests' fixture
#include "testlib/test_support.h"

namespace {

using namespace quarnel;
using namespace quarnel::connectors;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The 600 s count from this call, so each tool call that asks for a context gets the full time,
// whatever the earlier ones used.
canvasConnectorCallContext withDeadline() {
  return {CancelToken::WithTimeout(std::stop_token(), std::chrono::seconds(600)), "", std::nullopt};
}

// Sends the arguments as JSON text and prints the error under the tool's name. The result itself
// is dropped, as only success and the time matter here.
bool tool(canvasSSHProvider& p, const std::string& name, const json& args) {
  auto r = p.CallTool(withDeadline(), name, args.dump());
  if (!r) {
    fmt::print(stderr, "ssh_files: {}: {}\n", name, r.error().text());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 256;
  for (int i = 1; i + 1 < argc; ++i) {
    // Zero, a negative number or text becomes 1, so the transferred file is never empty.
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::max<int64_t>(1, std::atoll(argv[++i]));
  }
  if (auto why = connectors::testing::SshdFixture::Unavailable(); !why.empty()) {
    fmt::print(stderr, "ssh_files: {}\n", why);
    return 2;
  }
  auto sshd = connectors::testing::SshdFixture::Start();
  if (!sshd) {
    fmt::print(stderr, "ssh_files: {}\n", sshd.error().text());
    return 1;
  }
  auto& s = **sshd;
  const std::string t = s.Tree();
  // The local side of the transfers lies beside the served tree, outside the allowed paths set
  // below.
  const std::string local = t + "/../local";
  fs::create_directories(local);
  fs::create_directories(t + "/remote");
  // Random data, so that nothing on the way can take a short cut.
  if (!quarnel::testing::RunShell(fmt::format("head -c {}M /dev/urandom > '{}/big.bin'", mib, local)).ok()) return 1;
  // These folders stay empty; they exist to be the nine further allowed paths.
  for (int i = 0; i < 9; ++i) fs::create_directories(fmt::format("{}/other{}", t, i));
  fs::create_directories(t + "/src/tree");
  // 99 folders of 100 empty files are 9,900 files and 99 folders; with the top folder itself that
  // makes 10,000 entries.
  if (!quarnel::testing::RunShell(fmt::format(
           "cd '{}/src/tree' && for d in $(seq 1 99); do mkdir $d; (cd $d && seq 1 100 | xargs touch); done", t))
           .ok()) {
    return 1;
  }
  // Comes after everything in the tree is made: this process created it, while the transfers log
  // in as the fixture's user.
  s.OwnTree();

  canvasConnectorPersistedInstance in;
  in.Host = "127.0.0.1";
  in.Port = s.port();
  in.Username = s.user();
  in.AccessLevel = "file_management";
  in.TrustedFingerprint = s.Fingerprint("host");
  // None of these nine holds a remote path used below; only the tree, added last as the tenth,
  // does. The copy is thus measured with a list of which most entries don't match.
  for (int i = 0; i < 9; ++i) in.AllowedPaths.push_back(fmt::format("{}/other{}", t, i));
  in.AllowedPaths.push_back(t);
  canvasSSHCredential c;
  c.AuthMode = "private_key";
  c.PrivateKey = s.PrivateKey("ed25519");
  // The provider is built before any clock starts, so this step is in none of the times.
  auto provider = newCanvasSSHProviderWithOptions(withDeadline(), in, c, canvasSSHProviderOptions{});
  if (!provider) {
    fmt::print(stderr, "ssh_files: {}\n", provider.error().text());
    return 1;
  }
  canvasSSHProvider& p = **provider;

  auto start = Steady::now();
  // The upload must come first, because the download reads back the file it leaves on the server.
  if (!tool(p, "server.files.upload", {{"localPath", local + "/big.bin"}, {"remotePath", t + "/remote/up.bin"}})) return 1;
  const double toolUp = seconds(Steady::now() - start);
  start = Steady::now();
  if (!tool(p, "server.files.download", {{"remotePath", t + "/remote/up.bin"}, {"localPath", local + "/down.bin"}})) {
    return 1;
  }
  const double toolDown = seconds(Steady::now() - start);

  const std::string batchUp = local + "/up.batch";
  const std::string batchDown = local + "/down.batch";
  // The batch files are written before the timing. Their paths stand unquoted, so they must hold
  // no spaces. The names differ from the tools' files, so neither side overwrites the other's.
  quarnel::testing::WriteFileOrDie(batchUp, fmt::format("put {}/big.bin {}/remote/sftp-up.bin\n", local, t));
  quarnel::testing::WriteFileOrDie(batchDown, fmt::format("get {}/remote/sftp-up.bin {}/sftp-down.bin\n", t, local));
  // Each call starts a new client that connects and logs in within its measured time. In batch
  // mode sftp stops with a failing status when a put or get fails, so the shell's status covers
  // the transfer too.
  auto sftp = [&](const std::string& batch) {
    return quarnel::testing::RunShell(fmt::format(
               "sftp -q -b '{}' -i '{}' -P {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null {}@127.0.0.1 "
               ">/dev/null 2>&1",
               batch, s.KeyPath("ed25519"), s.port(), s.user()))
        .ok();
  };
  start = Steady::now();
  if (!sftp(batchUp)) return 1;
  const double sftpUp = seconds(Steady::now() - start);
  start = Steady::now();
  // Fetches the file the first batch put there, so the two batches can't change places.
  if (!sftp(batchDown)) return 1;
  const double sftpDown = seconds(Steady::now() - start);

  start = Steady::now();
  // One call copies the whole tree within the server. The destination does not exist beforehand,
  // so nothing has to be replaced or merged.
  if (!tool(p, "server.files.copy", {{"sourcePath", t + "/src/tree"}, {"destinationPath", t + "/src/copy"}})) return 1;
  const double treeCopy = seconds(Steady::now() - start);
  (void)p.Close();

  fmt::print("file: {} MiB\n", mib);
  // Each time comes from a single run, not a median. A ratio above 1 means the tool took longer: 3
  // s against 2 s prints 1.50.
  fmt::print("upload:   tool {:.2f} s, sftp -b {:.2f} s, ratio {:.2f}\n", toolUp, sftpUp, toolUp / sftpUp);
  fmt::print("download: tool {:.2f} s, sftp -b {:.2f} s, ratio {:.2f}\n", toolDown, sftpDown, toolDown / sftpDown);
  // The copy has no sftp counterpart here, so its time stands without a ratio.
  fmt::print("copy of a 10,000-entry tree with 10 allowed paths: {:.2f} s\n", treeCopy);
  return 0;
}
