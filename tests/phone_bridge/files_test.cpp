// File records, the receive folder, send tasks and the phone-side file routes (uploads,
// texts, links, tasks), with curl and python3 as the phone on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/files.h"
#include "testlib/test_support.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using namespace std::chrono_literals;

// Returns text for the first tool that LookPath can't find, in list order, or an empty string when
// none is missing. Tests pass the result to REQUIRE_COMPONENT before they start a client program.
std::string missingTools(std::initializer_list<const char*> tools) {
  for (const char* t : tools) {
    if (!LookPath(t)) return std::string(t) + " is not installed";
  }
  return "";
}

// Runs a program to its end; its standard output.
std::string run(const std::vector<std::string>& argv) {
  // argv must hold at least the program name, since front() and begin() + 1 are undefined on an
  // empty vector.
  ProcessOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.error_output = ErrorOutputMode::kDiscard;
  // Longer than curl's own 120 second limit, so a slow transfer normally ends with curl's report
  // and not with the program being stopped here.
  o.timeout = std::chrono::seconds(180);
  auto r = RunProcess(o);
  // A failed run gives the same empty string as a program that prints nothing, so callers have to
  // check for output they expect.
  return r ? r->output : std::string();
}

// Gets status and body from one output stream: -w makes curl print a newline and the HTTP code
// after the body. The last newline is the split point, so a body may hold newlines itself;
// "{}\n200" gives 200 and an empty object. No output at all gives status 0 and null, and a body
// that isn't JSON gives a discarded value instead of an exception.
std::pair<int, json> curlJSON(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = run(argv);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {0, json()};
  return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
}

// Sorted, because readdir promises no order and the results are compared as whole vectors. A
// folder that can't be opened looks the same as an empty one, so an empty() check on the result
// also passes when the folder was never made.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives an empty string for null, discarded or other non-object values, so a reply that could not
// be parsed fails the text comparison instead of throwing. An "error" member that isn't a string
// would still throw.
std::string errorOf(const json& j) { return j.is_object() ? j.value("error", "") : ""; }

TEST(PhoneBridgeFileRules, NamesAreCleanedAndMadeUnique) {
  // Pairs of raw and cleaned name. Slashes, backslashes, colons, bars and asterisks become dashes,
  // while question marks, quotes and angle brackets vanish. Runs of white space shrink to one
  // space, and dots and spaces at the ends go. The NUL row needs its explicit length of 12, or the
  // string would end at "nul". U+200B is dropped but the joiner U+200D stays.
  const std::vector<std::pair<std::string, std::string>> names = {
      {" a/b:c?.txt ", "a-b-c.txt"}, {"...", ""},          {"   ", ""},         {".env", "env"},
      {"photo.", "photo"},           {"a\\b|c*d", "a-b-c-d"}, {"x<y>\"z\".txt", "xyz.txt"},
      {"two\r\nlines   here", "two lines here"}, {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      // Format characters go before the other rules: an override no longer turns the
      // extension round, and dots or spaces they hid are stripped as usual.
      {"\u202Eexe.txt", "exe.txt"}, {"a\u200E\u200Fb\u061C\uFEFF.pdf", "ab.pdf"},
      {"\u202Ax\u202By\u202Cz\u202D\u202E.js", "xyz.js"}, {"\u2066r\u2067t\u2068l\u2069.md", "rtl.md"},
      {"\u202E. hidden.", "hidden"}, {"zero\u200Bwidth.txt", "zerowidth.txt"},
      {"\u4F60\u597D\u200D\U0001F600.png", "\u4F60\u597D\u200D\U0001F600.png"}, {"\u202E\u2066", ""},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitizePhoneBridgeFileName(in), want) << in;

  quarnel::testing::TempDir dir;
  // Writes a file under the name it was given, because uniqueness is judged against the folder's
  // contents: without the write, a second call with the same name would get the same answer.
  auto take = [&](const std::string& name) {
    auto p = uniquePhoneBridgeFilePath(dir.path(), name);
    EXPECT_TRUE(p.has_value()) << name;
    quarnel::testing::WriteFileOrDie(*p, "x");
    return path::Base(*p);
  };
  EXPECT_EQ(take("report.pdf"), "report.pdf");
  EXPECT_EQ(take("report.pdf"), "report-2.pdf");
  EXPECT_EQ(take("report.pdf"), "report-3.pdf");
  EXPECT_EQ(take("notes"), "notes");
  EXPECT_EQ(take("notes"), "notes-2");
  EXPECT_EQ(take("a.tar.gz"), "a.tar.gz");
  // The number goes before the last extension only, so the double extension is split as "a.tar"
  // and ".gz".
  EXPECT_EQ(take("a.tar.gz"), "a.tar-2.gz");
  // A dangling link holds its name.
  ASSERT_EQ(::symlink("/nonexistent/target", dir.Sub("link.txt").c_str()), 0);
  // A check that followed the link would find nothing at its target and hand out "link.txt", and a
  // later write could then go through the link.
  EXPECT_EQ(take("link.txt"), "link-2.txt");
  // After 5000 candidates there is no name left.
  quarnel::testing::WriteFileOrDie(dir.Sub("full"), "x");
  // The bare name plus the suffixes 2 to 5000 make 5000 taken names. Stopping one earlier would
  // leave "full-5000" free and the call would succeed.
  for (int n = 2; n <= 5000; ++n) quarnel::testing::WriteFileOrDie(dir.Sub(fmt::format("full-{}", n)), "x");
  auto none = uniquePhoneBridgeFilePath(dir.path(), "full");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "无法生成唯一文件名");
}

