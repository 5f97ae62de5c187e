// The program's self-update from a signed package on a python3 package host: the start's
// refusals, the download's progress, digest and signature checks, the stall and shutdown
// limits, the apply script on a fixture install root (a stub bin/quarnel records its start),
// and the whole update through ClientUpdateStart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "app/system/client_update.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/sha256_hasher.h"
#include "base/spawn.h"
#include "base/time.h"
#include "testlib/envelope_server.h"
#include "testlib/script_server.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Waits for the condition (a file appearing, a folder going), at most a minute.
bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

bool exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Entries of a folder whose names begin with the prefix.
std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

std::string sha256Of(const std::string& file) {
  SHA256Hasher h;
  h.Update(ReadFileOrEmpty(file));
  return h.FinishHex();
}

// A process standing in for the running program: it lives until stopped and reaped.
class StandIn {
 public:
  StandIn() {
    proc::SpawnOptions o;
    o.path = "sleep";
    o.argv = {"sleep", "600"};
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kNull;
    auto c = proc::Spawn(o);
    if (c) child_ = std::move(*c);
  }
  ~StandIn() { stop(); }
  pid_t pid() const { return child_.pid(); }
  void stop() {
    if (child_.pid() <= 0 || child_.waited()) return;
    (void)proc::SignalGroup(child_.pid(), SIGKILL);
    (void)child_.Wait();
  }

 private:
  proc::Child child_;
};

// The package host, an Ed25519 key pair made by openssl, and packages signed with it.
class UpdatePackages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"python3", "openssl", "tar"}) {
      REQUIRE_COMPONENT(LookPath(tool) ? std::string() : std::string(tool) + " is not installed");
    }
    root_ = fs::canonical(tmp_.path()).string();
    ASSERT_TRUE(MkdirAll(served(), 0755));
    auto host = quarnel::testing::ScriptServer::Start(
        {"python3", quarnel::testing::envelopeSourceDir() + "/tests/app/operations/update_package_host.py", served()},
        "LISTENING");
    ASSERT_TRUE(host) << host.error().text();
    host_ = std::move(*host);
    ASSERT_TRUE(shell("openssl genpkey -algorithm ed25519 -out '" + sub("key.pem") + "'"));
    ASSERT_TRUE(shell("openssl genpkey -algorithm ed25519 -out '" + sub("other.pem") + "'"));
    ASSERT_TRUE(shell("openssl pkey -in '" + sub("key.pem") + "' -pubout -outform DER -out '" + sub("key.der") + "'"));
    const std::string der = ReadFileOrEmpty(sub("key.der"));
    ASSERT_EQ(der.size(), 44u);
    publicKey_ = Base64Encode(der.substr(12));
  }

  std::string sub(const std::string& rel) const { return root_ + "/" + rel; }
  std::string served() const { return sub("served"); }
  std::string url(const std::string& mode, const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(host_->port()) + "/" + mode + "/" + name;
  }
  bool shell(const std::string& line) { return RunShell(line).ok(); }

  // A self-contained install of `version` in `dir`: marker, interface and a bin/quarnel that
  // appends its own path and arguments to started.txt, plus `noise` bytes that do not compress.
  void writeInstall(const std::string& dir, const std::string& version, size_t noise = 0) {
    WriteFileOrDie(dir + "/quarnel-install.json", R"({"format":1})");
    WriteFileOrDie(dir + "/share/frontend/index.html", "<p>" + version + "</p>");
    WriteFileOrDie(dir + "/version.txt", version);
    WriteFileOrDie(dir + "/bin/quarnel", "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + sub("started.txt") + "'\n");
    ASSERT_EQ(::chmod((dir + "/bin/quarnel").c_str(), 0755), 0);
    if (noise > 0) {
      std::mt19937_64 gen(7);
      std::string bytes(noise, '\0');
      for (auto& c : bytes) c = static_cast<char>(gen());
      WriteFileOrDie(dir + "/share/noise.bin", bytes);
    }
  }

  // Packs an install of `version` (one top folder) as served/<name> and signs it over
  // `signedVersion` with `key`; the package's digest.
  std::string pack(const std::string& name, const std::string& version, const std::string& signedVersion,
                   const std::string& key = "key.pem") {
    const std::string stage = sub("stage-" + name);
    writeInstall(stage + "/quarnel-" + version, version, 400 * 1024);
    EXPECT_TRUE(shell("tar -czf '" + served() + "/" + name + "' -C '" + stage + "' 'quarnel-" + version + "'"));
    const std::string digest = sha256Of(served() + "/" + name);
    sign(name, signedVersion, digest, key);
    return digest;
  }

  void sign(const std::string& name, const std::string& version, const std::string& digest,
            const std::string& key = "key.pem") {
    WriteFileOrDie(sub("message.txt"), clientUpdateSignedText(version, digest));
    ASSERT_TRUE(shell("openssl pkeyutl -sign -rawin -inkey '" + sub(key) + "' -in '" + sub("message.txt") + "' -out '" +
                      sub("sig.bin") + "'"));
    WriteFileOrDie(served() + "/" + name + ".sig", Base64Encode(ReadFileOrEmpty(sub("sig.bin"))) + "\n");
  }

  quarnel::testing::TempDir tmp_;
  std::string root_;
  std::unique_ptr<quarnel::testing::ScriptServer> host_;
  std::string publicKey_;
};

