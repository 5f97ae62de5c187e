// The relay's WebSocket frame: limits in both directions, the base error behind every failure,
// the header's key order, and frames made and read by an independent encoder (python3 struct).
#include "cloud/official_mcp_wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testlib/test_support.h"

namespace quarnel::cloud {
namespace {

using quarnel::testing::RunShell;
using quarnel::testing::TempDir;

// Packs n as four bytes, most significant first, so 21 becomes 00 00 00 15 in hex. The braces
// build the string from a list of chars, which keeps zero bytes that a C string would end at.
std::string prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// ASSERT_FALSE returns from this helper alone, so a caller's loop still goes on to its next case.
// Only the error code is compared here; the tests check exact texts themselves where they matter.
void expectBaseError(const Result<OfficialMCPWireFrame>& got, const std::string& what) {
  ASSERT_FALSE(got) << what;
  EXPECT_TRUE(got.error().HasCode(kOfficialMCPWireInvalidCode)) << what << ": " << got.error().text();
}

// A header padded with an error message so that its JSON is exactly `size` bytes.
OfficialMCPWireMetadata headerOfSize(size_t size) {
  // Measures the JSON once with a one-letter message, then pads. If that JSON took 60 bytes and
  // size were 100, the message would become 1 + 100 - 60 = 41 letters, 40 more than before. The
  // letter x needs no JSON escape, so each one adds exactly one byte. The size must not be smaller
  // than the measured JSON, or the unsigned subtraction wraps around.
  OfficialMCPWireMetadata m;
  m.Type = "response";
  m.ErrorMessage = "x";
  auto one = EncodeOfficialMCPWireFrame(m, "");
  EXPECT_TRUE(one);
  m.ErrorMessage.assign(1 + size - (one->size() - 4), 'x');
  return m;
}

TEST(OfficialMCPWire, LimitsHoldInBothDirections) {
  // Header of exactly 1 MiB: encoded and decoded; one byte more refused both ways.
  auto exact = EncodeOfficialMCPWireFrame(headerOfSize(kOfficialMCPWireMaxHeader), "b");
  ASSERT_TRUE(exact) << exact.error().text();
  // Four prefix bytes, 1048576 header bytes and one body byte make 1048581.
  EXPECT_EQ(exact->size(), 4 + kOfficialMCPWireMaxHeader + 1);
  auto back = DecodeOfficialMCPWireFrame(*exact);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->body, "b");

  auto over = EncodeOfficialMCPWireFrame(headerOfSize(kOfficialMCPWireMaxHeader + 1), "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "invalid official mcp websocket frame: metadata exceeds limit");
  EXPECT_TRUE(over.error().HasCode(kOfficialMCPWireInvalidCode));
  // Built by hand because the encoder refuses this size. The opening text takes 37 bytes and the
  // closing quote and brace take 2, so 1048577 - 37 - 2 = 1048538 letters fill the gap.
  std::string bigHeader = R"({"v":2,"type":"ping","errorMessage":")";
  bigHeader += std::string(kOfficialMCPWireMaxHeader + 1 - bigHeader.size() - 2, 'x') + "\"}";
  ASSERT_EQ(bigHeader.size(), kOfficialMCPWireMaxHeader + 1);
  expectBaseError(DecodeOfficialMCPWireFrame(prefix(uint32_t(bigHeader.size())) + bigHeader), "header 1 MiB + 1");

