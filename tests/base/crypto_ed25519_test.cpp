/*
 * Checks Ed25519 keys and signatures against a published vector, then PEM blocks, Argon2id key
 * derivation and the moving of SecretBytes. The signature test runs as one chain: a seed gives a
 * private key, that key gives the public key and a signature, and verification must accept the
 * signature and refuse damaged forms of it. The tests share no state and can run in any order.
 */
#include "base/crypto_ed25519.h"

#include <gtest/gtest.h>

#include "base/crypto_argon2id.h"
#include "base/strings.h"

namespace quarnel {
namespace {

// Takes the digits two at a time, so a single digit left at the end is dropped: "abc" gives the
// one byte 0xab. A pair such as "zz" makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519, RFC8032Vector) {
  auto key = Ed25519PrivateKeyFromSeed(unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  ASSERT_TRUE(key);
  EXPECT_EQ(HexEncode(Ed25519PublicKeyOf(*key)), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(*key, "");
  ASSERT_TRUE(sig);
  EXPECT_EQ(HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKeyOf(*key), "", *sig));
  std::string bad = *sig;
  // One flipped bit is enough to spoil the signature; the next check cuts it from 64 bytes to 63.
  bad[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKeyOf(*key), "", bad));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKeyOf(*key), "", sig->substr(0, 63)));
  // A bare 32-byte value, the length of a seed, is refused as a private key.
  EXPECT_FALSE(Ed25519Sign(SecretBytes(std::string(32, 'x')), "m"));
}

TEST(Ed25519, PEMBlocks) {
  // Text before the block, the header lines up to the blank line and the space after "REVG" are
  // skipped. "QUJD" is "ABC" and "REVG" is "DEF", joined across the line break.
  auto block = DecodeFirstPEMBlock("junk\n-----BEGIN X-----\nProc-Type: 4\n\nQUJD\nREVG \n-----END X-----\nrest");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->label, "X");
  EXPECT_EQ(block->bytes, "ABCDEF");
  // Refused because the END line is absent; the next one because BEGIN does not start its line.
  EXPECT_FALSE(DecodeFirstPEMBlock("-----BEGIN X-----\nQUJD\n"));
  EXPECT_FALSE(DecodeFirstPEMBlock("x-----BEGIN X-----\nQUJD\n-----END X-----\n"));
  const std::string pem = EncodePEMBlock("Y", std::string(49, 'a'));
  // The BEGIN line is 17 characters and its line break, so the data starts at 18. 49 bytes make 68
  // base64 characters, which forces a second line.
  EXPECT_EQ(pem.find('\n', 18), 18u + 64u) << "base64 lines of 64";
}

TEST(Argon2id, DerivesAndRefusesBadParameters) {
  Argon2idParams p{3, 64, 1};
  auto a = Argon2idKey("secret1", "0123456789abcdef", p, 32);
  // The spaces are part of the password, so this key must differ from the first.
  auto b = Argon2idKey(" secret1 ", "0123456789abcdef", p, 32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *Argon2idKey("secret1", "0123456789abcdef", p, 32));
  EXPECT_FALSE(Argon2idKey("secret1", "0123456789abcdef", Argon2idParams{0, 64, 1}, 32));
}

TEST(SecretBytes, MovedFromIsEmpty) {
  SecretBytes a(std::string(40, 'k'));
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 40u);
  SecretBytes c;
  // Move assignment has to empty its source just as move construction does.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.view(), std::string(40, 'k'));
}

}  // namespace
}  // namespace quarnel
