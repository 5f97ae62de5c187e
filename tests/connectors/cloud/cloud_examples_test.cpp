#include "connectors/cloud/cloud_examples.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

constexpr const char* kPipe = "调用示例只支持单条 HTTP cURL，不支持管道、重定向或 Shell 命令";
constexpr const char* kUnclosed = "cURL 的引号或续行符未闭合";

std::string errorOf(const Status& st) { return st ? "" : st.error().text(); }

// --- Finding commands ------------------------------------------------------------------

TEST(CloudCurlBlocks, FindsCommandsInFreeText) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"See the docs:\ncurl https://a.example/x\nthen read the answer.", {"curl https://a.example/x"}, ""},
      {"  $ curl https://a.example/x  \n", {"$ curl https://a.example/x"}, ""},
      {"curl.exe https://a.example/x", {"curl.exe https://a.example/x"}, ""},
      {"curl\thttps://a.example/x", {"curl\thttps://a.example/x"}, ""},
      {"curly braces are not a command\ncurlhttps://x", {}, "请粘贴至少一条完整的官方 cURL 调用示例"},
      // A trailing backslash carries the command on; the further lines are kept unchanged.
      {"curl https://a.example/x \\\n  -H 'A: b'\nfree text", {"curl https://a.example/x \\\n  -H 'A: b'"}, ""},
      // An open single quote carries a JSON body over several lines.
      {"curl https://a.example/x -d '{\n  \"a\": 1\n}'\ncurl https://a.example/y",
       {"curl https://a.example/x -d '{\n  \"a\": 1\n}'", "curl https://a.example/y"},
       ""},
      {"curl https://a.example/x -d '{\n  \"a\": 1", {}, kUnclosed},
      {"curl https://a.example/x \\", {}, kUnclosed},
      {"curl https://a.example/x | jq .", {}, kPipe},
      {"curl https://a.example/x; curl https://a.example/y", {}, kPipe},
      {"just text", {}, "请粘贴至少一条完整的官方 cURL 调用示例"},
      // What one line leaves open carries over to the next: a quote, an escape inside double
      // quotes, a refused character met before the command was complete.
      {"curl https://a.example/x -d \"a\\\nb\" -H 'C: d\n\ne'\nafter",
       {"curl https://a.example/x -d \"a\\\nb\" -H 'C: d\n\ne'"},
       ""},
      {"curl https://a.example/x -d 'a | b\n; c' \\\n  -H 'D: e'\nafter",
       {"curl https://a.example/x -d 'a | b\n; c' \\\n  -H 'D: e'"},
       ""},
      {"curl https://a.example/x | jq \\\n  -H 'A: b'", {}, kPipe},
      {"curl https://a.example/x | jq \\", {}, kUnclosed},
      {"curl https://a.example/x -d 'open\n | quoted' | b\n'", {}, kPipe},
      // A comment ends with its line: its quote opens nothing, and the next line is free text.
      {"curl https://a.example/x # it's the call\n'free text", {"curl https://a.example/x # it's the call"}, ""},
      {"curl https://a.example/x \\\n  # it's a note\n  -H 'A: b'\nafter",
       {"curl https://a.example/x \\\n  # it's a note"},
       ""},
      {"curl https://a.example/x -d 'a\r\nb'\r\nafter", {"curl https://a.example/x -d 'a\nb'"}, ""},
  };
  for (const auto& c : cases) {
    auto got = cloudCurlBlocks(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.blocks) << c.text;
  }
}

TEST(CloudCurlBlocks, TwentyCommandsAtMost) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "curl https://a.example/" + std::to_string(i) + "\n";
  auto twenty = cloudCurlBlocks(text);
  ASSERT_TRUE(twenty) << twenty.error().text();
  EXPECT_EQ(twenty->size(), 20u);
  auto more = cloudCurlBlocks(text + "curl https://a.example/20\n");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "每项服务最多保存 20 个 cURL 请求示例");
  // Through the instructions, a 21st command fails even when the first 20 are valid.
  auto parsed = parseCloudInstructions(text + "curl https://a.example/20\n", "");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "每项服务最多保存 20 个 cURL 请求示例");
}

