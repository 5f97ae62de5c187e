/*
 * Encrypts short secrets for storage and opens them again, under a key derived from a label and
 * one secret per store. Sealing and opening both go through sealingKey, which asks
 * BridgeSealingSecret::Get for the secret on each call; the first such call creates the item if it
 * is missing. Nothing is cached here, so a sealed value opens only while the same store item and
 * label are in use.
 */
#include "base/sealed_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {

namespace {

// write may accept only part of the data: if 40 of 64 bytes go out, the next round sends the
// remaining 24. A call interrupted by a signal is repeated.
Status writeAllFD(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Makes the item from a fresh secret unless it exists; the item is linked into place only
// once complete, so a reader never sees a part of it.
Status createSecretItem(const SecretStore& store) {
  const std::string dir = store.dir();
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  // A folder that already existed may have a wider mode, so it is narrowed before the secret is
  // written.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::System("chmod", dir, errno));
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  const std::string value = HexEncode(*bytes);
  const std::string item = store.ItemPath(kBridgeSealService, kBridgeSealAccount);
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(suffix.error());
  const std::string tmp = item + "." + *suffix + ".new";
  UniqueFD fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.ok()) return Fail(Error::System("open", tmp, errno));
  Status st = writeAllFD(fd.get(), value, tmp);
  // The contents must reach the disk before the item's name exists, or a crash could leave a named
  // but incomplete secret.
  if (st && ::fsync(fd.get()) != 0) st = Fail(Error::System("sync", tmp, errno));
  fd.reset();
  // link never replaces an existing name, whereas a rename would. EEXIST therefore means another
  // creator came first: its secret stays, this one is dropped, and the result is still success.
  if (st && ::link(tmp.c_str(), item.c_str()) != 0 && errno != EEXIST) {
    st = Fail(Error::System("link", item, errno));
  }
  ::unlink(tmp.c_str());
  // The item's name is durable only once the folder is.
  if (st) st = SyncFolder(dir);
  return st;
}

Result<std::string> sealingKey(const BridgeSealingSecret& source, std::string_view label) {
  auto secret = source.Get();
  if (!secret) return Fail(secret.error());
  std::string material(label);
  material += *secret;
  return SHA256Sum(material);
}

}  // namespace

// The first round creates the item only when it is missing; the second reads back what is stored,
// so the loser of a race returns the winner's secret and not its own. Other read errors are
// returned without creating anything.
Result<std::string> BridgeSealingSecret::Get() const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = store_.Get(kBridgeSealService, kBridgeSealAccount);
    if (got) {
      std::string value = TrimSpace(*got);
      if (value.empty()) return Fail("bridge sealing secret is empty");
      return value;
    }
    if (!IsSecretNotFound(got.error()) || attempt > 0) return Fail(got.error());
    if (auto st = createSecretItem(store_); !st) return Fail(st.error());
  }
  return Fail("bridge sealing secret is unavailable");
}

Result<std::string> sealSecret(const BridgeSealingSecret& source, std::string_view label,
                               std::string_view plain) {
  auto key = sealingKey(source, label);
  if (!key) return Fail(key.error());
  // GCM requires that a nonce is not reused with the same key, and this key is the same for every
  // value of a label. Sealing one text twice therefore gives different results.
  auto nonce = RandomBytes(kAESGCMNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto sealed = AESGCMSeal(*key, *nonce, plain, {});
  if (!sealed) return Fail(sealed.error());
  // The nonce travels in front so that opening can split it off. A 10-byte text gives 12 + 10 + 16
  // = 38 bytes, or 52 base64 characters.
  return Base64Encode(*nonce + *sealed);
}

Result<std::string> openSealedSecret(const BridgeSealingSecret& source, std::string_view label,
                                     std::string_view sealed, const SealedSecretMessages& messages) {
  auto data = Base64Decode(sealed);
  if (!data) return Fail(data.error());
  auto key = sealingKey(source, label);
  if (!key) return Fail(key.error());
  // Must precede the split below, since substr throws when its start lies past the end.
  if (data->size() < kAESGCMNonceSize) return Fail(messages.invalid);
  std::string_view all(*data);
  auto plain = AESGCMOpen(*key, all.substr(0, kAESGCMNonceSize), all.substr(kAESGCMNonceSize), {});
  if (!plain) return Fail(messages.cannotOpen);
  return std::move(*plain);
}

}  // namespace quarnel
