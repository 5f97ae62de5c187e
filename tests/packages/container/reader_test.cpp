#include <gtest/gtest.h>

#include "packages/container/container_fixture.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::ErrorOf;

std::string be(uint64_t v, int width) {
  std::string b(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return b;
}

constexpr const char* kHeader =
    R"({"container":"qnapp","formatVersion":2,"createdAt":"2026-01-02T03:04:05Z","payloadMode":"zip-obfuscated-xor-v1","byteOrder":"big-endian"})";

std::string metaFor(uint64_t size, const std::string& mode = kPayloadModeScrambled) {
  return R"({"schemaVersion":2,"appId":"demo.app","name":"Demo","version":"1.0.0","entry":"index.html","minQuarnelVersion":"","platforms":null,"payload":{"mode":")" +
         mode + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + std::string(64, 'a') +
         R"(","compression":"zip"},"signature":{"algorithm":"Ed25519","hash":"SHA-256","signingKeyId":"k1","signedFields":null}})";
}

// A hand-made frame; every field can be set to what a hostile file would hold.
struct Frame {
  uint64_t version = 2;
  std::string header = kHeader;
  std::optional<uint64_t> headerLength;
  std::string meta;
  std::optional<uint64_t> payloadLength;
  std::string payload = "PAYLOAD";
  std::optional<uint64_t> signatureLength;
  std::string signature = std::string(64, 's');
  std::string bytes() const {
    std::string m = meta.empty() ? metaFor(payload.size()) : meta;
    return std::string(kQNAppMagic) + be(version, 2) + be(headerLength.value_or(header.size()), 4) + header +
           be(m.size(), 4) + m + be(payloadLength.value_or(payload.size()), 8) + payload +
           be(signatureLength.value_or(signature.size()), 2) + signature;
  }
};

