// The developer password on real files: password.json with its modes, the rules of setting,
// clearing and checking, and hashes that two other bcrypt implementations (python3-bcrypt
// and htpasswd, run as child processes) accept and make.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/package_test_support.h"
#include "packages/signer.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::RunCommand;
using testing::ShellQuote;

// Reported when the file holds no usable hash, as opposed to kWrong, where a hash is present but
// the password does not match it.
constexpr const char* kIncomplete = "开发者密码配置不完整，请重新设置";
constexpr const char* kWrong = "开发者密码不正确";

// lstat does not follow links, so a link left in place would show its own mode and not its
// target's. The mask drops the file type and keeps the permission and special bits.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A missing "hash" key gives an empty string, the same as an unreadable file, which also records a
// failure.
std::string storedHash(const std::string& file) {
  auto j = ReadJSONFile(file);
  EXPECT_TRUE(j) << file;
  return j ? j->value("hash", "") : "";
}

// python3's bcrypt.checkpw over the password (passed as hex) and the hash.
bool pythonChecks(const std::string& dir, const std::string& password, const std::string& hash) {
  // Hex carries blanks and Chinese characters through the command line unchanged. The hash is
  // quoted because the shell would otherwise expand its "$" signs.
  auto r = testing::RunPython(dir,
                              "import bcrypt, sys\n"
                              "print(bcrypt.checkpw(bytes.fromhex(sys.argv[1]), sys.argv[2].encode()))\n",
                              ShellQuote(HexEncode(password)) + " " + ShellQuote(hash));
  EXPECT_EQ(r.status, 0) << r.output;
  return TrimSpace(r.output) == "True";
}

// Each test starts with an empty base folder, so no password is set. base_ has to stay above
// signer_, which is built from its path.
class SignerPasswordTest : public ::testing::Test {
 protected:
  TestDir base_;
  TestDir scratch_;
  QNAppSignerService signer_{base_.path()};
  std::string file() const { return signer_.passwordConfigPath(); }
};

TEST_F(SignerPasswordTest, WithoutAPasswordEverythingPassesAndSetIgnoresTheCurrentOne) {
  auto state = signer_.GetPasswordState();
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(EncodeRecordJSON(*state, -1), R"({"enabled":false})");
  EXPECT_TRUE(signer_.VerifyPassword(""));
  EXPECT_TRUE(signer_.VerifyPassword("anything"));
  // Clearing when nothing is set succeeds and does not look at the given password.
  auto cleared = signer_.ClearPassword("not checked");
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_FALSE(cleared->enabled);

  // The engine makes the signer folder 0755 with the other base folders; a password narrows it.
  ASSERT_TRUE(MkdirAll(signer_.dir(), 0755));
  ::chmod(signer_.dir().c_str(), 0755);
  // The current password is ignored because none is set yet. The new one has exactly the 6
  // characters required.
  auto set = signer_.SetPassword("ignored", "六个汉字密码");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->enabled);
  EXPECT_TRUE(std::regex_match(set->updatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << set->updatedAt;
  // The time appears only once a password is set; the disabled state above is encoded without the
  // key.
  EXPECT_EQ(EncodeRecordJSON(*set, -1), R"({"enabled":true,"updatedAt":")" + set->updatedAt + R"("})");
  EXPECT_EQ(modeOf(signer_.dir()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);

  // The file: both keys in order, indented by two spaces; a 60-character "$2a$10$" hash.
  auto ordered = ParseOrderedJSON(ReadFileOrEmpty(file()));
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "updatedAt"}));
  // An opening brace, a line break, two blanks, "hash" in quotes and a colon make 11 characters.
  EXPECT_EQ(ReadFileOrEmpty(file()).substr(0, 11), "{\n  \"hash\":");
  const std::string hash = storedHash(file());
  // A bcrypt hash has 7 characters of prefix, 22 of salt and 31 of digest, which makes 60.
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_EQ((*ordered)["updatedAt"], set->updatedAt);

  auto again = signer_.GetPasswordState();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(again->updatedAt, set->updatedAt);
  EXPECT_TRUE(signer_.VerifyPassword("六个汉字密码"));

  REQUIRE_COMPONENT(testing::PythonModulesMissing("bcrypt"));
  EXPECT_TRUE(pythonChecks(scratch_.path(), "六个汉字密码", hash));
  // One character fewer has to fail, which shows that the check above does not pass for just any
  // input.
  EXPECT_FALSE(pythonChecks(scratch_.path(), "六个汉字密", hash));
}