  // Body of exactly 16 MiB passes; one byte more is refused with the body errors.
  OfficialMCPWireMetadata m;
  m.Type = "response";
  std::string body(kOfficialMCPWireMaxBody, 'a');
  auto full = EncodeOfficialMCPWireFrame(m, body);
  ASSERT_TRUE(full) << full.error().text();
  auto fullBack = DecodeOfficialMCPWireFrame(*full);
  ASSERT_TRUE(fullBack) << fullBack.error().text();
  EXPECT_EQ(fullBack->body.size(), kOfficialMCPWireMaxBody);
  body.push_back('a');
  auto tooBig = EncodeOfficialMCPWireFrame(m, body);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "invalid official mcp websocket frame: body exceeds 16777216 bytes");
  EXPECT_TRUE(tooBig.error().HasCode(kOfficialMCPWireInvalidCode));
  // The prefix gives only the header's length, so the body is whatever follows the header and one
  // appended byte pushes it past the limit. The decoder words this differently from the encoder,
  // but the code is the same.
  auto tooBigBack = DecodeOfficialMCPWireFrame(*full + "a");
  ASSERT_FALSE(tooBigBack);
  EXPECT_EQ(tooBigBack.error().text(), "invalid official mcp websocket frame: body exceeds limit");
  EXPECT_TRUE(tooBigBack.error().HasCode(kOfficialMCPWireInvalidCode));
}

TEST(OfficialMCPWire, MalformedFramesGiveTheBaseError) {
  const std::string ping = R"({"v":2,"type":"ping"})";
  struct Case {
    std::string name, frame;
  };
  // The written lengths count the JSON exactly, such as 21 for the version cases and 23 once the 2
  // is quoted, so those frames fail on their content alone. The short header instead promises 10
  // bytes and brings 9, and the zero and top bit prefixes stand before a valid ping. The NUL
  // strings are built by count, since a literal would end at its first zero byte.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", std::string(1, '\0')},
      {"three bytes", std::string(3, '\0')},
      {"zero prefix", prefix(0) + ping},
      {"top bit prefix", prefix(0x80000010u) + ping},
      {"short header", prefix(10) + std::string("{\"v\":2,\"t")},
      {"v missing", prefix(uint32_t(std::string(R"({"type":"ping"})").size())) + R"({"type":"ping"})"},
      {"v 1", prefix(21) + R"({"v":1,"type":"ping"})"},
      {"v 3", prefix(21) + R"({"v":3,"type":"ping"})"},
      {"type missing", prefix(7) + R"({"v":2})"},
      {"empty type", prefix(17) + R"({"v":2,"type":""})"},
      {"not JSON", prefix(5) + "hello"},
      {"wrong type of v", prefix(23) + R"({"v":"2","type":"ping"})"},
  };
  for (const Case& c : cases) {
    auto got = DecodeOfficialMCPWireFrame(c.frame);
    expectBaseError(got, c.name);
  }
  auto junk = DecodeOfficialMCPWireFrame(prefix(5) + "hello");
  ASSERT_FALSE(junk);
  // With a start of 0, rfind can match only at the beginning, so this is a prefix test: a parse
  // failure keeps the base text and adds its detail after the colon.
  EXPECT_EQ(junk.error().text().rfind("invalid official mcp websocket frame: ", 0), 0u) << junk.error().text();

  // Without a Type the encoder refuses as well, with the bare base text. Once Type is set below,
  // version 1 is the sole reason left for the second refusal.
  OfficialMCPWireMetadata noType;
  auto refused = EncodeOfficialMCPWireFrame(noType, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid official mcp websocket frame");
  noType.Type = "ping";
  noType.Version = 1;
  EXPECT_FALSE(EncodeOfficialMCPWireFrame(noType, ""));
}

