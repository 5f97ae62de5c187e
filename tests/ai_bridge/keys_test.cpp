// Provider keys at rest: sealed in secrets.json under the AI label and the installation's
// sealing secret, opened only on the way to a provider.
#include <sys/stat.h>

#include "base/encoding.h"
#include "base/process.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::ReadFileOrEmpty;
using ::quarnel::testing::WriteFileOrDie;

// Opens a stored key with python3-cryptography: SHA-256 of the label and the store's secret.
std::string openWithPython(const std::string& secretsPath, const std::string& providerId, const std::string& secret,
                           const std::string& label, std::string* why) {
  // Everything after the script reaches it as sys.argv[1] to sys.argv[4]: path, provider id,
  // secret, label. The digest runs over the label first and the secret second, so swapping either
  // the arguments or the concatenation gives another key. The first 12 decoded bytes are the
  // nonce; the rest is ciphertext with its tag, and no associated data is bound in.
  ProcessOptions o;
  o.program = "python3";
  o.args = {"-c",
            "import sys,json,base64,hashlib\n"
            "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
            "raw=base64.b64decode(json.load(open(sys.argv[1]))['providers'][sys.argv[2]],validate=True)\n"
            "key=hashlib.sha256(sys.argv[4].encode()+sys.argv[3].encode()).digest()\n"
            "sys.stdout.write(AESGCM(key).decrypt(raw[:12],raw[12:],None).decode())\n",
            secretsPath, providerId, secret, label};
  // Kept apart from the output so that a Python traceback ends up in *why and never mixes with the
  // decrypted key.
  o.error_output = ErrorOutputMode::kSeparate;
  auto r = RunProcess(o);
  // A process that could not be run and a script that exited non-zero both return an empty string;
  // only *why tells the two apart.
  if (!r) {
    *why = r.error().text();
    return "";
  }
  if (r->exit_code != 0) {
    *why = r->error_output;
    return "";
  }
  return r->output;
}

// Returns an empty string when the import works, otherwise the reason to report.
std::string pythonCryptographyMissing() {
  ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", "import cryptography"};
  auto r = RunProcess(o);
  if (!r || r->exit_code != 0) return "python3-cryptography is not installed";
  return "";
}

