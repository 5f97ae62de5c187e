// bcrypt through libxcrypt, checked against two other implementations run as child
// processes: Debian's python3-bcrypt and htpasswd of apache2-utils.
#include "base/crypto_bcrypt.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

using testing::RunShell;
using testing::ShellErrors;

constexpr const char* kPython = "/usr/bin/python3";

std::string pythonBcryptMissing() {
  auto r = RunShell(fmt::format("{} -c 'import bcrypt'", kPython), ShellErrors::kCombine);
  return r.ok() ? std::string() : "python3-bcrypt is not installed: " + r.output;
}

std::string toolMissing(const std::string& tool) {
  return RunShell("command -v " + tool + " >/dev/null").ok() ? std::string() : tool + " is not installed";
}

// python3's bcrypt.checkpw on the password (hex, so any byte passes the shell) and the hash.
bool pythonAccepts(const std::string& password, const std::string& hash) {
  auto r = RunShell(fmt::format("{} -c 'import bcrypt, sys; print(bcrypt.checkpw(bytes.fromhex(sys.argv[1]), "
                                "sys.argv[2].encode()))' {} '{}'",
                                kPython, HexEncode(password), hash),
                    ShellErrors::kCombine);
  EXPECT_TRUE(r.ok()) << r.output;
  return TrimSpace(r.output) == "True";
}

// A hash made by python3's bcrypt with the given prefix ("2a" or "2b").
std::string pythonHash(const std::string& password, const std::string& prefix) {
  auto r = RunShell(fmt::format("{} -c 'import bcrypt, sys; print(bcrypt.hashpw(bytes.fromhex(sys.argv[1]), "
                                "bcrypt.gensalt(rounds=4, prefix=sys.argv[2].encode())).decode())' {} {}",
                                kPython, HexEncode(password), prefix),
                    ShellErrors::kCombine);
  EXPECT_TRUE(r.ok()) << r.output;
  return TrimSpace(r.output);
}

TEST(BcryptTest, HashHasTheStandardFormAndAFreshSalt) {
  auto a = BcryptHash("secret-1");
  auto b = BcryptHash("secret-1");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->size(), 60u);
  EXPECT_TRUE(a->starts_with("$2a$10$")) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(BcryptCompare(*a, "secret-1"));
  EXPECT_TRUE(BcryptCompare(*b, "secret-1"));
  auto cheap = BcryptHash("secret-1", 4);
  ASSERT_TRUE(cheap);
  EXPECT_TRUE(cheap->starts_with("$2a$04$")) << *cheap;
}

TEST(BcryptTest, ComparesEveryByteUntrimmed) {
  auto hash = BcryptHash("abc def ");
  ASSERT_TRUE(hash);
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {{"abc def ", true}, {"abc def", false}, {" abc def ", false}, {"ABC DEF ", false}, {"", false}};
  for (const auto& c : cases) {
    auto st = BcryptCompare(*hash, c.password);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << quote(c.password);
    if (!st) {
      // Neither the password nor the hash is ever part of the message.
      EXPECT_EQ(st.error().text().find(*hash), std::string::npos);
      if (!c.password.empty()) {
        EXPECT_EQ(st.error().text().find(c.password), std::string::npos);
      }
    }
  }
}

TEST(BcryptTest, LongPasswordsAreRefusedNeverCut) {
  const std::string max(72, 'a');
  auto hash = BcryptHash(max);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_TRUE(BcryptCompare(*hash, max));
  // libxcrypt would read only the first 72 bytes and accept this one.
  const std::string longer = max + "b";
  auto st = BcryptCompare(*hash, longer);
  ASSERT_FALSE(st);
  auto refused = BcryptHash(longer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "bcrypt: password length exceeds 72 bytes");
  // 24 three-byte characters are 72 bytes; one more is 75.
  std::string chinese;
  for (int i = 0; i < 24; ++i) chinese += "密";
  EXPECT_TRUE(BcryptHash(chinese));
  EXPECT_FALSE(BcryptHash(chinese + "码"));
  // A NUL byte would end the library's copy of the password there.
  auto nul = BcryptHash(std::string("abc\0def", 7));
  ASSERT_FALSE(nul);
  auto prefix = BcryptHash("abc");
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(BcryptCompare(*prefix, std::string("abc\0def", 7)));
  EXPECT_FALSE(BcryptHash("x", 3));
  EXPECT_FALSE(BcryptHash("x", 32));
}

TEST(BcryptTest, RefusesHashesOfOtherForms) {
  auto good = BcryptHash("secret-1", 4);
  ASSERT_TRUE(good);
  std::string asX = *good;
  asX[2] = 'x';
  const char* forms[] = {"", "secret-1", "$2a$04$", "*0", "$2a$4$abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQ"};
  for (const char* f : forms) EXPECT_FALSE(BcryptCompare(f, "secret-1")) << f;
  EXPECT_FALSE(BcryptCompare(asX, "secret-1"));
  EXPECT_FALSE(BcryptCompare(good->substr(0, 59), "secret-1"));
  EXPECT_FALSE(BcryptCompare(*good + "x", "secret-1"));

  // libxcrypt verifies other schemes through the same call: a SHA-512 crypt text of the
  // right password must not pass as a bcrypt hash.
  REQUIRE_COMPONENT(toolMissing("openssl"));
  auto r = RunShell("openssl passwd -6 -salt abcdefgh secret-1", ShellErrors::kCombine);
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string sha = TrimSpace(r.output);
  ASSERT_TRUE(sha.starts_with("$6$")) << sha;
  EXPECT_FALSE(BcryptCompare(sha, "secret-1"));
}

TEST(BcryptTest, AgreesWithPythonBcrypt) {
  REQUIRE_COMPONENT(pythonBcryptMissing());
  for (const std::string& password :
       std::vector<std::string>{"secret-1", "开发者密码六个", "  spaced  ", std::string(72, 'z')}) {
    auto ours = BcryptHash(password, 4);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(pythonAccepts(password, *ours)) << quote(password);
    EXPECT_FALSE(pythonAccepts("x" + password.substr(1), *ours)) << quote(password);
  }
  // Hashes python3 makes in the "$2a$" and "$2b$" forms verify here.
  for (const char* prefix : {"2a", "2b"}) {
    const std::string theirs = pythonHash("开发者 password", prefix);
    ASSERT_TRUE(theirs.starts_with(std::string("$") + prefix + "$04$")) << theirs;
    EXPECT_TRUE(BcryptCompare(theirs, "开发者 password")) << theirs;
    EXPECT_FALSE(BcryptCompare(theirs, "开发者 passwor")) << theirs;
  }
}

TEST(BcryptTest, AcceptsHtpasswdHashes) {
  REQUIRE_COMPONENT(toolMissing("htpasswd"));
  auto r = RunShell("htpasswd -nbBC 10 dev 'pass word 1'", ShellErrors::kCombine);
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string line = TrimSpace(r.output);
  ASSERT_TRUE(line.starts_with("dev:$2y$10$")) << line;
  const std::string hash = line.substr(4);
  EXPECT_TRUE(BcryptCompare(hash, "pass word 1"));
  EXPECT_FALSE(BcryptCompare(hash, "pass word 2"));
}

}  // namespace
}  // namespace quarnel
