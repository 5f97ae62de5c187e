// AES-256-GCM sealing and the file-backed secret store.
#include "base/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/json.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::TempDir;

TEST(AESGCM, SealOpenAndTamper) {
  // A 32-byte key selects AES-256, and 12 bytes is the usual GCM nonce length.
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AESGCMSeal(key, nonce, "secret text", "aad");
  ASSERT_TRUE(sealed) << sealed.error().text();
  // GCM adds no padding: 11 bytes of text and the 16-byte tag make 27.
  EXPECT_EQ(sealed->size(), std::string("secret text").size() + 16);
  EXPECT_EQ(*AESGCMOpen(key, nonce, *sealed, "aad"), "secret text");
  // The additional data is authenticated but not part of the output, so the opener must supply the
  // same bytes again.
  EXPECT_FALSE(AESGCMOpen(key, nonce, *sealed, "other"));
  EXPECT_FALSE(AESGCMOpen(std::string(32, 'x'), nonce, *sealed, "aad"));
  std::string changed = *sealed;
  // One flipped bit in the cipher text is enough for the tag check to refuse the whole message.
  changed[0] ^= 1;
  EXPECT_EQ(AESGCMOpen(key, nonce, changed, "aad").error().text(), "cipher: message authentication failed");
  EXPECT_FALSE(AESGCMOpen(key, nonce, "short", "aad"));
  // 16 bytes would be a valid AES-128 key, yet it is refused, so a short key cannot quietly weaken
  // the sealing.
  EXPECT_EQ(AESGCMSeal(std::string(16, 'k'), nonce, "x", "").error().text(), "crypto/aes: invalid key size 16");
  // An empty plain text seals to the tag alone and opens again.
  auto empty = AESGCMSeal(key, nonce, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(*AESGCMOpen(key, nonce, *empty, ""), "");
}

TEST(SecretStore, ItemsAreFilesNamedByHashPrivateAndDistinctWhenMissing) {
  TempDir dir;
  SecretStore store(dir.Sub("store"));
  auto missing = store.Get("svc", "acct");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsSecretNotFound(missing.error()));
  // Deleting an item that does not exist reports not found; it does not count as success.
  EXPECT_TRUE(IsSecretNotFound(store.Delete("svc", "acct").error()));

  ASSERT_TRUE(store.Set("svc", "acct", "value-1"));
  // A second Set under the same names replaces the value without an error.
  ASSERT_TRUE(store.Set("svc", "acct", "value-2"));
  EXPECT_EQ(*store.Get("svc", "acct"), "value-2");
  // The name is fixed: SHA-256 of service, NUL, account.
  std::string name = std::string("svc") + '\0' + "acct";
  EXPECT_EQ(store.ItemPath("svc", "acct"), dir.Sub("store") + "/" + SHA256Hex(name));
  // Joined without the NUL, both pairs would read "svcacct" and share one file. The separator
  // keeps them apart.
  EXPECT_NE(store.ItemPath("svc", "acct"), store.ItemPath("svca", "cct"));
  struct stat st {};
  ASSERT_EQ(::stat(store.ItemPath("svc", "acct").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(store.Delete("svc", "acct"));
  EXPECT_TRUE(IsSecretNotFound(store.Get("svc", "acct").error()));

  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  // An absolute XDG_DATA_HOME is used as the base folder.
  EXPECT_EQ(SecretStore::DefaultDir(), "/xdg/data/quarnel/secret-store");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative value is ignored in favour of the default under the home folder. Only the ending is
  // compared because the home folder differs between machines.
  EXPECT_TRUE(SecretStore::DefaultDir().ends_with("/.local/share/quarnel/secret-store"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace quarnel