// --- Shell words -----------------------------------------------------------------------

TEST(CloudShellWords, QuotesEscapesAndRefusals) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a 'b c' \"d e\"", {"a", "b c", "d e"}, ""},
      {"'' \"\"", {"", ""}, ""},
      {"a'b'\"c\"d", {"abcd"}, ""},
      {"'a\\b'", {"a\\b"}, ""},
      {"\"a\\$b\\`c\\\"d\\\\e\\nf\"", {"a$b`c\"d\\e\\nf"}, ""},
      {"a\\ b \\'c", {"a b", "'c"}, ""},
      {"ab\\\ncd", {"abcd"}, ""},
      {"\"ab\\\ncd\"", {"abcd"}, ""},
      {"a # comment ; |\nb", {"a", "b"}, ""},
      {"a#b", {"a#b"}, ""},
      {"$HOME *.txt ~ (x) {a,b}", {"$HOME", "*.txt", "~", "(x)", "{a,b}"}, ""},
      {"'a;b|c&d<e>f`g'", {"a;b|c&d<e>f`g"}, ""},
      {"\"a;b|c&d<e>f\"", {"a;b|c&d<e>f"}, ""},
      {"a\r\nb", {"a", "b"}, ""},
      {"a | b", {}, kPipe},
      {"a;b", {}, kPipe},
      {"a & b", {}, kPipe},
      {"a > f", {}, kPipe},
      {"a < f", {}, kPipe},
      {"a `b`", {}, kPipe},
      {"'open", {}, kUnclosed},
      {"\"open", {}, kUnclosed},
      {"dangling\\", {}, kUnclosed},
  };
  for (const auto& c : cases) {
    auto got = cloudShellWords(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

// The shell itself is the reference: for texts without CR, an unquoted line feed or the
// characters that make bash do more than split words, bash without globbing and brace
// expansion gives the same words.
TEST(CloudShellWords, AgreesWithBash) {
  QUARNEL_REQUIRE_PROGRAM("bash");
  const std::vector<std::string> corpus = {
      "curl https://api.example.com/v1/x -H 'Authorization: Bearer abc' -d '{\"a\": [1, 2]}'",
      "curl -X POST \"https://api.example.com/v1/x?y=1\" -H \"Content-Type: application/json\"",
      "a\\ b 'c d' \"e f\" g\\\"h",
      "\"a\\\\b\" \"c\\qd\" 'e\\f'",
      "'it'\\''s' \"x'y\" 'x\"y'",
      "\"multi\nline\" 'also\nmulti'",
      "x\\\ny 'a' # trailing comment",
      "a#b c # d",
      "'' \"\" a''b",
      "--data='{\"k\":\"v w\"}' -F 'file=@in.wav;type=audio/wav'",
      "中文 '引号 内' \"双 引号\"",
      "tab\there \\t 'tab\tinside'",
  };
  quarnel::testing::TempDir tmp;
  for (const std::string& text : corpus) {
    quarnel::testing::WriteFileOrDie(tmp.Sub("text"), text);
    quarnel::testing::WriteFileOrDie(tmp.Sub("split.sh"),
                            "set -f +B\nt=$(cat \"$1\"; printf x)\nt=${t%x}\neval \"set -- $t\"\nprintf '%s\\0' \"$@\"\n");
    auto run = quarnel::testing::RunShell("bash " + tmp.Sub("split.sh") + " " + tmp.Sub("text"));
    ASSERT_TRUE(run.ok()) << text << ": " << run.output;
    std::vector<std::string> expected;
    size_t start = 0;
    for (size_t i = 0; i < run.output.size(); ++i) {
      if (run.output[i] == '\0') {
        expected.push_back(run.output.substr(start, i - start));
        start = i + 1;
      }
    }
    auto got = cloudShellWords(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, expected) << text;
  }
}

TEST(CloudCurlWords, ClustersAndLongOptions) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"curl -XPOST u", {"curl", "-X", "POST", "u"}},
      {"curl -sSL u", {"curl", "-s", "-S", "-L", "u"}},
      {"curl -sX PUT u", {"curl", "-s", "-X", "PUT", "u"}},
      {"curl -sHX-A:1 u", {"curl", "-s", "-H", "X-A:1", "u"}},
      {"curl --data=x u", {"curl", "--data", "x", "u"}},
      {"curl --data a=b=c u", {"curl", "--data", "a=b=c", "u"}},
      {"curl --url=https://x/?a=1 -m5", {"curl", "--url", "https://x/?a=1", "-m", "5"}},
      {"curl -m 5 u", {"curl", "-m", "5", "u"}},
      {"curl -H -sSL u", {"curl", "-H", "-sSL", "u"}},
      {"curl -- -sSL", {"curl", "--", "-sSL"}},
      {"$ curl -d @f u", {"curl", "-d", "@f", "u"}},
  };
  for (const auto& c : cases) {
    auto got = cloudCurlWords(c.command);
    ASSERT_TRUE(got) << c.command << ": " << got.error().text();
    EXPECT_EQ(*got, c.words) << c.command;
  }
}