TEST_F(BridgeTest, AStoredKeyOpensWithTheLabelAndTheStoreSecret) {
  REQUIRE_COMPONENT(pythonCryptographyMissing());
  EXPECT_EQ(kAIBridgeSealLabel.size(), 26u);
  EXPECT_EQ(kAIBridgeSealLabel, "quarnel-ai-bridge-secret-1");
  // The blanks around both arguments are deliberate: the lookups below use the trimmed id and
  // expect the trimmed key.
  ASSERT_TRUE(bridge->SetProviderKey(" provider-ai-text-generate ", " sk-secret-1 "));
  auto secret = sealing->Get();
  ASSERT_TRUE(secret) << secret.error().text();
  std::string why;
  // Recomputing the key outside the C++ code pins the stored format. A changed label, hash or
  // nonce layout would still round-trip through the bridge, but it would fail here and leave
  // existing files unreadable.
  EXPECT_EQ(openWithPython(bridge->secretsPath(), "provider-ai-text-generate", *secret,
                           std::string(kAIBridgeSealLabel), &why),
            "sk-secret-1")
      << why;
  struct stat st{};
  ASSERT_EQ(::stat(bridge->secretsPath().c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFileOrEmpty(bridge->secretsPath()).find("sk-secret-1"), std::string::npos);
  auto key = bridge->getProviderKey("provider-ai-text-generate");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-secret-1");
  auto view = bridge->ConfigView();
  ASSERT_TRUE(view);
  // Relies on the default provider order, where index 0 is the text provider that just got its
  // key.
  EXPECT_TRUE(view->providers[0].configured);
  EXPECT_FALSE(view->providers[1].configured);
  EXPECT_EQ(EncodeJSON(toJSON(*view)).find("sk-secret-1"), std::string::npos);
}

TEST_F(BridgeTest, KeyOperationFailures) {
  auto st = bridge->SetProviderKey("", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "providerId 不能为空");
  ASSERT_TRUE(bridge->SetProviderKey("p", "old"));
  st = bridge->SetProviderKey("p", "   ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "API Key 不能为空");
  // A rejected blank key must leave the earlier one in place.
  EXPECT_EQ(*bridge->getProviderKey("p"), "old");
  st = bridge->ClearProviderKey(" ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "providerId 不能为空");

  // Stored values that do not open.
  struct Case {
    std::string stored;
    std::string want;
  };
  // The bounds come from the 12-byte nonce and the 16-byte tag. 11 bytes cannot hold a nonce, so
  // the data counts as malformed. 12 bytes are a nonce with nothing after it, and 27 are a nonce
  // plus 15 bytes, one short of a tag; both get past the length check and fail on opening.
  const std::vector<Case> cases = {
      {Base64Encode(std::string(11, 'x')), "AI Secret 数据无效"},
      {Base64Encode(std::string(12, 'x')), "AI Secret 无法解密"},
      {Base64Encode(std::string(27, 'x')), "AI Secret 无法解密"},
  };
  for (const auto& tc : cases) {
    // Written behind the bridge's back, so the bridge has to read the file again on each lookup
    // for these cases to work.
    WriteFileOrDie(bridge->secretsPath(), json{{"providers", {{"p", tc.stored}}}}.dump());
    auto got = bridge->getProviderKey("p");
    ASSERT_FALSE(got) << tc.want;
    EXPECT_EQ(got.error().text(), tc.want);
    EXPECT_TRUE(*bridge->hasProviderKey("p"));  // still counts as configured
  }
  // A key sealed under another installation's secret does not open here.
  AIBridgeOptions o;
  o.clock = &clock;
  // Same base path as the fixture's bridge but a different sealing secret, so only the secret
  // differs between the two services.
  o.sealing = std::make_shared<BridgeSealingSecret>(SecretStore(store.Sub("elsewhere")));
  AIBridgeService elsewhere(base.path(), &packages, o);
  ASSERT_TRUE(elsewhere.SetProviderKey("p", "k"));
  auto got = bridge->getProviderKey("p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "AI Secret 无法解密");

  // Blanks are no key.
  WriteFileOrDie(bridge->secretsPath(), json{{"providers", {{"p", "   "}}}}.dump());
  // Unlike the damaged values above, a blank entry is not an error: the lookup succeeds with an
  // empty key.
  EXPECT_FALSE(*bridge->hasProviderKey("p"));
  EXPECT_EQ(*bridge->getProviderKey("p"), "");
}

TEST_F(BridgeTest, SettingOrClearingAKeyEmptiesTheTestState) {
  AIBridgeConfig c = defaultAIBridgeConfig(bridge->apiBaseURL());
  // Every provider starts with a full test state, so whatever is empty afterwards was emptied by
  // the two calls below.
  for (auto& p : c.providers) {
    p.lastTestedAt = "2026-03-01T09:00:00Z";
    p.lastStatus = "failed";
    p.lastError = "e";
    p.lastVerificationMode = "invocation";
    p.lastVerifiedAt = "2026-03-01T09:00:00Z";
  }
  ASSERT_TRUE(bridge->writeConfig(c));
  ASSERT_TRUE(bridge->SetProviderKey("provider-ai-text-generate", "k"));
  ASSERT_TRUE(bridge->ClearProviderKey("provider-ai-vision-analyze"));
  auto cfg = bridge->readConfig();
  ASSERT_TRUE(cfg);
  // Indexes 0 and 1 are the text and vision providers in the default order. The joined string is
  // empty only if all five fields are.
  for (int i = 0; i < 2; ++i) {
    const auto& p = cfg->providers[i];
    EXPECT_EQ(p.lastTestedAt + p.lastStatus + p.lastError + p.lastVerificationMode + p.lastVerifiedAt, "") << p.id;
  }
  // The third provider was not touched and serves as the control.
  EXPECT_EQ(cfg->providers[2].lastStatus, "failed");
  // Clearing a key that is not there rewrites the file and reports nothing.
  EXPECT_TRUE(bridge->ClearProviderKey("nobody"));
  EXPECT_TRUE(*bridge->hasProviderKey("provider-ai-text-generate"));
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing
