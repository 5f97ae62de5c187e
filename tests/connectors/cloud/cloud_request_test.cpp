/*
 * Checks how a stored request example and a caller's input become an outgoing URL, body and
 * content type, and which error text a refusal gives. The URL and JSON Pointer tests call free
 * functions on plain values. The fixture tests put real files under a temporary project root,
 * because file bindings name paths relative to it. Tables hold the expected value or the expected
 * error in one string, so a reworded message in the implementation fails here just as a changed
 * result does.
 */
#include "connectors/cloud/cloud_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/net/multipart.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

// Three refusals share this text: a key written without its braces, a key that does not occur in
// the URL, and an empty value for a key that does.
constexpr const char* kParamKey = "URL 参数键必须是示例中的 YOUR_TASK_ID 或 {task_id} 等占位符";

// Gives a bare GET example to build on. Tests that need a body, headers or a form set those fields
// on the returned value.
CanvasCloudRequestExample exampleWithURL(std::string url) {
  CanvasCloudRequestExample e;
  e.ID = "request-1";
  e.Method = "GET";
  e.URL = std::move(url);
  return e;
}

TEST(CloudResolvedExampleURL, FillsPlaceholders) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> params;
    std::string want;  // the URL, or the error
    bool ok;
  };
  // Values are query-escaped even when the placeholder sits in the path: in "a b/c+d" the space
  // becomes "+", the slash "%2F" and the plus "%2B", so a value cannot add a path segment. A
  // repeated placeholder is filled at both places, and {{token}} stays in the URL because the
  // credential is put in later.
  const std::vector<Case> cases = {
      {"https://a.example/v1/tasks/{task_id}", {{"{task_id}", "a b/c+d"}}, "https://a.example/v1/tasks/a+b%2Fc%2Bd", true},
      {"https://a.example/v1/q?id=YOUR_TASK_ID&key={{token}}", {{"YOUR_TASK_ID", "t-1"}},
       "https://a.example/v1/q?id=t-1&key={{token}}", true},
      {"https://a.example/{a}/{b}/{a}", {{"{a}", "1"}, {"{b}", "2"}}, "https://a.example/1/2/1", true},
      {"https://a.example/v1/x", {}, "https://a.example/v1/x", true},
      {"https://a.example/v1/tasks/{task_id}", {{"task_id", "1"}}, kParamKey, false},
      {"https://a.example/v1/tasks/{task_id}", {{"{other}", "1"}}, kParamKey, false},
      {"https://a.example/v1/tasks/{task_id}", {{"{task_id}", ""}}, kParamKey, false},
      {"https://a.example/v1/tasks/YOUR_TASK_ID", {}, "请提供查询 URL 所需的任务 ID 占位符参数", false},
      {"https://a.example/v1/tasks/{task_id}", {}, "请提供查询 URL 所需的任务 ID 占位符参数", false},
      // A placeholder in the host that would change it is refused even when the URL is valid.
      {"https://YOUR_REGION.a.example/v1", {{"YOUR_REGION", "evil"}}, "请求 URL 不得改变已配置服务的主机", false},
      {"https://a.example:YOUR_PORT/v1", {{"YOUR_PORT", "8443"}}, "已保存的请求示例地址无效，请重新保存服务示例", false},
      {"http://example.com/v1", {}, "已保存的请求示例地址无效，请重新保存服务示例", false},
  };
  for (const auto& c : cases) {
    // The resolver gets the parameters first and the example second. The streamed got.error()
    // below runs only when the assertion fails, so a successful result is never asked for its
    // error.
    auto got = cloudResolvedExampleURL(c.params, exampleWithURL(c.url));
    if (c.ok) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.url;
    }
  }
}

TEST(CloudJSONPointer, GetAndSet) {
  // The odd keys exercise pointer escapes: "~1" stands for "/" and "~0" for "~", so /a~1b/m~0n
  // reaches "a/b" and then "m~n". The pointer "/" names the member with the empty key, while an
  // empty pointer names the whole document.
  const json doc = json::parse(R"({"data": [{"url": "u0"}, {"url": "u1"}], "a/b": {"m~n": 1}, "s": "x", "": 5})");
  struct Get {
    std::string pointer;
    std::string want;  // the value's JSON, or the error
  };
  // Array indexes are read as signed decimal numbers, so "+1", "001" and "-0" are accepted. The
  // array has two elements, which makes 2 the first index past the end; it gets the same text as
  // -1, "-" and "x".
  const std::vector<Get> gets = {
      {"", doc.dump()},
      {"/data/1/url", "\"u1\""},
      {"/data/+1/url", "\"u1\""},
      {"/data/001/url", "\"u1\""},
      {"/data/-0/url", "\"u0\""},
      {"/a~1b/m~0n", "1"},
      {"/", "5"},
      {"data", "字段必须使用 JSON Pointer，例如 /data/0/url"},
      {"/missing", "响应中不存在指定字段"},
      {"/data/2", "JSON Pointer 数组索引无效"},
      {"/data/-1", "JSON Pointer 数组索引无效"},
      {"/data/-", "JSON Pointer 数组索引无效"},
      {"/data/x", "JSON Pointer 数组索引无效"},
      {"/s/0", "JSON Pointer 无法继续访问此字段"},
  };
  for (const auto& g : gets) {
    auto got = cloudJSONPointer(doc, g.pointer);
    EXPECT_EQ(got ? got->dump() : got.error().text(), g.want) << g.pointer;
  }

  struct Set {
    std::string pointer;
    std::string want;  // the document after, or the error
  };
  // Writing is stricter than reading at the root and looser at the last step. An empty pointer is
  // refused, a new object member such as /image is added, but an array never grows: index 5 and
  // "-" fail. Parents must exist already, so /missing/x fails with the text used for reads.
  const std::vector<Set> sets = {
      {"/images/0", R"({"images":["F","b"],"n":{}})"},
      {"/images/5", "文件字段不存在或无法赋值"},
      {"/images/-", "文件字段不存在或无法赋值"},
      {"/image", R"({"image":"F","images":["a","b"],"n":{}})"},
      {"/n/deep", R"({"images":["a","b"],"n":{"deep":"F"}})"},
      {"/missing/x", "响应中不存在指定字段"},
      {"/images/0/x", "文件字段不存在或无法赋值"},
      {"", "文件字段必须是 JSON Pointer，例如 /images/0"},
      {"images", "文件字段必须是 JSON Pointer，例如 /images/0"},
  };
  for (const auto& s : sets) {
    // The setter changes the document in place, so each row parses its own copy; otherwise the "F"
    // written by one row would show up in the next.
    json d = json::parse(R"({"images": ["a", "b"], "n": {}})");
    auto st = cloudSetJSONPointer(d, s.pointer, "F");
    EXPECT_EQ(st ? d.dump() : st.error().text(), s.want) << s.pointer;
  }
}

class CloudPayloadTest : public ::testing::Test {
 protected:
  // The project folder has to exist before a test creates a FIFO or a symbolic link directly in
  // it.
  void SetUp() override {
    project_.CanvasID = "c1";
    project_.ProjectID = "p1";
    project_.ProjectRoot = tmp_.Sub("project");
    ::mkdir(project_.ProjectRoot.c_str(), 0755);
  }
  // The path is relative to the project root, in the same form a file binding uses, so a test can
  // pass one string to both.
  void put(const std::string& rel, const std::string& data) { quarnel::testing::WriteFileOrDie(project_.ProjectRoot + "/" + rel, data); }

