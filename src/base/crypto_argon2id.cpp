#include "base/crypto_argon2id.h"

#include <argon2.h>

#include <string>

namespace quarnel {

Result<SecretBytes> Argon2idKey(std::string_view password, std::string_view salt, const Argon2idParams& params,
                                size_t keyLength) {
  std::string key(keyLength, '\0');
  const int rc = argon2id_hash_raw(params.iterations, params.memoryKiB, params.parallelism, password.data(),
                                   password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    WipeBytes(key);
    return Fail(Error(std::string("argon2id: ") + argon2_error_message(rc)));
  }
  return SecretBytes(std::move(key));
}

}  // namespace quarnel
