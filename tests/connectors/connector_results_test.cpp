/*
 * Checks how connector answers are made fit to show: result maps become text plus structured
 * content, credentials become {{token}}, and bodies are cut to a bounded preview. The first tests
 * compare against hand-written tables. The later ones run a plain reference, which parses the
 * whole document and then walks the tree, against the one-pass functions over a shared list of
 * documents. That reference itself calls cloudRedact and cloudPreviewValue, so the comparison only
 * means something while the tables for those two hold.
 */
#include "connectors/connector_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "base/encoding.h"
#include "base/json_exact.h"

namespace quarnel::connectors {
namespace {

// Members come out sorted by name whatever order they were written in, so the text is stable and
// can be compared literally.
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
  // The credential is handed over in its Base64 form; the fourth row expects the decoded user and
  // password to be masked too.
  const std::string basic = Base64Encode("alice:s3cret pass");
  struct Case {
    std::string text;
    std::vector<std::string> creds;
    std::string want;
  };
  // A credential is also found in its query forms, with a plus for the space or %2F for the slash.
  // The sk- pattern needs no listed credential, but it does need enough characters and must not
  // start inside a word. The empty credential is skipped, as it would otherwise match at every
  // position. Adjacent hits are masked one by one, giving three marks for "aaa".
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
  // The numbers are chosen to break if they pass through a double: 24 digits do not fit any
  // built-in integer, and 1.10 would lose its zero. The name secret-tok is masked as well and
  // moves to the end, because the brace sorts after the letters.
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
    // The credential "x" occurs in none of these, so any difference comes from how the number is
    // read and written.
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
  // With 16 per number, 16,000 / 16 leaves 1,000 elements, the last being 999.
  EXPECT_EQ((*p.Body)[999], 999);
  EXPECT_TRUE(p.Truncated);
  // Bytes is the size of the body as received, not of the shortened preview.
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(numbers.size()));
  EXPECT_EQ(p.StatusCode, 200);

  // A long string: its first 256 bytes and the notice.
  const std::string longText(10000, 'Q');
  p = cloudResponsePreview(200, "application/json", "{\"image\":\"" + longText + "\"}");
  EXPECT_EQ((*p.Body)["image"], std::string(256, 'Q') + " [omitted; use sourceJobId + JSON Pointer to save original]");
  EXPECT_TRUE(p.Truncated);

  // Depth 21: the omitted notice.
  std::string deep;
  // The outermost array is at depth 0, so 22 brackets put the innermost at depth 21.
  for (int i = 0; i < 22; ++i) deep += "[";
  deep += "1";
  for (int i = 0; i < 22; ++i) deep += "]";
  p = cloudResponsePreview(200, "", deep);
  const json* node = &*p.Body;
  // 21 steps inward reach that innermost array, which the notice has replaced together with the 1
  // inside it. The pointer leads into p.Body, so p must not be reassigned during the walk.
  for (int i = 0; i < 21; ++i) node = &(*node)[0];
  EXPECT_EQ(*node, "[omitted; original available through save_output]");
  EXPECT_TRUE(p.Truncated);

  // A 20-digit integer and an exact decimal keep their digits in the preview.
  p = cloudResponsePreview(200, "application/json", R"({"id":98765432109876543210,"v":2.50})");
  // 98765432109876543210 is beyond 64 bits and 2.50 has a trailing zero, so both survive only if
  // the original digits are carried along.
  EXPECT_EQ(EncodeJSON(*p.Body, -1), R"({"id":98765432109876543210,"v":2.50})");
  EXPECT_FALSE(p.Truncated);

  // A PNG: the binary notice with its size.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The header above is given its length, 16, because it contains zero bytes and would otherwise
  // end at the first one.
  png += std::string(100, '\x01');
  p = cloudResponsePreview(200, "image/png", png);
  EXPECT_EQ(*p.Body, "Binary response. Use save_output with encoding=binary.");
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(png.size()));
  // Replacing a binary body by the notice does not count as truncation.
  EXPECT_FALSE(p.Truncated);

  // Text longer than 16,000 bytes: cut.
  const std::string text(20000, 't');
  p = cloudResponsePreview(200, "text/plain", text);
  // Plain text is simply cut at the budget, with no notice appended, unlike a long string inside
  // JSON.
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
  // A zero byte overrules any declared type. A JSON type is enough by itself, so "{broken" passes
  // without parsing. Content is sniffed only when no type is given: the same plain words are text
  // under an empty type and not under octet-stream.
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
    // Zero padding makes every name four bytes and lets sorted order equal numeric order, so the
    // members kept are k000 to k799: 800 * (4 + 16) = 16,000.
    std::snprintf(key, sizeof key, "k%03d", i);
    doc[key] = i;
  }
  // Passed by reference and used up during the walk, so every preview needs a fresh budget and
  // flag. The last argument is the starting depth.
  int64_t budget = kCloudPreviewBudget;
  bool truncated = false;
  json out = cloudPreviewValue(doc, budget, truncated, 0);
  EXPECT_EQ(out.size(), 800u);
  EXPECT_TRUE(truncated);
  EXPECT_TRUE(out.contains("k000"));
  EXPECT_FALSE(out.contains("k800"));
}

