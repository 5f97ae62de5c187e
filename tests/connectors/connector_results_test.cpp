#include "connectors/connector_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/encoding.h"
#include "base/json_exact.h"

namespace quarnel::connectors {
namespace {

TEST(ConnectorResults, ResultMapBecomesIndentedTextAndStructuredContent) {
  json m = {{"ok", true}, {"zeta", {{"b", 1}, {"a", json::array({"x"})}}}, {"alpha", nullptr}};
  auto r = canvasSSHResult(m);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0]["type"], "text");
  EXPECT_EQ(r->content[0]["text"],
            "{\n  \"alpha\": null,\n  \"ok\": true,\n  \"zeta\": {\n    \"a\": [\n      \"x\"\n    ],\n    \"b\": 1\n  }\n}");
  EXPECT_EQ(r->structured_content, m);
  EXPECT_FALSE(r->is_error);
  // A value that cannot be written is the error.
  EXPECT_FALSE(canvasSSHResult(json{{"n", std::nan("")}}));
}

TEST(ConnectorResults, TextRedactionMasksEveryFormOfACredential) {
  const std::string basic = Base64Encode("alice:s3cret pass");
  struct Case {
    std::string text;
    std::vector<std::string> creds;
    std::string want;
  };
  const Case cases[] = {
      {"token=abc def&x=1", {"abc def"}, "token={{token}}&x=1"},
      {"url?token=abc+def&y", {"abc def"}, "url?token={{token}}&y"},
      {"k=a%2Fb", {"a/b"}, "k={{token}}"},
      {"Basic " + basic + " then alice:s3cret pass", {basic}, "Basic {{token}} then {{token}}"},
      {"key sk-abcdefghijklmnop end", {}, "key {{token}} end"},
      {"short sk-abc stays", {}, "short sk-abc stays"},
      {"inside xsk-abcdefghijklmnop stays", {}, "inside xsk-abcdefghijklmnop stays"},
      {"nothing here", {"", "zzz"}, "nothing here"},
      {"aaa", {"a"}, "{{token}}{{token}}{{token}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudRedact(c.text, c.creds), c.want) << c.text;
}

TEST(ConnectorResults, JSONRedactionMasksNamesAndStringsAndKeepsNumbers) {
  const std::string doc =
      R"({"secret-tok":"Bearer secret-tok","n":12345678901234567890,"big":123456789012345678901234,)"
      R"("d":1.10,"e":1e5,"list":[true,null,"x secret-tok"],"k":"sk-ABCDEFGHIJKLMNOP"})";
  const std::string out = cloudRedactJSONOrText(doc, {"secret-tok"});
  EXPECT_EQ(out,
            R"({"big":123456789012345678901234,"d":1.10,"e":1e5,"k":"{{token}}","list":[true,null,"x {{token}}"],)"
            R"("n":12345678901234567890,"{{token}}":"Bearer {{token}}"})");
  // Not JSON: masked as text.
  EXPECT_EQ(cloudRedactJSONOrText("oops secret-tok {", {"secret-tok"}), "oops {{token}} {");
  // Exact round trips through decode, redaction and encode.
  for (const char* n : {"12345678901234567890123", "-0.0", "1.10", "1e5", "0.1", "1E-7"}) {
    EXPECT_EQ(cloudRedactJSONOrText(std::string("[") + n + "]", {"x"}), std::string("[") + n + "]");
  }
}

TEST(ConnectorResults, PreviewTable) {
  // 5,000 numbers: exactly the first 1,000 (16 each).
  std::string numbers = "[";
  for (int i = 0; i < 5000; ++i) numbers += (i ? "," : "") + std::to_string(i);
  numbers += "]";
  auto p = cloudResponsePreview(200, "application/json", numbers);
  ASSERT_TRUE(p.Body && p.Body->is_array());
  EXPECT_EQ(p.Body->size(), 1000u);
  EXPECT_EQ((*p.Body)[999], 999);
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(numbers.size()));
  EXPECT_EQ(p.StatusCode, 200);

  // A long string: its first 256 bytes and the notice.
  const std::string longText(10000, 'Q');
  p = cloudResponsePreview(200, "application/json", "{\"image\":\"" + longText + "\"}");
  EXPECT_EQ((*p.Body)["image"], std::string(256, 'Q') + " [omitted; use sourceJobId + JSON Pointer to save original]");
  EXPECT_TRUE(p.Truncated);

  // Depth 21: the omitted notice.
  std::string deep;
  for (int i = 0; i < 22; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 22; ++i) deep += "]";
  p = cloudResponsePreview(200, "", deep);
  const json* node = &*p.Body;
  for (int i = 0; i < 21; ++i) node = &(*node)[0];
  EXPECT_EQ(*node, "[omitted; original available through save_output]");
  EXPECT_TRUE(p.Truncated);

  // A 20-digit integer and an exact decimal keep their digits in the preview.
  p = cloudResponsePreview(200, "application/json", R"({"id":98765432109876543210,"v":2.50})");
  EXPECT_EQ(EncodeJSON(*p.Body, -1), R"({"id":98765432109876543210,"v":2.50})");
  EXPECT_FALSE(p.Truncated);

  // A PNG: the binary notice with its size.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  png += std::string(100, '\x01');
  p = cloudResponsePreview(200, "image/png", png);
  EXPECT_EQ(*p.Body, "Binary response. Use save_output with encoding=binary.");
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(png.size()));
  EXPECT_FALSE(p.Truncated);

  // Text longer than 16,000 bytes: cut.
  const std::string text(20000, 't');
  p = cloudResponsePreview(200, "text/plain", text);
  EXPECT_EQ(*p.Body, std::string(16000, 't'));
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.ContentType, "text/plain");
  EXPECT_TRUE(p.Headers.empty());
}

TEST(ConnectorResults, TextTest) {
  struct Case {
    const char* type;
    std::string body;
    bool text;
  };
  const Case cases[] = {
      {"text/plain", std::string("ab\0c", 4), false},   // a zero byte is never text
      {"application/json", std::string("{\"a\":\"\0\"}", 9), false},
      {"application/octet-stream", "{\"a\":1}", true},  // valid JSON is text
      {"text/csv", "a,b", true},
      {"application/problem+json", "{broken", true},
      {"application/octet-stream", "plain words", false},
      {"", "plain words", true},                          // sniffed
      {"", "\x01\x02\x03\x04", false},
      {"text/plain", "\xff\xfe", false},                  // not UTF-8
      {"Text/Plain", "words", false},                     // case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(cloudResponseIsText(c.type, c.body), c.text) << c.type << " " << c.body;
}

TEST(ConnectorResults, PreviewObjectBudgetCountsKeysAndStopsBetweenMembers) {
  // Each member costs its key (4 bytes) plus 16: the budget of 16,000 runs out after 800.
  json doc = json::object();
  for (int i = 0; i < 1000; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i);
    doc[key] = i;
  }
  int64_t budget = kCloudPreviewBudget;
  bool truncated = false;
  json out = cloudPreviewValue(doc, budget, truncated, 0);
  EXPECT_EQ(out.size(), 800u);
  EXPECT_TRUE(truncated);
  EXPECT_TRUE(out.contains("k000"));
  EXPECT_FALSE(out.contains("k800"));
}

}  // namespace
}  // namespace quarnel::connectors