// --- One example -----------------------------------------------------------------------

struct ExampleCase {
  std::string command;
  std::string error;  // "" when it parses
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::vector<std::string> credentials;
};

void checkExamples(const std::vector<ExampleCase>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> creds;
    CanvasCloudRequestExample ex;
    Status st = cloudParseExample(c.command, 0, creds, ex);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(st), c.error) << c.command;
      continue;
    }
    ASSERT_TRUE(st) << c.command << ": " << st.error().text();
    EXPECT_EQ(ex.ID, "request-1");
    EXPECT_EQ(ex.Method, c.method) << c.command;
    EXPECT_EQ(ex.URL, c.url) << c.command;
    EXPECT_EQ(ex.Headers, c.headers) << c.command;
    EXPECT_EQ(ex.Body, c.body) << c.command;
    EXPECT_EQ(creds, c.credentials) << c.command;
  }
}

TEST(CloudParseExample, OptionsMethodsAndBodies) {
  const std::string u = "https://api.example.com/v1/x";
  const std::map<std::string, std::string> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::map<std::string, std::string> js = {{"Content-Type", "application/json"}};
  checkExamples({
      {"curl " + u, "", "GET", u, {}, "", {}},
      {"curl -X post " + u, "", "POST", u, {}, "", {}},
      {"curl -X TRACE " + u, "不支持的 HTTP 方法"},
      {"curl -m 5 " + u, "暂不支持 cURL 选项 -m，请移除此选项或改写为地址、方法、请求头和正文"},
      {"curl --max-time 5 " + u, "暂不支持 cURL 选项 --max-time，请移除此选项或改写为地址、方法、请求头和正文"},
      {"curl -k " + u, "请移除 --insecure / -k；云端服务需要有效的 HTTPS 证书"},
      {"curl " + u + " -H", "cURL 选项 -H 缺少参数"},
      {"curl -d a=1 -d b=2 " + u, "", "POST", u, form, "a=1&b=2", {}},
      {"curl -d @body.json " + u,
       "cURL 数据文件请改为示例正文；上传文件可使用 -F 'file=@input.wav' 并由 files 绑定到 Canvas 文件"},
      {"curl --data-raw @body " + u, "", "POST", u, form, "@body", {}},
      {"curl --data-urlencode 'q=a b&c' --data-urlencode =x/y " + u, "", "POST", u, form, "q=a%20b%26c&x%2Fy", {}},
      {"curl --data-urlencode a@b " + u, "--data-urlencode 的文件引用请改为 field=value 示例正文"},
      {"curl --json '{\"a\":' --json '1}' " + u, "", "POST", u,
       {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, "{\n  \"a\": 1\n}", {}},
      {"curl -G -d q=cat --url-query lang=zh " + u + "?p=1", "", "GET", u + "?p=1&lang=zh&q=cat", {}, "", {}},
      {"curl --url-query '+raw=%41' --url-query 'x=a b' " + u, "", "GET", u + "?raw=%41&x=a%20b", {}, "", {}},
      {"curl -I " + u, "", "HEAD", u, {}, "", {}},
      {"curl -I -d a=1 " + u, "cURL 正文、multipart 表单与 HEAD/GET 选项不能混用"},
      {"curl -I -G -d a=1 " + u, "", "HEAD", u + "?a=1", {}, "", {}},
      {"curl -d a=1 -F f=@x " + u, "cURL 正文、multipart 表单与 HEAD/GET 选项不能混用"},
      {"curl -G -F f=x " + u, "cURL 正文、multipart 表单与 HEAD/GET 选项不能混用"},
      {"curl -F f=1 -F f=2 " + u, "暂不支持重复的 multipart 字段名，请为各输入使用独立字段"},
      {"curl -F novalue " + u, "cURL 表单格式应为 field=value"},
      {"curl -F =x " + u, "cURL 表单格式应为 field=value"},
      {"curl " + u + " https://api.example.com/v1/y", "每条 cURL 只能包含一个请求 URL；多个请求请分别以 curl 开头"},
      {"curl --url " + u + " -- https://api.example.com/v1/y", "每条 cURL 只能包含一个请求 URL；多个请求请分别以 curl 开头"},
      {"curl -- " + u + " -s", "-- 后请只保留一个完整请求 URL"},
      {"curl -s -- -odd", "cURL 请求地址必须是完整的 HTTP(S) URL，不能含用户名或片段"},
      {"curl -H 'Content-Type: application/json' -d '{\"a\": 1,}' " + u, "cURL JSON 正文无效，请检查官方示例的引号和逗号"},
      {"curl -d '{broken' " + u, "cURL JSON 正文无效，请检查官方示例的引号和逗号"},
      {"curl -d '{\"n\": 12345678901234567890, \"s\": \"<&>\"}' " + u, "", "POST", u, js,
       "{\n  \"n\": 12345678901234567890,\n  \"s\": \"\\u003c\\u0026\\u003e\"\n}", {}},
      {"curl -d 'plain text' -H 'content-type: text/plain' " + u, "", "POST", u,
       {{"Content-Type", "text/plain"}}, "plain text", {}},
      {"curl -sS -o out.json -w '%{http_code}' --compressed " + u, "", "GET", u, {}, "", {}},
      {"curl -L -X POST " + u, "", "POST", u, {}, "", {}},
      {"curl -A agent/1 -e https://ref.example/ -r 0-99 " + u, "", "GET", u,
       {{"User-Agent", "agent/1"}, {"Referer", "https://ref.example/"}, {"Range", "bytes=0-99"}}, "", {}},
  });
}

TEST(CloudParseExample, RedirectsAndForms) {
  std::vector<std::string> creds;
  CanvasCloudRequestExample ex;
  ASSERT_TRUE(cloudParseExample("curl -L -X post https://a.example/x --form-string 'note=@lit' -F 'file=@in.wav;type=audio/wav' "
                                "-F 'api_key=SECRET1'",
                                3, creds, ex));
  EXPECT_EQ(ex.ID, "request-4");
  EXPECT_TRUE(ex.FollowRedirects);
  EXPECT_EQ(ex.RedirectMethod, "POST");
  EXPECT_EQ(ex.Form, (std::map<std::string, std::string>{
                         {"api_key", "{{token}}"}, {"file", "@in.wav;type=audio/wav"}, {"note", "@lit"}}));
  EXPECT_EQ(ex.FormLiteral, (std::map<std::string, bool>{{"note", true}}));
  EXPECT_EQ(creds, std::vector<std::string>{"SECRET1"});

  // Following without an explicit method records no redirect method; --no-location undoes -L.
  ASSERT_TRUE(cloudParseExample("curl -L -d x=1 https://a.example/x", 0, creds, ex));
  EXPECT_TRUE(ex.FollowRedirects);
  EXPECT_EQ(ex.RedirectMethod, "");
  ASSERT_TRUE(cloudParseExample("curl -L --no-location -X PUT https://a.example/x", 0, creds, ex));
  EXPECT_FALSE(ex.FollowRedirects);
  EXPECT_EQ(ex.RedirectMethod, "");
}

TEST(CloudParseExample, Credentials) {
  const std::string u = "https://api.example.com/v1/x";
  checkExamples({
      {"curl -H 'Authorization: bearer LIT123' " + u, "", "GET", u, {{"Authorization", "Bearer {{token}}"}}, "", {"LIT123"}},
      {"curl -H \"Authorization: Bearer $API_KEY\" " + u, "", "GET", u, {{"Authorization", "Bearer {{token}}"}}, "", {}},
      {"curl -H 'Authorization: Token a b' " + u, "", "GET", u, {{"Authorization", "{{token}}"}}, "", {"Token a b"}},
      {"curl -H 'x-api-key: K1' -H 'X-Goog-Api-Key: <YOUR_KEY>' " + u, "", "GET", u,
       {{"X-Api-Key", "{{token}}"}, {"X-Goog-Api-Key", "{{token}}"}}, "", {"K1"}},
      {"curl --oauth2-bearer T9 " + u, "", "GET", u, {{"Authorization", "Bearer {{token}}"}}, "", {"T9"}},
      {"curl -u user:pw " + u, "", "GET", u, {{"Authorization", "Basic {{token}}"}}, "", {Base64Encode("user:pw")}},
      {"curl -u '$USER:$PASS' " + u, "", "GET", u, {{"Authorization", "Basic {{token}}"}}, "", {}},
      {"curl -u LIT " + u, "Basic 认证请使用 --user 'username:password'，或在 Token 中填写 Base64 凭据"},
      {"curl '" + u + "?key=LIT&a=1'", "", "GET", u + "?key={{token}}&a=1", {}, "", {"LIT"}},
      {"curl '" + u + "?Api-Key=a%20b'", "", "GET", u + "?Api-Key={{token}}", {}, "", {"a b"}},
      {"curl '" + u + "?api_key'", "URL 中的凭据必须先提取到安全存储"},
      {"curl '" + u + "?key=%zz'", "凭据字段的 URL 编码无效"},
      {"curl -d 'key=F1&x=2' " + u, "", "POST", u, {{"Content-Type", "application/x-www-form-urlencoded"}},
       "key={{token}}&x=2", {"F1"}},
      {"curl -d '{\"b\": {\"api_key\": \"J1\"}, \"a\": [{\"token\": \"J1\"}], \"key\": \"keep\"}' " + u, "", "POST", u,
       {{"Content-Type", "application/json"}},
       "{\n  \"a\": [\n    {\n      \"token\": \"{{token}}\"\n    }\n  ],\n  \"b\": {\n    \"api_key\": \"{{token}}\"\n  },\n"
       "  \"key\": \"keep\"\n}",
       {"J1", "J1"}},
      {"curl -H 'Cookie: a=b' " + u, "调用示例不支持 Cookie、代理凭据或自定义 Host 请求头"},
      {"curl -H 'proxy-authorization: x' " + u, "调用示例不支持 Cookie、代理凭据或自定义 Host 请求头"},
      {"curl -H 'Host: other' " + u, "调用示例不支持 Cookie、代理凭据或自定义 Host 请求头"},
      {"curl -H 'Bad Name: x' " + u, "cURL 请求头名称无效"},
      {"curl -H 'NoColon' " + u, "cURL 请求头格式应为 Header: value"},
      {"curl -H 'X-Empty;' " + u, "", "GET", u, {{"X-Empty", ""}}, "", {}},
  });
}

TEST(CloudRequestURL, TheURLRule) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string https = "云端请求必须使用 HTTPS，本机测试地址可以使用 HTTP";
  const std::string shape = "cURL 请求地址必须是完整的 HTTP(S) URL，不能含用户名或片段";
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", ""},
      {"HTTPS://API.example.com/v1", ""},
      {"http://localhost:8080/v1", ""},
      {"http://127.0.0.2/v1", ""},
      {"http://[::1]:9/v1", ""},
      {"http://example.com/v1", https},
      {"http://localhost.example.com/", https},
      {"http://128.0.0.1/", https},
      {"ftp://127.0.0.1/", https},
      {"https://user@api.example.com/", shape},
      {"https://api.example.com/#frag", shape},
      {"https://api.example.com/#", shape},
      {"/relative/only", shape},
      {"https://:443/x", shape},
      {"https://:443/x", shape},
      {"https://api.example.com/?key={{token}}&KEY={{token}}", ""},
      {"https://api.example.com/?Key=abc", "URL 中的凭据必须先提取到安全存储"},
      {"https://api.example.com/?x_api_key=", "URL 中的凭据必须先提取到安全存储"},
  };
  for (const auto& c : cases) {
    auto got = cloudRequestURL(c.url);
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.url;
  }
}

