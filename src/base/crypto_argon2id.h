// Argon2id raw key derivation (RFC 9106, version 0x13) through libargon2.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"

namespace quarnel {

struct Argon2idParams {
  uint32_t iterations = 0;  // passes over memory
  uint32_t memoryKiB = 0;
  uint32_t parallelism = 0;  // lanes (and threads)
};

// Derives `keyLength` bytes from the password and salt. Parameters libargon2 refuses (zero
// passes, too little memory for the lanes, a short salt) fail with its message.
Result<SecretBytes> Argon2idKey(std::string_view password, std::string_view salt, const Argon2idParams& params,
                                size_t keyLength);

}  // namespace quarnel
