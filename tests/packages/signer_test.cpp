// The signing identity on real files: the three key files with their modes, loading with
// its corrections, the shared publisher identity from trusted keys and key files, and the
// check of a container against one public key. openssl reads the written key files.
#include "packages/signer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "packages/container/container_fixture.h"
#include "packages/keys/key_files.h"
#include "packages/package_test_support.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::RunCommand;
using testing::ShellQuote;
namespace fs = std::filesystem;

// regex_match has to cover the whole string, so the patterns need no anchors: a key id with 33 hex
// digits fails "key-[0-9a-f]{32}".
bool fullMatch(const std::string& s, const std::string& pattern) { return std::regex_match(s, std::regex(pattern)); }

// lstat looks at the path itself, so a link standing where a file should be is not hidden behind
// its target's mode. The mask keeps only the permission bits, without the file type.
unsigned signerModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A file that cannot be read or parsed fails the test here and yields a null value, so the caller
// runs on after the failure is recorded.
json readJSON(const std::string& p) {
  auto j = ReadJSONFile(p);
  EXPECT_TRUE(j) << p;
  return j ? *j : json();
}

// A trusted key of a publisher whose private key the test writes to a file.
struct PublisherKey {
  std::string keyId;
  SecretBytes privateKey;
  TrustedSigningKey trusted;
};

// The trusted record's public key is derived from the private key made here, so the two halves
// match. A test that needs a mismatch has to bring in a second key.
PublisherKey makePublisherKey(const std::string& keyId, const std::string& role, const std::string& publisherId) {
  PublisherKey k;
  k.keyId = keyId;
  k.privateKey = GenerateEd25519PrivateKey().value();
  k.trusted.keyId = keyId;
  k.trusted.algorithm = "Ed25519";
  k.trusted.publicKeyBase64 = Base64Encode(Ed25519PublicKeyOf(k.privateKey));
  k.trusted.status = "active";
  k.trusted.publisherRole = role;
  k.trusted.publisherId = publisherId;
  return k;
}

// ASSERT_TRUE leaves only this helper, not the test that called it: when encoding fails no file is
// written, and the test goes on with a recorded failure.
void writePrivateKeyFile(const std::string& path, const SecretBytes& key) {
  auto pem = EncodeEd25519PrivateKeyPEM(key);
  ASSERT_TRUE(pem);
  WriteFileOrDie(path, *pem);
}

// Each test gets its own base folder and its own HOME, so no key files of the real user are found.
// The order of the members matters: home_ has to be built before homeEnv_, whose initializer reads
// its path. The key file variable gets no value here; the one test that needs it sets its own.
class SignerTest : public ::testing::Test {
 protected:
  TestDir base_;
  TestDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv keyFileEnv_{"QUARNEL_QNAPP_SIGNING_PRIVATE_KEY_FILE", std::nullopt};
  // Spelled out here so that a test can prepare the folder, or plant something in it, before a
  // service has run.
  std::string dir() const { return base_.Sub("qnapp_signer"); }
};