TEST(CloudCredentials, NamesAndLiterals) {
  for (std::string_view name : {"token", "API-KEY", "Api_Token", "x-api-key", "Ocp-Apim-Subscription-Key", "authorization"}) {
    EXPECT_TRUE(cloudCredentialKey(name)) << name;
  }
  for (std::string_view name : {"key", "keys", "api", "secret", ""}) EXPECT_FALSE(cloudCredentialKey(name)) << name;
  const std::vector<std::pair<std::string, std::string>> literals = {
      {" abc ", "abc"}, {"{{token}}", ""}, {"x{{token}}y", ""}, {"$KEY", ""}, {"a${KEY}", ""},
      {"YOUR_API_KEY", ""}, {"your_key", "your_key"}, {"<key>", ""}, {"a$b", "a$b"}};
  for (const auto& [value, literal] : literals) EXPECT_EQ(cloudCredentialLiteral(value), literal) << value;
}

// --- Rendering -------------------------------------------------------------------------

TEST(CloudFormatExample, CanonicalForm) {
  CanvasCloudRequestExample ex;
  ex.Method = "POST";
  ex.URL = "https://a.example/x?q=it's";
  ex.Headers = {{"B", "2"}, {"A", "1"}};
  ex.Body = "{\"a\": \"it's\"}";
  EXPECT_EQ(cloudFormatExample(ex),
            "curl -X POST 'https://a.example/x?q=it'\\''s' \\\n  -H 'A: 1' \\\n  -H 'B: 2' \\\n  --data-raw "
            "'{\"a\": \"it'\\''s\"}'");
  CanvasCloudRequestExample follow;
  follow.Method = "POST";
  follow.URL = "https://a.example/x";
  follow.FollowRedirects = true;
  EXPECT_EQ(cloudFormatExample(follow), "curl --data-raw '' 'https://a.example/x' --location");
  follow.Method = "HEAD";
  EXPECT_EQ(cloudFormatExample(follow), "curl --head 'https://a.example/x' --location");
  follow.Method = "POST";
  follow.Form = {{"b", "x"}, {"a", "@f"}};
  follow.FormLiteral = {{"b", true}};
  EXPECT_EQ(cloudFormatExample(follow), "curl 'https://a.example/x' --location \\\n  -F 'a=@f' \\\n  --form-string 'b=x'");
}