TEST(ClientUpdateRules, PlatformsKindsNamesAndPacing) {
  struct Platform {
    std::string in, want;
  };
  for (const auto& c : std::vector<Platform>{{" Darwin ", "macos"}, {"OSX", "macos"}, {"win64", "windows"},
                                             {" Linux ", "linux"}, {"", ""}}) {
    EXPECT_EQ(normalizeClientUpdatePlatform(c.in), c.want) << c.in;
  }
  struct Kind {
    std::string platform, kind;
    bool want;
  };
  for (const auto& c : std::vector<Kind>{{"linux", "", true},
                                         {"linux", " TGZ ", true},
                                         {"linux", "tar.gz", true},
                                         {"linux", "pkg", false},
                                         {"linux", "zip", false},
                                         {"macos", "tgz", false}}) {
    EXPECT_EQ(clientUpdatePackageSupported(c.platform, c.kind), c.want) << c.platform << "/" << c.kind;
  }
  struct Name {
    std::string suggested, want;
  };
  for (const auto& c : std::vector<Name>{{"", "Quarnel-update.tar.gz"},
                                         {"  ", "Quarnel-update.tar.gz"},
                                         {" ../../x/q-2.tar.gz ", "q-2.tar.gz"},
                                         {".", "Quarnel-update.pkg"},
                                         {"/", "Quarnel-update.pkg"}}) {
    EXPECT_EQ(sanitizeUpdateFilename(c.suggested, ""), c.want) << c.suggested;
  }
  EXPECT_EQ(firstNonEmptyClientUpdate({" ", " linux ", "macos"}), "linux");

  // The first piece always reports; later ones after more than 120 ms or at the total.
  const SystemTime t0{};
  ClientUpdatePacer pacer(t0);
  struct Step {
    std::chrono::milliseconds at;
    int64_t received, total;
    bool want;
  };
  for (const auto& s : std::vector<Step>{{0ms, 10, -1, true},
                                         {100ms, 20, -1, false},
                                         {120ms, 30, -1, false},
                                         {121ms, 40, -1, true},
                                         {130ms, 50, 60, false},
                                         {131ms, 60, 60, true},
                                         {132ms, 70, 60, true}}) {
    EXPECT_EQ(pacer.due(t0 + s.at, s.received, s.total), s.want) << s.at.count() << " ms";
  }
  EXPECT_EQ(ToJSON(ClientUpdateProgress{"downloading", "m", "", 0, -1, 0}),
            json({{"status", "downloading"}, {"message", "m"}, {"totalBytes", -1}}));
}