TEST_F(SignerTest, CreateWritesThreeFilesWithTheirModesInAPrivateFolder) {
  REQUIRE_COMPONENT(testing::ToolMissing("openssl"));
  // The engine makes the folder 0755 with the other base folders; the signer narrows it.
  ASSERT_TRUE(MkdirAll(dir(), 0755));
  ::chmod(dir().c_str(), 0755);
  QNAppSignerService signer(base_.path());
  auto made = signer.CreateIdentity(false);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->exists);
  EXPECT_FALSE(made->sharedInstallReady);
  // A local identity's publisher id carries 16 hex digits, while the shared official identity and
  // localPublisherIDForPublicKey further down give 32. The patterns are not interchangeable.
  EXPECT_TRUE(fullMatch(made->keyId, "key-[0-9a-f]{32}")) << made->keyId;
  EXPECT_TRUE(fullMatch(made->publisherId, "self-[0-9a-f]{16}")) << made->publisherId;
  EXPECT_EQ(made->displayName, "Quarnel 用户");
  EXPECT_EQ(made->labelText, "Quarnel 用户");
  EXPECT_EQ(made->publisherRole, "normal");
  EXPECT_EQ(made->publisherStatus, "active");
  EXPECT_EQ(made->algorithm, "Ed25519");
  EXPECT_TRUE(fullMatch(made->publicKeyFingerprint, "SHA256:[0-9a-f]{64}"));
  EXPECT_TRUE(fullMatch(made->createdAt, R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")) << made->createdAt;

  // The folder began as 0755, so 0700 proves that an existing folder is narrowed too, not just a
  // newly made one. Only the public key may be read by others.
  EXPECT_EQ(signerModeOf(dir()), 0700u);
  EXPECT_EQ(signerModeOf(signer.privateKeyPath()), 0600u);
  EXPECT_EQ(signerModeOf(signer.publicKeyPath()), 0644u);
  EXPECT_EQ(signerModeOf(signer.identityPath()), 0600u);

  // openssl reads the private key as Ed25519, and its public half is public_key.pem.
  auto text = RunCommand("openssl pkey -noout -text -in " + ShellQuote(signer.privateKeyPath()));
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("ED25519 Private-Key"), std::string::npos) << text.output;
  // cmp compares the public key openssl derives, on its standard input, with the stored file byte
  // for byte. The pipeline's status is that of cmp, and if openssl fails and prints nothing, cmp
  // still reports a difference from the non-empty file.
  auto same = RunCommand("openssl pkey -pubout -in " + ShellQuote(signer.privateKeyPath()) + " | cmp - " +
                         ShellQuote(signer.publicKeyPath()));
  EXPECT_EQ(same.status, 0) << same.output;

  // identity.json: the record in its key order; the fingerprint is only in the view.
  const json stored = readJSON(signer.identityPath());
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // A plain json object sorts its keys, so the order in the file can only be seen through the
  // ordered parser. Comparing the whole list also catches an extra field, such as a stored
  // fingerprint, or an ownName when no name was given.
  auto ordered = ParseOrderedJSON(ReadFileOrEmpty(signer.identityPath()));
  ASSERT_TRUE(ordered);
  std::vector<std::string> order;
  for (auto& [k, v] : ordered->items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"displayName", "publisherId", "publisherRole", "publisherStatus",
                                             "labelText", "keyId", "algorithm", "publicKeyBase64", "createdAt"}));
  EXPECT_EQ(ReadFileOrEmpty(signer.privateKeyPath()).find(stored["publicKeyBase64"].get<std::string>()),
            std::string::npos);

  // A second create without regenerating returns the same identity; regenerating replaces it.
  auto again = signer.CreateIdentity(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keyId, made->keyId);
  auto fresh = signer.CreateIdentity(true);
  ASSERT_TRUE(fresh);
  // The publisher id comes from the key, so a new key pair changes both ids.
  EXPECT_NE(fresh->keyId, made->keyId);
  EXPECT_NE(fresh->publisherId, made->publisherId);
}

// The name a user gives the identity is its display name and label, wins over the account's
// name on every load, is kept by a new key, and is checked before anything is written.
TEST_F(SignerTest, NamedIdentityKeepsItsName) {
  SignerAccount account;
  account.userName = "alice";
  QNAppSignerService signer(base_.path(), account);
  // 65 characters is one past the limit of 64. The bytes c2 85 are the UTF-8 form of U+0085, a
  // control character that a check for bytes below 0x20 would miss.
  struct {
    const char* name;
    std::string given;
    std::string want;  // the refusal
  } refused[] = {
      {"65 characters", std::string(65, 'n'), "签名身份名称不能超过 64 个字符"},
      {"a line break", "Ann\nLee", "签名身份名称不能包含控制字符"},
      {"a C1 control", "Ann\xc2\x85Lee", "签名身份名称不能包含控制字符"},
  };
  for (const auto& c : refused) {
    auto r = signer.CreateIdentity(false, c.given);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The cases share one signer and folder, so a refusal that left a record behind would show up
    // here.
    EXPECT_FALSE(fs::exists(signer.identityPath())) << c.name;
  }

  // The spaces around the name are trimmed before it is stored and shown.
  auto made = signer.CreateIdentity(false, "  示例工作室  ");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->displayName, "示例工作室");
  EXPECT_EQ(made->labelText, "示例工作室");
  // The given name is kept in a field of its own, which the record of an unnamed identity does not
  // have. It is what lets a load prefer this name to the account's "alice".
  EXPECT_EQ(readJSON(signer.identityPath())["ownName"], "示例工作室");
  auto loaded = signer.GetIdentity();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->displayName, "示例工作室");
  // No name is passed this time, so it has to be carried over from the stored record although the
  // key is replaced.
  auto fresh = signer.CreateIdentity(true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->keyId, made->keyId);
  EXPECT_EQ(fresh->displayName, "示例工作室");
}

