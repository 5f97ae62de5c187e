/*
 * Keeps connector credentials on disk, sealed with AES-GCM under a key that stays in the secret
 * store. Writing runs from JSON text through sealing to a temporary file that is renamed into
 * place; reading goes the other way. The account text made from the instance id ties the parts
 * together: it names the key item, is hashed into the file name and is passed to both seal and
 * open. A change to how it is built therefore cuts off stored credentials. The bearer token calls
 * go through the same path, with the token in the password field.
 */
#include "connectors/connector_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_write.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kKeySuffix = ":encryption-key";

// Drops the padding so that the stored key has the form decodeRawBase64 accepts: a 32-byte key
// gives 44 characters with one "=", stored as 43.
std::string rawBase64(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Standard base64 without padding; padding or stray characters fail.
Result<std::string> decodeRawBase64(std::string_view text) {
  // A length of 4n+1 leaves one character with just 6 bits, too few for a byte, so no padding
  // could make it valid.
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return Fail("illegal base64 data");
  }
  // Puts the padding back for Base64Decode: 43 characters get one "=" and become 44.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return Base64Decode(padded);
}

// write() may take fewer bytes than asked, so the loop goes on with the rest until nothing is
// left; a signal (EINTR) repeats the same piece.
Status writeAll(int fd, std::string_view data, const std::string& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("write", p, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string encodeCanvasSSHCredential(const canvasSSHCredential& c) {
  ordered_json j;
  j["authMode"] = c.AuthMode;
  // Empty fields are left out, and decodeCanvasSSHCredential reads a missing key as "", so the
  // round trip gives an equal record.
  if (!c.Password.empty()) j["password"] = c.Password;
  if (!c.PrivateKey.empty()) j["privateKey"] = c.PrivateKey;
  if (!c.PrivateKeyPassphrase.empty()) j["privateKeyPassphrase"] = c.PrivateKeyPassphrase;
  return EncodeJSON(j, -1);
}

Result<canvasSSHCredential> decodeCanvasSSHCredential(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal a non-object into a credential");
  canvasSSHCredential c;
  // value() uses its default for a missing key, but throws when the key holds another type, such
  // as a number for "password"; the catch turns that into an error result.
  try {
    c.AuthMode = j->value("authMode", "");
    c.Password = j->value("password", "");
    c.PrivateKey = j->value("privateKey", "");
    c.PrivateKeyPassphrase = j->value("privateKeyPassphrase", "");
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return c;
}

namespace {
constexpr std::string_view kCredentialTemporaryPrefix = ".ssh-credential-";
}  // namespace

// Must match the name Set builds from the prefix and RandomHexToken. Finished files start with a
// hex digit and not a dot, so they are not taken for leftovers.
bool isCanvasConnectorCredentialTemporaryFile(std::string_view entry) {
  return entry.starts_with(kCredentialTemporaryPrefix) && IsLowerHex(entry.substr(kCredentialTemporaryPrefix.size()));
}

// " Prod-1 " gives "connector:prod-1", so ids that differ just in case or outer spaces share one
// credential, and blank ids share "connector:unknown".
std::string canvasConnectorCredentialAccount(std::string_view instanceID) {
  std::string id = ToLower(TrimSpace(instanceID));
  return "connector:" + (id.empty() ? std::string("unknown") : id);
}

std::string canvasConnectorOSCredentialStore::credentialPath(std::string_view instanceID) const {
  return path::Join({rootDir_, SHA256Hex(canvasConnectorCredentialAccount(instanceID)) + ".credential"});
}

// A stored key that does not decode to the right size is an error and is not replaced, even with
// `create`: a new key could not open the file sealed under the old one.
Result<std::string> canvasConnectorOSCredentialStore::encryptionKey(const std::string& account, bool create) {
  auto stored = secrets_.Get(kConnectorCredentialService, account + kKeySuffix);
  if (stored) {
    auto key = decodeRawBase64(*stored);
    if (!key || key->size() != kAESGCMKeySize) return Fail("系统安全凭据库中的 SSH 加密密钥无效");
    return key;
  }
  // Only a definite "not found" may lead to a new key. Another failure of the secret store says
  // nothing about whether a key exists, and going on could overwrite it.
  if (!create || !IsSecretNotFound(stored.error())) return Fail(stored.error());
  auto key = RandomBytes(kAESGCMKeySize);
  if (!key) return Fail(Error::Wrap("生成 SSH 凭据加密密钥失败: ", key.error()));
  // The key is stored before it is handed out, so no file gets sealed under a key that was not
  // saved.
  if (auto st = secrets_.Set(kConnectorCredentialService, account + kKeySuffix, rawBase64(*key)); !st) {
    return Fail(Error::Wrap("无法保存到系统安全凭据库: ", st.error()));
  }
  return key;
}

Status canvasConnectorOSCredentialStore::Set(std::string_view instanceID, const canvasSSHCredential& credential) {
  const std::string account = canvasConnectorCredentialAccount(instanceID);
  auto key = encryptionKey(account, true);
  if (!key) return Fail(key.error());
  std::string plain = encodeCanvasSSHCredential(credential);
  if (key->size() != kAESGCMKeySize) {
    return Fail(Error::Wrap("初始化凭据加密失败: ", Error(fmt::format("crypto/aes: invalid key size {}", key->size()))));
  }
  // The key is reused by later writes for the instance, and GCM loses its protection when a nonce
  // repeats under one key, so each write draws a new one.
  auto nonce = RandomBytes(kAESGCMNonceSize);
  if (!nonce) return Fail(Error::Wrap("生成凭据加密随机数失败: ", nonce.error()));
  auto sealed = AESGCMSeal(*key, *nonce, plain, account);
  if (!sealed) return Fail(Error::Wrap("初始化凭据加密模式失败: ", sealed.error()));

  if (auto st = MkdirAll(rootDir_, 0700); !st) return Fail(Error::Wrap("创建 SSH 安全凭据目录失败: ", st.error()));
  auto suffix = RandomHexToken(8);
  if (!suffix) return Fail(Error::Wrap("创建 SSH 安全凭据临时文件失败: ", suffix.error()));
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system.
  const std::string tmp = path::Join({rootDir_, std::string(kCredentialTemporaryPrefix) + *suffix});
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Wrap("创建 SSH 安全凭据临时文件失败: ", Error::System("open", tmp, errno)));
  // Callers build `cause` from errno as an argument, before close and unlink in here can change
  // it.
  auto failClosed = [&](std::string_view prefix, Error cause) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(prefix, std::move(cause)));
  };
  // The mode given to open is cut by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return failClosed("设置 SSH 安全凭据权限失败: ", Error::System("chmod", tmp, errno));
  // The nonce goes in front because Get splits the file at kAESGCMNonceSize.
  if (auto st = writeAll(fd, *nonce + *sealed, tmp); !st) return failClosed("写入 SSH 安全凭据失败: ", st.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return failClosed("同步 SSH 安全凭据失败: ", Error::System("sync", tmp, errno));
  // After a failed close the descriptor must not be closed again, so this path does not use
  // failClosed.
  if (::close(fd) != 0) {
    Error e = Error::System("close", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("关闭 SSH 安全凭据失败: ", std::move(e)));
  }
  const std::string target = credentialPath(instanceID);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Kept now because the unlink below may overwrite errno.
    Error renameErr = Error::System("rename", tmp + " " + target, errno);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      ::unlink(tmp.c_str());
      return Fail(Error::Wrap("替换 SSH 安全凭据失败: ", std::move(renameErr)));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      Error again = Error::System("rename", tmp + " " + target, errno);
      ::unlink(tmp.c_str());
      return Fail(Error::Wrap("保存 SSH 安全凭据失败: ", std::move(again)));
    }
  }
  // The new name is durable only once the folder is.
  if (auto st = SyncFolder(rootDir_); !st) return Fail(Error::Wrap("同步 SSH 安全凭据失败: ", st.error()));
  // The older plain item goes last, once the sealed file is durable, so a failure earlier in the
  // write does not cost the old credential.
  if (auto st = secrets_.Delete(kConnectorCredentialService, account); !st && !IsSecretNotFound(st.error())) {
    return Fail(Error::Wrap("清理旧版系统安全凭据失败: ", st.error()));
  }
  return Ok();
}

