/*
 * Downloads an update package, checks it, unpacks it beside the install and starts a script that
 * swaps the two once the program has ended. downloadClientUpdatePackage hashes while it writes and
 * succeeds only when the SHA-256 digest and the Ed25519 signature both agree. unpackClientUpdate
 * answers the path of the new root, which startApplyUpdateScript passes to the script. These steps
 * share no state, so the caller must run them in this order and stop at the first failure: the
 * later ones do not verify digest or signature again.
 */
#include "app/system/client_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/system/remote_fetch.h"
#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/version.h"
#include "packages/archive/temp_dir.h"
#include "runtimes/component_store.h"

namespace quarnel::app {

namespace {

// Package pieces are handed on in at most this many bytes.
constexpr size_t kPieceBytes = 131072;
constexpr size_t kSignatureMaxBytes = 4096;
constexpr auto kPaceInterval = std::chrono::milliseconds(120);

// The apply script. It never sees a path or number inside its text: all of them come as
// arguments, and each is only ever expanded in double quotes.
constexpr std::string_view kApplyScript = R"SCRIPT(#!/bin/bash
# Replaces a self-contained Quarnel install once the program that started this script has
# ended. Arguments: the program's process id, the unpacked new install (beside the old one,
# on the same file system), the install root, the update's working folder (which holds this
# script), how many times to look for the program, 0.5 s apart, and the file that hands the
# interface's address to the new program ("" for none).
set -euo pipefail

pid="$1"
new_root="$2"
root="$3"
work="$4"
checks="$5"
handover="${6:-}"
old="$root.old"
note="$work/update-not-applied.txt"

for number in "$pid" "$checks"; do
  case "$number" in
    '' | *[!0-9]*) exit 2 ;;
  esac
done
cd /

give_up() {
  rm -rf -- "$new_root" || true
  if [ -n "$handover" ]; then
    rm -f -- "$handover" || true
  fi
  printf '%s\n' "$1" >"$note"
  exit 1
}

# The program's files are never replaced while it runs.
i=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$i" -ge "$checks" ]; then
    give_up "Quarnel (process $pid) was still running; the install at $root was left unchanged."
  fi
  sleep 0.5
  i=$((i + 1))
done

if [ -e "$old" ] || [ -L "$old" ]; then
  rm -rf -- "$old"
fi
if ! mv -T -- "$root" "$old"; then
  give_up "The install at $root could not be moved aside; it was left unchanged."
fi
if ! mv -T -- "$new_root" "$root"; then
  mv -T -- "$old" "$root"
  give_up "The new install could not be moved into place; the previous one was restored at $root."
fi

# The new program takes the handover and, without a display, writes its address to the
# runtime folder: its output goes nowhere anyone sees.
setsid -f "$root/bin/quarnel" --after-update </dev/null >/dev/null 2>&1 || true
rm -rf -- "$old" "$work"
)SCRIPT";

// Closes its descriptor on every way out of a scope. release hands it back for an explicit close
// whose error is checked, and sets fd_ to -1 so that the destructor does not close the same number
// again.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view bytes, const std::string& shown) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("write", shown, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Answers -1 for unknown: no header, a character that is not a digit, or more than 18 digits. Any
// 18-digit number fits int64_t, so strtoll cannot overflow.
int64_t declaredLength(const net::Headers& headers) {
  const std::string v = TrimSpace(headers.Get("Content-Length"));
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 18) return -1;
  return std::strtoll(v.c_str(), nullptr, 10);
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The signature of the package at `address` checks out under the key.
bool signatureVerifies(const std::string& address, const ClientUpdateDownload& d, const std::string& digest) {
  auto key = Base64Decode(TrimSpace(d.publicKey));
  if (!key || key->size() != 32) return false;
  net::ClientRequest req;
  req.url = address + ".sig";
  req.follow_redirects = true;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(d.stallLimit);
  req.max_response_bytes = kSignatureMaxBytes;
  req.stop = d.stop;
  req.headers.Set("User-Agent", fmt::format("Quarnel/{} Updater", EngineVersion()));
  auto r = net::DoRequest(req);
  if (!r || r->status != 200 || r->body.size() > kSignatureMaxBytes) return false;
  auto sig = Base64Decode(TrimSpace(r->body));
  if (!sig || sig->size() != 64) return false;
  // The signed text is built from the caller's version and the digest computed from the file, so a
  // genuine signature for another version or package does not match.
  return Ed25519Verify(*key, clientUpdateSignedText(d.version, digest), *sig);
}

}  // namespace