// Every example of the corpus reads back from its rendering unchanged.
const std::vector<std::string>& exampleCorpus() {
  static const std::vector<std::string> corpus = {
      "curl https://api.example.com/v1/models",
      "curl -X post https://api.example.com/v1/x -H 'Authorization: Bearer {{token}}' -d '{\"b\":1.50,\"a\":\"<x>\"}'",
      "curl -L https://api.example.com/v1/x -d 'a=1&key=K'",
      "curl -L -X PUT 'https://api.example.com/v1/x?key=K' --json '[1,2]'",
      "curl -I -L https://api.example.com/v1/head",
      "curl -L -d '' https://api.example.com/v1/empty",
      "curl -G -d 'q=a+b' --url-query n=1 https://api.example.com/v1/search",
      "curl -F 'file=@in.png' --form-string 'prompt=it'\\''s' -F api_key=K https://api.example.com/v1/up",
      "curl -L -F 'file=@in.png' https://api.example.com/v1/up",
      "curl -X DELETE -u user:pw https://api.example.com/v1/tasks/YOUR_TASK_ID",
      "curl -H 'X-Empty;' -H 'content-type: text/plain' -d 'multi\nline' https://api.example.com/v1/t",
      "curl -A 'ua 1' -r 5- 'https://api.example.com/v1/x/{task_id}?'",
  };
  return corpus;
}