TEST(PhoneBridgeFileRules, ClassificationAndAcceptTypes) {
  struct Class {
    std::string name, mime, want;
  };
  // A MIME type that names a class wins over the extension, which is why a.zip sent as text/plain
  // is a doc. With an empty MIME type the extension decides, whatever its case. The MIME type is
  // trimmed and compared without case, as the audio row shows.
  for (const auto& c : std::vector<Class>{{"scan.HEIC", "", "image"},
                                          {"data.bin", "text/csv", "doc"},
                                          {"a.zip", "text/plain", "doc"},
                                          {"a.zip", "application/zip", "archive"},
                                          {"a.exe", "", "other"},
                                          {"clip.MOV", "", "video"},
                                          {"x", " Audio/MPEG ", "audio"},
                                          {"link.url", "", "doc"}}) {
    EXPECT_EQ(classifyPhoneBridgeFile(c.name, c.mime), c.want) << c.name << " " << c.mime;
  }
  struct Accept {
    std::vector<std::string> types;
    std::string mime, name;
    bool want;
  };
  for (const auto& c : std::vector<Accept>{{{"image/*"}, "image/png", "a.png", true},
                                           {{"image/*"}, "video/mp4", "a.mp4", false},
                                           {{".PDF"}, "", "Report.pdf", true},
                                           {{"pdf"}, "application/pdf", "Report.pdf", false},
                                           {{"application/pdf"}, " Application/PDF ", "x", true},
                                           {{"", "  "}, "image/png", "a.png", false},
                                           {{}, "anything/at-all", "a.bin", true},
                                           {{"*/*"}, "", "", true}}) {
    EXPECT_EQ(phoneBridgeAcceptsUpload(c.mime, c.name, c.types), c.want) << c.mime << " " << c.name;
  }
  // A link needs a scheme or a leading slash, and no white space inside. Line breaks matter most:
  // an accepted link becomes the URL= line of a .url file, where a break would start a second URL=
  // line.
  for (const auto& [link, ok] : std::vector<std::pair<std::string, bool>>{{"https://example.com/x", true},
                                                                          {"/relative/path", true},
                                                                          {"mailto:a@b.c", true},
                                                                          {"example.com/x", false},
                                                                          {"https://example.com/\r\nURL=evil", false},
                                                                          {"https://exa mple.com", false}}) {
    EXPECT_EQ(phoneBridgeLinkAcceptable(link), ok) << link;
  }
}

class PhoneBridgeFiles : public BridgeFixture {
 protected:
  // The bridge is enabled first, then the receive folder is read from the resulting configuration,
  // so the tests look where the service stores files.
  void SetUp() override {
    enable();
    receiveDir = service->Snapshot().config.receiveDir;
  }
  // Binds the live session; the sid and access token.
  std::pair<std::string, std::string> bound() {
    const auto [sid, token] = sidAndBindToken();
    const std::string access = bindLive();
    return {sid, access};
  }
  // Carries the credentials in the query string, for clients that send no Authorization header.
  // The values go in unescaped, so they must not contain characters that are reserved in a query.
  std::string url(const std::string& path, const std::string& sid, const std::string& access) {
    return fmt::format("http://127.0.0.1:{}{}?sid={}&accessToken={}", port, path, sid, access);
  }
  std::string receiveDir;
};

TEST_F(PhoneBridgeFiles, AddFileFromDataAndReadFileAtTheSizeLimit) {
  // The "data:...;base64," prefix is removed and the line break inside the payload is ignored,
  // leaving "aGVsbG8=", which decodes to "hello".
  auto made = service->AddFile({.name = "hello.txt", .dataBase64 = "data:text/plain;base64,aGVs\r\nbG8="});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(made->realPath), "hello");
  EXPECT_EQ(made->mimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(made->sourceType, "local");
  EXPECT_EQ(made->uri, "quarnel://phone-bridge/files/" + made->id);

  const std::string atLimit(kPhoneBridgeWholeFileLimit, 'a');
  auto big = service->AddFile({.name = "big.bin", .dataBase64 = Base64Encode(atLimit)});
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->size, kPhoneBridgeWholeFileLimit);
  auto read = service->ReadFile(big->id);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->fileId, big->id);
  // Lets go of the result for the limit-sized file before the next large buffers are built.
  read = {};
  auto over = service->AddFile({.name = "over.bin", .dataBase64 = Base64Encode(atLimit + "b")});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code(), "FILE_TOO_LARGE_USE_PATH");
  EXPECT_EQ(phoneBridgeErrorStatus(over.error()), 413);
  // One byte more on disk: ReadFile refuses the same way.
  {
    // The enclosing block closes the stream, so the extra byte is on disk before ReadFile looks at
    // the file.
    std::ofstream grow(big->realPath, std::ios::app | std::ios::binary);
    grow << 'b';
  }
  // The record was made when the file was exactly at the limit, so this refusal has to come from
  // the size at the time of reading.
  auto readOver = service->ReadFile(big->id);
  ASSERT_FALSE(readOver.has_value());
  EXPECT_EQ(readOver.error().code(), "FILE_TOO_LARGE_USE_PATH");
  EXPECT_EQ(service->AddFile({.name = "x"}).error().text(), "请提供 sourcePath 或 dataBase64");
}

TEST_F(PhoneBridgeFiles, RegisterInPlaceAndImports) {
  quarnel::testing::TempDir src;
  quarnel::testing::WriteFileOrDie(src.Sub("in-place.pdf"), "pdf!");
  quarnel::testing::WriteFileOrDie(src.Sub("copied.txt"), "copy me");
  // Imported before the other file is registered, so that the newest-first check below expects the
  // in-place record at index 0.
  auto imported = service->ImportFiles({src.Sub("copied.txt")});
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  auto ref = service->AddFile({.sourcePath = src.Sub("in-place.pdf"), .referenceSource = true});
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_TRUE(ref->externalSource);
  EXPECT_EQ(ref->realPath, src.Sub("in-place.pdf"));
  struct stat st;
  ASSERT_EQ(::stat(ref->realPath.c_str(), &st), 0);
  // Identity is device and inode joined by a colon, which stays the same when a file is renamed
  // within its file system but differs for a replacement that exists beside it.
  EXPECT_EQ(ref->sourceIdentity, fmt::format("{}:{}", st.st_dev, st.st_ino));
  // Seconds are widened to 64 bits before the multiplication, then the nanoseconds are added: 2 s
  // and 5 ns give 2000000005.
  EXPECT_EQ(ref->sourceModifiedNS, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  const auto files = service->Snapshot().files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["id"], ref->id);  // newest first
  auto dirRef = service->AddFile({.sourcePath = src.path(), .referenceSource = true});
  EXPECT_EQ(dirRef.error().text(), "请选择普通文件");
  PhoneBridgeConfig c = service->Snapshot().config;
  c.maxFileSizeMB = 1;
  ASSERT_TRUE(service->SaveConfig(c).second);
  // 1048577 is 1024 * 1024 + 1, one byte past the 1 MB setting. The limit holds for files
  // registered in place too, although nothing is copied for them.
  quarnel::testing::WriteFileOrDie(src.Sub("big"), std::string(1048577, 'x'));
  auto tooBig = service->AddFile({.sourcePath = src.Sub("big"), .referenceSource = true});
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().code(), "FILE_TOO_LARGE");
  EXPECT_EQ(phoneBridgeErrorStatus(tooBig.error()), 413);

  // ClearFiles deletes the copy and leaves the file registered in place.
  const std::string copy = (*imported)[0].realPath;
  ASSERT_TRUE(service->ClearFiles());
  EXPECT_FALSE(fileExists(copy));
  EXPECT_TRUE(fileExists(src.Sub("in-place.pdf")));
  EXPECT_TRUE(service->Snapshot().files.empty());
}