TEST_F(SignerTest, MissingPrivateKeyMeansNoIdentity) {
  QNAppSignerService signer(base_.path());
  auto none = signer.GetIdentity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  // The exact text pins that unset fields are left out: without an identity only the two flags are
  // written.
  EXPECT_EQ(EncodeRecordJSON(*none, -1), R"({"exists":false,"sharedInstallReady":false})");

  auto made = signer.CreateIdentity(false);
  ASSERT_TRUE(made);
  // Only the private key goes; the record and the public key stay behind. Those leftovers must
  // read as no identity, not as an error.
  ASSERT_EQ(::unlink(signer.privateKeyPath().c_str()), 0);
  auto gone = signer.GetIdentity();
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->exists);
  EXPECT_FALSE(gone->sharedInstallReady);
  // Viewing reports a missing identity as a normal result, but signing cannot go on without a key.
  // It fails with a not-exist error, which callers can tell from a damaged identity.
  auto signing = signer.resolveSigningIdentity();
  ASSERT_FALSE(signing);
  EXPECT_TRUE(signing.error().IsNotExist());

  // Even without the regenerate flag a new pair is made, because nothing usable is left to return.
  // The changed key id shows that the leftover record was not reused.
  auto remade = signer.CreateIdentity(false);
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->keyId, made->keyId);
  EXPECT_TRUE(fs::exists(signer.privateKeyPath()));
}

TEST_F(SignerTest, IncompleteIdentityIsReported) {
  QNAppSignerService signer(base_.path());
  ASSERT_TRUE(signer.CreateIdentity(false));
  json stored = readJSON(signer.identityPath());
  // A key id of two spaces counts as missing, so the check has to look past mere non-emptiness.
  stored["keyId"] = "  ";
  WriteFileOrDie(signer.identityPath(), stored.dump());
  auto got = signer.GetIdentity();
  // With the private key still there, a broken record is an error rather than "no identity", so
  // the user is told to regenerate instead of silently getting a new key.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "本机签名身份不完整，请重新生成");
  // Regenerating replaces the broken files.
  auto fresh = signer.CreateIdentity(true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(signer.GetIdentity()->exists);
}

TEST_F(SignerTest, StoredOfficialRoleWithoutItsKeyBecomesLocalAndIsWrittenBack) {
  QNAppSignerService signer(base_.path());
  auto made = signer.CreateIdentity(false);
  ASSERT_TRUE(made);
  json stored = readJSON(signer.identityPath());
  // The record claims an official role, but neither the account nor a trusted key backs it.
  // Loading must not take the role from the file, nor the status, label, publisher id or name
  // stored beside it.
  stored["publisherRole"] = "official";
  stored["publisherStatus"] = "suspended";
  stored["labelText"] = "官方";
  stored["publisherId"] = "maker";
  stored["displayName"] = "Maker";
  WriteFileOrDie(signer.identityPath(), stored.dump(2));

  SignerAccount account;
  account.userName = "  alice ";
  // A second service over the same folder, since the account is handed over at construction. The
  // spaces around its user name have to be trimmed before the name is shown.
  QNAppSignerService withAccount(base_.path(), account);
  auto loaded = withAccount.loadIdentity();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->publisherRole, "normal");
  EXPECT_EQ(loaded->publisherStatus, "active");
  EXPECT_EQ(loaded->displayName, "alice");
  EXPECT_EQ(loaded->labelText, "alice");
  EXPECT_EQ(loaded->publisherId, made->publisherId);  // from the key again
  EXPECT_EQ(loaded->keyId, made->keyId);
  // Reading the file again shows that the correction was saved and not merely applied to the
  // returned value. Rewriting must also leave the record at 0600.
  const json written = readJSON(signer.identityPath());
  EXPECT_EQ(written["publisherRole"], "normal");
  EXPECT_EQ(written["displayName"], "alice");
  EXPECT_EQ(signerModeOf(signer.identityPath()), 0600u);
}