// Progress, digest and signature of one download, on a clock that does not move by itself.
TEST_F(UpdatePackages, DownloadReportsProgressAndVerifiesDigestAndSignature) {
  const std::string digest = pack("q.tar.gz", "9.0.0", "9.0.0");
  const int64_t size = static_cast<int64_t>(fs::file_size(served() + "/q.tar.gz"));
  ASSERT_GT(size, 300 * 1024);
  // The same package with one byte flipped, signed as it is; a package signed for another
  // version; one signed with another key.
  std::string flipped = ReadFileOrEmpty(served() + "/q.tar.gz");
  flipped[flipped.size() / 2] ^= 0x01;
  WriteFileOrDie(served() + "/flipped.tar.gz", flipped);
  sign("flipped.tar.gz", "9.0.0", digest);
  fs::copy_file(served() + "/q.tar.gz", served() + "/old.tar.gz");
  sign("old.tar.gz", "8.0.0", digest);
  fs::copy_file(served() + "/q.tar.gz", served() + "/other.tar.gz");
  sign("other.tar.gz", "9.0.0", digest, "other.pem");
  fs::copy_file(served() + "/q.tar.gz", served() + "/unsigned.tar.gz");

  struct Case {
    std::string name, url, sha256;
    int64_t size;
    std::string error;     // "" for success
    int64_t wantTotal;     // totalBytes of every progress event
    bool beyondTotal;      // percent passes 100
  };
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"declared length, upper-case digest", url("len", "q.tar.gz"), " " + upper + " ", 0, "", size, false},
      {"no declared length, no size", url("nolen", "q.tar.gz"), digest, 0, "", -1, false},
      {"record size below the real one", url("len", "q.tar.gz"), digest, 1000, "", 1000, true},
      {"a flipped byte", url("len", "flipped.tar.gz"), digest, 0, kClientUpdateVerifyFailed, size, false},
      {"no digest", url("len", "q.tar.gz"), "", 0, kClientUpdateVerifyFailed, size, false},
      {"signed for another version", url("len", "old.tar.gz"), digest, 0, kClientUpdateVerifyFailed, size, false},
      {"signed with another key", url("len", "other.tar.gz"), digest, 0, kClientUpdateVerifyFailed, size, false},
      {"no signature", url("len", "unsigned.tar.gz"), digest, 0, kClientUpdateVerifyFailed, size, false},
      {"missing package", url("len", "none.tar.gz"), digest, 0, "下载更新失败（404）", 0, false},
      {"not a web address", "file:///etc/passwd", digest, 0, "仅支持打开 http 或 https 链接", 0, false},
      {"larger than the limit", url("len", "q.tar.gz"), digest, 0, kClientUpdateDownloadFailed, size, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(SystemTime{} + 1000h);
    std::vector<ClientUpdateProgress> events;
    ClientUpdateDownload d;
    d.url = c.url;
    d.version = "9.0.0";
    d.sha256 = c.sha256;
    d.size = c.size;
    d.publicKey = publicKey_;
    d.target = sub("work/" + std::to_string(&c - cases.data()) + "/package.tar.gz");
    d.clock = &clock;
    d.progress = [&](const ClientUpdateProgress& p) { events.push_back(p); };
    if (c.name == "larger than the limit") d.maxBytes = uint64_t(size) - 1;
    auto s = downloadClientUpdatePackage(d);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      if (c.wantTotal == 0) {
        EXPECT_TRUE(events.empty());
      }
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(ReadFileOrEmpty(d.target), ReadFileOrEmpty(served() + "/q.tar.gz"));
    // The clock stands still: the first piece reports, then only pieces at or past a total.
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
      EXPECT_EQ(e.status, "downloading");
      EXPECT_EQ(e.message, "正在下载更新包...");
      EXPECT_EQ(e.version, "9.0.0");
      EXPECT_EQ(e.totalBytes, c.wantTotal);
      if (c.wantTotal < 0) {
        EXPECT_EQ(ToJSON(e).count("percent"), 0u);
      }
    }
    EXPECT_LT(events.front().downloadedBytes, size);
    if (c.wantTotal < 0) {
      EXPECT_EQ(events.size(), 1u);
    } else {
      EXPECT_EQ(events.back().downloadedBytes, size);
      EXPECT_DOUBLE_EQ(events.back().percent, double(size) * 100.0 / double(c.wantTotal));
    }
    if (c.beyondTotal) {
      EXPECT_GT(events.size(), 2u);
      for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].percent, 100.0);
    } else if (c.wantTotal > 0) {
      EXPECT_EQ(events.size(), 2u);
    }
  }
}