// The redaction and preview as they were written over the whole document tree: the reference
// the one-pass forms must match byte for byte.
void redactTree(json& v, const std::vector<std::string>& creds) {
  if (v.is_string()) {
    v = cloudRedact(v.get_ref<const std::string&>(), creds);
  } else if (v.is_array()) {
    for (auto& item : v) redactTree(item, creds);
  } else if (v.is_object()) {
    // Values are masked in place, but names in a map cannot be changed there, so the object is
    // rebuilt, and only if some name differs.
    bool keysChange = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      redactTree(it.value(), creds);
      if (cloudRedact(it.key(), creds) != it.key()) keysChange = true;
    }
    if (!keysChange) return;
    json rebuilt = json::object();
    // Names that become equal collapse into one, and the last in sorted order wins. With tok-1 as
    // credential, {"tok-1":"a","tok-2":"b","{{token}}":"c"} keeps "b" and "c", since the brace
    // sorts after the t.
    for (auto it = v.begin(); it != v.end(); ++it) rebuilt[cloudRedact(it.key(), creds)] = std::move(it.value());
    v = std::move(rebuilt);
  }
}

std::string redactTreeForm(std::string_view bytes, const std::vector<std::string>& creds) {
  auto doc = ParseJSONExact(bytes);
  // Input that does not parse is masked as plain text, credentials and all other rules included.
  if (!doc) return cloudRedact(bytes, creds);
  redactTree(*doc, creds);
  return TryEncodeJSON(*doc, -1).value_or("{}");
}

std::string previewTreeForm(std::string_view body, bool& truncated) {
  auto doc = ParseJSONExact(body);
  // Cannot be mistaken for a result, because an encoded document is always valid JSON and this is
  // not. The flag stays untouched in this case.
  if (!doc) return "not JSON";
  int64_t budget = kCloudPreviewBudget;
  truncated = false;
  return EncodeJSON(cloudPreviewValue(*doc, budget, truncated, 0), -1);
}

// Documents of the table: names and strings holding credentials (whole, in part, in their
// query and decoded forms), names that become equal once masked, repeated names, members out
// of order, exact numbers, escapes, and documents that are not JSON.
std::vector<std::string> redactionDocuments() {
  const std::string basic = Base64Encode("user:pw");
  std::vector<std::string> docs = {
      R"({"tok-1":"a","tok-2":"b","{{token}}":"c"})",
      R"({"tok-2":{"z":1},"tok-1":[1,2],"a tok-1":"tok-1 tok-1"})",
      R"({"b":"tok-1","a":"tok-1","b":"x","a":{"tok-1":1,"tok-1":2}})",
      R"([{"k":"sk-ABCDEFGHIJKLMNOP"},"sk-short","see sk-abcdefghijklmnop."])",
      R"({"q":"a+b%20tok 1","user:pw":"Basic )" + basic + R"("})",
      R"({"n":12345678901234567890,"big":-123456789012345678901234,"d":[1.10,-0.0,1E-7,-0,0]})",
      R"({"esc":"<tok-1>&\u2028\"\\\/\b\f\n\r\t\u0001","uni":"你好 tok-1 😀"})",
      "\xef\xbb\xbf[\"tok-1\"]",
      "\"tok-1\"", "17", "null", "[]", "{}",
      "not json tok-1 {", R"({"a":"tok-1",})", "{\"a\":1} tok-1", "",
  };
  // A fixed seed, so a document that fails turns up again on the next run of the same build.
  std::mt19937 rng(96);
  const char* const names[] = {"tok-1", "tok-2", "a", "b", "x tok-1", "sk-ABCDEFGHIJKLMNOP", "{{token}}", "z"};
  // These are ready pieces of JSON, quotes included, while the names above are bare and get their
  // quotes when inserted.
  const char* const strings[] = {"\"tok-1\"", "\"tok 1\"", "\"plain\"", "1.50", "true", "\"user:pw\"", "[]"};
  for (int d = 0; d < 300; ++d) {
    std::string doc = "{";
    const int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      if (i > 0) doc += ',';
      doc += std::string("\"") + names[rng() % 8] + "\":";
      // About one member in three is a nested object. Names are drawn independently at both
      // levels, so repeated names occur, which is where the order of members decides the result.
      if (rng() % 3 == 0) {
        doc += std::string("{\"") + names[rng() % 8] + "\":" + strings[rng() % 7] + ",\"" + names[rng() % 8] +
               "\":" + strings[rng() % 7] + "}";
      } else {
        doc += strings[rng() % 7];
      }
    }
    docs.push_back(doc + "}");
  }
  return docs;
}

