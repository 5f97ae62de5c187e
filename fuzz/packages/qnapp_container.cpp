// Any bytes as a .qnapp container, opened the way an import opens one: the frame and its
// lengths, the header and meta records with their checks, the digests, the signature against a
// key set (one key whose id the seeds use), the payload's ZIP archive read from its section
// (unscrambled on the fly for the scrambled mode) with the archive rules and the manifest, and
// the extraction for this platform. Encrypted payloads stop before the key derivation, which
// costs a second per try. Each step fails with a message or succeeds; the extraction leaves
// nothing outside its folder.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz_input.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/zip_rules.h"
#include "packages/container/package.h"
#include "packages/keys/trusted_keys.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::packages;
namespace fs = std::filesystem;

void expectMessage(const quarnel::Status& st, const char* what) {
  if (!st && st.error().text().empty()) Broken(std::string(what) + " failed without a message");
}

}  // namespace

QUARNEL_FUZZ_TARGET(qnapp_container) {
  const std::string work = quarnel::fuzz::FreshDir("qnapp");
  const std::string path = work + "/in.qnapp";
  {
    quarnel::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.ok() || ::write(fd.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      Broken("cannot write the input");
    }
  }
  if (detectQNAppV2(path) != (input.size() >= kQNAppMagic.size() && input.starts_with(kQNAppMagic))) {
    Broken("detection disagrees with the magic bytes");
  }
  auto pkg = OpenQNAppPackage(path);
  if (!pkg) {
    expectMessage(quarnel::Fail(pkg.error()), "open");
    return;
  }
  QNAppPackage& p = **pkg;
  if (p.payloadStart() + p.payloadSize() > input.size()) Broken("payload section beyond the file");
  TrustedKeyMap keys;
  keys["fuzz-key"] = TrustedSigningKey{"fuzz-key", "Ed25519", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                                       "active", "official", "fuzz", "Fuzz", "", ""};
  expectMessage(p.Verify(&keys), "verify");
  if (auto d = p.PayloadSHA256(); !d) expectMessage(quarnel::Fail(d.error()), "payload digest");
  if (auto d = p.PackageSHA256(); !d) expectMessage(quarnel::Fail(d.error()), "package digest");
  if (p.encrypted()) return;
  auto zip = p.newPayloadZipReader();
  if (!zip) {
    expectMessage(quarnel::Fail(zip.error()), "payload archive");
    return;
  }
  auto rules = validateZipEntries((*zip)->entries());
  expectMessage(rules, "archive rules");
  if (!rules) return;
  if (auto m = manifestFromZip(**zip, (*zip)->entries()); !m) expectMessage(quarnel::Fail(m.error()), "manifest");
  uint64_t declared = 0;
  for (const auto& e : (*zip)->entries()) declared += e.size;
  if (declared > (8u << 20)) return;
  const fs::path out = fs::path(work) / "out";
  expectMessage(p.ExtractForCurrentPlatform(out.string(), ""), "extraction");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    const auto name = e.path().filename().string();
    if (name != "in.qnapp" && name != "out") Broken("written outside the destination: " + name);
  }
  for (auto it = fs::recursive_directory_iterator(out, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) Broken("link extracted: " + it->path().string());
  }
}