// Unpacking beside the install root: a package with or without a top folder gives a root
// holding the program and the marker, open to others as the old root is; anything else is
// refused and leaves nothing beside the root.
TEST_F(UpdatePackages, UnpackLiftsTheProgramFolderOrRefusesThePackage) {
  const std::string installed = sub("install/quarnel");
  writeInstall(installed, "1.0.0");
  ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
  writeInstall(sub("pkg/top/quarnel-2.0.0"), "2.0.0");
  writeInstall(sub("pkg/flat"), "2.0.0");
  WriteFileOrDie(sub("pkg/nomarker/quarnel-2.0.0/bin/quarnel"), "#!/bin/sh\n");
  ASSERT_TRUE(shell("tar -czf '" + sub("top.tgz") + "' -C '" + sub("pkg/top") + "' quarnel-2.0.0"));
  ASSERT_TRUE(shell("tar -czf '" + sub("flat.tgz") + "' -C '" + sub("pkg/flat") + "' bin share quarnel-install.json version.txt"));
  ASSERT_TRUE(shell("tar -czf '" + sub("nomarker.tgz") + "' -C '" + sub("pkg/nomarker") + "' quarnel-2.0.0"));
  ASSERT_TRUE(shell("python3 -c 'import io,sys,tarfile\n"
                    "t=tarfile.open(sys.argv[1],\"w:gz\")\n"
                    "i=tarfile.TarInfo(\"../escaped\"); i.size=1; t.addfile(i, io.BytesIO(b\"x\")); t.close()' '" +
                    sub("escape.tgz") + "'"));
  struct Case {
    std::string archive, error;
  };
  for (const auto& c : std::vector<Case>{{"top.tgz", ""},
                                         {"flat.tgz", ""},
                                         {"nomarker.tgz", kClientUpdateNoProgram},
                                         {"escape.tgz", kClientUpdateBadContent}}) {
    SCOPED_TRACE(c.archive);
    auto root = unpackClientUpdate(sub(c.archive), installed);
    if (!c.error.empty()) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().text(), c.error);
      EXPECT_TRUE(entriesWithPrefix(sub("install"), ".quarnel-update-").empty());
      continue;
    }
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(path::Dir(*root), sub("install"));
    EXPECT_TRUE(path::Base(*root).starts_with(".quarnel-update-"));
    EXPECT_EQ(ReadFileOrEmpty(*root + "/version.txt"), "2.0.0");
    EXPECT_TRUE(isInstallRoot(*root));
    struct stat st {};
    ASSERT_EQ(::stat(root->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((*root + "/bin/quarnel").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    fs::remove_all(*root);
  }
  EXPECT_FALSE(exists(sub("escaped")));
}

// A host that stops sending ends the download once the clock has moved past the stall
// limit; so does the program's shutdown.
TEST_F(UpdatePackages, DownloadEndsOnAStallAndOnShutdown) {
  const std::string digest = pack("q.tar.gz", "9.0.0", "9.0.0");
  for (const bool byShutdown : {false, true}) {
    SCOPED_TRACE(byShutdown ? "shutdown" : "stall");
    FakeClock clock(SystemTime{} + 1000h);
    std::stop_source shutdown;
    std::mutex mu;
    std::condition_variable cv;
    int reports = 0;
    ClientUpdateDownload d;
    d.url = url("stall", "q.tar.gz");
    d.version = "9.0.0";
    d.sha256 = digest;
    d.publicKey = publicKey_;
    d.target = sub(std::string("stalled-") + (byShutdown ? "a" : "b") + "/q.tar.gz");
    d.clock = &clock;
    d.stop = shutdown.get_token();
    d.progress = [&](const ClientUpdateProgress&) {
      std::lock_guard lock(mu);
      ++reports;
      cv.notify_all();
    };
    Status result = Ok();
    std::atomic<bool> finished{false};
    std::thread download([&] {
      result = downloadClientUpdatePackage(d);
      finished = true;
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return reports > 0; }));
    }
    if (byShutdown) {
      shutdown.request_stop();
    } else {
      // Each time the stall watch waits, a minute passes without a byte; pieces of the
      // first half that came meanwhile only start its wait again.
      EXPECT_TRUE(waitUntil([&] {
        if (clock.Sleepers() > 0) clock.Advance(61s);
        return finished.load();
      }));
    }
    download.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kClientUpdateDownloadFailed);
  }
}