TEST(ConnectorResults, OnePassRedactionMatchesTheTreeForm) {
  // Holds a plain credential, one with a space and one in Base64, so the query and decoded forms
  // in the documents are reached too.
  const std::vector<std::string> creds = {"tok-1", "tok 1", Base64Encode("user:pw")};
  for (const std::string& doc : redactionDocuments()) {
    const std::string want = redactTreeForm(doc, creds);
    EXPECT_EQ(cloudRedactJSONOrText(doc, creds), want) << doc;
    const CloudRedactedAnswer answer = cloudRedactAnswer(doc, creds);
    EXPECT_EQ(answer.text, want) << doc;
    // The flag tells whether the answer was handled as JSON or fell back to plain text, and must
    // agree with the exact parser on every document.
    EXPECT_EQ(answer.json, ParseJSONExact(doc).has_value()) << doc;
  }
}

TEST(ConnectorResults, OnePassPreviewMatchesTheTreeForm) {
  std::vector<std::string> docs = redactionDocuments();
  // Budgets that run out inside a member name, on a scalar, between siblings of nested
  // containers, on a long string; depths around 20; unsorted members.
  auto numbers = [](int n, const std::string& pad) {
    // The elements are strings in spite of the name: two of "w" give ["w","w"].
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"") + pad + "\"";
    return out + "]";
  };
  // 999, 1,000 and 1,001 lie on both sides of the count at which elements of 16 each use up
  // 16,000. The nested variants let the limit fall while an outer container is still open.
  docs.push_back(numbers(999, "") );
  docs.push_back(numbers(1000, ""));
  docs.push_back(numbers(1001, ""));
  docs.push_back("[" + numbers(999, "") + "]");
  docs.push_back("[" + numbers(1000, "") + ",1]");
  docs.push_back("{\"b\":" + numbers(999, "") + ",\"" + std::string(20, 'k') + "\":[1],\"a\":{\"x\":1}}");
  docs.push_back(numbers(40, std::string(390, 'w')));
  docs.push_back(numbers(6, std::string(5000, 'L')));
  docs.push_back("{\"z\":\"" + std::string(15984, 'y') + "\",\"a\":1,\"zz\":[]}");
  docs.push_back("{\"a\":\"" + std::string(15999, 'y') + "\",\"b\":[[1]],\"c\":2}");
  for (int depth : {19, 20, 21, 22}) {
    std::string deep;
    // Arrays and objects alternate, so both kinds meet the depth limit. Depth 2 gives
    // [{"k":{"v":1,"w":[2]}}]; the closing loop runs backwards to match.
    for (int i = 0; i < depth; ++i) deep += i % 2 ? "{\"k\":" : "[";
    deep += "{\"v\":1,\"w\":[2]}";
    for (int i = depth - 1; i >= 0; --i) deep += i % 2 ? "}" : "]";
    docs.push_back(deep);
  }
  std::string wide = "{";
  // Names run from k1999 down to k1000, the reverse of sorted order, so a single pass that kept
  // the members it met first would keep the wrong ones. Adding 1000 makes all names equally long.
  for (int i = 999; i >= 0; --i) wide += (i < 999 ? "," : "") + std::string("\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
  docs.push_back(wide + "}");
  for (const std::string& doc : docs) {
    bool wantTruncated = false;
    const std::string want = previewTreeForm(doc, wantTruncated);
    const CanvasCloudHTTPResponse p = cloudResponsePreview(200, "application/json", doc);
    EXPECT_EQ(p.Bytes, static_cast<int64_t>(doc.size()));
    // For a body that is not JSON the reference has no preview to offer, so only the byte count is
    // checked. Past this line the document is known to parse, which the dereference below relies
    // on.
    if (want == "not JSON") continue;
    ASSERT_TRUE(p.Body) << doc.substr(0, 200);
    EXPECT_EQ(EncodeJSON(*p.Body, -1), want) << doc.substr(0, 200);
    EXPECT_EQ(p.Truncated, wantTruncated) << doc.substr(0, 200);
    // The compact form read as far as the budget reaches gives the same.
    const std::string compact = EncodeJSON(*ParseJSONExact(doc), -1);
    // The input here is the encoder's own output, already compact and with sorted names, which
    // lets the reader stop once the budget is spent.
    const CanvasCloudHTTPResponse c = cloudCompactJSONPreview(200, "application/json", compact);
    EXPECT_EQ(EncodeJSON(*c.Body, -1), want) << doc.substr(0, 200);
    EXPECT_EQ(c.Truncated, wantTruncated) << doc.substr(0, 200);
    // Counts the compact text it was given, which can differ in length from the original document.
    EXPECT_EQ(c.Bytes, static_cast<int64_t>(compact.size()));
  }
}

}  // namespace
}  // namespace quarnel::connectors
