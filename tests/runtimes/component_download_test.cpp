/*
 * Checks how a component file is verified and downloaded, mostly against a local HTTPS server that
 * is started once and shared by the download tests. The integrity strings are tested first on a
 * plain file, without a network. The download tests then go through one helper or call the
 * download directly, and compare the error text and what is left at the destination. A refused
 * download must leave no file there. The server's certificate is accepted only because each test's
 * client is given the fixture's CA file.
 */
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "runtimes/component_store.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

using quarnel::testing::HttpsFixtureServer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Returns the raw digest bytes, not text, because the integrity forms encode them differently: hex
// for sha256 and base64 for sha512.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(std::string_view bytes) {
  // Each group of three bytes, the last one padded, becomes four characters, and EVP_EncodeBlock
  // adds a closing NUL, hence the + 1. For 64 bytes that is 4 * 22 + 1 = 89; the resize below cuts
  // the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Sha256Integrity(std::string_view data) { return "sha256-" + HexEncode(Digest(EVP_sha256(), data)); }

TEST(VerifyFileTest, IntegrityStrings) {
  TempDir dir;
  const std::string file = dir.Sub("f");
  const std::string data = "component bytes";
  WriteFileOrDie(file, data);
  const std::string hex = HexEncode(Digest(EVP_sha256(), data));
  const std::string b64 = Base64(Digest(EVP_sha512(), data));
  const std::string other = HexEncode(Digest(EVP_sha256(), "other"));
  // 64 bytes are 21 groups of three and one byte over, so the text ends in two '=' signs. The
  // unpadded case below cuts exactly those two.
  ASSERT_EQ(b64.back(), '=');

  struct Case {
    std::string integrity;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"sha256-" + hex, ""},
      {"sha256-" + ToUpper(hex), ""},
      {"sha512-" + b64, ""},
      {"sha256-" + hex.substr(1), "invalid component integrity"},               // 63 digits
      {"sha256-" + hex.substr(2), "invalid component integrity"},               // 31 bytes
      {"sha256-" + hex.substr(0, 62) + "zz", "invalid component integrity"},
      {"sha512-" + b64.substr(0, b64.size() - 2), "invalid component integrity"},  // unpadded
      {"sha512-" + Base64(Digest(EVP_sha256(), data)), "invalid component integrity"},  // 32 bytes
      {"sha512-" + hex, "invalid component integrity"},
      {"md5-" + hex, "unsupported component integrity"},
      {"SHA256-" + hex, "unsupported component integrity"},
      {"", "unsupported component integrity"},
      {"sha256-" + other, "component integrity mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.integrity);
    auto s = verifyFile(file, c.integrity);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  // The integrity string is well formed, so the error comes from the missing file and keeps its
  // "not exist" kind for the caller.
  auto absent = verifyFile(dir.Sub("absent"), "sha256-" + hex);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().IsNotExist());
}

class ComponentDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns quietly without the tools; SetUp names the missing program for each test before it
    // looks at server_.
    if (quarnel::testing::FindOnPath("node").empty() || quarnel::testing::FindOnPath("openssl").empty()) return;
    work_ = new TempDir();
    WriteFileOrDie(work_->Sub("files/pkg.tgz"), kBody);
    std::string error;
    server_ = HttpsFixtureServer::Start(work_->Sub("tls"), work_->Sub("files"), error).release();
    // Kept for SetUp, so that every test reports why the server did not start.
    if (server_ == nullptr) startError_ = error;
  }
  static void TearDownTestSuite() {
    // The server goes first, because it works from files in the directory that is deleted next.
    delete server_;
    server_ = nullptr;
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("node");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(server_, nullptr) << startError_;
    client_.transport.ca_file = server_->caFile();
  }

  // Takes a path on the fixture server; tests that need another URL, client or token call
  // DownloadComponent directly.
  Status Download(const std::string& path, const std::string& integrity, const std::string& dest) {
    return DownloadComponent(CancelToken(), client_, server_->URL(path), integrity, dest);
  }

  static constexpr const char* kBody = "fixture archive bytes";
  static inline TempDir* work_ = nullptr;
  static inline HttpsFixtureServer* server_ = nullptr;
  static inline std::string startError_;
  // gtest builds a new fixture object for each test, so a redirect rule set in one test does not
  // reach the next.
  ComponentHttpClient client_ = DefaultComponentHttpClient();
  TempDir dir_;
};