TEST_F(PhoneBridgeFiles, SendToPhoneTasksAndTheirRoute) {
  auto a = service->AddFile({.name = "a.png", .dataBase64 = "iVBORw0KGgo="});
  ASSERT_TRUE(a.has_value());
  // The id is valid here, so the refusal shows that a connected device is required even when the
  // file exists.
  EXPECT_EQ(service->SendToPhone({.fileIds = {a->id}}).error().text(),
            "当前还没有已连接的设备，请先扫码或输入连接码连接。");
  const auto [sid, access] = bound();
  EXPECT_EQ(service->SendToPhone({.fileIds = {"", " "}}).error().text(), "请选择要发送的文件");
  EXPECT_EQ(service->SendToPhone({.fileIds = {"pb_file-nope"}}).error().text(), "未找到对应文件");
  EXPECT_EQ(service->SendToPhone({.fileIds = {a->id}, .sessionId = "pb_sess-other"}).error().text(),
            "会话已变更，请重新发送");
  // One known id is enough for success. Blank entries are dropped, the padded id is trimmed and
  // merged with its duplicate, and the unknown id yields no record, which leaves one result.
  auto sent = service->SendToPhone({.fileIds = {"", " " + a->id + " ", a->id, "pb_file-nope"}});
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_TRUE((*sent)[0].sentToPhone);
  EXPECT_EQ(session().status, "transferring");
  // Moves the fixture's clock instead of sleeping; by 1200 ms after the send the session no longer
  // reports a transfer.
  clock.Advance(1200ms);
  EXPECT_EQ(session().status, "connected");

  // The ping lists the download with its URLs.
  auto ping = http("GET", "/api/phone-bridge/ping?sid=" + sid, "", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(ping.status, 200);
  const json item = ping.j()["downloads"][0];
  EXPECT_EQ(item["fileId"], a->id);
  EXPECT_EQ(item["type"], "image");
  EXPECT_TRUE(HasPrefix(item.value("downloadUrl", ""), "http://"));
  EXPECT_NE(item.value("previewUrl", "").find("/api/phone-bridge/preview/" + a->id + "?sid="), std::string::npos);

  // One task with the de-duplicated ids.
  auto tasks = service->SendTasks();
  ASSERT_EQ(tasks.size(), 1u);
  const std::string taskID = tasks[0].taskId;
  // Unlike the returned records, the task keeps the unknown id: only blanks and duplicates are
  // removed from its list.
  EXPECT_EQ(tasks[0].fileIds, (std::vector<std::string>{a->id, "pb_file-nope"}));
  auto task = http("GET", "/api/phone-bridge/tasks/" + taskID + "?sid=" + sid, "", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(task.status, 200) << task.body;
  EXPECT_EQ(task.j()["status"], "pending");
  EXPECT_EQ(task.j()["createdBy"], "user");
  auto unknown = http("GET", "/api/phone-bridge/tasks/pb_send-x?sid=" + sid, "", {{"Authorization", "Bearer " + access}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown.j()), "任务不存在");

  // MarkSentToApp with a blank app keeps the target app.
  auto marked = service->MarkSentToApp({a->id}, " ");
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE((*marked)[0].sentToApp);
  EXPECT_EQ((*marked)[0].targetAppId, "");
  ASSERT_TRUE(service->MarkSentToApp({a->id}, "app.one"));
  // An empty app id acts like the blank one above, so marking a file again doesn't wipe the target
  // that was recorded earlier.
  EXPECT_EQ(service->MarkSentToApp({a->id}, "")->at(0).targetAppId, "app.one");

  // DeleteFile of a task's only record removes that task and keeps the file.
  auto b = service->AddFile({.name = "b.txt", .dataBase64 = "Yg=="});
  ASSERT_TRUE(b.has_value());
  // A second task beside the first, so that the deletion below is seen to remove its own task and
  // no other.
  ASSERT_TRUE(service->SendToPhone({.fileIds = {b->id}, .createdBy = "agent"}));
  ASSERT_EQ(service->SendTasks().size(), 2u);
  ASSERT_TRUE(service->DeleteFile(b->id));
  // DeleteFile drops the record but not the stored bytes, in contrast to ClearFiles, which deletes
  // the service's own copies.
  EXPECT_TRUE(fileExists(b->realPath));
  tasks = service->SendTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].taskId, taskID);

  // A task of an earlier session is not shown to the next one.
  ASSERT_TRUE(service->CreateSession({}));
  const auto [sid2, access2] = bound();
  // The new session's sid and token are valid, so the 404 comes from the task belonging to another
  // session and not from failed authorization.
  EXPECT_EQ(http("GET", "/api/phone-bridge/tasks/" + taskID + "?sid=" + sid2, "",
                 {{"Authorization", "Bearer " + access2}}).status, 404);
}

TEST_F(PhoneBridgeFiles, UploadRouteStoresPartsUnderCleanUniqueNames) {
  REQUIRE_COMPONENT(missingTools({"curl"}));
  quarnel::testing::TempDir src;
  quarnel::testing::WriteFileOrDie(src.Sub("report.pdf"), "first");
  quarnel::testing::WriteFileOrDie(src.Sub("b.png"), "second");
  quarnel::testing::WriteFileOrDie(src.Sub("c.txt"), "third");
  const auto [sid, access] = bound();
  // A dangling link at the first free-looking name: the upload goes around it.
  ASSERT_EQ(::symlink(src.Sub("target-not-made").c_str(), (receiveDir + "/report.pdf").c_str()), 0);
  // Enabling the bridge and binding the session may already have produced events, so only those
  // after this index are compared.
  const size_t eventsBefore = sink.events().size();
  // Parts named "files" and "file" are both taken, in the order sent. The "note" part has no file
  // name and is not stored, which leaves three files from four parts.
  auto [status, body] = curlJSON({"-F", "files=@" + src.Sub("report.pdf"), "-F", "files=@" + src.Sub("b.png"),
                                  "-F", "file=@" + src.Sub("c.txt"), "-F", "note=dropped",
                                  url("/api/phone-bridge/upload", sid, access)});
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["files"].size(), 3u);
  EXPECT_EQ(body["files"][0]["name"], "report-2.pdf");
  EXPECT_EQ(body["files"][1]["name"], "b.png");
  EXPECT_EQ(body["files"][2]["name"], "c.txt");
  EXPECT_EQ(body["files"][0]["sourceType"], "phone");
  // Opening the dangling link for writing would have created its target, so the missing target
  // shows that the upload did not go through it.
  EXPECT_FALSE(fileExists(src.Sub("target-not-made")));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(receiveDir + "/report-2.pdf"), "first");
  // Newest first, the state then the received files.
  const auto files = service->Snapshot().files;
  EXPECT_EQ(files[0]["name"], "c.txt");
  std::vector<std::string> names;
  for (size_t i = eventsBefore; i < sink.events().size(); ++i) names.push_back(sink.events()[i].first);
  // One pair of events covers the whole request, with the three files in a single payload.
  EXPECT_EQ(names, (std::vector<std::string>{"phone-bridge:state", "phone-bridge:files-received"}));
  EXPECT_EQ(sink.payloads("phone-bridge:files-received").back().size(), 3u);
  EXPECT_TRUE(listDir(receiveDir + "/.quarnel-transfers").empty());
}

