// The ingress and import tools through the official TypeScript SDK client against the Canvas
// MCP server: a chunked upload made with split(1), staging and imports from a loopback HTTPS
// server, a batch of both source kinds, and the digests checked against sha256sum(1).
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "base/encoding.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "mcp_test_server.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using ServerPeer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Follows file bytes from a source outside the service into a project and compares digests at each
// stop. One patterned PNG is cut into chunks, uploaded and completed into a staged reference,
// which later imports turn into project files; a second PNG is fetched from the HTTPS server. Each
// batch of calls runs on a fresh client, so upload sessions and staged references must live in the
// service and not in a connection. The HTTPS server has to be up before the service opens, because
// its CA file is one of the service's options.
std::string pngWithBody(size_t bodyBytes) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The length 21 must be given: the literal contains NUL bytes, and without a length the string
  // would end at the first one and come out empty.
  png.append(std::string("\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x20\x08\x06\0\0\0", 21));  // 64 x 32
  // Byte i is (i * 13 + 5) % 251, so the body starts 5, 18, 31 and repeats every 251 bytes. As
  // 65536 is not a multiple of 251, each 64 KiB chunk starts at another point of the pattern, and
  // chunks joined in the wrong order change the digest.
  for (size_t i = 0; i < bodyBytes; ++i) png.push_back(static_cast<char>((i * 13 + 5) % 251));
  return png;
}

// The digest sha256sum prints for a file.
std::string sha256sum(const std::string& file) {
  auto run = quarnel::testing::RunShell("sha256sum '" + file + "'");
  // This text can never equal a digest reported by a tool, so a failed command shows up as a
  // failed comparison.
  if (!run.ok()) return "sha256sum failed";
  // The output is the 64 hex digits followed by the file name; only the digits are kept.
  return run.output.substr(0, 64);
}

// Because of openLater the base fixture leaves the service closed, and a test may use service_
// only after SetUp has opened it.
class IngressMCPTest : public CanvasSDKClientTest {
 protected:
  // The service trusts the HTTPS server's CA, so it opens once that server is up.
  IngressMCPTest() : CanvasSDKClientTest({.permissionLevel = 0, .fakeClock = true, .openLater = true}) {}
  void SetUp() override {
    REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    QUARNEL_REQUIRE_PROGRAM("split");
    QUARNEL_REQUIRE_PROGRAM("sha256sum");
    std::string err;
    // Written before the server starts, so the file is in place for the first request. It is 5029
    // bytes long: 29 bytes of header and 5000 of body.
    WriteFileOrDie(files_.Sub("served.png"), pngWithBody(5000));
    server_ = quarnel::testing::HttpsFixtureServer::Start(tls_.path(), files_.path(), err);
    ASSERT_NE(server_, nullptr) << err;
    CanvasServiceOptions options;
    options.importCAFile = server_->caFile();
    openService(options);
  }
  // The service closes before the HTTPS server stops.
  void TearDown() override { closeService(); }

  // Runs the steps on one fresh client; answers each step's structured content (null for a
  // step that failed or answered an error, whose text is kept in errors_).
  std::vector<json> run(const std::vector<json>& list) {
    // Each entry of the list is a pair of tool name and arguments, and each call gets its own
    // limit of 60 seconds within the 120 for the whole run.
    json steps = json::array();
    for (const auto& c : list) steps.push_back(call(c[0].get<std::string>(), c[1], 60000));
    // The class name is needed because this run hides the base's. A failing step neither stops the
    // run nor fails the test here; the caller sees it as a null and decides.
    const json out =
        CanvasSDKClientTest::run(std::move(steps), {.stopOnError = false, .timeoutMs = 120000, .expectOk = false});
    std::vector<json> results;
    errors_.clear();
    // The client's output has one entry more than the list, at the front, so starting at 1 makes
    // results[0] the first call.
    for (size_t i = 1; i < out.size(); ++i) {
      const json& r = out[i];
      const json& result = r.value("result", json());
      // A step can fail in two ways: it never got an answer, or the tool answered with isError.
      // Both end as null, with the tool's text kept if there is one and the raw entry otherwise.
      if (!r.value("ok", false) || result.value("isError", false)) {
        errors_.push_back(result.is_object() && result.contains("content") ? result["content"][0].value("text", "")
                                                                            : r.dump());
        results.push_back(json());
      } else {
        // Success adds an empty text so that errors_[i] always belongs to results[i].
        errors_.push_back("");
        results.push_back(result.value("structuredContent", json()));
      }
    }
    return results;
  }

