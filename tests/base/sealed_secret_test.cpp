// The bridges' sealing scheme: format, key derivation, the secret's creation and failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/sealed_secret.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

// The two texts differ so that a failing case shows which check refused it: the first is expected
// for input under 12 bytes, the second when decryption fails.
const SealedSecretMessages kMessages{"short", "cannot open"};

TEST(SealedSecret, TheSecretIsMadeOnceAndKeptPrivate) {
  testing::TempDir dir;
  SecretStore store(dir.Sub("store"));
  BridgeSealingSecret a(store), b(store);
  // Two first users race; both end with the one secret that was written.
  Result<std::string> ra, rb;
  // Each thread calls Get on its own source and fills its own result, so what they contend for is
  // the item in the store. Both joins come before either result is read.
  std::thread t1([&] { ra = a.Get(); });
  std::thread t2([&] { rb = b.Get(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(ra->size(), 64u);
  EXPECT_EQ(ra->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(store.ItemPath(kBridgeSealService, kBridgeSealAccount).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else is left in the store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store.dir()), {}), 1);
}

TEST(SealedSecret, FormatAndKeyAreTheDocumentedOnes) {
  testing::TempDir dir;
  SecretStore store(dir.Sub("store"));
  // A known secret is stored before the source is first used, so the test can work out the same
  // key by itself below.
  ASSERT_TRUE(store.Set(kBridgeSealService, kBridgeSealAccount, std::string(64, 'a')));
  BridgeSealingSecret source(store);
  auto sealed = sealSecret(source, "label", "plain text");
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto again = sealSecret(source, "label", "plain text");
  EXPECT_NE(*sealed, *again);  // fresh nonce

  auto raw = Base64Decode(*sealed);
  ASSERT_TRUE(raw);
  // The layout is a 12-byte nonce, then 10 bytes of cipher text, as long as "plain text", then the
  // 16-byte GCM tag: 38 bytes in all.
  ASSERT_EQ(raw->size(), 12u + 10u + 16u);
  // The key hashes the label followed directly by the secret's 64 characters as they stand, not
  // decoded from hex. Changing this derivation would make secrets that are already sealed
  // unreadable.
  const std::string key = SHA256Sum("label" + std::string(64, 'a'));
  auto plain = AESGCMOpen(key, raw->substr(0, 12), raw->substr(12), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain text");

  auto opened = openSealedSecret(source, "label", *again, kMessages);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "plain text");
}

TEST(SealedSecret, OpeningFailures) {
  testing::TempDir dir;
  // Separate folders give each source a secret of its own, so a text sealed by one must not open
  // with the other, even under the same label.
  BridgeSealingSecret source{SecretStore(dir.Sub("one"))};
  BridgeSealingSecret other{SecretStore(dir.Sub("two"))};
  auto sealed = sealSecret(source, "label", "p");
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    const BridgeSealingSecret* src;
    std::string label;
    std::string text;
    std::string want;
  };
  // The lengths sit at the edges of the format: 11 bytes cannot hold the nonce, 12 hold a nonce
  // and nothing more, and 27 leave 15 bytes, one short of a tag. Text that is not base64 keeps the
  // decoder's own error instead of either message.
  const std::vector<Case> cases = {
      {"under 12 bytes", &source, "label", Base64Encode(std::string(11, 'x')), "short"},
      {"12 bytes", &source, "label", Base64Encode(std::string(12, 'x')), "cannot open"},
      {"27 bytes", &source, "label", Base64Encode(std::string(27, 'x')), "cannot open"},
      {"another label", &source, "label2", *sealed, "cannot open"},
      {"another secret", &other, "label", *sealed, "cannot open"},
      {"not base64", &source, "label", "%%%", "illegal base64 data at input byte 0"},
  };
  for (const auto& tc : cases) {
    auto got = openSealedSecret(*tc.src, tc.label, tc.text, kMessages);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().text(), tc.want) << tc.name;
  }
}

TEST(SealedSecret, AnUnreadableStoreFailsSealAndOpen) {
  testing::TempDir dir;
  // The store's folder is a file: nothing can be read or made there.
  testing::WriteFileOrDie(dir.Sub("store"), "x");
  BridgeSealingSecret source{SecretStore(dir.Sub("store"))};
  EXPECT_FALSE(sealSecret(source, "label", "p"));
  // 40 bytes exceed the 28 taken by nonce and tag, so the length is not what makes this fail.
  EXPECT_FALSE(openSealedSecret(source, "label", Base64Encode(std::string(40, 'x')), kMessages));
}

}  // namespace
}  // namespace quarnel