// The lower limit counts characters after trimming, the upper one counts bytes. " abcde " is 7
// characters long but trims to 5 and is refused, and the ideographic space U+3000 is trimmed as
// well. 72 bytes pass; 73 are refused instead of being cut off.
TEST_F(SignerPasswordTest, NewPasswordRules) {
  struct Case {
    std::string password;
    std::string error;  // "" when accepted
  } cases[] = {
      {"六个汉字密码", ""},
      {" abcde ", "开发者密码至少需要 6 个字符"},
      {"\t\u3000abcde\n", "开发者密码至少需要 6 个字符"},
      {"", "开发者密码至少需要 6 个字符"},
      {" abcdef ", ""},
      {std::string(72, 'p'), ""},
      {std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : cases) {
    ::unlink(file().c_str());
    // The file of the previous case was just removed, so the empty current password is accepted
    // each time.
    auto set = signer_.SetPassword("", c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << quote(c.password) << ": " << set.error().text();
      // The password is verified as given, blanks included: trimming serves only to measure the
      // length.
      EXPECT_TRUE(signer_.VerifyPassword(c.password)) << quote(c.password);
    } else {
      ASSERT_FALSE(set) << quote(c.password);
      EXPECT_EQ(set.error().text(), c.error);
      // A refused password must not leave a file, or the signer would count as protected.
      EXPECT_FALSE(fileExists(file())) << quote(c.password);
    }
  }
}

// The stored password ends in a blank, so dropping it, adding one in front or changing case has to
// fail. An empty input gets its own message, and 80 bytes, over the bcrypt limit, are just a wrong
// password when checking.
TEST_F(SignerPasswordTest, PasswordsAreTakenByteForByte) {
  ASSERT_TRUE(signer_.SetPassword("", "secret1 "));
  struct Case {
    std::string given;
    std::string error;
  } cases[] = {{"secret1 ", ""}, {"secret1", kWrong}, {" secret1 ", kWrong}, {"SECRET1 ", kWrong},
               {"", "需要开发者密码"}, {std::string(80, 's'), kWrong}};
  for (const auto& c : cases) {
    auto st = signer_.VerifyPassword(c.given);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << quote(c.given);
  }
}

// The file is compared byte for byte. Even hashing the same password again would show, because
// each bcrypt hash gets a new salt.
TEST_F(SignerPasswordTest, WrongCurrentPasswordChangesNothing) {
  ASSERT_TRUE(signer_.SetPassword("", "first-secret"));
  const std::string before = ReadFileOrEmpty(file());

  auto set = signer_.SetPassword("wrong-secret", "second-secret");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), kWrong);
  // An empty current password is reported as missing, not as wrong, once a password is set.
  auto empty = signer_.SetPassword("", "second-secret");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "需要开发者密码");
  auto cleared = signer_.ClearPassword("wrong-secret");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), kWrong);
  EXPECT_EQ(ReadFileOrEmpty(file()), before);

  // The right current password replaces it, and the old one no longer opens it.
  auto replaced = signer_.SetPassword("first-secret", "second-secret");
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE(ReadFileOrEmpty(file()), before);
  EXPECT_FALSE(signer_.VerifyPassword("first-secret"));
  EXPECT_TRUE(signer_.VerifyPassword("second-secret"));

  auto gone = signer_.ClearPassword("second-secret");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(gone->enabled);
  EXPECT_FALSE(fileExists(file()));
  // With the file gone, the signer is back in the state where every password passes.
  EXPECT_TRUE(signer_.VerifyPassword(""));
}

// Covers an empty hash, one of blanks only and a missing one. None may be taken for "no password
// set", or emptying the field would switch the check off.
TEST_F(SignerPasswordTest, IncompleteFileBlocksEveryOperation) {
  for (const char* stored : {R"({"hash": "", "updatedAt": "2026-01-02T03:04:05Z"})", R"({"hash": " \t "})",
                             R"({"updatedAt": "2026-01-02T03:04:05Z"})"}) {
    WriteFileOrDie(file(), stored);
    auto state = signer_.GetPasswordState();
    ASSERT_FALSE(state) << stored;
    EXPECT_EQ(state.error().text(), kIncomplete);
    auto set = signer_.SetPassword("", "new-secret");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), kIncomplete);
    auto cleared = signer_.ClearPassword("");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), kIncomplete);
    auto verified = signer_.VerifyPassword("new-secret");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), kIncomplete);
    // The refused set and clear calls must leave the file exactly as it was.
    EXPECT_EQ(ReadFileOrEmpty(file()), stored);
  }
}