std::string normalizeClientUpdatePlatform(std::string_view platform) {
  const std::string p = ToLower(TrimSpace(platform));
  if (p == "mac" || p == "osx" || p == "macos" || p == "darwin") return "macos";
  if (p == "win" || p == "win32" || p == "win64" || p == "windows") return "windows";
  return p;
}

// platform is compared as it stands, so it must be normalised first; kind is trimmed and
// lowercased here, and an empty kind is accepted like tar.gz.
bool clientUpdatePackageSupported(std::string_view platform, std::string_view kind) {
  if (platform != kClientUpdatePlatform) return false;
  const std::string k = ToLower(TrimSpace(kind));
  return k.empty() || k == "tar.gz" || k == "tgz";
}

// Keeps only the last path element, so "../../x.tar.gz" becomes "x.tar.gz" and the suggested
// folders have no effect.
std::string sanitizeUpdateFilename(std::string_view suggested, std::string_view /*kind*/) {
  const std::string name = TrimSpace(suggested);
  if (name.empty()) return "Quarnel-update.tar.gz";
  const std::string base = path::Base(name);
  if (base == "." || base == "/" || base == ".." || base.empty()) return "Quarnel-update.pkg";
  return base;
}

std::string firstNonEmptyClientUpdate(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

// The signer must build the same bytes, final newline included; changing any line here makes
// existing signatures fail.
std::string clientUpdateSignedText(std::string_view version, std::string_view digestHex) {
  return fmt::format("quarnel-update-v1\n{}\n{}\n{}\n", kClientUpdatePlatform, version, digestHex);
}

// Empty or 0 fields are left out, but an unknown total of -1 is sent, so a reader must expect a
// negative totalBytes.
json ToJSON(const ClientUpdateProgress& p) {
  json j = json::object();
  j["status"] = p.status;
  if (!p.message.empty()) j["message"] = p.message;
  if (!p.version.empty()) j["version"] = p.version;
  if (p.downloadedBytes != 0) j["downloadedBytes"] = p.downloadedBytes;
  if (p.totalBytes != 0) j["totalBytes"] = p.totalBytes;
  if (p.percent != 0) j["percent"] = p.percent;
  return j;
}

// Spaces reports more than 120 ms apart, except that reaching the total answers true at once, so
// the final state is not lost. With an unknown total only the interval counts.
bool ClientUpdatePacer::due(SystemTime now, int64_t received, int64_t total) {
  if (now - last_ > kPaceInterval || (total > 0 && received >= total)) {
    last_ = now;
    return true;
  }
  return false;
}

// Succeeds only after transfer, close, digest and signature all passed. After a failure, what was
// written stays at d.target; a later run truncates it.
Status downloadClientUpdatePackage(const ClientUpdateDownload& d) {
  auto url = normalizeRemoteURL(d.url);
  if (!url) return Fail(url.error());
  const std::string address = url->String();
  Clock& clock = d.clock != nullptr ? *d.clock : SystemClock();

  if (auto s = MkdirAll(path::Dir(d.target), 0755); !s) return s;
  fdCloser file(::open(d.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return Fail(Error::System("open", d.target, errno));

  // The transfer ends with the program, or once no byte has come for the stall limit.
  std::stop_source abort;
  // Shutdown and stall both go through abort, so the request has one token to watch. If d.stop was
  // already requested, the callback runs right here.
  std::stop_callback onShutdown(d.stop, [&abort] { abort.request_stop(); });
  // Starts before connecting and moves only with body data, so connecting and waiting for the
  // headers count as idle time too.
  std::atomic<int64_t> lastByte{clock.Now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  std::jthread watcher([&](std::stop_token done) {
    for (;;) {
      const auto idle = clock.Now() - SystemTime(SystemTime::duration(lastByte.load()));
      if (idle >= d.stallLimit) {
        stalled = true;
        abort.request_stop();
        return;
      }
      // Sleeps for just what is left: with a limit of 30 s and the last byte 12 s ago, it looks
      // again in 18 s. Bytes that arrive meanwhile make that next check sleep once more.
      if (!clock.SleepFor(std::chrono::duration_cast<Duration>(d.stallLimit - idle), done)) return;
    }
  });

  net::ClientRequest req;
  req.url = address;
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::seconds(30);
  req.follow_redirects = true;
  req.stop = abort.get_token();
  req.headers.Set("User-Agent", fmt::format("Quarnel/{} Updater", EngineVersion()));

  SHA256Hasher hasher;
  ClientUpdatePacer pacer(clock.Now());
  int64_t received = 0;
  int64_t total = -1;
  bool tooLarge = false;
  Status writeFailure = Ok();
  auto onHead = [&](const net::ClientResponse& head) {
    if (head.status >= 400) return false;
    total = d.size >= 1 ? d.size : declaredLength(head.headers);
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    lastByte = clock.Now().time_since_epoch().count();
    while (!chunk.empty()) {
      const std::string_view piece = chunk.substr(0, kPieceBytes);
      chunk.remove_prefix(piece.size());
      // Checked before the write, so the file never holds more than maxBytes: with a limit of
      // 200000 and a chunk of 250000, 131072 bytes are written and the second piece of 118928 is
      // refused.
      if (uint64_t(received) + piece.size() > d.maxBytes) {
        tooLarge = true;
        return false;
      }
      if (auto s = writeAll(file.get(), piece, d.target); !s) {
        writeFailure = s;
        return false;
      }
      hasher.Update(piece);
      received += static_cast<int64_t>(piece.size());
      if (d.progress && pacer.due(clock.Now(), received, total)) {
        ClientUpdateProgress p{"downloading", "正在下载更新包...", d.version, received, total, 0};
        if (total > 0) p.percent = double(received) * 100.0 / double(total);
        d.progress(p);
      }
    }
    return true;
  };
  auto response = net::DoStreamingRequest(req, onHead, onChunk);
  watcher.request_stop();
  // Joined before stalled is read, so a stall noticed just as the transfer ends still counts.
  watcher.join();
  // A failed write also breaks off the transfer, so its own error is returned before the general
  // download failure can hide it.
  if (!writeFailure) return writeFailure;
  if (tooLarge || stalled || !response) return Fail(kClientUpdateDownloadFailed);
  if (response->status >= 400) return Fail(fmt::format("下载更新失败（{}）", response->status));
  // Some file systems report a failed write only at close, so the result matters.
  if (::close(file.release()) != 0) return Fail(Error::System("close", d.target, errno));

  const std::string digest = hasher.FinishHex();
  const std::string expected = ToLower(TrimSpace(d.sha256));
  // An offer without a digest is refused, and the signature is fetched only for a file whose
  // digest matches.
  if (expected.empty() || expected != digest) return Fail(kClientUpdateVerifyFailed);
  if (!signatureVerifies(address, d, digest)) return Fail(kClientUpdateVerifyFailed);
  return Ok();
}

bool isInstallRoot(const std::string& dir) {
  auto marker = ReadFile(path::Join({dir, kInstallMarkerFile}));
  if (!marker) return false;
  auto j = ParseJSON(*marker);
  return j && j->is_object() && j->value("format", 0) == 1;
}

Result<std::string> unpackClientUpdate(const std::string& package, const std::string& installRoot) {
  // Placed beside the install root so that the script's later mv is a rename within one file
  // system. mkdtemp writes the real name over the X's, and pattern keeps it for the steps below.
  std::string pattern = path::Join({path::Dir(installRoot), ".quarnel-update-XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::System("mkdtemp", pattern, errno));
  packages::TempDir staging = packages::TempDir::Adopt(pattern);
  if (auto s = runtimes::ExtractComponent(package, staging.path(), "tgz"); !s) {
    return Fail(Error(kClientUpdateBadContent).WithCause(s.error()));
  }
  auto isProgram = [](const std::string& dir) {
    return isInstallRoot(dir) && isExecutableFile(path::Join({dir, "bin", "quarnel"}));
  };
  // The new root is open to others as far as the one it replaces (the staging folder is 0700).
  struct stat rootStat {};
  // Drops write access for group and others and forces full access for the owner: 0775 gives 0755,
  // 0750 stays 0750, 0555 gives 0755.
  const mode_t rootMode = ::stat(installRoot.c_str(), &rootStat) == 0 ? (rootStat.st_mode & 0755) | 0700 : 0755;
  if (isProgram(staging.path())) {
    if (::chmod(staging.path().c_str(), rootMode) != 0) return Fail(Error::System("chmod", staging.path(), errno));
    return staging.Release();
  }
  // A package with one top folder: that folder becomes the new root.
  auto names = readDirNames(staging.path());
  if (!names || names->size() != 1) return Fail(kClientUpdateNoProgram);
  const std::string inner = path::Join({staging.path(), names->front()});
  struct stat st {};
  if (::lstat(inner.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !isProgram(inner)) return Fail(kClientUpdateNoProgram);
  // The inner folder cannot take its parent's path while the parent exists, so it moves out to a
  // sibling name, the staging folder is removed, and then it takes the freed path.
  const std::string lifted = staging.path() + ".top";
  if (::rename(inner.c_str(), lifted.c_str()) != 0) return Fail(Error::System("rename " + inner, lifted, errno));
  packages::TempDir liftedDir = packages::TempDir::Adopt(lifted);
  staging.Remove();
  if (::rename(lifted.c_str(), pattern.c_str()) != 0) return Fail(Error::System("rename " + lifted, pattern, errno));
  // The folder now lives at pattern, so ownership follows: liftedDir lets go of the old path and
  // placed takes the new one.
  liftedDir.Release();
  packages::TempDir placed = packages::TempDir::Adopt(pattern);
  if (::chmod(pattern.c_str(), rootMode) != 0) return Fail(Error::System("chmod", pattern, errno));
  return placed.Release();
}

std::string_view applyUpdateScript() { return kApplyScript; }

Status startApplyUpdateScript(const std::string& workDir, pid_t pid, const std::string& newRoot,
                              const std::string& installRoot, const std::string& handover, int checks) {
  const std::string script = path::Join({workDir, kApplyUpdateScriptName});
  {
    // O_EXCL makes an existing script in workDir an error, so each start needs a working folder
    // without one.
    fdCloser fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (fd.get() < 0) return Fail(Error::System("open", script, errno));
    if (::fchmod(fd.get(), 0700) != 0) return Fail(Error::System("chmod", script, errno));
    if (auto s = writeAll(fd.get(), kApplyScript, script); !s) return s;
    if (::close(fd.release()) != 0) return Fail(Error::System("close", script, errno));
  }
  proc::SpawnOptions o;
  o.path = "bash";
  // The order must match $1 to $6 in the script. An empty handover is still passed, and checks of
  // 120 means waiting about 60 s for pid to end.
  o.argv = {"bash", script, std::to_string(pid), newRoot, installRoot, workDir, std::to_string(checks), handover};
  // A session of its own lets the script outlive this program, whose end it waits for.
  o.new_session = true;
  o.cwd = "/";
  o.stdin_mode = proc::Stdio::kNull;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  if (!child) return Fail(child.error());
  // Not waited for: the orphan reaper takes its status; one that ended already is reaped now.
  proc::UntrackOwnedChild(child->pid());
  (void)child->WaitFor(std::chrono::milliseconds(0));
  return Ok();
}

}  // namespace quarnel::app
