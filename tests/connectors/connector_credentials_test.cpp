// The connector credential store: sealed files in the connectors folder, keys in the secret
// store outside it. Python's cryptography package opens the files as an independent check of
// the format (nonce in front, AES-256-GCM, the account as additional data).
#include "connectors/connector_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::TempDir;

std::string runPython(const std::string& script) {
  std::string cmd = "python3 - 2>&1 <<'PYEOF'\n" + script + "\nPYEOF\n";
  std::string out = quarnel::testing::RunShell(cmd).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string cryptographyUnavailable() {
  return runPython("import cryptography.hazmat.primitives.ciphers.aead") == ""
             ? ""
             : "python3-cryptography is not installed (run scripts/setup.sh)";
}

struct StoreFixture {
  TempDir dir;
  std::string secure = dir.Sub("connectors/secure");
  std::string secrets = dir.Sub("home/secret-store");
  canvasConnectorOSCredentialStore store{secure, SecretStore(secrets)};
};

unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ConnectorCredentials, SealedFileOpensWithTheStoredKeyOnly) {
  REQUIRE_COMPONENT(cryptographyUnavailable());
  StoreFixture f;
  ASSERT_TRUE(f.store.SetToken(" SSH-Web ", "  tok-123  "));
  auto token = f.store.GetToken("ssh-web");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "tok-123");

  const std::string file = f.store.credentialPath("ssh-web");
  EXPECT_EQ(file, f.secure + "/" + SHA256Hex("connector:ssh-web") + ".credential");
  EXPECT_EQ(f.store.credentialPath(" SSH-WEB "), file);
  EXPECT_EQ(canvasConnectorCredentialAccount("  "), "connector:unknown");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(f.secure), 0700u);
  EXPECT_EQ(modeOf(f.secrets), 0700u);

  // Python finds the key item by its own hash of service, NUL and account, and opens the file.
  std::string opened = runPython(fmt::format(R"(
import base64, hashlib, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
name = hashlib.sha256(b"{service}\0connector:ssh-web:encryption-key").hexdigest()
item = os.path.join("{secrets}", name)
assert oct(os.stat(item).st_mode & 0o777) == "0o600", oct(os.stat(item).st_mode)
text = open(item).read()
assert len(text) == 43 and "=" not in text
key = base64.b64decode(text + "=")
data = open("{file}", "rb").read()
print(AESGCM(key).decrypt(data[:12], data[12:], b"connector:ssh-web").decode()))",
                                             fmt::arg("service", kConnectorCredentialService),
                                             fmt::arg("secrets", f.secrets), fmt::arg("file", file)));
  EXPECT_EQ(opened, R"({"authMode":"bearer","password":"tok-123"})");

  // The key never sits in the connectors folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir.Sub("connectors"))) {
    if (e.is_directory()) continue;
    EXPECT_EQ(e.path().extension(), ".credential") << e.path();
  }
}

TEST(ConnectorCredentials, FilesAreBoundToTheirInstanceAndFreshPerWrite) {
  StoreFixture f;
  canvasSSHCredential pw{"password", "hunter2", "", ""};
  ASSERT_TRUE(f.store.Set("a", pw));
  auto first = ReadFile(f.store.credentialPath("a"));
  ASSERT_TRUE(f.store.Set("a", pw));
  auto second = ReadFile(f.store.credentialPath("a"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->substr(0, 12), second->substr(0, 12));

  // b gets a key of its own; a's file copied to b's name does not open.
  ASSERT_TRUE(f.store.Set("b", canvasSSHCredential{"password", "other", "", ""}));
  std::filesystem::copy_file(f.store.credentialPath("a"), f.store.credentialPath("b"),
                             std::filesystem::copy_options::overwrite_existing);
  auto copied = f.store.Get("b");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(HasPrefix(copied.error().text(), "解密 SSH 安全凭据失败: ")) << copied.error().text();
  // Not a bearer record.
  EXPECT_EQ(f.store.GetToken("a").error().text(), "Connector 安全凭据不是 Bearer Token");
  EXPECT_EQ(f.store.SetToken("a", "  ").error().text(), "Bearer Token 不能为空");
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(f.secure)) {
    EXPECT_EQ(e.path().extension(), ".credential") << e.path();
  }
}

TEST(ConnectorCredentials, MissingBadAndLegacyItems) {
  StoreFixture f;
  SecretStore secrets(f.secrets);
  // Nothing stored: the secret store's not-found error; Delete of nothing succeeds.
  auto none = f.store.Get("x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsSecretNotFound(none.error()));
  EXPECT_TRUE(f.store.Delete("x"));

  // A key of the wrong size is never replaced.
  ASSERT_TRUE(secrets.Set(kConnectorCredentialService, "connector:bad:encryption-key", "c2hvcnQ"));
  EXPECT_EQ(f.store.Set("bad", canvasSSHCredential{"password", "p", "", ""}).error().text(),
            "系统安全凭据库中的 SSH 加密密钥无效");
  EXPECT_EQ(f.store.Get("bad").error().text(), "系统安全凭据库中的 SSH 加密密钥无效");

  // A lone legacy plain item is read while no key exists, and removed by the next Set.
  ASSERT_TRUE(secrets.Set(kConnectorCredentialService, "connector:old",
                          R"({"authMode":"private_key","privateKey":"KEY"})"));
  auto legacy = f.store.Get(" OLD ");
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(legacy->PrivateKey, "KEY");
  ASSERT_TRUE(f.store.Set("old", canvasSSHCredential{"password", "new", "", ""}));
  EXPECT_TRUE(IsSecretNotFound(secrets.Get(kConnectorCredentialService, "connector:old").error()));
  EXPECT_EQ(f.store.Get("old")->Password, "new");

  // Key present, file gone: the file system's error.
  std::filesystem::remove(f.store.credentialPath("old"));
  auto gone = f.store.Get("old");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotExist());

  // Delete removes the file and the key.
  ASSERT_TRUE(f.store.Set("old", canvasSSHCredential{"password", "new", "", ""}));
  ASSERT_TRUE(f.store.Delete("old"));
  EXPECT_FALSE(std::filesystem::exists(f.store.credentialPath("old")));
  EXPECT_TRUE(IsSecretNotFound(secrets.Get(kConnectorCredentialService, "connector:old:encryption-key").error()));
}

TEST(ConnectorCredentials, ValidateSSHCredential) {
  EXPECT_TRUE(validateCanvasSSHCredential(" Password ", " ", "", ""));
  EXPECT_EQ(validateCanvasSSHCredential("password", "", "", "").error().text(), "请填写 SSH 密码");
  EXPECT_EQ(validateCanvasSSHCredential("private_key", "", "  \n", "").error().text(), "请粘贴或选择 SSH 私钥");
  EXPECT_TRUE(validateCanvasSSHCredential("PRIVATE_KEY", "", "-----BEGIN", ""));
  EXPECT_EQ(validateCanvasSSHCredential("bearer", "t", "", "").error().text(), "SSH 认证方式无效");
}

}  // namespace
}  // namespace quarnel::connectors