  // Members are destroyed in reverse order, so the server, declared after these directories, is
  // gone before the files it was started with are removed.
  TempDir files_;
  TempDir tls_;
  TempDir work_;
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> server_;
  std::vector<std::string> errors_;
};

TEST_F(IngressMCPTest, SDKClientUploadsStagesAndImports) {
  auto created = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const CanvasProject project = *created;
  const std::string root =
      project.rootPath.empty() ? *service_->directories().projectWorkspaceDir(project.id) : project.rootPath;
  ASSERT_TRUE(ServerPeer::ensure(*service_));

  // The file and its chunks, made by split(1) in pieces of 64 KiB.
  const std::string original = work_.Sub("upload.png");
  WriteFileOrDie(original, pngWithBody(200000));
  // Computed by a program outside the service, so a mistake in the service's own hashing cannot
  // hide behind itself.
  const std::string uploadDigest = sha256sum(original);
  ASSERT_TRUE(quarnel::testing::RunShell("cd '" + work_.path() + "' && split -b 65536 upload.png part-").ok());
  // split names its pieces in alphabetical order, so the position in this list is also the chunk
  // index.
  const std::vector<std::string> parts = {"part-aa", "part-ab", "part-ac", "part-ad"};
  const size_t total = ReadFileOrEmpty(original).size();
  const std::string canvasID = project.id;
  const size_t eventsBefore = sink_.payloads("canvas:workspace-updated").size();

  // Runs on its own because the later calls need the upload ID from its answer.
  auto session = run({json::array({"create_file_upload",
                                   {{"canvasId", canvasID},
                                    {"fileName", "upload.png"},
                                    {"mimeType", "image/png"},
                                    {"byteSize", total},
                                    {"expectedSha256", uploadDigest},
                                    {"chunkSize", 65536}}})});
  ASSERT_EQ(session.size(), 1u);
  ASSERT_FALSE(session[0].is_null()) << errors_[0];
  // The file has 200029 bytes; three full chunks cover 196608, and the last 3421 need a fourth.
  EXPECT_EQ(session[0]["expectedChunks"], 4);
  const std::string uploadID = session[0]["uploadId"];

  auto chunkCall = [&](int index) {
    return json::array({"upload_file_chunk",
                        {{"canvasId", canvasID},
                         {"uploadId", uploadID},
                         {"chunkIndex", index},
                         {"base64", Base64Encode(ReadFileOrEmpty(work_.Sub(parts[index])))}}});
  };
  const json complete = json::array({"complete_file_upload", {{"canvasId", canvasID}, {"uploadId", uploadID}}});
  // Sends the chunks out of order and chunk 0 twice, then completes twice, to show that order does
  // not matter and that repeats are harmless. After three calls chunk 1 is still missing, so
  // complete is false; the fifth call brings it and complete turns true.
  auto uploaded = run({chunkCall(2), chunkCall(0), chunkCall(3), chunkCall(0), chunkCall(1), complete, complete});
  ASSERT_EQ(uploaded.size(), 7u);
  for (size_t i = 0; i < uploaded.size(); ++i) ASSERT_FALSE(uploaded[i].is_null()) << i << ": " << errors_[i];
  EXPECT_EQ(uploaded[3]["alreadyReceived"], true);
  EXPECT_EQ(uploaded[2]["complete"], false);
  EXPECT_EQ(uploaded[4]["complete"], true);
  EXPECT_EQ(uploaded[5]["sha256"], uploadDigest);
  EXPECT_EQ(uploaded[5]["alreadyCompleted"], false);
  EXPECT_EQ(uploaded[6]["alreadyCompleted"], true);
  // The second completion must hand back the same reference instead of staging another copy, so a
  // client can repeat a call whose answer it lost.
  EXPECT_EQ(uploaded[6]["managedFileRef"], uploaded[5]["managedFileRef"]);
  EXPECT_EQ(uploaded[5]["width"], 64);
  const std::string uploadRef = uploaded[5]["managedFileRef"];
  ASSERT_TRUE(std::regex_match(uploadRef, std::regex("staged://file-[0-9a-f]{32}"))) << uploadRef;
  // Nothing of the project changed yet.
  EXPECT_EQ(sink_.payloads("canvas:workspace-updated").size(), eventsBefore);

  const std::string servedDigest = sha256sum(files_.Sub("served.png"));
  const json externalFile = {{"download_url", server_->URL("/chain/2/files/served.png")},
                             {"file_id", "file_served"},
                             {"mime_type", "image/png"},
                             {"file_name", "served.png"}};
  // The staged reference is used in steps 0 and 2, so an import must not use it up. In the batch,
  // a mapping names its source either by the fileId of an entry in files or by a staged reference.
  auto imported = run({
      // 0
      json::array({"import_file_to_canvas",
                   {{"canvasId", canvasID}, {"sourceFileRef", uploadRef}, {"targetPath", "assets/upload.png"}}}),
      // 1
      json::array({"stage_external_file", {{"canvasId", canvasID}, {"externalFile", externalFile}}}),
      // 2
      json::array({"batch_import_files_to_canvas",
                   {{"canvasId", canvasID},
                    {"files", json::array({externalFile})},
                    {"mappings", json::array({{{"fileId", "file_served"}, {"targetPath", "batch/served.png"}},
                                              {{"sourceFileRef", uploadRef}, {"targetPath", "batch/upload.png"}}})}}}),
      // 3
      json::array({"import_url_to_canvas",
                   {{"canvasId", canvasID}, {"url", server_->URL("/files/served.png")}, {"targetPath", "url.png"}}}),
      // 4
      json::array({"download_file_to_canvas",
                   {{"canvasId", canvasID},
                    {"url", server_->URL("/chain/1/files/served.png")},
                    {"path", "dl/served.png"},
                    {"expectedSha256", servedDigest}}}),
  });
  ASSERT_EQ(imported.size(), 5u);
  for (size_t i = 0; i < imported.size(); ++i) ASSERT_FALSE(imported[i].is_null()) << i << ": " << errors_[i];

  EXPECT_EQ(imported[0]["sha256"], uploadDigest);
  EXPECT_EQ(imported[0]["canvasId"], canvasID);
  // Hashes the file on disk as well, since the digest in the answer alone would not prove that the
  // bytes arrived at the target path.
  EXPECT_EQ(sha256sum(root + "/assets/upload.png"), uploadDigest);
  // Staging only stores the file under a reference and leaves the project as it was, which is why
  // five calls give four events below.
  EXPECT_EQ(imported[1]["sha256"], servedDigest);
  EXPECT_EQ(imported[1]["sourceFileId"], "file_served");
  EXPECT_TRUE(HasPrefix(imported[1]["managedFileRef"].get<std::string>(), "staged://file-"));
  EXPECT_EQ(imported[2]["count"], 2);
  // The items follow the order of the mappings, so item 0 is the served file and item 1 the
  // upload.
  EXPECT_EQ(imported[2]["items"][0]["path"], "batch/served.png");
  EXPECT_EQ(imported[2]["items"][0]["fileId"], "file_served");
  EXPECT_EQ(imported[2]["items"][0]["sha256"], servedDigest);
  EXPECT_EQ(imported[2]["items"][1]["sha256"], uploadDigest);
  EXPECT_EQ(sha256sum(root + "/batch/served.png"), servedDigest);
  EXPECT_EQ(sha256sum(root + "/batch/upload.png"), uploadDigest);
  EXPECT_EQ(imported[3]["sha256"], servedDigest);
  EXPECT_EQ(sha256sum(root + "/url.png"), servedDigest);
  // The call passed expectedSha256, and "verified" reports that the downloaded bytes matched it.
  EXPECT_EQ(imported[4]["integrity"], "verified");
  EXPECT_EQ(imported[4]["url"], server_->URL("/chain/1/files/served.png"));
  EXPECT_EQ(sha256sum(root + "/dl/served.png"), servedDigest);

  // One workspace event per commit: the import, the batch, the URL import and the download.
  EXPECT_EQ(sink_.payloads("canvas:workspace-updated").size(), eventsBefore + 4);
  // Each call was logged as a write call.
  std::map<std::string, int> logged;
  for (const auto& entry : ServerPeer::logs(*service_)) {
    if (entry.callType == "write") ++logged[entry.toolName];
  }
  // Five and not four, as the repeated chunk 0 is logged like the others.
  EXPECT_EQ(logged["upload_file_chunk"], 5);
  EXPECT_EQ(logged["complete_file_upload"], 2);
  EXPECT_EQ(logged["batch_import_files_to_canvas"], 1);
}

}  // namespace
}  // namespace quarnel::canvas