TEST(CloudFormatExample, ReadsBackUnchanged) {
  for (const std::string& command : exampleCorpus()) {
    std::vector<std::string> creds;
    CanvasCloudRequestExample ex;
    ASSERT_TRUE(cloudParseExample(command, 0, creds, ex)) << command;
    const std::string rendered = cloudFormatExample(ex);
    CanvasCloudRequestExample again;
    Status st = cloudParseExample(rendered, 0, creds, again);
    ASSERT_TRUE(st) << rendered << ": " << errorOf(st);
    EXPECT_EQ(again, ex) << command << "\n" << rendered;
    // The rendering is also found as exactly one command of a text.
    auto blocks = cloudCurlBlocks("intro\n" + rendered + "\noutro");
    ASSERT_TRUE(blocks) << rendered;
    EXPECT_EQ(*blocks, std::vector<std::string>{rendered});
  }
}

// --- Instructions ----------------------------------------------------------------------

TEST(ParseCloudInstructions, TokenDisplayCopyAndStoredExamples) {
  const std::string text =
      "Create a task:\r\n"
      "curl -X POST https://api.example.com/v1/tasks \\\r\n"
      "  -H 'Authorization: Bearer sk-LITERALKEY1234567' \\\r\n"
      "  -d '{\"prompt\": \"cat\"}'\r\n"
      "Then poll it:\r\n"
      "curl https://api.example.com/v1/tasks/YOUR_TASK_ID -H 'Authorization: Bearer sk-LITERALKEY1234567'\r\n";
  auto parsed = parseCloudInstructions(text, "");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->token, "sk-LITERALKEY1234567");
  ASSERT_EQ(parsed->config.Examples.size(), 2u);
  EXPECT_EQ(parsed->config.Examples[1].ID, "request-2");
  EXPECT_EQ(parsed->config.Examples[0].Headers.at("Authorization"), "Bearer {{token}}");
  EXPECT_EQ(parsed->config.Examples[0].Body, "{\n  \"prompt\": \"cat\"\n}");
  EXPECT_EQ(parsed->config.Instructions.find("LITERALKEY"), std::string::npos);
  EXPECT_EQ(parsed->config.Instructions,
            "Create a task:\n" + cloudFormatExample(parsed->config.Examples[0]) + "\nThen poll it:\n" +
                cloudFormatExample(parsed->config.Examples[1]));
  EXPECT_TRUE(parsed->config.TestedAt.empty());
}