  static std::string pngBytes() {
    // The length of 33 is given because the data holds zero bytes; without it the string would end
    // at the first of them, after eight bytes.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  }

  // The parts of a multipart body as (name, filename, content), in order.
  static std::vector<std::array<std::string, 3>> parts(const CloudRequestPayload& p) {
    auto boundary = net::MultipartBoundary(p.contentType);
    // ASSERT macros work only in functions that return void, so this one records the failure and
    // returns an empty list.
    EXPECT_TRUE(boundary) << p.contentType;
    std::vector<std::array<std::string, 3>> out;
    if (!boundary) return out;
    // Splitting at the delimiter also yields the empty text before the first part and the closing
    // "--" after the last. Neither has a blank line after headers, so the check below skips them.
    for (const std::string& chunk : Split(p.body, "--" + *boundary)) {
      const size_t headEnd = chunk.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      const std::string head = chunk.substr(0, headEnd);
      std::string content = chunk.substr(headEnd + 4);
      // The final line break belongs to the next delimiter, not to the content. Just one is
      // removed, so content that ends in a line break of its own keeps it.
      if (content.ends_with("\r\n")) content.resize(content.size() - 2);
      auto attr = [&](const std::string& key) {
        // Callers pass " name" with a leading space so that the search cannot match inside
        // "filename". The start skips the key and the two characters after it, and the value ends
        // at the next quote, so a name with an escaped quote must be checked in the raw body
        // instead.
        const size_t at = head.find(key + "=\"");
        if (at == std::string::npos) return std::string();
        const size_t start = at + key.size() + 2;
        return head.substr(start, head.find('"', start) - start);
      };
      out.push_back({attr(" name"), attr("filename"), content});
    }
    return out;
  }

  quarnel::testing::TempDir tmp_;
  CanvasConnectorToolCallContext project_;
};

TEST_F(CloudPayloadTest, MultipartBodies) {
  put("in/sound.wav", "RIFF....WAVE");
  CanvasCloudRequestExample ex = exampleWithURL("https://a.example/up");
  ex.Method = "POST";
  // A value starting with "@" marks a local file that the caller must bind. The note field is
  // flagged as literal, so its "@kept" is sent as plain text and needs no binding.
  ex.Form = {{"file", "@input.wav"}, {"b", "2"}, {"a", "1"}, {"note", "@kept"}};
  ex.FormLiteral = {{"note", true}};

  cloudRequestInput in;
  in.Files = {{"file", "in/sound.wav", "multipart"}};
  auto p = cloudRequestPayload(project_, ex, in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->contentType.starts_with("multipart/form-data; boundary="));
  using Part = std::array<std::string, 3>;
  // File parts come first, then text fields sorted by name. The file name sent is only the last
  // path element, so the folder "in" does not leave the machine.
  EXPECT_EQ(parts(*p), (std::vector<Part>{{"file", "sound.wav", "RIFF....WAVE"}, {"a", "", "1"}, {"b", "", "2"}, {"note", "", "@kept"}}));
  EXPECT_NE(p->body.find("Content-Type: application/octet-stream"), std::string::npos);

  // Each body gets a fresh boundary.
  auto again = cloudRequestPayload(project_, ex, in);
  ASSERT_TRUE(again);
  EXPECT_NE(again->contentType, p->contentType);

  // An empty input form leaves only the file parts; a given form replaces the template's.
  in.Form = std::map<std::string, std::string>{};
  p = cloudRequestPayload(project_, ex, in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(parts(*p), (std::vector<Part>{{"file", "sound.wav", "RIFF....WAVE"}}));
  in.Form = std::map<std::string, std::string>{{"we\"ird\\", "v"}};
  p = cloudRequestPayload(project_, ex, in);
  ASSERT_TRUE(p) << p.error().text();
  // The quote and the backslash in the field name are each escaped with a backslash, which keeps
  // the name from ending its quoted header value early.
  EXPECT_NE(p->body.find("name=\"we\\\"ird\\\\\""), std::string::npos);

  struct Refusal {
    cloudRequestInput input;
    std::string error;
  };
  std::vector<Refusal> refusals;
  // Without any binding, the "@input.wav" field of the example has no file behind it.
  refusals.push_back({cloudRequestInput{}, "示例中的本地文件占位符须使用 files 绑定到当前 Canvas 文件"});
  cloudRequestInput withBody;
  withBody.Body = R"({"a":1})";
  refusals.push_back({withBody, "multipart 请求请通过 form 和 files 传参"});
  cloudRequestInput twice;
  twice.Files = {{"file", "in/sound.wav", "multipart"}, {"file", "in/sound.wav", "multipart"}};
  refusals.push_back({twice, "multipart 文件必须指定唯一表单字段和 multipart 编码"});
  cloudRequestInput base64;
  base64.Files = {{"file", "in/sound.wav", "base64"}};
  refusals.push_back({base64, "multipart 文件必须指定唯一表单字段和 multipart 编码"});
  cloudRequestInput missing;
  missing.Files = {{"file", "in/none.wav", "multipart"}};
  refusals.push_back({missing, "无法读取当前 Canvas 的输入文件"});
  for (const auto& r : refusals) {
    auto got = cloudRequestPayload(project_, ex, r.input);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().text(), r.error);
  }

  // A form on a template without multipart fields is refused.
  cloudRequestInput form;
  // The form is present but empty. Presence alone triggers the refusal, so callers must leave Form
  // unset for examples without form fields.
  form.Form = std::map<std::string, std::string>{};
  auto plain = cloudRequestPayload(project_, exampleWithURL("https://a.example/x"), form);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "此示例没有 multipart 表单");
}