Result<canvasSSHCredential> canvasConnectorOSCredentialStore::Get(std::string_view instanceID) {
  const std::string account = canvasConnectorCredentialAccount(instanceID);
  // Reading passes false so that a lookup for an unknown instance does not leave a new key behind.
  auto key = encryptionKey(account, false);
  if (!key) {
    // An older version kept the credential as a plain item; read it while no key exists.
    auto legacy = secrets_.Get(kConnectorCredentialService, account);
    // With no older item either, the caller gets the key's error, which tells the actual reason.
    if (!legacy) return Fail(key.error());
    auto rec = decodeCanvasSSHCredential(*legacy);
    if (!rec) return Fail(Error::Wrap("读取系统安全凭据失败: ", rec.error()));
    return rec;
  }
  auto data = ReadFile(credentialPath(instanceID));
  if (!data) return Fail(data.error());
  // Keeps both substr calls in range; a file of exactly the nonce's length passes on with an empty
  // sealed part.
  if (data->size() < kAESGCMNonceSize) return Fail("SSH 安全凭据文件无效");
  std::string_view bytes(*data);
  auto plain = AESGCMOpen(*key, bytes.substr(0, kAESGCMNonceSize), bytes.substr(kAESGCMNonceSize), account);
  if (!plain) return Fail(Error::Wrap("解密 SSH 安全凭据失败: ", plain.error()));
  auto rec = decodeCanvasSSHCredential(*plain);
  if (!rec) return Fail(Error::Wrap("读取系统安全凭据失败: ", rec.error()));
  return rec;
}