TEST(ParseCloudInstructions, TokenRules) {
  const std::string u = "https://api.example.com/v1/x";
  // An explicit token that differs from the example's literal wins; both are masked.
  auto both = parseCloudInstructions("my key is LIT-ONE\ncurl -H 'X-Api-Key: LIT-ONE' " + u + "\nmine: TYPED-TWO", " TYPED-TWO ");
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->token, "TYPED-TWO");
  EXPECT_EQ(both->config.Instructions.find("LIT-ONE"), std::string::npos);
  EXPECT_EQ(both->config.Instructions.find("TYPED-TWO"), std::string::npos);

  // -u: the token is the Base64 credential, and the name:password in free text is masked.
  auto basic = parseCloudInstructions("login as alice:s3cret\ncurl -u alice:s3cret " + u, "");
  ASSERT_TRUE(basic) << basic.error().text();
  EXPECT_EQ(basic->token, Base64Encode("alice:s3cret"));
  EXPECT_EQ(basic->config.Instructions.find("alice:s3cret"), std::string::npos);
  EXPECT_EQ(basic->config.Examples[0].Headers.at("Authorization"), "Basic {{token}}");

  // A placeholder leaves no token.
  auto none = parseCloudInstructions("curl -H 'Authorization: Bearer $KEY' " + u, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->token, "");

  struct Refusal {
    std::string text;
    std::string token;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"curl " + u + "\ncurl https://other.example.com/", "", "同一服务的 cURL 请求必须使用同一主机；不同渠道请分别创建服务"},
      {"curl " + u + "\ncurl https://api.example.com:8443/", "", "同一服务的 cURL 请求必须使用同一主机；不同渠道请分别创建服务"},
      {"curl -H 'X-Api-Key: A1' " + u + "\ncurl -H 'X-Api-Key: B2' " + u, "", "示例包含多套凭据，请将它们拆分为独立服务"},
      {"curl " + u, "a\nb", "Token 不得包含换行符或超过 8 KB"},
      {"curl " + u, std::string(8193, 't'), "Token 不得包含换行符或超过 8 KB"},
      {"curl " + u + "\ncurl -H 'X-Api-Key: SECRETX' -m 1 " + u, "",
       "第 2 条示例：暂不支持 cURL 选项 -m，请移除此选项或改写为地址、方法、请求头和正文"},
      // The message of a failing example masks the credentials found so far.
      {"curl -H 'X-Api-Key: SECRETX' " + u + "\ncurl -H 'X-Api-Key: SECRETX' --SECRETX " + u, "",
       "第 2 条示例：暂不支持 cURL 选项 --{{token}}，请移除此选项或改写为地址、方法、请求头和正文"},
      {"curl 'https://api.example.com/v1/tasks/$TASK'", "", "第 1 条示例：请求地址请使用完整 URL，任务 ID 可使用 YOUR_TASK_ID 或 {task_id}"},
      {"curl http://example.com/", "", "第 1 条示例：云端请求必须使用 HTTPS，本机测试地址可以使用 HTTP"},
      {"curl -X POST " + u + " | jq", "", kPipe},
  };
  for (const auto& r : refusals) {
    auto got = parseCloudInstructions(r.text, r.token);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().text(), r.error) << r.text;
  }
  EXPECT_TRUE(parseCloudInstructions("curl " + u, std::string(8192, 't')));
}

