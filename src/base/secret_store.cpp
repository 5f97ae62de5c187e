#include "base/secret_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/device_id.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {

namespace {

Error notFound() { return Error(kSecretNotFoundCode, "系统安全凭据库中没有该凭据"); }

}  // namespace

std::string SecretStore::DefaultDir() { return path::Join({quarnelUserDataDir(), "secret-store"}); }

std::string SecretStore::ItemPath(std::string_view service, std::string_view account) const {
  std::string name(service);
  name.push_back('\0');
  name.append(account);
  return path::Join({dir_, SHA256Hex(name)});
}

Result<std::string> SecretStore::Get(std::string_view service, std::string_view account) const {
  auto data = ReadFile(ItemPath(service, account));
  if (!data) {
    if (data.error().IsNotExist()) return Fail(notFound());
    return Fail(data.error());
  }
  return data;
}

Status SecretStore::Set(std::string_view service, std::string_view account,
                        std::string_view value) const {
  if (auto st = MkdirAll(dir_, 0700); !st) return st;
  // An existing folder keeps whatever mode it had; the store's must be private.
  if (::chmod(dir_.c_str(), 0700) != 0) return Fail(Error::System("chmod", dir_, errno));
  return WriteFileAtomic(ItemPath(service, account), value, 0600);
}

Status SecretStore::Delete(std::string_view service, std::string_view account) const {
  std::string p = ItemPath(service, account);
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return Fail(notFound());
    return Fail(Error::System("remove", p, errno));
  }
  return Ok();
}

bool IsSecretNotFound(const Error& err) { return err.HasCode(kSecretNotFoundCode); }

Result<int> SecretStore::RemoveLeftovers() const {
  // An item's file is named by the 64 lower-case hex digits of its SHA-256. The store is the
  // user's, shared by every program instance and tool of the user: a temporary file younger
  // than a minute may be another's write in progress.
  return RemoveAtomicWriteLeftoversWhere(
      dir_,
      [](std::string_view name) { return name.size() == 64 && IsLowerHex(name); },
      std::chrono::seconds(60));
}

}  // namespace quarnel