TEST(ApplyUpdateScript, PassesBashAndShellcheck) {
  REQUIRE_COMPONENT(std::string(LookPath("shellcheck") ? "" : "shellcheck is not installed"));
  quarnel::testing::TempDir tmp;
  const std::string script = tmp.Sub(kApplyUpdateScriptName);
  WriteFileOrDie(script, std::string(applyUpdateScript()));
  auto r = RunShell("bash -n '" + script + "' && shellcheck -s bash '" + script + "'", quarnel::testing::ShellErrors::kCombine);
  EXPECT_TRUE(r.ok()) << r.output;
}

// The script on a fixture install: it waits for the program, swaps, starts the new program
// and cleans up; a program that does not end or a failing rename leaves the install as it was.
TEST_F(UpdatePackages, ApplyScriptSwapsOnlyOnceTheProgramHasEnded) {
  const std::string installed = sub("install/quarnel");
  writeInstall(installed, "1.0.0");

  struct Case {
    std::string name;
    bool programEnds;
    bool newRootMissing;
    int checks;
  };
  const std::vector<Case> cases = {
      {"program ends", true, false, kApplyUpdateChecks},
      {"program still running after the checks", false, false, 2},
      {"the new root cannot be moved in", true, true, kApplyUpdateChecks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(sub("started.txt").c_str());
    const std::string work = sub("work-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(MkdirAll(work, 0700));
    const std::string fresh = sub("install/.quarnel-update-" + std::to_string(&c - cases.data()));
    if (!c.newRootMissing) writeInstall(fresh, "2.0.0");
    const std::string handover = sub("run-" + std::to_string(&c - cases.data()) + "/update-handover.json");
    WriteFileOrDie(handover, "{}");
    StandIn program;
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(startApplyUpdateScript(work, program.pid(), fresh, installed, handover, c.checks));
    const std::string note = work + "/update-not-applied.txt";
    if (!c.programEnds) {
      ASSERT_TRUE(waitUntil([&] { return exists(note); }));
      EXPECT_FALSE(exists(fresh));
    } else {
      // Nothing is replaced while the program lives.
      EXPECT_FALSE(exists(sub("started.txt")));
      EXPECT_EQ(ReadFileOrEmpty(installed + "/version.txt"), "1.0.0");
      program.stop();
      if (c.newRootMissing) {
        ASSERT_TRUE(waitUntil([&] { return exists(note); }));
      } else {
        ASSERT_TRUE(waitUntil([&] { return !exists(work); }));
        // The shell creates the file before it writes the line: wait for the whole line.
        ASSERT_TRUE(waitUntil([&] { return ReadFileOrEmpty(sub("started.txt")).ends_with('\n'); }));
        EXPECT_EQ(ReadFileOrEmpty(sub("started.txt")), installed + "/bin/quarnel --after-update\n");
        // The handover is the new program's to take.
        EXPECT_TRUE(exists(handover));
        EXPECT_EQ(ReadFileOrEmpty(installed + "/version.txt"), "2.0.0");
        EXPECT_FALSE(exists(fresh));
        EXPECT_FALSE(exists(installed + ".old"));
        // The next case starts again from the old version.
        fs::remove_all(installed);
        writeInstall(installed, "1.0.0");
        continue;
      }
    }
    EXPECT_EQ(ReadFileOrEmpty(installed + "/version.txt"), "1.0.0");
    EXPECT_FALSE(exists(installed + ".old"));
    EXPECT_FALSE(exists(sub("started.txt")));
    // No program comes to take the interface's secret: the script removed it.
    EXPECT_FALSE(exists(handover));
  }
}

// The update through the application object: refusals first, then a signed package from the
// host replaces the fixture install once the stand-in program ends; a tampered one does not.
class ClientUpdateStartTest : public UpdatePackages {
 protected:
  void SetUp() override {
    UpdatePackages::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    installed_ = sub("install/quarnel");
    writeInstall(installed_, "1.0.0");
    ASSERT_TRUE(MkdirAll(sub("tmp"), 0700));
    ASSERT_TRUE(MkdirAll(sub("base"), 0700));
    writeCanvasStateMCPOff(sub("base"));
    exe_ = installed_ + "/bin/quarnel";
    AppOptions o;
    o.engine_factory = realEngineAt(sub("base"));
    o.executable_path = [this]() -> Result<std::string> { return exe_; };
    o.update_public_key = publicKey_;
    o.update_process_id = program_.pid();
    o.runtime_dir = sub("run");
    app_ = NewApp("", {}, std::move(o));
    app_->startup(&shell_);
    ops_ = app_->Bindings();
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  Status start(const json& record) {
    auto r = ops_.at("ClientUpdateStart")(json::array({record}));
    if (!r) return Fail(r.error());
    return Ok();
  }

  json record(const std::string& name, const std::string& digest) const {
    return {{"platform", "linux"},        {"available", true},       {"latestVersion", "9.0.0"},
            {"downloadUrl", url("len", name)}, {"artifactKind", " TGZ "}, {"sha256", digest},
            {"title", "新版本"}};
  }

  // The statuses of the update events that arrived, up to the first of `last`.
  std::vector<std::string> statusesThrough(const std::string& last) {
    std::vector<std::string> out;
    for (;;) {
      auto events = shell_.EventsThrough(kClientUpdateEvent);
      if (events.empty()) return out;
      const json& p = events.back().second;
      out.push_back(p.value("status", ""));
      EXPECT_EQ(p.value("version", ""), "9.0.0");
      if (out.back() == last) return out;
    }
  }

  ScopedEnv tmpdir_{"TMPDIR", fs::canonical(tmp_.path()).string() + "/tmp"};
  StandIn program_;
  std::string installed_, exe_;
  TestShell shell_;
  std::unique_ptr<App> app_;
  OperationTable ops_;
};

TEST_F(ClientUpdateStartTest, RefusalsInOrder) {
  const std::string digest = pack("q.tar.gz", "9.0.0", "9.0.0");
  struct Case {
    std::string name;
    json change;
    std::string executable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not offered", {{"available", false}}, "", kClientUpdateNothingNew},
      {"the running version", {{"latestVersion", QUARNEL_VERSION}}, "", kClientUpdateNothingNew},
      {"an older version", {{"latestVersion", "1.0.0"}, {"platform", "windows"}}, "", kClientUpdateNothingNew},
      {"another platform", {{"platform", "darwin"}, {"downloadUrl", ""}}, "", kClientUpdatePlatformMismatch},
      {"no install root", {{"downloadUrl", ""}}, sub("loose/quarnel"), kClientUpdateUnsupportedEnvironment},
      {"no address", {{"downloadUrl", " "}, {"artifactKind", "pkg"}}, "", kClientUpdateNoURL},
      {"a kind of another platform", {{"artifactKind", " pkg "}}, "", "当前平台暂不支持这种更新包类型:  pkg "},
      {"an address with nothing there", {{"downloadUrl", url("len", "none")}, {"artifactKind", ""}}, "",
       "下载更新失败（404）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exe_ = c.executable.empty() ? installed_ + "/bin/quarnel" : c.executable;
    json r = record("q.tar.gz", digest);
    r.update(c.change);
    auto s = start(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }
  // Only the download that began sent events ("downloading", then "failed"; the queue keeps
  // the newest of those still waiting, so at least the last).
  auto statuses = statusesThrough("failed");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "failed");
  for (const auto& s : statuses) EXPECT_TRUE(s == "downloading" || s == "failed") << s;
  EXPECT_EQ(ReadFileOrEmpty(installed_ + "/version.txt"), "1.0.0");
  EXPECT_TRUE(entriesWithPrefix(sub("tmp"), "quarnel-client-update-").empty());
}

TEST_F(ClientUpdateStartTest, ASignedPackageReplacesTheInstallOnceTheProgramHasEnded) {
  const std::string digest = pack("q.tar.gz", "9.0.0", "9.0.0");
  // A tampered package with the genuine digest and signature changes nothing.
  std::string tampered = ReadFileOrEmpty(served() + "/q.tar.gz");
  tampered[tampered.size() / 3] ^= 0x20;
  WriteFileOrDie(served() + "/tampered.tar.gz", tampered);
  sign("tampered.tar.gz", "9.0.0", digest);
  auto bad = start(record("tampered.tar.gz", digest));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kClientUpdateVerifyFailed);
  auto failed = statusesThrough("failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.back(), "failed");
  EXPECT_EQ(ReadFileOrEmpty(installed_ + "/version.txt"), "1.0.0");
  EXPECT_TRUE(entriesWithPrefix(sub("tmp"), "quarnel-client-update-").empty());
  EXPECT_TRUE(entriesWithPrefix(sub("install"), ".quarnel-update-").empty());

  shell_.handover = InterfaceHandover{43210, std::string(64, 'a'), true};
  ASSERT_TRUE(start(record("q.tar.gz", digest)));
  struct stat handed {};
  ASSERT_EQ(::stat(sub("run/update-handover.json").c_str(), &handed), 0);
  EXPECT_EQ(handed.st_mode & 0777, 0600u);
  // In order; the queue keeps the newest of those still waiting, so at least the last.
  auto statuses = statusesThrough("restarting");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "restarting");
  const std::vector<std::string> order = {"downloading", "applying", "restarting"};
  auto rank = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  for (size_t i = 1; i < statuses.size(); ++i) EXPECT_LE(rank(statuses[i - 1]), rank(statuses[i]));
  // The script waits for the program.
  EXPECT_EQ(ReadFileOrEmpty(installed_ + "/version.txt"), "1.0.0");
  EXPECT_FALSE(exists(sub("started.txt")));
  ASSERT_EQ(entriesWithPrefix(sub("install"), ".quarnel-update-").size(), 1u);

  program_.stop();
  // The shell creates the file before it writes the line: wait for the whole line.
  ASSERT_TRUE(waitUntil([&] { return ReadFileOrEmpty(sub("started.txt")).ends_with('\n'); }));
  EXPECT_EQ(ReadFileOrEmpty(sub("started.txt")), installed_ + "/bin/quarnel --after-update\n");
  // The interface's port and secret wait for the new program, for this user alone.
  auto taken = takeInterfaceHandover(sub("run"));
  ASSERT_TRUE(taken) << taken.error().text();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->port, 43210);
  EXPECT_EQ((*taken)->token, std::string(64, 'a'));
  EXPECT_TRUE((*taken)->headless);
  EXPECT_EQ(ReadFileOrEmpty(installed_ + "/version.txt"), "9.0.0");
  EXPECT_EQ(ReadFileOrEmpty(installed_ + "/share/frontend/index.html"), "<p>9.0.0</p>");
  ASSERT_TRUE(waitUntil([&] { return entriesWithPrefix(sub("tmp"), "quarnel-client-update-").empty(); }));
  EXPECT_FALSE(exists(installed_ + ".old"));
  EXPECT_TRUE(entriesWithPrefix(sub("install"), ".quarnel-update-").empty());
}

}  // namespace
}  // namespace quarnel::app
