/*
 * Builds signed QNAPP packages in a temporary folder, reopens them through the package reader and
 * compares the error texts and extracted files with what is expected. A test usually goes from
 * write(), which signs with the shared key_, to open(), then to Verify() against keys_ or to one
 * of the extraction calls. Damage is done either through the spec's edit hooks while the package
 * is written, or by patching bytes on disk before the package is opened again. A second fixture
 * passes packages in both directions between this code and a Python reference script.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "packages/container/container_fixture.h"
#include "base/strings.h"
#include "packages/keys/key_files.h"
#include "packages/manifest/fixtures.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::ContainerSpec;
using testing::ErrorOf;
using testing::KeysFor;
using testing::MakeZip;
using testing::RunCommand;
using testing::ShellQuote;
using testing::WriteContainer;

// These texts are compared whole with what ErrorOf() returns, and an empty string stands for
// success. Rewording a message in the packaging code therefore means changing it here as well.
constexpr const char* kBadSignature = "应用包签名无效，Quarnel 已拒绝安装";
constexpr const char* kUntrusted = "当前 Quarnel 不信任该应用包签名密钥";
constexpr const char* kTampered = "应用包可能已损坏或被篡改";
constexpr const char* kWrongPassword = "导入密码错误，无法解密该 QNAPP。";
constexpr const char* kPasswordRequired = "此 QNAPP 已启用密码保护，请先输入导入密码";

// Gives a test its own folder, signing key and payload archive. keys_ is derived from key_, so a
// test that wants a mismatch builds a second map and leaves these two alone.
class Container : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(testing::PythonModulesMissing("zipfile"));
    auto k = GenerateEd25519PrivateKey();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
    // The map holds only the public half, under the id "k1". A default ContainerSpec has to sign
    // under that same id, or the plain Verify(&keys_) checks would end in kUntrusted.
    keys_ = KeysFor("k1", Ed25519PublicKeyOf(key_));
    MakeZip(tmp_, zip(), {{"app.json", testing::commandApp().dump()}, {"index.html", "<p>hi</p>"}});
  }
  std::string zip() const { return tmp_.Sub("payload.zip"); }
  // The spec is taken by value, so filling in the default archive does not reach the caller's
  // copy, and a test can reuse one spec for several packages. Signing uses key_ whatever the spec
  // says; spec.keyId changes only the id stored beside the signature.
  std::string write(const std::string& name, ContainerSpec spec) {
    if (spec.zipPath.empty()) spec.zipPath = zip();
    const std::string out = tmp_.Sub(name);
    WriteContainer(out, key_, spec);
    return out;
  }
  // A failed open is recorded as a non-fatal failure and comes back as null, so callers need their
  // own ASSERT_TRUE before they dereference the result.
  std::unique_ptr<QNAppPackage> open(const std::string& path) {
    auto pkg = OpenQNAppPackage(path);
    EXPECT_TRUE(pkg) << ErrorOf(pkg);
    return pkg ? std::move(*pkg) : nullptr;
  }
  // Changes the file's bytes in place: `edit` gets the whole file.
  static void patch(const std::string& path, const std::function<void(std::string&)>& edit) {
    // The edit works on a copy in memory and may change the length. Positions count from the start
    // of the file, which is why payloadStart() can be used as an index directly.
    std::string bytes = ReadFileOrEmpty(path);
    edit(bytes);
    WriteFileOrDie(path, bytes);
  }

  TestDir tmp_;
  SecretBytes key_;
  TrustedKeyMap keys_;
};

TEST_F(Container, WrittenContainersVerify) {
  auto pkg = open(write("ok.qnapp", {}));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), "");
  EXPECT_EQ(pkg->header().payloadMode, kPayloadModeScrambled);
  // The scrambled payload's digest is the archive's own.
  auto archive = fileSHA256Hex(zip());
  ASSERT_TRUE(archive);
  EXPECT_EQ(*pkg->PayloadSHA256(), archive->hex);
  // The payload is stored scrambled, not as the archive.
  EXPECT_EQ(ReadFileOrEmpty(pkg->path()).find(ReadFileOrEmpty(zip()).substr(0, 30)), std::string::npos);
  // Without a map, the active trusted keys decide: this build's keys do not know k1.
  EXPECT_EQ(ErrorOf(pkg->Verify()), kUntrusted);
  // The same package object failed with kUntrusted one step earlier and passes now, so the active
  // keys are looked up on each Verify() call and not remembered from opening. The override ends
  // with the test.
  ScopedTrustedSigningKeysOverride override(keys_);
  EXPECT_EQ(ErrorOf(pkg->Verify()), "");
}

TEST_F(Container, VerificationFailures) {
  // One byte of the header's createdAt changed: still readable, no longer signed.
  const std::string changed = write("changed.qnapp", {});
  // Index 3 of "2026-01-02" is the '6', so the date becomes 2027-01-02. It keeps its length and
  // stays a valid date, which leaves the signature as the thing that fails.
  patch(changed, [](std::string& b) { b[b.find("2026-01-02") + 3] = '7'; });
  auto pkg = open(changed);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), kBadSignature);

  // An upper-case payload digest in the meta verifies: the signed message is lower-case.
  ContainerSpec upper;
  upper.edit = [](QNAppHeader&, QNAppMeta& m) { m.payload.sha256 = ToUpper(m.payload.sha256); };
  pkg = open(write("upper.qnapp", upper));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), "");

  // A key id with spaces passes the meta check but is looked up as stored.
  ContainerSpec spaced;
  // keys_ contains "k1" and not " k1 ", so the lookup finds no key and the result is kUntrusted.
  // Trimming the id before the lookup would make this package verify.
  spaced.keyId = " k1 ";
  pkg = open(write("spaced.qnapp", spaced));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), kUntrusted);

  // A trusted key whose public key is 31 bytes.
  pkg = open(write("short-key.qnapp", {}));
  ASSERT_TRUE(pkg);
  // The id matches here, so the refusal comes from the key's length: Ed25519 public keys have 32
  // bytes. A malformed key counts as no trusted key, not as a bad signature.
  TrustedKeyMap shortKey = KeysFor("k1", Ed25519PublicKeyOf(key_).substr(0, 31));
  EXPECT_EQ(ErrorOf(pkg->Verify(&shortKey)), kUntrusted);
  // Another key's signature.
  auto other = GenerateEd25519PrivateKey();
  ASSERT_TRUE(other);
  // Same id and a well-formed 32-byte key, so the check gets as far as the signature itself and
  // fails there. This is the counterpart of the short key above.
  TrustedKeyMap otherKey = KeysFor("k1", Ed25519PublicKeyOf(*other));
  EXPECT_EQ(ErrorOf(pkg->Verify(&otherKey)), kBadSignature);

  // A changed payload byte: the digest no longer matches the meta.
  const std::string payloadChanged = write("payload.qnapp", {});
  pkg = open(payloadChanged);
  ASSERT_TRUE(pkg);
  // The offset is taken while the package is open and the package is released before the file is
  // rewritten. It stays valid afterwards because flipping one bit moves nothing, and the XOR
  // guarantees that the byte really changes.
  const uint64_t at = pkg->payloadStart() + 10;
  pkg.reset();
  patch(payloadChanged, [&](std::string& b) { b[at] ^= 1; });
  pkg = open(payloadChanged);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), kTampered);
}

TEST_F(Container, TrailingBytesChangeOnlyThePackageDigest) {
  const std::string path = write("trail.qnapp", {});
  auto pkg = open(path);
  ASSERT_TRUE(pkg);
  auto before = pkg->PackageSHA256();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, *fileSHA256(path));
  // The package is opened again after eight bytes are appended, so both the signature check and
  // the new digest are worked out from the longer file.
  pkg.reset();
  patch(path, [](std::string& b) { b += "trailing"; });
  pkg = open(path);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), "");
  EXPECT_NE(*pkg->PackageSHA256(), *before);
  EXPECT_EQ(*pkg->PackageSHA256(), *fileSHA256(path));
}

TEST_F(Container, EncryptedPayloads) {
  // 262,145 bytes of archive seal as one full chunk and one of a single byte.
  const std::string big = tmp_.Sub("big.bin");
  // 262145 is 262144 + 1, the smallest size that needs a second chunk when chunkSize is 262144.
  WriteFileOrDie(big, std::string(262145, 'q'));
  auto digest = fileSHA256Hex(big);
  ASSERT_TRUE(digest);
  auto enc = encryptPayloadToTempFile(big, "secret1", digest->hex, 262145);
  ASSERT_TRUE(enc) << ErrorOf(enc);
  // A sealed chunk is a four-byte length followed by the data plus 16 bytes. The full chunk takes
  // 4 + (262144 + 16) = 4 + 262160, the last one 4 + (1 + 16) = 4 + 17, together 262185 bytes.
  EXPECT_EQ(enc->size, 4u + 262160u + 4u + 17u);
  const std::string sealed = ReadFileOrEmpty(enc->path);
  // The lengths are big-endian: 262160 is 0x00040010 and 17 is 0x00000011. The explicit count of 4
  // is needed because the literals begin with a NUL byte, which would otherwise end the string at
  // once.
  EXPECT_EQ(sealed.substr(0, 4), std::string("\x00\x04\x00\x10", 4));
  EXPECT_EQ(sealed.substr(4 + 262160, 4), std::string("\x00\x00\x00\x11", 4));
  EXPECT_EQ(enc->encryption.kdfParams->memory, 65536u);
  EXPECT_EQ(enc->encryption.chunkSize, 262144u);

  ContainerSpec spec;
  spec.password = "secret1";
  const std::string path = write("enc.qnapp", spec);
  auto pkg = open(path);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->Verify(&keys_)), "");
  EXPECT_TRUE(pkg->encrypted());
  // The meta describes the ciphertext; the header the archive.
  EXPECT_EQ(pkg->header().encryption->plaintextSha256, fileSHA256Hex(zip())->hex);
  EXPECT_NE(pkg->meta().payload.sha256, fileSHA256Hex(zip())->hex);

  EXPECT_EQ(ErrorOf(pkg->ExtractTo(tmp_.Sub("x"))), kPasswordRequired);
  // A password of blanks counts as missing, but one with blanks around it is used as typed: "
  // secret1 " is not trimmed to "secret1" and so fails as wrong.
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("x"), "   ")), kPasswordRequired);
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("x"), " secret1 ")), kWrongPassword);
  // The refused attempts used the same folder as the successful one below, so this has to be
  // checked before the right password fills it.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("x/index.html")));
  ASSERT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("x"), "secret1")), "");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("x/index.html")), "<p>hi</p>");

  // One changed ciphertext byte fails as a wrong password, not as damage.
  const uint64_t at = pkg->payloadStart() + 20;
  pkg.reset();
  // Offset 20 lies behind the first chunk's four-byte length, so the flipped bit lands in the
  // sealed bytes and the framing stays intact.
  patch(path, [&](std::string& b) { b[at] ^= 0x40; });
  pkg = open(path);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("y"), "secret1")), kWrongPassword);
}

// The damaged packages must still open; the fault has to show up while the payload is decrypted.
// Verify() is not called, so the outcome does not depend on the signature.
TEST_F(Container, DamagedEncryptedPayloads) {
  struct Case {
    const char* what;
    ContainerSpec spec;
    const char* want;
  };
  std::vector<Case> cases;
  // One to three bytes are too few for another four-byte chunk length, so the reader finds a
  // fragment after the last chunk and must not take it for a clean end.
  for (int stray = 1; stray <= 3; ++stray) {
    ContainerSpec s;
    s.password = "secret1";
    // The hook receives the payload file's path, not its contents. The loop counter is captured by
    // value because the hook runs long after the loop has ended.
    s.editPayload = [stray](std::string& p) {
      std::ofstream(p, std::ios::app) << std::string(static_cast<size_t>(stray), 'x');
    };
    cases.push_back({"stray bytes", s, kTampered});
  }
  {
    // The file says chunks hold 16 bytes; the first chunk is longer than 16 + 16.
    ContainerSpec s;
    s.password = "secret1";
    // The payload is already one chunk holding the whole small archive, so announcing 16 makes the
    // allowed sealed length 16 + 16 = 32, which that chunk exceeds.
    s.edit = [](QNAppHeader& h, QNAppMeta&) { h.encryption->chunkSize = 16; };
    cases.push_back({"chunk longer than chunkSize + 16", s, kTampered});
  }
  {
    ContainerSpec s;
    s.password = "secret1";
    // Sixty-four 'b' characters still look like a SHA-256 in hex, so the header opens normally and
    // only the comparison after decryption can fail.
    s.edit = [](QNAppHeader& h, QNAppMeta&) { h.encryption->plaintextSha256 = std::string(64, 'b'); };
    cases.push_back({"wrong plaintext digest", s, "应用包解密后的内容校验失败"});
  }
  {
    ContainerSpec s;
    s.password = "secret1";
    s.edit = [](QNAppHeader& h, QNAppMeta&) { h.encryption->plaintextSize += 1; };
    cases.push_back({"wrong plaintext size", s, "应用包解密后的内容校验失败"});
  }
  {
    const std::string notZip = tmp_.Sub("not-a-zip.bin");
    WriteFileOrDie(notZip, "this is not a zip archive at all");
    ContainerSpec s;
    // This text is sealed like any archive, with its own digest and size, so decryption and the
    // content check succeed and opening it as a zip is the step that fails.
    s.zipPath = notZip;
    s.password = "secret1";
    cases.push_back({"not a zip", s, "应用包解密后的内容无法识别"});
  }
  // Decryption folders go under $TMPDIR; none may stay behind.
  std::filesystem::create_directories(tmp_.Sub("tmpdir"));
  // Pointing TMPDIR into the test's folder is what gives the emptiness check at the end its
  // meaning. The folder is created first so that decryption has somewhere to work.
  quarnel::testing::ScopedEnv tmpdir("TMPDIR", tmp_.Sub("tmpdir"));
  int i = 0;
  for (auto& c : cases) {
    auto pkg = open(write("damaged" + std::to_string(i++) + ".qnapp", c.spec));
    ASSERT_TRUE(pkg) << c.what;
    // The callback returns Ok(), so an error can come only from decrypting, checking or opening
    // the payload.
    EXPECT_EQ(ErrorOf(pkg->withDecryptedPayloadZip("secret1", [](ZipArchive&) { return Ok(); })), c.want) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Sub("tmpdir")));
}

// An app with native targets for this platform and for macOS.
std::string nativeApp(bool withLinux) {
  json m = testing::webApp();
  // The single executable and its arguments are removed because nativeTargets takes their place,
  // with one executable for each platform.
  m["runtime"]["web"].erase("executable");
  m["runtime"]["web"].erase("args");
  m["runtime"]["web"]["nativeTargets"] = json::array();
  m["platforms"] = json::array();
  // A target is added to nativeTargets and to platforms together, to keep the two lists in step.
  // The macOS target is added in either case, so an app without Linux still has a target and is
  // refused for its platform, not for an empty list.
  if (withLinux) {
    m["runtime"]["web"]["nativeTargets"].push_back(
        {{"os", "linux"}, {"arch", "amd64"}, {"executable", "backend/linux-amd64/server"}});
    m["platforms"].push_back({{"os", "linux"}, {"arch", "amd64"}});
  }
  m["runtime"]["web"]["nativeTargets"].push_back(
      {{"os", "darwin"}, {"arch", "amd64"}, {"executable", "backend/darwin-amd64/server"}});
  m["platforms"].push_back({{"os", "darwin"}, {"arch", "amd64"}});
  return m.dump();
}

// The expected messages name linux/amd64, so these checks assume that the tests run on that
// platform.
TEST_F(Container, ExtractionForThisPlatform) {
  // A real program of the host serves as the Linux build, since extraction checks that the file
  // suits the platform. The size check catches a missing file, which would read as an empty
  // string.
  const std::string elf = ReadFileOrEmpty("/bin/true");
  ASSERT_GT(elf.size(), 64u);
  // README.md lies under backend/ but outside the chosen target's folder, so it is dropped.
  // backendx/ shares only the first letters of that name and must be kept, which a prefix test
  // without the slash would get wrong.
  const std::map<std::string, std::string> files = {
      {"app.json", nativeApp(true)},
      {"index.html", "<p>hi</p>"},
      {"backend/darwin-amd64/server", "macho"},
      {"backend/linux-amd64/server", elf},
      {"backend/README.md", "readme"},
      {"backendx/keep.txt", "kept"},
  };
  MakeZip(tmp_, tmp_.Sub("native.zip"), files);
  ContainerSpec spec;
  spec.zipPath = tmp_.Sub("native.zip");
  auto pkg = open(write("native.qnapp", spec));
  ASSERT_TRUE(pkg);
  const std::string out = tmp_.Sub("native-out");
  ASSERT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(out, "")), "");
  EXPECT_EQ(ReadFileOrEmpty(out + "/backend/linux-amd64/server"), elf);
  EXPECT_FALSE(std::filesystem::exists(out + "/backend/darwin-amd64"));
  EXPECT_FALSE(std::filesystem::exists(out + "/backend/README.md"));
  EXPECT_EQ(ReadFileOrEmpty(out + "/backendx/keep.txt"), "kept");
  EXPECT_EQ(ReadFileOrEmpty(out + "/index.html"), "<p>hi</p>");
  struct stat sb{};
  ASSERT_EQ(::stat((out + "/backend/linux-amd64/server").c_str(), &sb), 0);
  // 0100 is the owner's execute bit. The backend has to be runnable after extraction, although the
  // map given to MakeZip says nothing about modes.
  EXPECT_EQ(sb.st_mode & 0100, 0100u);

  // ExtractTo keeps everything.
  ASSERT_EQ(ErrorOf(pkg->ExtractTo(tmp_.Sub("all-out"))), "");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("all-out/backend/README.md")), "readme");

  // This platform's executable must be one.
  auto wrong = files;
  // The manifest still names this path for linux/amd64, so the refusal comes from looking at the
  // file's contents.
  wrong["backend/linux-amd64/server"] = std::string(100, 'x');
  MakeZip(tmp_, tmp_.Sub("wrong.zip"), wrong);
  spec.zipPath = tmp_.Sub("wrong.zip");
  pkg = open(write("wrong.qnapp", spec));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("wrong-out"), "")), "编译产物与目标平台 linux/amd64 不匹配");

  // Without a target for this platform the manifest itself is refused for this platform.
  auto noLinux = files;
  // The Linux binary stays in the archive and only the manifest changes, which shows that the
  // manifest's targets decide and not the files present.
  noLinux["app.json"] = nativeApp(false);
  MakeZip(tmp_, tmp_.Sub("nolinux.zip"), noLinux);
  spec.zipPath = tmp_.Sub("nolinux.zip");
  pkg = open(write("nolinux.qnapp", spec));
  ASSERT_TRUE(pkg);
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("nolinux-out"), "")), "应用不支持当前平台 linux/amd64");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("nolinux-out/index.html")));

  // An app without native targets gets everything, "backend/" included.
  auto plain = files;
  // The unchanged web app keeps its single executable, so no folder filter applies. Even the
  // "macho" text, which is no real program, comes out unchecked.
  plain["app.json"] = testing::webApp().dump();
  MakeZip(tmp_, tmp_.Sub("plain.zip"), plain);
  spec.zipPath = tmp_.Sub("plain.zip");
  pkg = open(write("plain.qnapp", spec));
  ASSERT_TRUE(pkg);
  ASSERT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("plain-out"), "")), "");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("plain-out/backend/README.md")), "readme");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("plain-out/backend/darwin-amd64/server")), "macho");
}

TEST_F(Container, HostileArchivesInsideAPackageWriteNothing) {
  // Python's zipfile stores the "../" name as given. That entry comes last on purpose of order:
  // extraction that checked entries one at a time would already have written app.json and
  // index.html.
  auto r = testing::RunPython(tmp_.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('app.json', sys.argv[2])
    z.writestr('index.html', 'x')
    z.writestr('../escape.txt', 'evil')
)PY", ShellQuote(tmp_.Sub("evil.zip")) + " " + ShellQuote(testing::commandApp().dump()));
  ASSERT_EQ(r.status, 0) << r.output;
  ContainerSpec spec;
  spec.zipPath = tmp_.Sub("evil.zip");
  auto pkg = open(write("evil.qnapp", spec));
  ASSERT_TRUE(pkg);
  // From evil-out/a the entry would land at evil-out/escape.txt. The single check that evil-out
  // does not exist therefore covers both the escaped file and the ordinary ones.
  EXPECT_EQ(ErrorOf(pkg->ExtractTo(tmp_.Sub("evil-out/a"))), "应用包包含非法路径: ../escape.txt");
  EXPECT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(tmp_.Sub("evil-out/b"), "")), "应用包包含非法路径: ../escape.txt");
  EXPECT_FALSE(std::filesystem::exists(tmp_.Sub("evil-out")));
}

// The package is read through the descriptor opened first: a file swapped in at the path
// after opening is not what gets extracted.
TEST_F(Container, ReadsGoThroughTheOpenedFile) {
  const std::string path = write("swap.qnapp", {});
  auto pkg = open(path);
  ASSERT_TRUE(pkg);
  ASSERT_EQ(ErrorOf(pkg->Verify(&keys_)), "");
  MakeZip(tmp_, tmp_.Sub("other.zip"), {{"app.json", testing::commandApp().dump()}, {"index.html", "swapped"}});
  ContainerSpec other;
  other.zipPath = tmp_.Sub("other.zip");
  const std::string swapped = write("swap-other.qnapp", other);
  // rename() puts a new file at the path while the old one lives on behind the open descriptor.
  // Writing into the existing file would change the very bytes the package reads. Both names lie
  // in tmp_, so the rename stays within one file system.
  ASSERT_EQ(::rename(swapped.c_str(), path.c_str()), 0);
  ASSERT_EQ(ErrorOf(pkg->ExtractTo(tmp_.Sub("swap-out"))), "");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("swap-out/index.html")), "<p>hi</p>");
}

// Runs the same packages through an independent Python script, so that an error made alike in our
// writer and our reader still shows.
class ReferenceImplementation : public Container {
 protected:
  void SetUp() override {
    Container::SetUp();
    // A fatal failure or a skip inside Container::SetUp() only leaves that function. Without this
    // line the set-up would carry on with a key or archive that may not exist.
    if (HasFatalFailure() || IsSkipped()) return;
    REQUIRE_COMPONENT(testing::PythonModulesMissing("cryptography, argon2"));
    REQUIRE_COMPONENT(testing::ToolMissing("openssl"));
  }
  std::string tool() const { return ShellQuote(testing::TestSourceDir() + "/tests/packages/probe/qnapp_reference.py"); }
  std::string python() const { return testing::kPython; }
};

TEST_F(ReferenceImplementation, ItReadsOurContainers) {
  // Our key, through openssl's view of its public half.
  auto pem = EncodeEd25519PrivateKeyPKCS8PEM(key_);
  ASSERT_TRUE(pem);
  WriteFileOrDie(tmp_.Sub("key.pem"), *pem);
  auto pub = RunCommand("openssl pkey -in " + ShellQuote(tmp_.Sub("key.pem")) + " -pubout -out " +
                        ShellQuote(tmp_.Sub("pub.pem")));
  ASSERT_EQ(pub.status, 0) << pub.output;
  // The two rounds cover both payload modes, scrambled and encrypted. The password is part of the
  // file names, so the rounds do not overwrite each other.
  for (const std::string password : {"", "secret1"}) {
    ContainerSpec spec;
    spec.password = password;
    const std::string path = write("ours-" + password + ".qnapp", spec);
    const std::string out = tmp_.Sub("ref-" + password + ".zip");
    // The scramble byte is passed from our constant, so the script follows if that constant
    // changes. It receives the public key as a file because no key map is shared with it.
    auto r = RunCommand(python() + " " + tool() + " read " + ShellQuote(path) + " " + ShellQuote(tmp_.Sub("pub.pem")) +
                        " " + ShellQuote(out) + " --scramble-byte " + std::to_string(kQNAppScrambleByte) +
                        " --password " + ShellQuote(password));
    ASSERT_EQ(r.status, 0) << "password '" << password << "': " << r.output;
    EXPECT_EQ(ReadFileOrEmpty(out), ReadFileOrEmpty(zip()));
  }
}

TEST_F(ReferenceImplementation, WeOpenItsContainers) {
  auto gen = RunCommand("openssl genpkey -algorithm ed25519 -out " + ShellQuote(tmp_.Sub("ref.pem")));
  ASSERT_EQ(gen.status, 0) << gen.output;
  auto refKey = LoadPrivateKeyFromFile(tmp_.Sub("ref.pem"));
  ASSERT_TRUE(refKey);
  // Verify() is called without a map below, so this override has to last through the loop. Its id
  // must equal the --key-id given to the script.
  ScopedTrustedSigningKeysOverride trust(KeysFor("ref-key", Ed25519PublicKeyOf(*refKey)));
  const std::string elf = ReadFileOrEmpty("/bin/true");
  MakeZip(tmp_, tmp_.Sub("native.zip"),
          {{"app.json", nativeApp(true)},
           {"index.html", "<p>ref</p>"},
           {"backend/darwin-amd64/server", "macho"},
           {"backend/linux-amd64/server", elf}});
  for (const std::string password : {"", "secret1"}) {
    const std::string path = tmp_.Sub("ref-" + password + ".qnapp");
    auto r = RunCommand(python() + " " + tool() + " write " + ShellQuote(path) + " " + ShellQuote(tmp_.Sub("ref.pem")) +
                        " " + ShellQuote(tmp_.Sub("native.zip")) + " --scramble-byte " +
                        std::to_string(kQNAppScrambleByte) + " --password " + ShellQuote(password) +
                        " --key-id ref-key --app-id demo.app --name Demo --version 1.0.0 --entry index.html");
    ASSERT_EQ(r.status, 0) << r.output;
    auto pkg = open(path);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(ErrorOf(pkg->Verify()), "") << "password '" << password << "'";
    const std::string out = tmp_.Sub("ref-out-" + password);
    // The password goes in on both rounds; for the scrambled package an empty one is accepted. The
    // results also show that platform filtering works on a package written elsewhere.
    ASSERT_EQ(ErrorOf(pkg->ExtractForCurrentPlatform(out, password)), "");
    EXPECT_EQ(ReadFileOrEmpty(out + "/index.html"), "<p>ref</p>");
    EXPECT_EQ(ReadFileOrEmpty(out + "/backend/linux-amd64/server"), elf);
    EXPECT_FALSE(std::filesystem::exists(out + "/backend/darwin-amd64"));
  }
}

}  // namespace
}  // namespace quarnel::packages