TEST(OfficialMCPWire, HeaderKeysAndOrder) {
  OfficialMCPWireMetadata ping;
  ping.Type = "ping";
  ping.SessionID = "s1";
  // Above 2 to the 53rd, where a double no longer holds every integer. The text expected below
  // pins all nineteen digits, with no exponent.
  ping.Epoch = 1700000000000000000;
  ping.ChannelID = "primary";
  ping.SentAtUnixMS = 1700000000123;
  auto frame = EncodeOfficialMCPWireFrame(ping, "");
  ASSERT_TRUE(frame);
  // The body is empty, so everything after the four prefix bytes is header. Unset fields such as
  // the request id are left out, while an empty trace is still written as an empty object.
  EXPECT_EQ(frame->substr(4),
            R"({"v":2,"type":"ping","sessionId":"s1","epoch":1700000000000000000,"channelId":"primary",)"
            R"("sentAtUnixMs":1700000000123,"trace":{}})");

  OfficialMCPWireMetadata resp;
  resp.Type = "response";
  resp.RequestID = "r1";
  // X-B is listed first here, yet the encoded text must carry Content-Type first, so the order of
  // entry does not decide the output.
  resp.Headers = {{"X-B", {"2"}}, {"Content-Type", {"application/json"}}};
  resp.StatusCode = 200;
  resp.ImplicitCanvas = true;
  resp.Trace.localStartedAt = "2026-01-01T00:00:00Z";
  auto encoded = EncodeOfficialMCPWireFrame(resp, "{}");
  ASSERT_TRUE(encoded);
  auto decoded = DecodeOfficialMCPWireFrame(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.Headers, resp.Headers);
  EXPECT_EQ(decoded->header.StatusCode, 200);
  EXPECT_TRUE(decoded->header.ImplicitCanvas);
  EXPECT_EQ(decoded->header.Trace.localStartedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(decoded->body, "{}");
  // Cuts off 4 prefix bytes and 2 body bytes, 6 in all, which leaves the header JSON.
  const std::string text = encoded->substr(4, encoded->size() - 6);
  EXPECT_LT(text.find("\"Content-Type\""), text.find("\"X-B\"")) << text;
  EXPECT_LT(text.find("\"requestId\""), text.find("\"headers\"")) << text;
  EXPECT_LT(text.find("\"statusCode\""), text.find("\"implicitCanvasId\"")) << text;
}

// Frames built and read by python3's struct module, not by this codec.
TEST(OfficialMCPWire, AgreesWithAnIndependentEncoder) {
  TempDir dir;
  const std::string made = dir.Sub("made.bin");
  // The script writes a big-endian length, the JSON and the body to the path given as its
  // argument. By default json.dumps puts spaces after colons and commas, so the decoder has to
  // accept that spacing as well as the additional key named extra.
  auto run = RunShell("python3 -c 'import json,struct,sys\n"
                      "h=json.dumps({\"v\":2,\"type\":\"request\",\"requestId\":\"r9\",\"method\":\"POST\","
                      "\"path\":\"/mcp\",\"headers\":{\"Accept\":[\"a\",\"b\"]},\"deadlineUnixMs\":42,\"extra\":1}).encode()\n"
                      "open(sys.argv[1],\"wb\").write(struct.pack(\">I\",len(h))+h+b\"\\x00body\\xff\")' " +
                      made);
  ASSERT_TRUE(run.ok()) << run.output;
  auto got = DecodeOfficialMCPWireFrame(quarnel::testing::ReadFileOrEmpty(made));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->header.Type, "request");
  EXPECT_EQ(got->header.RequestID, "r9");
  EXPECT_EQ(got->header.DeadlineUnixMS, 42);
  EXPECT_EQ(got->header.Headers.at("Accept"), (std::vector<std::string>{"a", "b"}));
  // The length 6 is given because the body starts with a zero byte; built from the pointer alone,
  // the string would be empty.
  EXPECT_EQ(got->body, std::string("\0body\xff", 6));

  OfficialMCPWireMetadata m;
  m.Type = "accepted";
  m.RequestID = "r9";
  auto frame = EncodeOfficialMCPWireFrame(m, "xyz");
  ASSERT_TRUE(frame);
  const std::string sent = dir.Sub("sent.bin");
  quarnel::testing::WriteFileOrDie(sent, *frame);
  // Python takes the first four bytes as n, the next n as JSON and the rest as the body, so a
  // wrong length would spoil the parse or the printed body.
  auto read = RunShell("python3 -c 'import json,struct,sys\n"
                       "d=open(sys.argv[1],\"rb\").read(); n=struct.unpack(\">I\",d[:4])[0]\n"
                       "h=json.loads(d[4:4+n]); print(h[\"v\"], h[\"type\"], h[\"requestId\"], d[4+n:].decode())' " +
                       sent);
  ASSERT_TRUE(read.ok()) << read.output;
  EXPECT_EQ(read.output, "2 accepted r9 xyz\n");
}

}  // namespace
}  // namespace quarnel::cloud