TEST_F(SignerTest, SigningCorrectsAPublicKeyThatDoesNotMatchThePrivateKey) {
  QNAppSignerService signer(base_.path());
  auto made = signer.CreateIdentity(false);
  ASSERT_TRUE(made);
  auto other = GenerateEd25519PrivateKey().value();
  json stored = readJSON(signer.identityPath());
  // The record now names the public half of an unrelated pair and a made-up publisher id. The
  // private key file decides: both fields are derived from it again, so the publisher id returns
  // to its first value.
  stored["publicKeyBase64"] = Base64Encode(Ed25519PublicKeyOf(other));
  stored["publisherId"] = "self-0000000000000000";
  WriteFileOrDie(signer.identityPath(), stored.dump(2));

  auto resolved = signer.resolveSigningIdentity();
  ASSERT_TRUE(resolved) << resolved.error().message();
  auto fileKey = LoadPrivateKeyFromFile(signer.privateKeyPath()).value();
  EXPECT_EQ(resolved->identity.publicKeyBase64, Base64Encode(Ed25519PublicKeyOf(fileKey)));
  EXPECT_EQ(resolved->identity.publisherId, made->publisherId);
  // Comparing inside EXPECT_TRUE keeps the key bytes out of a failure message, where EXPECT_EQ
  // would print its operands.
  EXPECT_TRUE(resolved->privateKey == fileKey);
  const json written = readJSON(signer.identityPath());
  EXPECT_EQ(written["publicKeyBase64"], Base64Encode(Ed25519PublicKeyOf(fileKey)));
  EXPECT_EQ(written["publisherId"], made->publisherId);
}

TEST_F(SignerTest, PlantedLinkAtThePrivateKeyIsReplacedAndItsTargetUntouched) {
  ASSERT_TRUE(MkdirAll(dir(), 0700));
  const std::string target = base_.Sub("elsewhere.pem");
  WriteFileOrDie(target, "do not touch");
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), (dir() + "/private_key.pem").c_str()), 0);
  QNAppSignerService signer(base_.path());
  ASSERT_TRUE(signer.CreateIdentity(true));
  // Writing through the link would change this text, and a chmod through it would turn 0644 into
  // 0600. Both unchanged means the link itself was replaced by a regular file.
  EXPECT_EQ(ReadFileOrEmpty(target), "do not touch");
  EXPECT_EQ(signerModeOf(target), 0644u);
  EXPECT_FALSE(fs::is_symlink(signer.privateKeyPath()));
  EXPECT_EQ(signerModeOf(signer.privateKeyPath()), 0600u);
  EXPECT_TRUE(LoadPrivateKeyFromFile(signer.privateKeyPath()));
}