TEST(ContainerReader, FrameAndRecordChecks) {
  TestDir tmp;
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // empty: read
  };
  std::vector<Case> cases;
  cases.push_back({"well formed", Frame{}.bytes(), ""});
  cases.push_back({"6 bytes", "QNAPP\x00", "应用包格式不正确"});
  cases.push_back({"a plain zip", std::string("PK\x03\x04", 4) + std::string(100, '\0'), "应用包格式不正确"});
  { Frame f; f.version = 3; cases.push_back({"version 3", f.bytes(), "当前 Quarnel 1.8.2 过低，请升级后再导入该应用包"}); }
  { Frame f; f.version = 1; cases.push_back({"version 1", f.bytes(), "应用包格式不正确"}); }
  cases.push_back({"no header length", std::string(kQNAppMagic) + be(2, 2) + "\x00", "应用包格式不正确"});
  { Frame f; f.headerLength = 0; cases.push_back({"header length 0", f.bytes(), "应用包元信息不完整"}); }
  {
    Frame f;
    f.header += std::string(1048576 - f.header.size(), ' ');
    cases.push_back({"header of exactly 1 MiB", f.bytes(), ""});
    f.header += " ";
    cases.push_back({"header of 1 MiB + 1", f.bytes(), "应用包元信息不完整"});
  }
  { Frame f; f.signatureLength = 0; f.signature = ""; cases.push_back({"signature length 0", f.bytes(), "应用包签名无效，Quarnel 已拒绝安装"}); }
  { Frame f; f.signature = std::string(513, 's'); cases.push_back({"signature of 513", f.bytes(), "应用包签名无效，Quarnel 已拒绝安装"}); }
  { Frame f; f.signature = std::string(512, 's'); cases.push_back({"signature of 512", f.bytes(), ""}); }
  { Frame f; f.signatureLength = 64; f.signature = "short"; cases.push_back({"short signature", f.bytes(), "应用包签名无效，Quarnel 已拒绝安装"}); }
  {
    Frame f;
    f.payloadLength = UINT64_MAX;
    f.meta = metaFor(UINT64_MAX);
    cases.push_back({"payload length 2^64-1", f.bytes(), "应用包签名无效，Quarnel 已拒绝安装"});
  }
  {
    Frame f;
    f.payloadLength = f.payload.size() + f.signature.size() + 3;  // one past the end
    f.meta = metaFor(*f.payloadLength);
    cases.push_back({"payload past the end", f.bytes(), "应用包签名无效，Quarnel 已拒绝安装"});
  }
  { Frame f; f.meta = metaFor(f.payload.size() + 1); cases.push_back({"meta size off by one", f.bytes(), "应用包可能已损坏或被篡改"}); }
  { Frame f; f.meta = metaFor(0); f.payload = ""; cases.push_back({"empty payload", f.bytes(), "应用包可能已损坏或被篡改"}); }
  {
    Frame f;
    f.header = R"({"container":"qnapp","formatVersion":2,"payloadMode":"zip-plain"})";
    cases.push_back({"plain header, scrambled meta", f.bytes(), "应用包格式不正确"});
  }
  { Frame f; f.header = "{"; cases.push_back({"header not JSON", f.bytes(), "应用包元信息不完整"}); }
  {
    Frame f;
    f.header = R"({"container":"qnapp","formatVersion":3,"payloadMode":"zip-plain"})";
    cases.push_back({"header version 3", f.bytes(), "当前 Quarnel 1.8.2 过低，请升级后再导入该应用包"});
  }
  {
    Frame f;
    f.header = R"({"container":"qnapp","formatVersion":2,"payloadMode":"zip-obfuscated-xor-v1","byteOrder":"little-endian"})";
    cases.push_back({"byte order", f.bytes(), "应用包格式不正确"});
  }
  {
    Frame f;
    f.header = R"({"container":"qnapp","formatVersion":2,"payloadMode":"zip-obfuscated-xor-v1","encryption":{"enabled":true}})";
    cases.push_back({"encryption in a scrambled package", f.bytes(), "应用包格式不正确"});
  }
  {
    // Argon2 parameters a package may not ask for, and a chunk size above the bound.
    const std::string enc = R"("encryption":{"enabled":true,"algorithm":"AES-256-GCM","kdf":"Argon2id","salt":"AAAAAAAAAAAAAAAAAAAAAA==","nonce":"AAAAAAAAAAA=","kdfParams":{"memory":MEM,"iterations":IT,"parallelism":PAR},"chunkSize":CHUNK,"plaintextSha256":")" +
                            std::string(64, 'a') + R"(","plaintextSize":5})";
    auto headerWith = [&](std::string mem, std::string it, std::string par, std::string chunk) {
      std::string e = enc;
      for (auto [k, v] : {std::pair{"MEM", mem}, {"IT", it}, {"PAR", par}, {"CHUNK", chunk}}) e.replace(e.find(k), strlen(k), v);
      return R"({"container":"qnapp","formatVersion":2,"payloadMode":"zip-encrypted-aes256gcm-v1",)" + e + "}";
    };
    struct P { const char *mem, *it, *par, *chunk, *want; };
    for (const P& p : {P{"65536", "3", "1", "262144", ""}, P{"1048576", "16", "16", "536870912", ""},
                       P{"4294967295", "3", "1", "262144", "应用包元信息不完整"},
                       P{"1048577", "3", "1", "262144", "应用包元信息不完整"},
                       P{"65536", "17", "1", "262144", "应用包元信息不完整"},
                       P{"65536", "3", "17", "262144", "应用包元信息不完整"},
                       P{"65536", "0", "1", "262144", "应用包元信息不完整"},
                       P{"65536", "3", "1", "536870913", "应用包元信息不完整"}}) {
      Frame f;
      f.header = headerWith(p.mem, p.it, p.par, p.chunk);
      f.meta = metaFor(f.payload.size(), kPayloadModeEncrypted);
      cases.push_back({"kdf", f.bytes(), p.want});
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string file = tmp.Sub("c" + std::to_string(i) + ".qnapp");
    WriteFileOrDie(file, cases[i].bytes);
    auto pkg = OpenQNAppPackage(file);
    EXPECT_EQ(ErrorOf(pkg), cases[i].want) << cases[i].what;
  }
  WriteFileOrDie(tmp.Sub("six"), "QNAPP\x00");
  EXPECT_FALSE(detectQNAppV2(tmp.Sub("six")));
  WriteFileOrDie(tmp.Sub("zip"), std::string("PK\x03\x04", 4) + std::string(100, '\0'));
  EXPECT_FALSE(detectQNAppV2(tmp.Sub("zip")));
  EXPECT_FALSE(detectQNAppV2(tmp.Sub("missing")));
  WriteFileOrDie(tmp.Sub("ok"), Frame{}.bytes());
  EXPECT_TRUE(detectQNAppV2(tmp.Sub("ok")));
  EXPECT_TRUE(ErrorOf(OpenQNAppPackage(tmp.Sub("missing"))).starts_with("打开 .qnapp 失败: "));
}

TEST(ContainerReader, SignedMessageIsExact) {
  EXPECT_EQ(qnappSigningMessage("{}", "[]", "ABCDEF", 42),
            "QNAPP-SIGN-V1\n"
            "headerSha256=44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n"
            "metaSha256=4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945\n"
            "payloadSha256=abcdef\n"
            "payloadSize=42\n");
}

}  // namespace
}  // namespace quarnel::packages