Result<std::string> canvasConnectorOSCredentialStore::GetToken(std::string_view instanceID) {
  auto rec = Get(instanceID);
  if (!rec) return Fail(rec.error());
  // SSH passwords use the same field, so the mode check keeps one from being returned as a token.
  if (rec->AuthMode != "bearer") return Fail("Connector 安全凭据不是 Bearer Token");
  return rec->Password;
}

Status canvasConnectorOSCredentialStore::SetToken(std::string_view instanceID, std::string_view token) {
  std::string t = TrimSpace(token);
  if (t.empty()) return Fail("Bearer Token 不能为空");
  return Set(instanceID, canvasSSHCredential{"bearer", t, "", ""});
}

// Removes the file, then the key, then the older item, and stops at the first real failure. What
// is already gone counts as removed, so the call can be repeated after a partial failure.
Status canvasConnectorOSCredentialStore::Delete(std::string_view instanceID) {
  const std::string account = canvasConnectorCredentialAccount(instanceID);
  const std::string p = credentialPath(instanceID);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("删除 SSH 安全凭据文件失败: ", Error::System("remove", p, errno)));
  }
  if (auto st = secrets_.Delete(kConnectorCredentialService, account + kKeySuffix); !st && !IsSecretNotFound(st.error())) {
    return Fail(Error::Wrap("无法从系统安全凭据库删除凭据: ", st.error()));
  }
  if (auto st = secrets_.Delete(kConnectorCredentialService, account); !st && !IsSecretNotFound(st.error())) {
    return Fail(Error::Wrap("无法从系统安全凭据库删除旧版凭据: ", st.error()));
  }
  return Ok();
}

// The password is checked untrimmed because spaces may belong to it, while a private key of blanks
// alone is refused. The passphrase is not checked, and "bearer" is not an SSH mode here.
Status validateCanvasSSHCredential(std::string_view authMode, std::string_view password,
                                   std::string_view privateKey, std::string_view) {
  std::string mode = ToLower(TrimSpace(authMode));
  if (mode == "password") {
    if (password.empty()) return Fail("请填写 SSH 密码");
    return Ok();
  }
  if (mode == "private_key") {
    if (TrimSpace(privateKey).empty()) return Fail("请粘贴或选择 SSH 私钥");
    return Ok();
  }
  return Fail("SSH 认证方式无效");
}

}  // namespace quarnel::connectors
