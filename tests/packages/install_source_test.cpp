// The install source: one table over every outcome with its exact texts, then the same
// description over real files (this machine's identity, a revoked key, a regenerated one).
#include "packages/install_record.h"

#include <gtest/gtest.h>

#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "packages/installed_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;

InstallRecord signedBy(const std::string& keyId, bool verified = true) {
  InstallRecord r;
  r.signingKeyId = keyId;
  r.signatureVerified = verified;
  return r;
}

TrustedSigningKey trusted(const std::string& id, const std::string& role) {
  TrustedSigningKey k;
  k.keyId = id;
  k.status = "active";
  k.publisherRole = role;
  return k;
}

QNAppSignerIdentity identity(const std::string& keyId, const std::string& role, const std::string& label,
                             const std::string& display) {
  QNAppSignerIdentity id;
  id.keyId = keyId;
  id.publisherRole = role;
  id.labelText = label;
  id.displayName = display;
  id.publisherId = "self-0123456789abcdef";
  return id;
}

TEST(InstallSource, EveryOutcome) {
  TrustedKeyMap keys;
  keys["kol-1"] = trusted("kol-1", "kol");
  keys["kol-1"].labelText = " KOL Label ";
  keys["kol-1"].displayName = "KOL Person";
  keys["off-1"] = trusted("off-1", "official");
  keys["pub-1"] = trusted("pub-1", " partner ");
  keys["pub-1"].publisherId = "partner-id";
  struct Case {
    std::string name;
    InstallRecord record;
    std::optional<QNAppSignerIdentity> local;
    InstallSource want;
  } cases[] = {
      {"blank key id", signedBy("   "), std::nullopt,
       {"unsigned", "未签名", "", "该应用来自旧格式或未签名包，Quarnel 没有可验证的发布者信息。",
        "未签名应用只建议在你确认来源可靠时使用。"}},
      {"not verified", signedBy("kol-1", false), std::nullopt,
       {"unsigned", "未签名", "", "该应用来自旧格式或未签名包，Quarnel 没有可验证的发布者信息。",
        "未签名应用只建议在你确认来源可靠时使用。"}},
      {"trusted kol", signedBy(" kol-1 "), std::nullopt,
       {"kol", "KOL Label", "KOL Person", "该应用使用受信 KOL 发布者密钥签名。", ""}},
      {"trusted official", signedBy("off-1"), std::nullopt,
       {"official", "官方", "off-1", "该应用使用 Quarnel 官方受信密钥签名。", ""}},
      {"trusted other role", signedBy("pub-1"), std::nullopt,
       {"trusted", "受信发布者", "partner-id", "该应用使用受信发布者密钥签名。", ""}},
      {"own kol", signedBy("own"), identity(" own ", "kol", "", "Dee"),
       {"kol", "Dee", "Dee", "该应用由当前设备的 KOL 发布者身份签发，并通过本机公钥校验。",
        "这是本机签发结果。若要在其他设备上保持相同标签，还需要同步受信公钥。"}},
      {"own official", signedBy("own"), identity("own", "official", "", "Dee"),
       {"official", "官方", "Quarnel 官方", "该应用由当前设备的官方发布者身份签发，并通过本机公钥校验。",
        "这是本机签发结果。若要在其他设备上显示为官方来源，还需要同步受信公钥。"}},
      {"own normal", signedBy("own"), identity("own", "normal", "Label", "Name"),
       {"self_signed", "Label", "Name", "该应用由当前设备自签，仅代表来源可追溯，不代表官方认证。",
        "自签应用适合私域分发，不等同于 Quarnel 官方认证。"}},
      {"own normal without names", signedBy("own"), identity("own", "normal", "", ""),
       {"self_signed", "自签", "self-0123456789abcdef", "该应用由当前设备自签，仅代表来源可追溯，不代表官方认证。",
        "自签应用适合私域分发，不等同于 Quarnel 官方认证。"}},
      {"another identity", signedBy("old"), identity("own", "normal", "", ""),
       {"signed_unknown", "未受信", "old", "该应用带有签名，但当前设备找不到对应的受信发布者信息。",
        "如果这本来应当是受信应用，请刷新授权状态并确认本机签名身份是否已同步。"}},
      {"no identity", signedBy(" old "), std::nullopt,
       {"signed_unknown", "未受信", "old", "该应用带有签名，但当前设备找不到对应的受信发布者信息。",
        "如果这本来应当是受信应用，请刷新授权状态并确认本机签名身份是否已同步。"}},
  };
  for (const auto& c : cases) {
    InstallSource got = describeInstallSourceFrom(c.record, keys, c.local);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.label, c.want.label) << c.name;
    EXPECT_EQ(got.displayName, c.want.displayName) << c.name;
    EXPECT_EQ(got.summary, c.want.summary) << c.name;
    EXPECT_EQ(got.warning, c.want.warning) << c.name;
  }
}

TEST(InstallSource, FromTheFilesOfThisMachine) {
  TestDir base;
  TestDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ResolvedSigningIdentity own = testing::OwnIdentity(base.path());
  QNAppSignerService signer(base.path());
  const std::string ownKey = own.identity.keyId;

  InstallSource self = describeInstallSource(signedBy(ownKey), signer);
  EXPECT_EQ(self.status, "self_signed");
  EXPECT_EQ(self.label, "Quarnel 用户");
  EXPECT_EQ(self.displayName, "Quarnel 用户");

  // A trusted key in use, then revoked: the same record describes as unknown.
  auto key = GenerateEd25519PrivateKey().value();
  TrustedSigningKey k = trusted("maker-1", "kol");
  k.publicKeyBase64 = Base64Encode(Ed25519PublicKeyOf(key));
  {
    ScopedTrustedSigningKeysOverride keys(activeKeysOf({k}));
    EXPECT_EQ(describeInstallSource(signedBy("maker-1"), signer).status, "kol");
  }
  k.status = "revoked";
  {
    ScopedTrustedSigningKeysOverride keys(activeKeysOf({k}));
    InstallSource revoked = describeInstallSource(signedBy("maker-1"), signer);
    EXPECT_EQ(revoked.status, "signed_unknown");
    EXPECT_EQ(revoked.label, "未受信");
    EXPECT_EQ(revoked.displayName, "maker-1");
  }

  // Regenerating the identity orphans what the old key signed.
  ASSERT_TRUE(signer.CreateIdentity(true));
  EXPECT_EQ(describeInstallSource(signedBy(ownKey), signer).status, "signed_unknown");
}

}  // namespace
}  // namespace quarnel::packages