TEST_F(SignerTest, SharedIdentityTakesTheLowerKeyIdAndWritesNothing) {
  // "pub-0" sorts first of the three but belongs to another publisher, so it must be passed over.
  // Of the two keys of pub-1, "pub-a" wins over "pub-b" although it is made second, so the order
  // of creation does not decide.
  PublisherKey a = makePublisherKey("pub-b", "kol", "pub-1");
  PublisherKey b = makePublisherKey("pub-a", "kol", "pub-1");
  PublisherKey stranger = makePublisherKey("pub-0", "kol", "pub-2");
  ScopedTrustedSigningKeysOverride keys(
      {{a.keyId, a.trusted}, {b.keyId, b.trusted}, {stranger.keyId, stranger.trusted}});
  for (const auto* k : {&a, &b, &stranger}) {
    // A home key file is found by its name, the key id followed by ".private.pem", so each trusted
    // key has its own file.
    writePrivateKeyFile(home_.Sub(".quar-nel/signing/" + k->keyId + ".private.pem"), k->privateKey);
  }
  SignerAccount account;
  account.publisherRole = " kol ";
  account.publisherId = "pub-1";
  account.publisherDisplayName = "Pub One";
  account.kolDisplayName = "Star";
  QNAppSignerService signer(base_.path(), account);

  // The result has three outcomes: an error, success with an empty optional when no shared
  // identity applies, and success with an identity. Callers must check both layers before using
  // it.
  auto shared = signer.resolveAuthorizedSharedIdentity();
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_TRUE(shared->has_value());
  const QNAppSignerIdentity& id = (*shared)->identity;
  EXPECT_EQ(id.keyId, "pub-a");
  EXPECT_EQ(id.publisherRole, "kol");
  EXPECT_EQ(id.labelText, "Star");
  EXPECT_EQ(id.displayName, "Pub One");
  EXPECT_EQ(id.publisherId, "pub-1");
  EXPECT_EQ(id.publicKeyBase64, b.trusted.publicKeyBase64);
  EXPECT_TRUE((*shared)->privateKey == b.privateKey);

  // Regenerating while the shared identity is there makes no local key.
  auto view = signer.CreateIdentity(true);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->keyId, "pub-a");
  EXPECT_TRUE(view->sharedInstallReady);
  // The local folder was never made, so neither resolving nor regenerating wrote an identity under
  // the base folder.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SignerTest, KeyFileFromTheEnvironmentThatMatchesNoCandidateFallsThroughToTheHomeFile) {
  PublisherKey official = makePublisherKey("off-1", "official", "maker");
  ScopedTrustedSigningKeysOverride keys({{official.keyId, official.trusted}});
  auto unrelated = GenerateEd25519PrivateKey().value();
  writePrivateKeyFile(home_.Sub("unrelated.pem"), unrelated);
  // The spaces around the path must be trimmed, or the file would not be found.
  ScopedEnv env("QUARNEL_QNAPP_SIGNING_PRIVATE_KEY_FILE", " " + home_.Sub("unrelated.pem") + " ");
  SignerAccount account;
  account.publisherRole = "official";
  QNAppSignerService signer(base_.path(), account);

  // Only the environment's file: no candidate accepted.
  auto none = signer.resolveAuthorizedSharedIdentity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The same signer finds the file added after its first attempt, so the outcome of a resolution
  // must not be cached.
  writePrivateKeyFile(home_.Sub(".quar-nel/signing/off-1.private.pem"), official.privateKey);
  auto found = signer.resolveAuthorizedSharedIdentity();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->identity.keyId, "off-1");
  EXPECT_EQ((*found)->identity.labelText, "官方");
  // The account has no publisher id, and the result is a "self-" id, not the "maker" of the
  // trusted record.
  EXPECT_TRUE(fullMatch((*found)->identity.publisherId, "self-[0-9a-f]{32}"));

  // An unreadable key file ends the resolution with its error.
  WriteFileOrDie(home_.Sub("unrelated.pem"), "not a key");
  // The home file still holds a good key, yet resolution does not fall through to it: a key that
  // matches no candidate is skipped, a file that cannot be parsed is an error. GetIdentity passes
  // that error on instead of showing a local identity.
  EXPECT_FALSE(signer.resolveAuthorizedSharedIdentity());
  EXPECT_FALSE(signer.GetIdentity());
}