TEST_F(CloudPayloadTest, JSONBodiesWithFiles) {
  put("img.png", pngBytes());
  put("blob.bin", std::string("\x00\x01\x02\x03zz", 6));
  CanvasCloudRequestExample ex = exampleWithURL("https://a.example/gen");
  ex.Method = "POST";
  ex.Headers = {{"Content-Type", "application/json"}};
  // The number has 24 digits before the point and a trailing zero. A double would lose both, so
  // this shows that rewriting the body for file bindings keeps number text exactly.
  ex.Body = R"({"images": ["a", "b"], "n": 123456789012345678901234.50, "prompt": "<cat>"})";

  cloudRequestInput in;
  // The first and last bindings replace array elements, and /raw adds a member the template lacks.
  // A data_url value carries a media type prefix, while base64 is the bare encoding.
  in.Files = {{"/images/0", "img.png", "data_url"}, {"/raw", "blob.bin", "base64"}, {"/images/1", "blob.bin", "data_url"}};
  auto p = cloudRequestPayload(project_, ex, in);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->contentType, "application/json");
  auto doc = ParseJSONExact(p->body);
  ASSERT_TRUE(doc) << p->body;
  EXPECT_EQ((*doc)["images"][0], "data:image/png;base64," + Base64Encode(pngBytes()));
  EXPECT_EQ((*doc)["images"][1], "data:application/octet-stream;base64," + Base64Encode(std::string("\x00\x01\x02\x03zz", 6)));
  EXPECT_EQ((*doc)["raw"], Base64Encode(std::string("\x00\x01\x02\x03zz", 6)));
  EXPECT_EQ(ExactJSONNumberText((*doc)["n"]), "123456789012345678901234.50");
  // Compact, keys sorted, the program's escaping.
  EXPECT_TRUE(p->body.starts_with(R"({"images":["data:image/png;base64,)")) << p->body.substr(0, 60);
  EXPECT_NE(p->body.find(R"("prompt":"\u003ccat\u003e","raw":)"), std::string::npos);

  struct Refusal {
    std::vector<cloudFileBinding> files;
    std::string body;
    std::string error;
  };
  // An empty body here means the template's body is used. Malformed JSON gives different errors
  // depending on whether files are bound, hence the last two rows.
  const std::vector<Refusal> refusals = {
      {{{"/images/5", "img.png", "base64"}}, "", "文件字段不存在或无法赋值"},
      {{{"/images/0", "img.png", "multipart"}}, "", "JSON 文件仅支持 data_url 或 base64 编码"},
      {{{"/images/0", "../outside.png", "base64"}}, "", "必须使用当前 Canvas 内的相对路径"},
      {{{"/images/0", "img.png", "base64"}}, "not json", "JSON 文件绑定要求请求正文为有效 JSON"},
      {{}, "{broken", "请求 JSON 正文无效"},
  };
  for (const auto& r : refusals) {
    cloudRequestInput bad;
    bad.Files = r.files;
    bad.Body = r.body;
    auto got = cloudRequestPayload(project_, ex, bad);
    ASSERT_FALSE(got) << r.error;
    EXPECT_EQ(got.error().text(), r.error);
  }
}

