#include "base/crypto_bcrypt.h"

#include <crypt.h>
#include <string.h>

#include <cerrno>
#include <memory>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/secret_bytes.h"

namespace quarnel {

namespace {

constexpr size_t kBcryptHashLength = 60;
constexpr size_t kBcryptSaltBytes = 16;

// libxcrypt's working area holds copies of the password and key schedule: wiped when it goes.
struct CryptArea {
  struct crypt_data data;
  ~CryptArea() { explicit_bzero(&data, sizeof data); }
};

Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Fail(Error("bcrypt: password length exceeds 72 bytes"));
  if (password.find('\0') != std::string_view::npos) return Fail(Error("bcrypt: password contains a NUL byte"));
  return Ok();
}

// "$2a$", "$2b$" or "$2y$", two cost digits, "$" and 53 characters of bcrypt's base 64.
bool isBcryptText(std::string_view hash) {
  if (hash.size() != kBcryptHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$') {
    return false;
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') return false;
  for (char c : hash.substr(7)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// crypt_rn over the password (copied into a NUL-terminated buffer that is wiped) and a
// setting; the library's text or its refusal.
Result<std::string> cryptText(std::string_view password, std::string_view setting) {
  std::string key(password);
  key.push_back('\0');
  SecretBytes keyHolder(std::move(key));
  const std::string settingText(setting);
  auto area = std::make_unique<CryptArea>();
  memset(&area->data, 0, sizeof area->data);
  errno = 0;
  const char* out = crypt_rn(keyHolder.view().data(), settingText.c_str(), &area->data,
                             static_cast<int>(sizeof area->data));
  if (out == nullptr || out[0] == '*') {
    const int err = errno;
    return Fail(err != 0 ? Error::System("bcrypt", err) : Error("bcrypt: the library refused the hash"));
  }
  return std::string(out);
}

// The bcrypt text for a "$2?$" setting. A library built without the "$2a$" or "$2y$" form
// is asked for "$2b$", which hashes a password of at most 72 bytes exactly alike, and the
// prefix of its answer is written back.
Result<std::string> bcryptText(std::string_view password, std::string_view setting) {
  auto out = cryptText(password, setting);
  if (out || setting.size() < 4 || setting[2] == 'b') return out;
  std::string asB(setting);
  asB[2] = 'b';
  auto retry = cryptText(password, asB);
  if (!retry) return out;
  if (retry->size() > 2) (*retry)[2] = setting[2];
  return retry;
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (cost < 4 || cost > 31) return Fail(Error("bcrypt: cost is outside the allowed range (4,31)"));
  if (auto st = checkPassword(password); !st) return Fail(st.error());
  auto random = RandomBytes(kBcryptSaltBytes);
  if (!random) return Fail(random.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const auto gensalt = [&](const char* prefix) {
    errno = 0;
    return crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), random->data(),
                            static_cast<int>(random->size()), setting, static_cast<int>(sizeof setting)) != nullptr;
  };
  if (!gensalt("$2a$")) {
    // A library without the "$2a$" form: the "$2b$" setting differs only in its letter.
    if (!gensalt("$2b$")) return Fail(Error::System("bcrypt: gensalt", errno != 0 ? errno : EINVAL));
    setting[2] = 'a';
  }
  auto hash = bcryptText(password, setting);
  if (!hash) return Fail(hash.error());
  if (!isBcryptText(*hash)) return Fail(Error("bcrypt: the library gave no bcrypt hash"));
  return hash;
}

Status BcryptCompare(std::string_view hash, std::string_view password) {
  if (!isBcryptText(hash)) return Fail(Error("bcrypt: not a bcrypt hash"));
  if (auto st = checkPassword(password); !st) return st;
  auto computed = bcryptText(password, hash);
  if (!computed) return Fail(computed.error());
  if (!ConstantTimeEqual(*computed, hash)) {
    return Fail(Error("bcrypt: hashedPassword is not the hash of the given password"));
  }
  return Ok();
}

}  // namespace quarnel