TEST_F(SignerTest, LabelsAndPublisherNames) {
  // The first non-blank value wins: the KOL name, which counts only for the kol role, then the
  // label, the display name and last a default chosen by role. In the second row the KOL name is a
  // single space, so "Label" is taken; in the third the role is official, so "Star" is ignored and
  // the empty label leads to "Display".
  struct Case {
    std::string role, kol, label, display, want;
  } cases[] = {
      {"kol", " Star ", "Label", "Display", "Star"},
      {"kol", " ", "Label", "Display", "Label"},
      {"official", "Star", "", "Display", "Display"},
      {"official", "", "", "", "官方"},
      {"kol", "", "", "", "受信KOL"},
      {"", "", "", "", "受信发布者"},
  };
  for (const auto& c : cases) {
    TrustedSigningKey k;
    k.publisherRole = c.role;
    k.kolDisplayName = c.kol;
    k.labelText = c.label;
    k.displayName = c.display;
    EXPECT_EQ(trustedSigningLabel(k), c.want) << c.role << "/" << c.kol << "/" << c.label;
  }
  QNAppSignerIdentity id;
  id.publisherRole = "official";
  EXPECT_EQ(packagePublisherName(id), "Quarnel 官方");
  id.publisherRole = " kol";
  id.displayName = "Dee";
  EXPECT_EQ(packagePublisherName(id), "Dee");
  id.publisherRole = "normal";
  // The display name still wins over a label; only with both empty does the fixed default appear.
  id.labelText = "L";
  EXPECT_EQ(packagePublisherName(id), "Dee");
  id.displayName = "";
  id.labelText = "";
  EXPECT_EQ(packagePublisherName(id), "Quarnel 用户");

  // A key that does not decode has an empty fingerprint, but a publisher id is still derived, so a
  // well-formed id does not prove that the key is valid.
  id.publicKeyBase64 = "not base64";
  EXPECT_EQ(publicKeyFingerprintForPublicKey(identityPublicKey(id)), "");
  EXPECT_TRUE(fullMatch(localPublisherIDForPublicKey(identityPublicKey(id)).value(), "self-[0-9a-f]{32}"));
}

TEST_F(SignerTest, VerifyPackageWithPublicKey) {
  TestDir tmp;
  auto key = GenerateEd25519PrivateKey().value();
  const std::string zip = tmp.Sub("p.zip");
  testing::MakeZip(tmp, zip, {{"app.json", "{}"}, {"index.html", "x"}});
  testing::ContainerSpec spec;
  spec.zipPath = zip;
  const std::string good = tmp.Sub("good.qnapp");
  testing::WriteContainer(good, key, spec);
  const std::string badHash = tmp.Sub("bad-hash.qnapp");
  // 64 zeros have the length of a SHA-256 in hex, so the field stays well-formed and only its
  // value is wrong.
  spec.edit = [](QNAppHeader&, QNAppMeta& meta) { meta.payload.sha256 = std::string(64, '0'); };
  testing::WriteContainer(badHash, key, spec);

  auto pkg = OpenQNAppPackage(good).value();
  EXPECT_EQ(testing::ErrorOf(verifyPackageWithPublicKey(*pkg, Ed25519PublicKeyOf(key))), "");
  // A raw Ed25519 public key is 32 bytes; five are refused with a message of their own, distinct
  // from a failed signature.
  EXPECT_EQ(testing::ErrorOf(verifyPackageWithPublicKey(*pkg, "short")), "签名公钥无效");
  auto other = GenerateEd25519PrivateKey().value();
  EXPECT_EQ(testing::ErrorOf(verifyPackageWithPublicKey(*pkg, Ed25519PublicKeyOf(other))), "应用包签名无效");
  // Opening succeeds although the payload hash is false, so an opened package is not yet a
  // verified one.
  auto tampered = OpenQNAppPackage(badHash).value();
  EXPECT_EQ(testing::ErrorOf(verifyPackageWithPublicKey(*tampered, Ed25519PublicKeyOf(key))),
            "应用包可能已损坏或被篡改");
}

}  // namespace
}  // namespace quarnel::packages