// JSON parsers often quote the text they stopped at, so passing on a parse error could print part
// of the hash. The cases are broken JSON, valid JSON that is not an object, and a folder in the
// file's place.
TEST_F(SignerPasswordTest, UnreadableFilesNeverShowTheHash) {
  const std::string hash = "$2a$10$abcdefghijklmnopqrstuv";
  struct Case {
    std::string content;
    bool folder;
  } cases[] = {{"{\"hash\": \"" + hash, false},         // cut off inside the hash
               {"{\"hash\": \"" + hash + "\" x}", false},  // stray text after it
               {"[\"" + hash + "\"]", false},
               {"", true}};
  for (const auto& c : cases) {
    ::unlink(file().c_str());
    ::rmdir(file().c_str());
    // Both removals are tried before each case because the path may hold a file or a folder; the
    // one that does not fit fails harmlessly.
    if (c.folder) {
      ASSERT_TRUE(MkdirAll(file(), 0700));
    } else {
      WriteFileOrDie(file(), c.content);
    }
    auto state = signer_.GetPasswordState();
    ASSERT_FALSE(state) << c.content;
    EXPECT_FALSE(state.error().text().empty());
    // Searching for a piece of the hash also catches a message that quotes only part of it.
    EXPECT_EQ(state.error().text().find("abcdefghij"), std::string::npos) << state.error().text();
    auto verified = signer_.VerifyPassword("whatever");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), state.error().text());
  }
}

// Saving has to replace the directory entry itself. Writing into what is already there would
// follow the link or keep the wide mode.
TEST_F(SignerPasswordTest, PlantedLinkOrWideFileIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(MkdirAll(signer_.dir(), 0700));
  // A dangling link: no password is set, and setting one must not create its target.
  const std::string target = scratch_.Sub("elsewhere.json");
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  ASSERT_TRUE(signer_.SetPassword("", "secret-one"));
  EXPECT_FALSE(fileExists(target));
  struct stat st {};
  // lstat looks at the entry itself, so a link still in place would not pass as a regular file.
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(modeOf(file()), 0600u);

  ::chmod(file().c_str(), 0644);
  // The file was widened to 0644 just before, so 0600 shows that the old mode is not carried over.
  ASSERT_TRUE(signer_.SetPassword("secret-one", "secret-two"));
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(SignerPasswordTest, HashesOfOtherBcryptWritersAreAccepted) {
  REQUIRE_COMPONENT(testing::ToolMissing("htpasswd"));
  // The options print the result instead of writing a file (n), take the password from the command
  // line (b), and use bcrypt (B) at cost 10 (C).
  auto made = RunCommand("htpasswd -nbBC 10 dev " + ShellQuote("dev secret 1"));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string line = TrimSpace(made.output);
  ASSERT_TRUE(line.starts_with("dev:$2y$10$")) << line;
  ASSERT_TRUE(MkdirAll(signer_.dir(), 0700));
  // The first 4 characters are the "dev:" user part; the rest is the hash.
  WriteFileOrDie(file(), json{{"hash", line.substr(4)}, {"updatedAt", "2026-01-02T03:04:05Z"}}.dump(2));

  auto state = signer_.GetPasswordState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->updatedAt, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(signer_.VerifyPassword("dev secret 1"));
  auto wrong = signer_.VerifyPassword("dev secret 2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), kWrong);
  ASSERT_TRUE(signer_.SetPassword("dev secret 1", "next secret"));
  // Changing the password writes a new hash with the signer's own prefix, so the "$2y$" form does
  // not stay.
  EXPECT_TRUE(storedHash(file()).starts_with("$2a$10$"));

  // A SHA-512 crypt text of the right password is no bcrypt hash.
  auto sha = RunCommand("openssl passwd -6 -salt saltsalt " + ShellQuote("dev secret 1"));
  ASSERT_EQ(sha.status, 0) << sha.output;
  WriteFileOrDie(file(), json{{"hash", TrimSpace(sha.output)}, {"updatedAt", ""}}.dump(2));
  // The hash is not blank, so the file counts as complete and the result is a wrong password, not
  // an incomplete setup.
  auto other = signer_.VerifyPassword("dev secret 1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), kWrong);
}

}  // namespace
}  // namespace quarnel::packages