TEST_F(PhoneBridgeFiles, UploadCleansTheFileNameAsSentFolderPartsIncluded) {
  REQUIRE_COMPONENT(missingTools({"curl"}));
  quarnel::testing::TempDir src;
  quarnel::testing::WriteFileOrDie(src.Sub("a"), "one");
  quarnel::testing::WriteFileOrDie(src.Sub("b"), "two");
  const auto [sid, access] = bound();
  // curl sends the given filename verbatim, path included. "../../x.txt" turns into "..-..-x.txt"
  // and, after the leading dots are stripped, "-..-x.txt". "/etc/passwd" has no leading dots, so
  // it just becomes "-etc-passwd". Both results are plain names inside the receive folder.
  auto [status, body] = curlJSON({"-F", "files=@" + src.Sub("a") + ";filename=../../x.txt", "-F",
                                  "files=@" + src.Sub("b") + ";filename=/etc/passwd",
                                  url("/api/phone-bridge/upload", sid, access)});
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["files"].size(), 2u);
  // The folder parts are cleaned like the rest: "/" becomes "-", then leading dots go.
  EXPECT_EQ(body["files"][0]["name"], "-..-x.txt");
  EXPECT_EQ(body["files"][1]["name"], "-etc-passwd");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(receiveDir + "/-..-x.txt"), "one");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(receiveDir + "/-etc-passwd"), "two");
}

