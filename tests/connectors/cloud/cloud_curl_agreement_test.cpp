// The stored examples mean what the pasted commands meant: each example's canonical rendering
// is run by bash and curl, the same template is sent through the URL resolution, the payload
// builder and the example client, and the loopback server sees the same request from both.
#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "base/json_exact.h"
#include "base/net/multipart.h"
#include "base/strings.h"
#include "cloud_test_support.h"
#include "connectors/cloud/cloud_http.h"
#include "connectors/cloud/cloud_request.h"

namespace quarnel::connectors {
namespace {

using testing::Recorded;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" ends after one pass. The pattern must not be empty, as it would
// match at each new position without end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Header fields that both sides must agree on: lower-case names; the transport's own fields
// (and curl's default User-Agent and Accept unless the example sets them) left out.
std::map<std::string, std::string> comparableHeaders(const Recorded& r, const CanvasCloudRequestExample& ex) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : r.headers) {
    const std::string n = ToLower(name);
    if (n == "host" || n == "content-length" || n == "expect") continue;
    // The names in the example are looked up in this exact spelling, while n is already lower
    // case.
    if ((n == "user-agent" && !ex.Headers.contains("User-Agent")) || (n == "accept" && !ex.Headers.contains("Accept"))) {
      continue;
    }
    // A multipart boundary differs from writer to writer.
    out[n] = n == "content-type" && value.starts_with("multipart/") ? value.substr(0, value.find(';')) : value;
  }
  return out;
}

