/*
 * Decides which Ed25519 identity signs app packages on this machine, and checks a container
 * against a given public key. An identity comes either from an active trusted key whose private
 * half lies in a key file and which the account's role permits, or from the record and key pair
 * stored under the base directory. Reading and signing calls ask for the shared identity first and
 * fall back to loadIdentity, which corrects the stored record and writes it back when it changed.
 * Creation writes a new local key pair unless a shared identity is available. Each call resolves
 * the identity again from the account, the key files and the stored record.
 */
#include "packages/signer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/base_dir.h"
#include "base/crypto.h"
#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "packages/container/package.h"
#include "packages/keys/key_files.h"

namespace quarnel::packages {

namespace {

constexpr const char* kDefaultSignerName = "Quarnel 用户";

// The environment's key file, tried for every candidate key.
constexpr const char* kSigningKeyFileEnv = "QUARNEL_QNAPP_SIGNING_PRIVATE_KEY_FILE";

std::string trimmed(std::string_view s) { return TrimSpace(s); }

// The key files tried for one trusted key, in order, without repeats.
std::vector<std::string> trustedKeyFileCandidates(const std::string& keyId) {
  std::vector<std::string> out;
  if (const char* env = std::getenv(kSigningKeyFileEnv); env != nullptr) {
    std::string p = trimmed(env);
    if (!p.empty()) out.push_back(std::move(p));
  }
  // The file name is built from the key id, so a blank id gives no home candidate.
  if (!trimmed(keyId).empty()) {
    // This looks under the default base directory, not the service's own baseDir_. When the
    // default cannot be found the candidate is dropped without an error, and the environment's
    // file may still serve. A key id "k1" gives signing/k1.private.pem there.
    if (auto base = DefaultBaseDir(); base && !base->empty()) {
      std::string p = trimmed(path::Join({*base, "signing", keyId + ".private.pem"}));
      // The environment may name this same file. The comparison is by text, so two spellings of
      // one path both stay.
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

// The private key of a trusted key: the key files are tried in order (a missing file or a
// folder is passed over), and the first whose public half is `publicKey` is taken, so that
// an environment file holding another publisher's key falls through to the home file.
// Nothing when no file matches; a file that cannot be examined or parsed is an error.
Result<std::optional<SecretBytes>> loadTrustedPrivateKey(const std::string& keyId, std::string_view publicKey) {
  for (const auto& candidate : trustedKeyFileCandidates(keyId)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      // ENOTDIR means that a parent of the path is a plain file, so the key file counts as missing
      // too. Other errors, such as a denied permission, end the search.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Fail(Error::System("stat", candidate, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    auto key = LoadPrivateKeyFromFile(candidate);
    if (!key) return Fail(key.error());
    if (Ed25519PublicKeyOf(*key) != publicKey) continue;
    return std::optional<SecretBytes>(std::move(*key));
  }
  return std::optional<SecretBytes>();
}

// The read error is passed on unchanged, because GetIdentity tells a missing identity from a
// broken one by it.
Result<QNAppSignerIdentity> readIdentityFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return DecodeRecordJSON<QNAppSignerIdentity>(*text);
}

// Whether a stored identity is the shared identity's key.
bool identityMatchesSigningKey(const QNAppSignerIdentity& stored, const QNAppSignerIdentity& shared) {
  // Two blank key ids would compare equal below, so a blank one is refused first.
  if (trimmed(stored.keyId).empty()) return false;
  if (trimmed(stored.keyId) != trimmed(shared.keyId)) return false;
  // A stored key that does not decode has the fingerprint "", which cannot equal that of the
  // shared identity, whose key is encoded from a real private key.
  return publicKeyFingerprintForPublicKey(identityPublicKey(stored)) ==
         publicKeyFingerprintForPublicKey(identityPublicKey(shared));
}

}  // namespace

// Bad Base64 and a wrong length both become nothing rather than an error, so the result can go
// straight to the fingerprint and publisher id helpers, which have their own answer for a missing
// key.
std::optional<std::string> identityPublicKey(const QNAppSignerIdentity& identity) {
  auto raw = Base64Decode(identity.publicKeyBase64);
  if (!raw || raw->size() != kEd25519PublicKeySize) return std::nullopt;
  return std::move(*raw);
}

std::string publicKeyFingerprintForPublicKey(const std::optional<std::string>& publicKey) {
  if (!publicKey) return "";
  return "SHA256:" + SHA256Hex(*publicKey);
}

Result<std::string> localPublisherIDForPublicKey(const std::optional<std::string>& publicKey) {
  if (!publicKey) return randomID("self");
  // These are 16 of the digest's 64 hex digits, its first 8 bytes. The same key gives the same id,
  // so a stored record can be localized again and again without changing. The random id above
  // differs on each call.
  return "self-" + SHA256Hex(*publicKey).substr(0, 16);
}

// A KOL or official publisher is shown by its label first, an ordinary one by its display name
// first. With the role "kol", an empty label and the display name "A", the result is "A".
std::string packagePublisherName(const QNAppSignerIdentity& identity) {
  const std::string role = trimmed(identity.publisherRole);
  if (role == "kol") return firstNonEmptyString({identity.labelText, identity.displayName, "KOL"});
  if (role == "official") return firstNonEmptyString({identity.labelText, "Quarnel 官方"});
  return firstNonEmptyString({identity.displayName, identity.labelText, kDefaultSignerName});
}

// kolDisplayName counts for the role "kol" alone; labelText and then displayName serve every role,
// and a fixed word by role comes last. An official key with all texts blank gives "官方".
std::string trustedSigningLabel(const TrustedSigningKey& key) {
  const std::string role = trimmed(key.publisherRole);
  if (role == "kol" && !trimmed(key.kolDisplayName).empty()) return trimmed(key.kolDisplayName);
  if (!trimmed(key.labelText).empty()) return trimmed(key.labelText);
  if (!trimmed(key.displayName).empty()) return trimmed(key.displayName);
  if (role == "official") return "官方";
  if (role == "kol") return "受信KOL";
  return "受信发布者";
}

bool sharedInstallReady(const QNAppSignerIdentity& identity) {
  const auto keys = activeTrustedSigningKeys();
  auto it = keys.find(trimmed(identity.keyId));
  if (it == keys.end()) return false;
  auto trustedKey = decodeTrustedPublicKey(it->second);
  auto own = identityPublicKey(identity);
  // Both keys must decode before they are compared; otherwise two missing keys would count as
  // equal.
  return trustedKey && own && *trustedKey == *own;
}

QNAppSignerIdentityView view(const QNAppSignerIdentity& identity, bool shared) {
  QNAppSignerIdentityView v;
  v.exists = true;
  v.displayName = identity.displayName;
  v.publisherId = identity.publisherId;
  v.publisherRole = identity.publisherRole;
  v.publisherStatus = identity.publisherStatus;
  v.labelText = identity.labelText;
  v.keyId = identity.keyId;
  v.algorithm = identity.algorithm;
  v.publicKeyFingerprint = publicKeyFingerprintForPublicKey(identityPublicKey(identity));
  v.createdAt = identity.createdAt;
  v.sharedInstallReady = shared;
  return v;
}

Status verifyPackageWithPublicKey(QNAppPackage& package, std::string_view publicKey) {
  if (publicKey.size() != kEd25519PublicKeySize) return Fail("签名公钥无效");
  // The digest is computed from the payload and compared before the signature is looked at, so a
  // damaged payload gets its own message.
  auto digest = package.PayloadSHA256();
  if (!digest) return Fail(digest.error());
  // Hex digits may be in either case.
  if (!EqualFold(*digest, package.meta().payload.sha256)) return Fail("应用包可能已损坏或被篡改");
  // The message is built from the header, the meta, the digest just computed and the payload size,
  // so the meta's own claim about the digest is not what gets verified.
  const std::string message =
      qnappSigningMessage(package.headerBytes(), package.metaBytes(), *digest, package.payloadSize());
  if (!Ed25519Verify(publicKey, message, package.signature())) return Fail("应用包签名无效");
  return Ok();
}

// Only paths are built here; the identity writers call ensureDir before they write.
QNAppSignerService::QNAppSignerService(const std::string& baseDir, std::optional<SignerAccount> account)
    : baseDir_(baseDir), dir_(path::Join({baseDir, "qnapp_signer"})), account_(std::move(account)) {}

std::string QNAppSignerService::identityPath() const { return path::Join({dir_, "identity.json"}); }
std::string QNAppSignerService::privateKeyPath() const { return path::Join({dir_, "private_key.pem"}); }
std::string QNAppSignerService::publicKeyPath() const { return path::Join({dir_, "public_key.pem"}); }

// The name the user gave wins over the account, and the account's publisher names win over its
// user names.
std::string QNAppSignerService::localSignerDisplayName(std::string_view ownName) const {
  const std::string own = trimmed(ownName);
  if (!own.empty()) return own;
  if (!account_) return kDefaultSignerName;
  return firstNonEmptyString({account_->publisherDisplayName, account_->publisherName, account_->userName,
                              account_->userDisplayName, kDefaultSignerName});
}

// The folder holds the private key: private (0700) whether it is made here or found wider.
Status QNAppSignerService::ensureDir() const {
  if (auto st = MkdirAll(dir_, 0700); !st) return st;
  struct stat st {};
  // lstat looks at the name itself, so a symlink to a folder fails the next test with ENOTDIR
  // instead of being followed.
  if (::lstat(dir_.c_str(), &st) != 0) return Fail(Error::System("stat", dir_, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::System("mkdir", dir_, ENOTDIR));
  // The mask leaves just the permission bits. A folder found at 0755 or at 0500 is set to 0700;
  // one already at 0700 is left alone.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) {
    return Fail(Error::System("chmod", dir_, errno));
  }
  return Ok();
}

// identity.json through a fresh temporary file renamed over it: a link or a wider file
// planted at the name is replaced, never written through.
Status QNAppSignerService::writeIdentityMetadata(const QNAppSignerIdentity& identity) const {
  if (auto st = ensureDir(); !st) return st;
  return WriteFileAtomic(identityPath(), EncodeRecordJSON(identity, 2), 0600);
}

Status QNAppSignerService::writeIdentityFiles(const SecretBytes& privateKey,
                                              const QNAppSignerIdentity& identity) const {
  // Both PEM texts are made before the disk is touched, so an encoding failure leaves the stored
  // identity as it was.
  auto privatePEM = EncodeEd25519PrivateKeyPEM(privateKey);
  if (!privatePEM) return Fail(privatePEM.error());
  SecretBytes privateText(std::move(*privatePEM));  // wiped when it goes
  auto publicKey = identityPublicKey(identity);
  auto publicPEM = EncodeEd25519PublicKeyPEM(publicKey.value_or(""));
  if (!publicPEM) return Fail(publicPEM.error());
  if (auto st = ensureDir(); !st) return st;
  if (auto st = WriteFileAtomic(privateKeyPath(), privateText.view(), 0600); !st) return st;
  if (auto st = WriteFileAtomic(publicKeyPath(), *publicPEM, 0644); !st) return st;
  // The record goes last: loadIdentity reads it first, so a first identity is not seen until its
  // key files are in place. If a regeneration stops after the private key, resolveSigningIdentity
  // brings the old record's public key into line with that file.
  return writeIdentityMetadata(identity);
}

// Derives name, role, status, publisher id and label afresh from the user's name, the account and
// the key, whatever the record said. Key id, algorithm, public key, creation time and ownName are
// kept.
Result<QNAppSignerIdentity> QNAppSignerService::localizeIdentity(QNAppSignerIdentity identity) const {
  identity.displayName = localSignerDisplayName(identity.ownName);
  identity.publisherRole = "normal";
  identity.publisherStatus = "active";
  auto publisher = localPublisherIDForPublicKey(identityPublicKey(identity));
  if (!publisher) return Fail(publisher.error());
  identity.publisherId = std::move(*publisher);
  identity.labelText = firstNonEmptyString({identity.displayName, "自签"});
  return identity;
}

Result<std::optional<ResolvedSigningIdentity>> QNAppSignerService::resolveAuthorizedSharedIdentity() const {
  using None = std::optional<ResolvedSigningIdentity>;
  if (!account_) return None();
  const SignerAccount& a = *account_;
  const std::string role = trimmed(a.publisherRole);
  if (role != "official" && role != "kol") return None();

  // The candidates: the profile's current key, the official keys for an official account,
  // the publisher's own keys; each once, then ordered by key id.
  const auto active = activeTrustedSigningKeys();
  std::vector<TrustedSigningKey> candidates;
  // A key can qualify by several of the rules below; the first copy stays.
  auto add = [&](const TrustedSigningKey& k) {
    for (const auto& c : candidates) {
      if (c.keyId == k.keyId) return;
    }
    candidates.push_back(k);
  };
  const std::string currentKeyId = trimmed(a.currentKeyId);
  const std::string publisherId = trimmed(a.publisherId);
  if (!currentKeyId.empty()) {
    // The profile's key counts only while it is among the active trusted keys.
    if (auto it = active.find(currentKeyId); it != active.end()) add(it->second);
  }
  for (const auto& [id, k] : active) {
    // An official account may use any active official key, whatever publisher id that key carries.
    if (role == "official" && trimmed(k.publisherRole) == "official") add(k);
    if (!publisherId.empty() && trimmed(k.publisherId) == publisherId) add(k);
  }
  // The profile's key was added first but gets no preference: with the current key "k2" and
  // another candidate "k1", "k1" is tried first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TrustedSigningKey& x, const TrustedSigningKey& y) { return x.keyId < y.keyId; });

  for (const auto& candidate : candidates) {
    auto publicKey = decodeTrustedPublicKey(candidate);
    if (!publicKey) continue;
    auto privateKey = loadTrustedPrivateKey(candidate.keyId, *publicKey);
    // A key file that exists but cannot be used ends the whole search, while a key without a
    // matching file just gives way to the next candidate.
    if (!privateKey) return Fail(privateKey.error());
    if (!*privateKey) continue;
    const std::string half = Ed25519PublicKeyOf(**privateKey);
    const std::string fingerprint = trimmed(a.publicKeyFingerprint);
    // The account's fingerprint describes its current key, so it is held against that candidate
    // alone, and a blank fingerprint checks nothing.
    if (!currentKeyId.empty() && currentKeyId == candidate.keyId && !fingerprint.empty() &&
        fingerprint != publicKeyFingerprintForPublicKey(*publicKey)) {
      continue;
    }
    QNAppSignerIdentity id;
    id.displayName = firstNonEmptyString({a.publisherDisplayName, a.userName, a.userDisplayName, a.publisherName,
                                          candidate.displayName, kDefaultSignerName});
    id.publisherId = publisherId;
    if (id.publisherId.empty()) {
      // Nothing of a shared identity is stored here, so an account without a publisher id gets a
      // new random one at each resolve.
      auto fresh = randomID("self");
      if (!fresh) return Fail(fresh.error());
      id.publisherId = std::move(*fresh);
    }
    // The role is the account's, not the trusted key's.
    id.publisherRole = role;
    id.publisherStatus = firstNonEmptyString({a.publisherStatus, "active"});
    if (role == "official") {
      id.labelText = firstNonEmptyString({a.publisherLabelText, "官方"});
    } else {
      id.labelText = firstNonEmptyString({a.kolDisplayName, a.publisherDisplayName, a.publisherName, a.userName,
                                          a.userDisplayName, "KOL"});
    }
    id.keyId = candidate.keyId;
    id.algorithm = "Ed25519";
    id.publicKeyBase64 = Base64Encode(half);
    // This is the time of resolving, in whole seconds, not the age of the key.
    id.createdAt = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(SystemClock().Now()));
    // The flag needs no lookup: the key came from the active trusted keys and its private half was
    // matched against it.
    return None(ResolvedSigningIdentity{std::move(id), std::move(**privateKey), true});
  }
  return None();
}

Result<QNAppSignerIdentity> QNAppSignerService::normalizeStoredIdentity(QNAppSignerIdentity identity) const {
  if (trimmed(identity.algorithm).empty()) identity.algorithm = "Ed25519";
  if (trimmed(identity.publisherStatus).empty()) identity.publisherStatus = "active";
  if (trimmed(identity.displayName).empty()) identity.displayName = localSignerDisplayName(identity.ownName);
  if (trimmed(identity.publisherRole).empty()) identity.publisherRole = "normal";
  // A failed lookup counts as no shared identity here, so the record is localized instead of the
  // load failing.
  auto shared = resolveAuthorizedSharedIdentity();
  const bool found = shared && shared->has_value();
  // A role other than "normal" survives only while the shared identity backs it with the same key.
  // A record saying "kol" becomes "normal" once there is no account.
  if (trimmed(identity.publisherRole) != "normal" && found &&
      identityMatchesSigningKey(identity, (*shared)->identity)) {
    return identity;
  }
  return localizeIdentity(std::move(identity));
}

Result<QNAppSignerIdentity> QNAppSignerService::loadIdentity() const {
  auto stored = readIdentityFile(identityPath());
  if (!stored) return Fail(stored.error());
  // This comes before normalizing, which would fill in the display name and publisher id and so
  // hide an incomplete record.
  if (trimmed(stored->displayName).empty() || trimmed(stored->keyId).empty() ||
      trimmed(stored->publisherId).empty()) {
    return Fail("本机签名身份不完整，请重新生成");
  }
  struct stat st {};
  if (::stat(privateKeyPath().c_str(), &st) != 0) return Fail(Error::System("stat", privateKeyPath(), errno));
  auto normalized = normalizeStoredIdentity(*stored);
  if (!normalized) return Fail(normalized.error());
  // Writing only on a difference keeps plain reads from touching the disk. When an identity has no
  // name of its own and the account's name changes from "A" to "B", the next load stores "B" as
  // display name and label.
  if (!(*normalized == *stored)) {
    if (auto w = writeIdentityMetadata(*normalized); !w) return Fail(w.error());
  }
  return std::move(*normalized);
}

Result<ResolvedSigningIdentity> QNAppSignerService::resolveSigningIdentity() const {
  auto shared = resolveAuthorizedSharedIdentity();
  // An error in the shared lookup stops signing rather than falling back to the local key.
  if (!shared) return Fail(shared.error());
  if (*shared) return std::move(**shared);
  auto identity = loadIdentity();
  if (!identity) return Fail(identity.error());
  auto privateKey = LoadPrivateKeyFromFile(privateKeyPath());
  if (!privateKey) return Fail(privateKey.error());
  const std::string half = Ed25519PublicKeyOf(*privateKey);
  // The private key file decides: a record whose public key differs or does not decode is
  // rewritten to match it.
  if (identityPublicKey(*identity) != std::optional<std::string>(half)) {
    identity->publicKeyBase64 = Base64Encode(half);
    // A normal publisher id is derived from the key and must follow it; for other roles it stays
    // as stored.
    if (trimmed(identity->publisherRole) == "normal") {
      auto publisher = localPublisherIDForPublicKey(half);
      if (!publisher) return Fail(publisher.error());
      identity->publisherId = std::move(*publisher);
    }
    if (auto w = writeIdentityMetadata(*identity); !w) return Fail(w.error());
  }
  // This must follow the correction above, since it compares the public key, and precede the
  // return, which moves the identity away.
  const bool ready = sharedInstallReady(*identity);
  return ResolvedSigningIdentity{std::move(*identity), std::move(*privateKey), ready};
}

Result<QNAppSignerIdentityView> QNAppSignerService::GetIdentity() const {
  auto shared = resolveAuthorizedSharedIdentity();
  if (!shared) return Fail(shared.error());
  if (*shared) return view((*shared)->identity, true);
  auto identity = loadIdentity();
  if (!identity) {
    // A missing record or private key is the ordinary state before an identity is made, so the
    // view says exists = false.
    if (identity.error().IsNotExist()) return QNAppSignerIdentityView{};
    return Fail(identity.error());
  }
  return view(*identity, sharedInstallReady(*identity));
}

namespace {

// The name a user gives an identity, trimmed: at most 64 characters and none of them a
// control character (it is shown in every package the identity signs).
constexpr size_t kIdentityNameMax = 64;
Result<std::string> checkedIdentityName(std::string_view name) {
  std::string n = trimmed(name);
  // Characters are counted, not bytes: 64 Chinese characters of 3 bytes each take 192 bytes and
  // pass.
  if (CountRunes(n) > kIdentityNameMax) return Fail(Error("签名身份名称不能超过 64 个字符"));
  for (size_t i = 0; i < n.size();) {
    const DecodedRune r = DecodeRune(std::string_view(n).substr(i));
    // Refuses 0x00 to 0x1f and 0x7f to 0x9f; 0xa0 is the first accepted again. A decoded size of 0
    // is refused too, as the loop would not advance.
    if (r.size == 0 || r.rune < 0x20 || (r.rune >= 0x7f && r.rune < 0xa0)) {
      return Fail(Error("签名身份名称不能包含控制字符"));
    }
    i += r.size;
  }
  return n;
}

}  // namespace

Result<QNAppSignerIdentityView> QNAppSignerService::CreateIdentity(bool regenerate, std::string_view name) const {
  auto own = checkedIdentityName(name);
  if (!own) return Fail(own.error());
  if (own->empty() && regenerate) {
    // A new key keeps the name the identity was given.
    if (auto stored = readIdentityFile(identityPath())) *own = stored->ownName;
  }
  if (!regenerate) {
    auto current = GetIdentity();
    if (!current) return Fail(current.error());
    // An existing identity is returned as it is, and a name passed in is not applied to it.
    if (current->exists) return current;
  }
  // GetIdentity has already covered this when regenerate is false; with true, it keeps a shared
  // identity from being shadowed by a new local key.
  auto shared = resolveAuthorizedSharedIdentity();
  if (!shared) return Fail(shared.error());
  if (*shared) return view((*shared)->identity, true);

  auto privateKey = GenerateEd25519PrivateKey();
  if (!privateKey) return Fail(privateKey.error());
  const std::string publicKey = Ed25519PublicKeyOf(*privateKey);
  QNAppSignerIdentity identity;
  identity.ownName = *own;
  identity.displayName = localSignerDisplayName(identity.ownName);
  auto publisher = localPublisherIDForPublicKey(publicKey);
  if (!publisher) return Fail(publisher.error());
  identity.publisherId = std::move(*publisher);
  identity.publisherRole = "normal";
  identity.publisherStatus = "active";
  identity.labelText = firstNonEmptyString({identity.displayName, "自签"});
  // The key id is random, unlike the publisher id, which is derived from the public key.
  auto keyId = randomID("key");
  if (!keyId) return Fail(keyId.error());
  identity.keyId = std::move(*keyId);
  identity.algorithm = "Ed25519";
  identity.publicKeyBase64 = Base64Encode(publicKey);
  identity.createdAt = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(SystemClock().Now()));
  if (auto st = writeIdentityFiles(*privateKey, identity); !st) return Fail(st.error());
  // A key with a fresh random id is not among the trusted keys, so other machines do not accept it
  // as trusted.
  return view(identity, false);
}

}  // namespace quarnel::packages
