// The developer password of the signer: a bcrypt hash in <base>/qnapp_signer/password.json.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/crypto_bcrypt.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "packages/signer.h"

namespace quarnel::packages {

namespace {

constexpr const char* kPasswordIncomplete = "开发者密码配置不完整，请重新设置";
constexpr size_t kMinPasswordChars = 6;

// The JSON parser ends its messages with the text it last read, which may be part of the
// hash: the message is kept up to there.
Error withoutParserExcerpt(const Error& err) {
  std::string text = err.text();
  if (size_t at = text.find("; last read"); at != std::string::npos) text.resize(at);
  return Error(std::move(text));
}

}  // namespace

std::string QNAppSignerService::passwordConfigPath() const { return path::Join({dir_, "password.json"}); }

// A not-exist error means that no password has been set, and the callers test for exactly that.
// Every other error means the state is unknown and is passed on as a failure.
Result<QNAppSignerPasswordConfig> QNAppSignerService::loadPasswordConfig() const {
  auto text = ReadFile(passwordConfigPath());
  if (!text) return Fail(text.error());
  auto config = DecodeRecordJSON<QNAppSignerPasswordConfig>(*text);
  // The raw text holds the hash, so it is wiped before the decoding result is looked at; the
  // failure path is then covered as well.
  WipeBytes(*text);
  if (!config) return Fail(withoutParserExcerpt(config.error()));
  // A file with a blank hash is an error and not "no password", otherwise VerifyPassword would
  // accept anything once the file was damaged.
  if (TrimSpace(config->hash).empty()) return Fail(Error(kPasswordIncomplete));
  return config;
}

// Through a fresh temporary file renamed over password.json, as the identity files: a link
// or a wider file planted at the name is replaced, never written through.
Status QNAppSignerService::writePasswordConfig(const QNAppSignerPasswordConfig& config) const {
  // The folder may not exist before the first password is set, and the temporary file needs it.
  if (auto st = ensureDir(); !st) return st;
  return WriteFileAtomic(passwordConfigPath(), EncodeRecordJSON(config, 2), 0600);
}

Result<QNAppSignerPasswordStateView> QNAppSignerService::GetPasswordState() const {
  auto config = loadPasswordConfig();
  if (!config) {
    if (config.error().IsNotExist()) return QNAppSignerPasswordStateView{};
    return Fail(config.error());
  }
  return QNAppSignerPasswordStateView{true, config->updatedAt};
}

// With no password file every input passes, even an empty one, so callers can ask without checking
// the state first. An unreadable or incomplete file fails.
Status QNAppSignerService::VerifyPassword(std::string_view password) const {
  auto config = loadPasswordConfig();
  if (!config) {
    if (config.error().IsNotExist()) return Ok();
    return Fail(config.error());
  }
  if (password.empty()) return Fail("需要开发者密码");
  if (!BcryptCompare(config->hash, password)) return Fail("开发者密码不正确");
  return Ok();
}

Result<QNAppSignerPasswordStateView> QNAppSignerService::SetPassword(std::string_view current,
                                                                     std::string_view password) const {
  auto config = loadPasswordConfig();
  if (!config && !config.error().IsNotExist()) return Fail(config.error());
  // The first password needs no current one; replacing an existing one does.
  if (config) {
    if (auto st = VerifyPassword(current); !st) return Fail(st.error());
  }
  // The length is counted in characters on the trimmed text, but the password is hashed as given.
  // "  abc  " counts as 3 and is refused, while "abcdef " counts as 6 and must later be entered
  // with its trailing space.
  if (CountRunes(TrimSpace(password)) < kMinPasswordChars) return Fail("开发者密码至少需要 6 个字符");
  auto hash = BcryptHash(password, kBcryptDefaultCost);
  if (!hash) return Fail(hash.error());
  QNAppSignerPasswordConfig fresh;
  fresh.hash = std::move(*hash);
  // Cut to whole seconds, and the same text is both stored and returned, so GetPasswordState later
  // reports an identical time.
  fresh.updatedAt = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(SystemClock().Now()));
  if (auto st = writePasswordConfig(fresh); !st) return Fail(st.error());
  return QNAppSignerPasswordStateView{true, fresh.updatedAt};
}

Result<QNAppSignerPasswordStateView> QNAppSignerService::ClearPassword(std::string_view current) const {
  auto config = loadPasswordConfig();
  if (!config) {
    if (config.error().IsNotExist()) return QNAppSignerPasswordStateView{};
    return Fail(config.error());
  }
  // Must come before the removal, or the password could be dropped without knowing it.
  if (auto st = VerifyPassword(current); !st) return Fail(st.error());
  const std::string path = passwordConfigPath();
  // A file that vanished after it was loaded counts as cleared, since the wanted end state is
  // reached.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", path, errno));
  return QNAppSignerPasswordStateView{};
}

}  // namespace quarnel::packages