// (name, filename, content) of each part.
std::vector<std::array<std::string, 3>> multipartParts(const Recorded& r) {
  std::vector<std::array<std::string, 3>> out;
  auto boundary = net::MultipartBoundary(r.Header("Content-Type"));
  // A body that is not multipart yields an empty list.
  if (!boundary) return out;
  // Splitting at the delimiter also yields the text before the first part and the closing dashes
  // after the last. Neither contains a blank line, so the check below drops them.
  for (const std::string& chunk : Split(r.body, "--" + *boundary)) {
    const size_t headEnd = chunk.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    const std::string head = chunk.substr(0, headEnd);
    std::string content = chunk.substr(headEnd + 4);
    // The line break before the next delimiter belongs to the delimiter, so it is cut off. One
    // pair is removed; line breaks of the content itself stay.
    if (content.ends_with("\r\n")) content.resize(content.size() - 2);
    // Returns the quoted value after the key, or an empty string when the key is absent, as with a
    // field that has no filename. The value starts behind the key, the equals sign and the quote,
    // hence the size plus 2.
    auto attr = [&](const std::string& key) {
      const size_t at = head.find(key + "=\"");
      if (at == std::string::npos) return std::string();
      const size_t start = at + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    // The blank before name keeps the search from stopping inside filename, which ends in the same
    // letters.
    out.push_back({attr(" name"), attr("filename"), content});
  }
  return out;
}

// Each command goes through two paths that start from the same parsed example: its rendering run
// by curl, and the program's own client. The server's records of the two requests are then
// compared, so neither path is checked against hand-written expectations.
TEST(CloudCurlAgreement, RenderedExamplesAndTheClientSendTheSameRequests) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  QUARNEL_REQUIRE_PROGRAM("bash");
  QUARNEL_REQUIRE_PROGRAM("curl");
  quarnel::testing::TempDir tmp;
  testing::EchoServer server;
  ASSERT_EQ(server.Start(tmp.Sub("record.jsonl")), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  CanvasConnectorToolCallContext project;
  project.CanvasID = "c1";
  project.ProjectRoot = tmp.Sub("project");
  // The explicit length of 29 keeps the zero bytes of the image header; as a plain C string it
  // would end after the first eight bytes.
  quarnel::testing::WriteFileOrDie(project.ProjectRoot + "/in.png",
                                   std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29) +
                                       "binary tail");

  // BASE stands for the server address, whose port is known only at run time. The JSON row carries
  // a number beyond the signed 64-bit range and a 1.50, values that a careless round trip would
  // change.
  const std::vector<std::string> corpus = {
      "curl BASE/v1/models -H 'Authorization: Bearer tok-123'",
      "curl -X POST BASE/v1/tasks -H 'Authorization: Bearer tok-123' -H 'Content-Type: application/json' "
      "-d '{\"prompt\":\"a <cat> & dog\",\"n\":12345678901234567890,\"opts\":{\"b\":1,\"a\":[1.50,2]}}'",
      "curl -u user:pw -G -d 'q=cats' --url-query 'lang=zh' BASE/v1/search",
      "curl -d 'key=tok-123&text=hello%20world' BASE/v1/form",
      "curl -F 'file=@in.png' -F 'prompt=draw it' --form-string 'note=@literal' -H 'X-Api-Key: tok-123' BASE/v1/upload",
      "curl -L -X PUT --json '{\"x\":1}' 'BASE/v1/put?key=tok-123'",
      "curl -I -L BASE/v1/head",
      "curl -X DELETE BASE/v1/tasks/YOUR_TASK_ID -H 'Authorization: Bearer tok-123'",
      "curl -X PATCH BASE/v1/p -H 'Content-Type: text/plain' --data-raw 'plain body'",
      "curl -A 'agent/1.0' -e https://ref.example/ -H 'Accept: application/json' BASE/v1/hdrs",
  };
  for (const std::string& raw : corpus) {
    const std::string command = replaceAll(raw, "BASE", base);
    auto parsed = parseCloudInstructions(command, "");
    ASSERT_TRUE(parsed) << command << ": " << parsed.error().text();
    const CanvasCloudRequestExample& ex = parsed->config.Examples.at(0);
    // A command without a token still needs some text here; the replacements below then have no
    // placeholder to fill.
    const std::string token = parsed->token.empty() ? "unused" : parsed->token;

    // curl runs the canonical rendering, the token and the task id put in by hand.
    const std::string script =
        replaceAll(replaceAll(cloudFormatExample(ex), "{{token}}", token), "YOUR_TASK_ID", "t-1") + " >/dev/null\n";
    quarnel::testing::WriteFileOrDie(tmp.Sub("run.sh"), script);
    // Runs in the project directory so that curl finds in.png by its relative name, and without
    // the proxy variables so that the request goes straight to the loopback server.
    auto run = quarnel::testing::RunShell("cd '" + project.ProjectRoot +
                                          "' && env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY bash '" +
                                          tmp.Sub("run.sh") + "'",
                                          quarnel::testing::ShellErrors::kCombine);
    ASSERT_TRUE(run.ok()) << script << run.output;

    // The program sends the same template.
    std::map<std::string, std::string> params;
    // The same value that was put into the script by hand, or the two targets would differ.
    if (ex.URL.find("YOUR_TASK_ID") != std::string::npos) params["YOUR_TASK_ID"] = "t-1";
    auto url = cloudResolvedExampleURL(params, ex);
    ASSERT_TRUE(url) << url.error().text();
    cloudRequestInput input;
    // The file is attached to the form field named file; the other form fields come from the
    // example.
    if (!ex.Form.empty()) input.Files = {{"file", "in.png", "multipart"}};
    auto payload = cloudRequestPayload(project, ex, input);
    ASSERT_TRUE(payload) << payload.error().text();
    net::ClientRequest req;
    req.method = ex.Method;
    // The placeholder survives URL resolution and payload building, so the token is put in here,
    // and likewise in the headers and the body.
    req.url = replaceAll(*url, "{{token}}", token);
    for (const auto& [name, value] : ex.Headers) req.headers.Set(name, replaceAll(value, "{{token}}", token));
    // Follows the example's headers, because a multipart content type has to name the boundary
    // that this very body was written with.
    if (!payload->contentType.empty()) req.headers.Set("Content-Type", payload->contentType);
    req.body = replaceAll(payload->body, "{{token}}", token);
    auto resp = cloudExampleHTTPClient(std::chrono::seconds(120), ex).Do(CancelToken(), req);
    ASSERT_TRUE(resp) << resp.error().text();

    auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 2u);
    // The log grows over the whole corpus. The client ran after curl had finished, so the last two
    // records are curl's request and then ours.
    const Recorded& byCurl = reqs[reqs.size() - 2];
    const Recorded& byUs = reqs.back();
    EXPECT_EQ(byUs.method, byCurl.method) << command;
    EXPECT_EQ(byUs.target, byCurl.target) << command;
    EXPECT_EQ(comparableHeaders(byUs, ex), comparableHeaders(byCurl, ex)) << command;
    if (!ex.Form.empty()) {
      auto ours = multipartParts(byUs);
      auto theirs = multipartParts(byCurl);
      EXPECT_EQ(ours, theirs) << command;
      // The form example has three parts: file, prompt and note. The count guards against two
      // empty lists passing as equal.
      EXPECT_EQ(ours.size(), 3u);
    } else if (ToLower(byCurl.Header("Content-Type")).find("json") != std::string::npos) {
      // Parsed exactly and written again on both sides, so spacing does not matter while the
      // digits of numbers still do.
      auto a = ParseJSONExact(byUs.body);
      auto b = ParseJSONExact(byCurl.body);
      ASSERT_TRUE(a && b) << byUs.body << " / " << byCurl.body;
      EXPECT_EQ(EncodeJSON(*a, -1), EncodeJSON(*b, -1)) << command;
    } else {
      // Other bodies have to match byte for byte, including the empty ones of requests without a
      // payload.
      EXPECT_EQ(byUs.body, byCurl.body) << command;
    }
  }
}

}  // namespace
}  // namespace quarnel::connectors