TEST_F(ComponentDownloadTest, DownloadsOverHTTPSAndChecksIntegrity) {
  // The "work" directory does not exist yet: the download has to create it, and the checks below
  // want it open to the owner only.
  const std::string dest = dir_.Sub("work/download");
  ASSERT_TRUE(Download("/files/pkg.tgz", Sha256Integrity(kBody), dest));
  EXPECT_EQ(ReadFileOrEmpty(dest), kBody);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Sub("work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto mismatch = Download("/files/pkg.tgz", Sha256Integrity("something else"), dest);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "component integrity mismatch");
  // The destination held the good file from the first download, so a failed check leaves neither
  // the new bytes nor the old ones.
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(ComponentDownloadTest, RefusesWhatIsNotHTTPS) {
  const std::string dest = dir_.Sub("download");
  // Port 1 on loopback: a request, had one been sent, would fail differently.
  for (const char* url : {"http://127.0.0.1:1/files/pkg.tgz", "HTTPS://127.0.0.1:1/files/pkg.tgz",
                          "ftp://127.0.0.1:1/x", "127.0.0.1:1/x"}) {
    // The upper-case scheme is refused as well: only the lower-case form is accepted as a
    // component source.
    SCOPED_TRACE(url);
    auto s = DownloadComponent(CancelToken(), client_, url, Sha256Integrity(kBody), dest);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "component source must use HTTPS");
  }
  EXPECT_FALSE(std::filesystem::exists(dest));

  // The first request is HTTPS and passes; the refusal comes at the redirect and has its own
  // message.
  auto toHTTP = Download("/to-http/files/pkg.tgz", Sha256Integrity(kBody), dest);
  ASSERT_FALSE(toHTTP.has_value());
  EXPECT_EQ(toHTTP.error().message(), "component redirect must use HTTPS");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(ComponentDownloadTest, RedirectsStatusesAndTheClientsOwnRule) {
  const std::string dest = dir_.Sub("download");
  // The number in the path falls by one with each redirect. Nine are followed; the chain of ten
  // below is one too many.
  ASSERT_TRUE(Download("/chain/9/files/pkg.tgz", Sha256Integrity(kBody), dest));
  EXPECT_EQ(ReadFileOrEmpty(dest), kBody);
  // Removed so that the later checks for a missing file speak only of the refused downloads.
  std::filesystem::remove(dest);

  auto tenth = Download("/chain/10/files/pkg.tgz", Sha256Integrity(kBody), dest);
  ASSERT_FALSE(tenth.has_value());
  EXPECT_EQ(tenth.error().message(), "too many component redirects");
  EXPECT_FALSE(std::filesystem::exists(dest));

  auto notFound = Download("/status/404", Sha256Integrity(kBody), dest);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().message(), "component download: 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(dest));
  auto serverError = Download("/status/503", Sha256Integrity(kBody), dest);
  ASSERT_FALSE(serverError.has_value());
  EXPECT_EQ(serverError.error().message(), "component download: 503 Service Unavailable");

  // The client's own rule is asked after the component rules, with the requests made so far.
  std::vector<std::pair<std::string, int>> asked;
  client_.checkRedirect = [&](const std::string& next, int made) -> Status {
    // made is the number of requests already sent: 1 at the first redirect and 2 at the second,
    // where the rule refuses. The download then ends with the rule's own error, and the rest of
    // the chain is not asked about.
    asked.emplace_back(next, made);
    if (made == 2) return Fail("stop here");
    return Ok();
  };
  auto stopped = Download("/chain/3/files/pkg.tgz", Sha256Integrity(kBody), dest);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stop here");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, server_->URL("/chain/2/files/pkg.tgz"));
  EXPECT_EQ(asked[1].second, 2);
}

TEST_F(ComponentDownloadTest, UntrustedCertificateAndCancellation) {
  const std::string dest = dir_.Sub("download");
  // This client lacks the fixture's CA file, so the same URL that works elsewhere fails at the
  // certificate.
  ComponentHttpClient system = DefaultComponentHttpClient();  // the system CAs only
  auto untrusted = DownloadComponent(CancelToken(), system, server_->URL("/files/pkg.tgz"),
                                     Sha256Integrity(kBody), dest);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_FALSE(std::filesystem::exists(dest));

  std::stop_source stop;
  // Stopped before the call, so the download meets a token that is already canceled.
  stop.request_stop();
  auto canceled = DownloadComponent(CancelToken(stop.get_token()), client_, server_->URL("/files/pkg.tgz"),
                                    Sha256Integrity(kBody), dest);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().message(), "context canceled");
}

TEST_F(ComponentDownloadTest, SizeCapOf256MiB) {
  // 256 * 1024 * 1024 bytes, the largest size that is still accepted.
  const std::uint64_t limit = 268435456;
  net::ClientRequest digestRequest;
  // The server reports the digest of its own generated body, so the test need not hold 256 MiB in
  // memory to compute it.
  digestRequest.url = server_->URL("/bytes/" + std::to_string(limit) + "/sha256");
  digestRequest.ca_file = server_->caFile();
  digestRequest.timeout = std::chrono::minutes(2);
  auto digest = net::DoRequest(digestRequest);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  ASSERT_EQ(digest->status, 200);

  const std::string dest = dir_.Sub("big");
  auto exact = Download("/bytes/" + std::to_string(limit), "sha256-" + digest->body, dest);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(std::filesystem::file_size(dest), limit);
  std::filesystem::remove(dest);

  // The digest belongs to the shorter body and would not match either. The "too large" error shows
  // that the size is judged before the integrity.
  auto over = Download("/bytes/" + std::to_string(limit + 1), "sha256-" + digest->body, dest);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "component download too large");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace quarnel::runtimes