TEST(ParseCloudInstructions, SizeBound) {
  const std::string head = "curl https://api.example.com/v1/x\n";
  std::string exact = head + std::string(kCloudInstructionsMaxBytes - head.size() - 1, 'x') + "y";
  ASSERT_EQ(exact.size(), kCloudInstructionsMaxBytes);
  EXPECT_TRUE(parseCloudInstructions(exact, ""));
  auto over = parseCloudInstructions(exact + "z", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "调用示例不能超过 128 KB");
}

TEST(ParseCloudInstructions, StoredExamplesRoundTripThroughJSON) {
  auto parsed = parseCloudInstructions(
      "curl -L -X POST 'https://api.example.com/v1/x?key=SECRET9' -F 'file=@a.png' --form-string note=n", "");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& ex = parsed->config.Examples[0];
  const ordered_json j = canvasCloudRequestExampleToJSON(ex);
  EXPECT_EQ(EncodeJSON(j, -1),
            R"({"id":"request-1","method":"POST","url":"https://api.example.com/v1/x?key={{token}}","form":{"file":"@a.png","note":"n"},)"
            R"("formLiteral":{"note":true},"followRedirects":true,"redirectMethod":"POST"})");
  auto back = canvasCloudRequestExampleFromJSON(json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ex);
}

}  // namespace
}  // namespace quarnel::connectors
