#include <gtest/gtest.h>

#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "packages/keys/key_files.h"
#include "packages/keys/trusted_keys.h"
#include "packages/package_test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::RunCommand;
using testing::ShellQuote;

std::string keysMessageOf(const Result<SecretBytes>& r) { return r ? std::string() : r.error().message(); }

TEST(KeyFiles, PEMRoundTripAndLenientReading) {
  TestDir tmp;
  auto key = GenerateEd25519PrivateKey();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 64u);
  auto pem = EncodeEd25519PrivateKeyPEM(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  WriteFileOrDie(tmp.Sub("private_key.pem"), *pem);
  auto back = LoadPrivateKeyFromFile(tmp.Sub("private_key.pem"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == *key);

  // Leading blank lines and trailing spaces are trimmed away.
  auto loose = ParseEd25519PrivateKey("\n\n  " + *pem + "   \n\n");
  ASSERT_TRUE(loose);
  EXPECT_TRUE(*loose == *key);

  // The public key file is PKIX: openssl reads it, and it names the key's public half.
  auto pub = EncodeEd25519PublicKeyPEM(Ed25519PublicKeyOf(*key));
  ASSERT_TRUE(pub);
  auto block = DecodeFirstPEMBlock(*pub);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->label, "PUBLIC KEY");
  auto raw = ParseEd25519PublicKeyPKIXDER(block->bytes);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, Ed25519PublicKeyOf(*key));

  // Base64 of the 64-byte key is accepted; of the 32-byte seed alone it is refused.
  auto b64 = ParseEd25519PrivateKey(Base64Encode(key->view()));
  ASSERT_TRUE(b64);
  EXPECT_TRUE(*b64 == *key);
  EXPECT_EQ(keysMessageOf(ParseEd25519PrivateKey(Base64Encode(key->view().substr(0, 32)))), "签名私钥长度不正确");
  EXPECT_EQ(keysMessageOf(ParseEd25519PrivateKey("  \n ")), "签名私钥不能为空");
  EXPECT_EQ(keysMessageOf(ParseEd25519PrivateKey("-----BEGIN PRIVATE KEY-----\nAAAA\n")), "无法解析签名私钥");
  EXPECT_FALSE(ParseEd25519PrivateKey("not base64!"));
}

TEST(KeyFiles, KeysFromOpenSSL) {
  REQUIRE_COMPONENT(testing::ToolMissing("openssl"));
  TestDir tmp;
  auto ed = RunCommand("openssl genpkey -algorithm ed25519 -out " + ShellQuote(tmp.Sub("ed.pem")));
  ASSERT_EQ(ed.status, 0) << ed.output;
  auto rsa = RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                        ShellQuote(tmp.Sub("rsa.pem")));
  ASSERT_EQ(rsa.status, 0) << rsa.output;
  auto pub = RunCommand("openssl pkey -in " + ShellQuote(tmp.Sub("ed.pem")) + " -pubout -out " +
                        ShellQuote(tmp.Sub("ed.pub.pem")));
  ASSERT_EQ(pub.status, 0) << pub.output;

  auto key = LoadPrivateKeyFromFile(tmp.Sub("ed.pem"));
  ASSERT_TRUE(key) << key.error().message();
  auto ours = EncodeEd25519PublicKeyPEM(Ed25519PublicKeyOf(*key));
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, ReadFileOrEmpty(tmp.Sub("ed.pub.pem")));
  EXPECT_EQ(keysMessageOf(LoadPrivateKeyFromFile(tmp.Sub("rsa.pem"))), "签名私钥必须为 Ed25519");

  // A signature of ours verifies with openssl, over the raw message.
  const std::string message = "QNAPP-SIGN-V1\nexample\n";
  auto sig = Ed25519Sign(*key, message);
  ASSERT_TRUE(sig);
  WriteFileOrDie(tmp.Sub("msg"), message);
  WriteFileOrDie(tmp.Sub("sig"), *sig);
  auto verified = RunCommand("openssl pkeyutl -verify -pubin -inkey " + ShellQuote(tmp.Sub("ed.pub.pem")) +
                             " -rawin -in " + ShellQuote(tmp.Sub("msg")) + " -sigfile " + ShellQuote(tmp.Sub("sig")));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKeyOf(*key), message, *sig));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKeyOf(*key), message + "x", *sig));
}

TEST(TrustedKeys, ActiveSet) {
  auto key = [](std::string id, std::string status, std::string label) {
    TrustedSigningKey k;
    k.keyId = std::move(id);
    k.status = std::move(status);
    k.labelText = std::move(label);
    return k;
  };
  auto active = activeKeysOf({key("a", "active", "1"), key("b", "revoked", ""), key("c", "Revoked", ""),
                              key("d", "", ""), key("a", "active", "2")});
  EXPECT_EQ(active.size(), 3u);
  EXPECT_EQ(active.count("b"), 0u);
  EXPECT_EQ(active.count("c"), 1u) << "the comparison is exact";
  EXPECT_EQ(active.at("a").labelText, "2") << "a later entry replaces an earlier one";

  TrustedSigningKey shortKey;
  shortKey.publicKeyBase64 = Base64Encode(std::string(31, 'k'));
  EXPECT_EQ(decodeTrustedPublicKey(shortKey).error().message(), "当前 Quarnel 不信任该应用包签名密钥");
  shortKey.publicKeyBase64 = "***";
  EXPECT_FALSE(decodeTrustedPublicKey(shortKey));
}

// A build from this repository trusts no signing key by construction: a maker's build supplies
// its own file, and tests supply their keys through the override.
TEST(TrustedKeys, TheCommittedFileTrustsNoKey) {
  auto all = loadTrustedSigningKeys();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(activeTrustedSigningKeys().empty());

  {
    ScopedTrustedSigningKeysOverride override(TrustedKeyMap{{"mine", TrustedSigningKey{}}});
    EXPECT_EQ(activeTrustedSigningKeys().count("mine"), 1u);
  }
  EXPECT_TRUE(activeTrustedSigningKeys().empty());
}

}  // namespace
}  // namespace quarnel::packages