TEST_F(PhoneBridgeFiles, UploadRefusals) {
  REQUIRE_COMPONENT(missingTools({"curl"}));
  quarnel::testing::TempDir src;
  quarnel::testing::WriteFileOrDie(src.Sub("a.png"), "png");
  quarnel::testing::WriteFileOrDie(src.Sub("b.mp4"), "mp4");
  // The limits belong to the session, so it has to be created before bound() binds the live one.
  ASSERT_TRUE(service->CreateSession({.acceptTypes = {"image/*"}, .maxFiles = 2}));
  const auto [sid, access] = bound();
  const std::string up = url("/api/phone-bridge/upload", sid, access);
  // The count spans both field names: two "files" parts and one "file" part make three, over the
  // limit of two.
  auto three = curlJSON({"-F", "files=@" + src.Sub("a.png"), "-F", "files=@" + src.Sub("a.png"), "-F",
                         "file=@" + src.Sub("a.png"), up});
  EXPECT_EQ(three.first, 400);
  EXPECT_EQ(errorOf(three.second), "当前会话最多允许上传 2 个文件");
  auto none = curlJSON({"-F", "note=x", up});
  EXPECT_EQ(errorOf(none.second), "请至少选择一个文件");
  // curl sends this body with a form-urlencoded content type, so there are no multipart parts to
  // read.
  auto notForm = curlJSON({"--data-binary", "x", up});
  EXPECT_EQ(errorOf(notForm.second), "上传内容解析失败");

  // The second part is refused: the first stays stored and announced.
  const size_t receivedBefore = sink.payloads("phone-bridge:files-received").size();
  auto mixed = curlJSON({"-F", "files=@" + src.Sub("a.png") + ";type=image/png", "-F",
                         "files=@" + src.Sub("b.mp4") + ";type=video/mp4", up});
  EXPECT_EQ(mixed.first, 400);
  EXPECT_EQ(errorOf(mixed.second), "当前会话不接受该文件类型");
  EXPECT_TRUE(fileExists(receiveDir + "/a.png"));
  ASSERT_EQ(sink.payloads("phone-bridge:files-received").size(), receivedBefore + 1);
  // The plain name, without "-2", also shows that the refused three-part request above left no
  // a.png behind.
  EXPECT_EQ(sink.payloads("phone-bridge:files-received").back()[0]["name"], "a.png");

  // With maxFileSizeMB 10, a part of 10,485,761 bytes gets the legacy limit's message.
  PhoneBridgeConfig c = service->Snapshot().config;
  // The upload URL stays the same, so this checks that a changed size limit applies to a session
  // that is already bound.
  c.maxFileSizeMB = 10;
  ASSERT_TRUE(service->SaveConfig(c).second);
  quarnel::testing::WriteFileOrDie(src.Sub("big.png"), std::string(10485761, 'x'));
  auto big = curlJSON({"-F", "files=@" + src.Sub("big.png") + ";type=image/png", up});
  EXPECT_EQ(big.first, 400);
  EXPECT_EQ(errorOf(big.second), "旧上传接口上限为200MiB，请刷新手机页面以使用大文件传输");
  EXPECT_TRUE(listDir(receiveDir + "/.quarnel-transfers").empty());
}

// A client that goes away in the middle of the body, and one that stalls past the idle
// limit, leave no file; the stalled one's handler returns.
TEST_F(PhoneBridgeFiles, BodiesThatStopLeaveNothing) {
  REQUIRE_COMPONENT(missingTools({"python3"}));
  // The idle limit is an option handed over at construction, so the service has to be rebuilt. The
  // old one is destroyed first, because both use the same base folder, and the new one must be
  // enabled and bound again.
  service.reset();
  PhoneBridgeOptions o = options();
  o.bodyIdleTimeout = 1500ms;
  service = NewPhoneBridgeService(base.path(), &sink, o);
  enable();
  const auto [sid, access] = bound();
  const auto before = listDir(receiveDir);
  // The client promises 50,000,000 body bytes but sends about 20,000,000, so the server is left
  // waiting inside an unfinished part. "close" then hangs up, while "stall" keeps the socket open
  // and reads until the server ends the connection. The raw literal leaves each \r\n as an escape
  // for Python to interpret.
  const std::string script = R"(
import socket, sys
port, sid, tok, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
head = ("POST /api/phone-bridge/upload?sid=%s&accessToken=%s HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: 50000000\r\n\r\n" % (sid, tok))
part = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"cut.bin\"\r\n\r\n"
s.sendall(head.encode() + part.encode() + b"x" * 20000000)
if mode == "close":
    s.close()
    print("closed")
else:
    s.settimeout(120)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    print(data.decode(errors="replace"))
)";
  quarnel::testing::WriteFileOrDie(base.Sub("client.py"), script);
  EXPECT_EQ(TrimSpace(run({"python3", base.Sub("client.py"), std::to_string(port), sid, access, "close"})), "closed");
  // This call returns only after the server has answered and closed the connection, or the client
  // has given up, so the reply text proves that the handler stopped waiting.
  const std::string stalled = run({"python3", base.Sub("client.py"), std::to_string(port), sid, access, "stall"});
  EXPECT_NE(stalled.find("上传内容解析失败"), std::string::npos) << stalled;
  // The closed client's handler has finished too once a later request is served after the
  // stalled one; nothing stays behind either way.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The closed client doesn't wait for its handler, so the cleanup may finish later. Polling with
  // a deadline allows for that without a fixed long sleep.
  while (!listDir(receiveDir + "/.quarnel-transfers").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listDir(receiveDir + "/.quarnel-transfers").empty());
  auto after = listDir(receiveDir);
  // The transfer folder itself may remain after the uploads; only files left beside it would count
  // as a leftover.
  std::erase(after, ".quarnel-transfers");
  EXPECT_EQ(after, before);
}

