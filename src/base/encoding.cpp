/*
 * Converts bytes to and from Base64 text and reads hexadecimal. The encoder and both Base64
 * decoders share one alphabet, the decoders through a reverse table built from it. The lenient
 * decoder is a state machine that keeps a partial quantum between calls, so Base64Decode is one
 * Feed followed by Finish, and only Finish can tell that the text stopped too soon. The strict
 * decoder keeps no state and indexes whole groups of four.
 */
#include "base/encoding.h"
#include "base/encoding_strict.h"

#include <array>

namespace quarnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0xff marks a byte outside the alphabet and cannot clash with a symbol, whose values end at 63.
// "=" and line breaks map to it too, so the decoders test for them separately.
constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error Corrupt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One left-over byte becomes two symbols and "==", two become three and "=". The byte "M"
    // (0x4d) splits into 19 and 16, giving "TQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Works through the text one quantum of four symbols at a time, as the common decoders do,
// so that the byte offset in an error names the first offending character.
Status Base64StreamDecoder::Feed(std::string_view piece, std::string& out) {
  // Each corrupt byte goes through here, so the failed state is set before the error leaves and
  // later calls are refused.
  auto fail = [&](size_t at) {
    state_ = State::kFailed;
    return Fail(Corrupt(at));
  };
  for (char in : piece) {
    // Line breaks are counted as well, so offsets refer to the text as it was given.
    const size_t at = pos_++;
    switch (state_) {
      case State::kFailed:
        return Fail("base64 decoding already failed");
      case State::kPadded:
        // After the padding only line breaks may follow.
        if (!IsNewline(in)) return fail(at);
        continue;
      case State::kSecondPad:
        if (IsNewline(in)) continue;
        if (in != '=') return fail(at - 1);
        // Two symbols carry one byte: for "TQ==", 19 << 2 | 16 >> 4 is 77, "M".
        out.push_back(static_cast<char>(quantum_[0] << 2 | quantum_[1] >> 4));
        state_ = State::kPadded;
        continue;
      case State::kSymbols:
        break;
    }
    const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != 0xff) {
      quantum_[have_++] = v;
      if (have_ == 4) {
        const uint32_t n = (uint32_t{quantum_[0]} << 18) | (uint32_t{quantum_[1]} << 12) |
                           (uint32_t{quantum_[2]} << 6) | uint32_t{quantum_[3]};
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        out.push_back(static_cast<char>((n >> 8) & 0xff));
        out.push_back(static_cast<char>(n & 0xff));
        have_ = 0;
      }
      continue;
    }
    if (IsNewline(in)) continue;
    // Padding: only after two or three symbols of the last quantum.
    if (in != '=' || have_ < 2) return fail(at);
    // One byte is ready, but it is held back until the second "=" arrives, which may be in a later
    // piece.
    if (have_ == 2) {
      state_ = State::kSecondPad;
      continue;
    }
    // Three symbols carry two bytes: "TWE=" gives "Ma".
    const uint32_t n = (uint32_t{quantum_[0]} << 18) | (uint32_t{quantum_[1]} << 12) | (uint32_t{quantum_[2]} << 6);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    state_ = State::kPadded;
  }
  return Ok();
}

Status Base64StreamDecoder::Finish() {
  switch (state_) {
    case State::kFailed:
      return Fail("base64 decoding already failed");
    case State::kSecondPad:
      state_ = State::kFailed;
      return Fail(Corrupt(pos_));
    // Settled before have_ is looked at, since padding leaves have_ at 2 or 3.
    case State::kPadded:
      return Ok();
    case State::kSymbols:
      break;
  }
  if (have_ == 0) return Ok();
  // Padding is required: a short last quantum is corrupt.
  state_ = State::kFailed;
  // Steps back to where the short quantum began: "TWFuTQ" ends with pos_ 6 and have_ 2, so byte 4
  // is named.
  return Fail(Corrupt(pos_ - static_cast<size_t>(have_)));
}

// A failure returns the error alone; bytes decoded before it are dropped with `out`.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  Base64StreamDecoder d;
  if (auto st = d.Feed(src, out); !st) return Fail(st.error());
  if (auto st = d.Finish(); !st) return Fail(st.error());
  return out;
}

Result<std::string> Base64DecodeStrict(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  for (size_t i = 0; i < src.size(); i += 4) {
    uint32_t n = 0;
    int symbols = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = i + k;
      if (at >= src.size()) return Fail(Corrupt(i));  // a short last group
      const char in = src[at];
      if (in == '=') {
        // Padding: the third or fourth symbol of the last group, followed only by padding.
        if (k < 2 || i + 4 != src.size()) return Fail(Corrupt(at));
        if (k == 2 && src[i + 3] != '=') return Fail(Corrupt(i + 3));
        break;
      }
      const uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v == 0xff) return Fail(Corrupt(at));
      // The shifts are 18, 12, 6 and 0, so symbols missing through padding leave zero bits at the
      // bottom of n.
      n |= uint32_t{v} << (18 - 6 * k);
      ++symbols;
    }
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (symbols >= 3) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (symbols == 4) out.push_back(static_cast<char>(n & 0xff));
    // Bits that no output byte carries must be zero, or two texts would decode alike.
    if ((symbols == 2 && (n & 0xffff) != 0) || (symbols == 3 && (n & 0xff) != 0)) {
      // "TR==" gives n = 0x4d1000, whose low 16 bits are not zero, so it fails at byte 1, the last
      // symbol; "TQ==" gives 0x4d0000 and passes.
      return Fail(Corrupt(i + static_cast<size_t>(symbols) - 1));
    }
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Checking every digit first means a bad byte is reported ahead of an odd length, and the loop
  // below never sees -1.
  for (size_t i = 0; i < text.size(); ++i) {
    if (digit(text[i]) < 0) return Fail(Error("invalid byte in hex data at input byte " + std::to_string(i)));
  }
  if (text.size() % 2 != 0) return Fail(Error("odd length hex data"));
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>((digit(text[i]) << 4) | digit(text[i + 1])));
  }
  return out;
}

}  // namespace quarnel