TEST_F(CloudPayloadTest, InputBodies) {
  CanvasCloudRequestExample jsonEx = exampleWithURL("https://a.example/x");
  jsonEx.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  jsonEx.Body = "{}";
  CanvasCloudRequestExample textEx = exampleWithURL("https://a.example/x");
  textEx.Headers = {{"Content-Type", "text/plain"}};
  textEx.Body = "template";
  struct Case {
    const CanvasCloudRequestExample* ex;
    std::string input;
    std::string body;
    std::string type;
  };
  // A JSON string as input is unwrapped for a text example but stays a quoted JSON value for a
  // JSON example. Other input goes out byte for byte, spaces included, since without file bindings
  // nothing is encoded again.
  const std::vector<Case> cases = {
      {&textEx, R"("hello \"x\"")", "hello \"x\"", "text/plain"},
      {&jsonEx, R"("hello")", R"("hello")", "application/json; charset=utf-8"},
      {&textEx, "", "template", "text/plain"},
      {&jsonEx, R"({"b": 1, "a": 2})", R"({"b": 1, "a": 2})", "application/json; charset=utf-8"},
      {&textEx, "[1]", "[1]", "text/plain"},
  };
  for (const auto& c : cases) {
    cloudRequestInput in;
    in.Body = c.input;
    auto got = cloudRequestPayload(project_, *c.ex, in);
    ASSERT_TRUE(got) << c.input << ": " << got.error().text();
    EXPECT_EQ(got->body, c.body) << c.input;
    EXPECT_EQ(got->contentType, c.type);
  }
  cloudRequestInput big;
  // The JSON example keeps the quotes, so the body is two bytes over the limit.
  big.Body = "\"" + std::string(kCloudMaxBodyBytes, 'x') + "\"";
  auto tooBig = cloudRequestPayload(project_, jsonEx, big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "请求正文超过 32 MB");
}

TEST_F(CloudPayloadTest, CanvasFiles) {
  // These two files sit on either side of the limit: exactly the maximum is read, one byte more is
  // refused.
  put("exact.bin", std::string(kCloudMaxFileBytes, 'a'));
  put("over.bin", std::string(kCloudMaxFileBytes + 1, 'a'));
  ::mkdir((project_.ProjectRoot + "/dir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((project_.ProjectRoot + "/fifo").c_str(), 0644), 0);
  // The link itself lies inside the project and has a plain relative name, so only resolving its
  // target can reveal that it leads outside.
  ASSERT_EQ(::symlink("/etc/hostname", (project_.ProjectRoot + "/out-link").c_str()), 0);
  auto exact = cloudReadCanvasFile(project_, "exact.bin");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), static_cast<size_t>(kCloudMaxFileBytes));
  const std::string notRegular = "输入须为当前 Canvas 内不超过 32 MB 的普通文件";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"over.bin", notRegular},
      {"dir", notRegular},
      // Opening a FIFO does not wait for a writer.
      {"fifo", notRegular},
      {"none.bin", "无法读取当前 Canvas 的输入文件"},
      {"../x", "必须使用当前 Canvas 内的相对路径"},
      {"", "必须使用当前 Canvas 内的相对路径"},
      {"out-link", "项目路径包含越界符号链接"},
  };
  for (const auto& [path, error] : refusals) {
    auto got = cloudReadCanvasFile(project_, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().text(), error) << path;
  }
  CanvasConnectorToolCallContext noRoot = project_;
  // A root made only of white space counts as no project at all, and is reported by its own code
  // even though the file name is valid.
  noRoot.ProjectRoot = " ";
  auto none = cloudReadCanvasFile(noRoot, "exact.bin");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "CANVAS_PROJECT_REQUIRED");
}

}  // namespace
}  // namespace quarnel::connectors
