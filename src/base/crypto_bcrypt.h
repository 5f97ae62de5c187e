// bcrypt password hashes through libxcrypt, in the standard 60-character text form
// ("$2a$10$" followed by 22 characters of salt and 31 of digest).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// Hashes the password, byte for byte, with a fresh salt from the kernel at `cost` (4 to 31)
// in the "$2a$" form. A password longer than 72 bytes is refused ("bcrypt: password length
// exceeds 72 bytes") rather than cut, and so is one holding a NUL byte, which the library
// would cut there. Neither the password nor the hash appears in an error.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptDefaultCost);

// Ok when `hash` is a bcrypt hash of the password in the "$2a$", "$2b$" or "$2y$" form (the
// three hash a password of at most 72 bytes alike). Any other form of hash, a password that
// BcryptHash would refuse, or a mismatch fails; the whole computed text is compared with the
// stored one in constant time.
Status BcryptCompare(std::string_view hash, std::string_view password);

}  // namespace quarnel