TEST_F(PhoneBridgeFiles, TextsAndLinks) {
  const auto [sid, access] = bound();
  // Sends the token as a Bearer header and the sid in the query. The first call repeats the sid in
  // the JSON body and the later ones leave it out, and both forms are accepted.
  auto post = [&](const std::string& route, const json& body) {
    return http("POST", route + "?sid=" + sid, body.dump(),
                {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}});
  };
  auto first = post("/api/phone-bridge/text", {{"sid", sid}, {"text", "  hello  "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.j()["file"]["name"], "phone-note.txt");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(receiveDir + "/phone-note.txt"), "hello");
  // The default name goes through the same numbering as uploaded files, so a second note doesn't
  // overwrite the first.
  EXPECT_EQ(post("/api/phone-bridge/text", {{"text", "again"}}).j()["file"]["name"], "phone-note-2.txt");
  auto titled = post("/api/phone-bridge/text", {{"text", "x"}, {"title", " Meeting "}});
  // A title replaces the whole default name, extension included, after trimming. The record is
  // still classed as a doc although "Meeting" has no extension to judge by.
  EXPECT_EQ(titled.j()["file"]["name"], "Meeting");
  EXPECT_EQ(titled.j()["file"]["type"], "doc");
  EXPECT_EQ(errorOf(post("/api/phone-bridge/text", {{"text", "  "}}).j()), "文本内容不能为空");

  auto link = post("/api/phone-bridge/link", {{"link", " https://example.com/a?b=c "}});
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(link.j()["file"]["name"], "phone-link.url");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(receiveDir + "/phone-link.url"),
            "[InternetShortcut]\nURL=https://example.com/a?b=c\n");
  EXPECT_EQ(errorOf(post("/api/phone-bridge/link", {{"link", ""}}).j()), "链接不能为空");
  EXPECT_EQ(errorOf(post("/api/phone-bridge/link", {{"link", "example.com/x"}}).j()), "链接格式不正确");
  EXPECT_EQ(errorOf(post("/api/phone-bridge/link", {{"link", "https://a.b/\r\nURL=https://evil"}}).j()),
            "链接格式不正确");
  // A body over 1 MiB is cut at the limit and fails as a format error.
  auto huge = http("POST", "/api/phone-bridge/text?sid=" + sid,
                   json{{"text", std::string(1100000, 'x')}}.dump(), {{"Authorization", "Bearer " + access}});
  // The text alone is 1,100,000 bytes against a limit of 1,048,576, so the cut falls inside the
  // JSON string and what is left can't be parsed.
  EXPECT_EQ(errorOf(huge.j()), "请求格式不正确");
  // The ping lists what the phone sent, newest first.
  auto ping = http("GET", "/api/phone-bridge/ping?sid=" + sid, "", {{"Authorization", "Bearer " + access}});
  // Three texts and one link were accepted. The refused requests add no record, and below, no
  // event either: each accepted post announces its file by itself.
  EXPECT_EQ(ping.j()["uploads"].size(), 4u);
  EXPECT_EQ(ping.j()["uploads"][0]["name"], "phone-link.url");
  EXPECT_EQ(sink.payloads("phone-bridge:files-received").size(), 4u);
}

}  // namespace
}  // namespace quarnel::phone_bridge
