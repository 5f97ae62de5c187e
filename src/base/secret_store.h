// The stand-in for the operating system's generic password items: a folder of small files,
// one per (service, account) item, private to the user. It lives outside every data folder
// the user may sync ($XDG_DATA_HOME/quarnel/secret-store), so that the keys it keeps never
// travel with the files they protect. It guards against copies of those files, not against
// other programs of the same user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// The code of the error a missing item gives; tell it apart with IsSecretNotFound.
inline constexpr const char* kSecretNotFoundCode = "SECRET_NOT_FOUND";

class SecretStore {
 public:
  // The store in `dir` (created 0700 on the first write).
  explicit SecretStore(std::string dir) : dir_(std::move(dir)) {}

  // $XDG_DATA_HOME/quarnel/secret-store, with ~/.local/share for an unset or relative
  // XDG_DATA_HOME.
  static std::string DefaultDir();

  // The item's text; a missing item gives the not-found error ("系统安全凭据库中没有该凭据").
  Result<std::string> Get(std::string_view service, std::string_view account) const;
  // Writes the item atomically (0600, flushed).
  Status Set(std::string_view service, std::string_view account, std::string_view value) const;
  // Removes the item; a missing item gives the not-found error.
  Status Delete(std::string_view service, std::string_view account) const;

  // Removes what item writes cut short by a kill left in `dir` (the atomic writer's temporary
  // files of item names, nothing else). Called once when the program opens the store, before
  // it writes; the count removed, or the first system error.
  Result<int> RemoveLeftovers() const;

  const std::string& dir() const { return dir_; }
  // The item's file: the hex SHA-256 of service, a NUL byte and account, in `dir`.
  std::string ItemPath(std::string_view service, std::string_view account) const;

 private:
  std::string dir_;
};

// True when the failure is, or wraps, a missing secret-store item.
bool IsSecretNotFound(const Error& err);

}  // namespace quarnel
