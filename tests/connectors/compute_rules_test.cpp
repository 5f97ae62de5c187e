// The compute rules that need no server: path segments, workflow rules, token cleaning,
// fingerprints, file kinds, output references, the output type table, the transfer limits,
// file digests, publishing and the WebM sniffing rule.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/json_exact.h"
#include "base/mime.h"
#include "connectors/compute/compute_jobs.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_transfers.h"
#include "connectors/connector_error.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Gives the first code that is non-empty and holds no colon; codes with a colon are passed over by
// the search. With no such code the result is "", so a comparison with an expected rule code fails
// as a normal assertion.
std::string ruleCodeOf(const Error& e) {
  const Error* found = e.Find([](const Error& x) { return !x.code().empty() && x.code().find(':') == std::string::npos; });
  return found != nullptr ? found->code() : "";
}

// Checks the name rule at its edges. 256 characters pass and 257 do not, and "." and ".." are
// refused while "..." passes, so the dot rule is about those two whole names. The NUL row passes
// the length 3 because a plain literal would end at "a", which is a valid name.
TEST(ComputeRules, RemoteSegmentTable) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},           {std::string(257, 'a'), false}, {"..", false},   {".", false},
      {"a/b", false},        {"a\\b", false},                {"50%", false},  {"a\nb", false},
      {"a\rb", false},       {"a?b", false},                 {"a#b", false},  {std::string("a\0b", 3), false},
      {"KSampler", true},    {std::string(256, 'a'), true},  {"p-1.x", true}, {"...", true},
  };
  // The length is printed first because two rows are hundreds of characters long and others hold
  // control characters that do not show in the output.
  for (const auto& c : cases) EXPECT_EQ(computeRemoteSegment(c.text), c.ok) << c.text.size() << " " << c.text;
}

TEST(ComputeRules, WorkflowTable) {
  // The smallest node the rules accept: a text class_type and an inputs object. The refused rows
  // below each break one part of this shape.
  const json node = {{"class_type", "KSampler"}, {"inputs", json::object()}};
  // Exactly 4 MiB of compact JSON: {"1":{...},"pad":"xxx"} with the filler sized to fit.
  auto sized = [&](size_t total) {
    json w = {{"1", node}};
    // Measures the document with an empty filler string. Each 'x' adds exactly one byte in compact
    // JSON, so total - base of them reach the wanted size; total must not be below base, or the
    // unsigned subtraction would wrap.
    const size_t base = EncodeJSON(json{{"1", node}, {"pad", {{"class_type", "K"}, {"inputs", {{"s", ""}}}}}}, -1).size();
    w["pad"] = {{"class_type", "K"}, {"inputs", {{"s", std::string(total - base, 'x')}}}};
    // Guards the arithmetic above: if the encoder's spacing or key handling changed, the two rows
    // at the limit would no longer sit on it.
    EXPECT_EQ(EncodeJSON(w, -1).size(), total);
    return w;
  };
  // A row fills in either the code or the message, and the loop checks what is filled in. The
  // first row is a JSON string whose text is a valid workflow: it is refused, so text is not
  // parsed on the caller's behalf.
  const struct {
    json workflow;
    std::string code;     // "" with a message, "ok" for accepted
    std::string message;
  } cases[] = {
      {json(EncodeJSON(json{{"1", node}}, -1)), "COMPUTE_WORKFLOW_INVALID", ""},
      {json::object(), "COMPUTE_WORKFLOW_INVALID", ""},
      {json{{"nodes", json::array()}, {"1", node}}, "COMPUTE_UI_WORKFLOW", ""},
      {json{{"7", {{"class_type", "K"}, {"inputs", json::array()}}}}, "", "节点 7 缺少 inputs 对象"},
      {json{{"8", {{"class_type", 3}, {"inputs", json::object()}}}}, "", "节点 8 缺少 class_type"},
      {json{{"9", 1}}, "", "节点 9 必须是对象"},
      {json{{"  ", node}}, "", "工作流节点 ID 无效"},
      {json{{"1", node}}, "ok", ""},
      {sized(kCanvasComputeMaxWorkflowBytes), "ok", ""},
      {sized(kCanvasComputeMaxWorkflowBytes + 1), "COMPUTE_WORKFLOW_INVALID", ""},
  };
  for (const auto& c : cases) {
    auto st = validateCanvasComputeWorkflow(c.workflow);
    if (c.code == "ok") {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    // The workflow is cut to 80 characters in the failure output, since one refused row is over 4
    // MiB.
    ASSERT_FALSE(st) << EncodeJSON(c.workflow, -1).substr(0, 80);
    if (!c.code.empty()) {
      EXPECT_EQ(ruleCodeOf(st.error()), c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().text(), c.message);
    }
  }
  // The table checks the code of an oversized workflow; this checks the user-facing text, through
  // the function that returns the workflow object.
  auto big = canvasComputeWorkflowObject(sized(kCanvasComputeMaxWorkflowBytes + 1));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "工作流不能超过 4 MiB");
}

TEST(ComputeRules, RedactionAndConfigurationCopy) {
  // The token sits inside a longer string, so the test shows that the matching part is replaced
  // and the "Bearer " before it is kept.
  const json tmpl = {{"1", {{"class_type", "Auth"}, {"inputs", {{"key", "Bearer tok-secret-123"}, {"n", 1.10}}}}}};
  const json cleaned = computeRedactValue(tmpl, "tok-secret-123");
  EXPECT_EQ(cleaned["1"]["inputs"]["key"], "Bearer {{token}}");
  // Searches the whole encoded result, so a token left under another key or node would also fail.
  EXPECT_EQ(EncodeJSON(cleaned, -1).find("tok-secret-123"), std::string::npos);

  CanvasComputeInstanceConfig config;
  config.Discovery.ComfyUIVersion = "0.3.40";
  config.Bindings["t1"] = CanvasComputeTemplate{"t1", "Portrait", "", true, json{{"1", {{"class_type", "K"}}}}, ""};
  auto copy = cloneCanvasComputeConfig(std::optional<CanvasComputeInstanceConfig>(config));
  ASSERT_TRUE(copy);
  // The copy is compared through its JSON form, so a field that the conversion does not write is
  // not covered here.
  EXPECT_EQ(EncodeJSON(canvasComputeInstanceConfigToJSON(*copy), -1), EncodeJSON(canvasComputeInstanceConfigToJSON(config), -1));
  // Nothing in gives nothing out for both overloads: an empty optional stays empty and a null JSON
  // value stays null, with no default configuration made up.
  EXPECT_FALSE(cloneCanvasComputeConfig(std::optional<CanvasComputeInstanceConfig>()));
  EXPECT_TRUE(cloneCanvasComputeConfig(json()).is_null());
}

TEST(ComputeRules, FingerprintIsStableAndOrderFree) {
  // The same workflow is written twice with its keys in different orders. The exact parser keeps
  // 1.50 as written; a parser that turned it into 1.5 would change the fingerprint text.
  auto a = ParseJSONExact(R"({"2":{"inputs":{"seed":1.50,"b":2},"class_type":"K"},"1":{"class_type":"L","inputs":{}}})");
  auto b = ParseJSONExact(R"({"1":{"inputs":{},"class_type":"L"},"2":{"class_type":"K","inputs":{"b":2,"seed":1.50}}})");
  ASSERT_TRUE(a && b);
  canvasComputeRunRequest r{"compute-gpu1", "t1", *a, "media/comfyui", "k1"};
  const std::string text = computeFingerprintText(r);
  // Field order of the record, keys sorted inside the workflow, numbers as written.
  EXPECT_EQ(text,
            R"({"serverId":"compute-gpu1","templateId":"t1","workflow":{"1":{"class_type":"L","inputs":{}},"2":{"class_type":"K","inputs":{"b":2,"seed":1.50}}},"outputDirectory":"media/comfyui","idempotencyKey":"k1"})");
  // Swapping in the reordered workflow must give the same text, otherwise a retry that sends its
  // keys in another order would look like a different request.
  r.Workflow = *b;
  EXPECT_EQ(computeFingerprintText(r), text);
  EXPECT_EQ(computeFingerprint(text), SHA256Hex(text));
  // An absent workflow and an empty output directory are left out of the text altogether, not
  // written as null or "". A change here would alter the fingerprints of requests that do not set
  // them.
  r.Workflow.reset();
  r.OutputDirectory.clear();
  EXPECT_EQ(computeFingerprintText(r), R"({"serverId":"compute-gpu1","templateId":"t1","idempotencyKey":"k1"})");
  // An upload's text also carries the digest of the file, so the same key and path with other
  // content gives another fingerprint.
  EXPECT_EQ(computeFingerprintText(canvasComputeUploadRequest{"compute-gpu1", "in/a.png", "k2"}, "ab"),
            R"({"action":"upload_file","input":{"serverId":"compute-gpu1","path":"in/a.png","idempotencyKey":"k2"},"sha256":"ab"})");
}

TEST(ComputeRules, FileKindsAndOutputReferences) {
  // The extension is matched without regard to letter case. Anything outside the known lists is
  // "file", and that includes .bmp and an empty extension.
  const std::pair<const char*, const char*> kinds[] = {
      {".PNG", "image"}, {".jpeg", "image"}, {".webp", "image"}, {".mkv", "video"}, {".MOV", "video"},
      {".opus", "audio"}, {".m4a", "audio"}, {".flac", "audio"}, {".gltf", "model3d"}, {".ply", "model3d"},
      {".bmp", "file"}, {"", "file"}, {".safetensors", "file"}};
  for (const auto& [ext, kind] : kinds) EXPECT_EQ(computeFileKind(ext), kind) << ext;

  // Covers the defaults and filters at once. The type " temp " is trimmed, the "input" entry is
  // dropped, and the c.png with no type or subfolder becomes type "output" with subfolder "",
  // which makes the next c.png entry a duplicate of it.
  const json entry = {{"outputs",
                       {{"9", {{"images", {{{"filename", "b.png"}, {"subfolder", ""}, {"type", "output"}}}}}},
                        {"10",
                         {{"audio", {{{"filename", "a.wav"}, {"subfolder", "x/y"}, {"type", " temp "}}}},
                          {"images",
                           {{{"filename", "in.png"}, {"type", "input"}},
                            {{"filename", "c.png"}},
                            {{"filename", "c.png"}, {"type", "output"}, {"subfolder", ""}}}}}}}}};
  auto refs = canvasComputeOutputRefs(entry);
  ASSERT_TRUE(refs) << refs.error().text();
  // Node "10" comes before node "9" because the ids are ordered as text, not as numbers. Within
  // node 10 the audio entry comes before the images.
  const std::vector<canvasComfyOutputRef> want = {
      {"a.wav", "x/y", "temp", "audio"}, {"c.png", "", "output", "image"}, {"b.png", "", "output", "image"}};
  EXPECT_EQ(*refs, want);

  // Names that could lead out of the output directory: parent steps, separators, an absolute
  // subfolder, a colon, or no name at all. One such entry fails the whole answer instead of being
  // skipped.
  for (const json& bad : {json{{"filename", "../x.png"}}, json{{"filename", "a/b.png"}}, json{{"filename", ""}},
                          json{{"filename", "a.png"}, {"subfolder", "/abs"}}, json{{"filename", "a.png"}, {"subfolder", "a/../b"}},
                          json{{"filename", "a:b.png"}}}) {
    auto r = canvasComputeOutputRefs(json{{"outputs", {{"1", {{"images", json::array({bad})}}}}}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().text(), "ComfyUI 返回无效的产物路径");
  }
  // Builds n distinct names and then repeats f0.png, so the list has n + 1 entries.
  auto many = [](size_t n) {
    json list = json::array();
    for (size_t i = 0; i < n; ++i) list.push_back({{"filename", "f" + std::to_string(i) + ".png"}});
    list.push_back({{"filename", "f0.png"}});  // a repeat counts once
    return json{{"outputs", {{"1", {{"images", list}}}}}};
  };
  // The limit applies after duplicates are removed: many(1000) holds 1001 entries but 1000 files
  // and passes, while many(1001) holds 1001 files and is refused.
  auto thousand = canvasComputeOutputRefs(many(1000));
  ASSERT_TRUE(thousand);
  EXPECT_EQ(thousand->size(), 1000u);
  auto over = canvasComputeOutputRefs(many(1001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "一次任务产物不能超过 1000 个文件");
  // A record without outputs is an empty list and not an error.
  auto none = canvasComputeOutputRefs(json{{"status", {}}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ComputeRules, OutputTypeTable) {
  // The length is given because the data may hold NUL bytes. The 17 here and the 21 below each
  // take in the literal's own closing NUL, and the zeros after it pad the header out.
  const std::string ebmlWebm = std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 17) + std::string(20, '\0');
  const std::string ebmlMkv = std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska", 21) + std::string(20, '\0');
  // The first four bytes are the box size in big-endian order: 0x18 is 24, the length of the whole
  // string. The literal is split after \x18 because the "f" of ftyp is a hex digit and would be
  // read as part of the escape.
  const std::string ftyp = std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24);
  const std::string m4a = std::string("\0\0\0\x18" "ftypM4A \0\0\0\0M4A mp42", 24);
  const std::string mov = std::string("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);
  // The bytes decide more than the extension: an .aac file with an MPEG frame header is
  // audio/mpeg, and an .mkv with the webm document type is video/webm. A plain literal ends at its
  // first NUL, so the FLAC row's head is just "fLaC". In the extension rows, a dot plus 31 letters
  // passes and a dot plus 32 does not.
  const struct {
    const char* kind;
    std::string ext;
    std::string head;
    const char* mime;  // "" for refused
  } cases[] = {
      {"image", ".png", "\x89PNG\r\n\x1A\n0000", "image/png"},
      {"image", ".bmp", "BM00000000", ""},
      {"image", ".svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
      {"audio", ".wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wav"},
      {"audio", ".wav", "RIFF\x10\0\0\0WAV", ""},
      {"audio", ".flac", "fLaC\0\0\0\x22", "audio/flac"},
      {"audio", ".aac", "\xFF\xF1\x50\x80", "audio/aac"},
      {"audio", ".aac", "\xFF\xFB\x90\x64", "audio/mpeg"},
      {"audio", ".aac", "\xFF", ""},
      {"audio", ".mp3", "ID3\x04\0\0", "audio/mpeg"},
      {"audio", ".ogg", std::string("OggS\0\x02", 6) + "....OpusHead", "audio/opus"},
      {"audio", ".ogg", std::string("OggS\0\x02", 6) + "....vorbis", "audio/ogg"},
      {"audio", ".m4a", m4a, "audio/mp4"},
      {"audio", ".mp4", m4a, "audio/mp4"},
      {"audio", ".wav", "just some text here", ""},
      {"video", ".mp4", ftyp, "video/mp4"},
      {"video", ".mov", mov, "video/quicktime"},
      {"video", ".webm", ebmlWebm, "video/webm"},
      {"video", ".mkv", ebmlWebm, "video/webm"},
      {"video", ".webm", ebmlMkv, "video/webm"},
      {"video", ".mkv", ebmlMkv, "video/x-matroska"},
      {"video", ".mp4", "not a video", ""},
      {"model3d", ".stl", std::string(84, '\0'), "model/stl"},
      {"model3d", ".stl", "  SOLID cube\nfacet", "model/stl"},
      {"model3d", ".stl", "cube", ""},
      {"model3d", ".ply", "ply\nformat ascii 1.0\n", "application/x-ply"},
      {"model3d", ".obj", "# made\nv 0 0 0\nf 1 2 3\n", "model/obj"},
      {"model3d", ".obj", "# nothing", ""},
      {"model3d", ".gltf", R"({"asset":{"version":"2.0"}})", "model/gltf+json"},
      {"model3d", ".glb", "glTF\x02\0\0\0", "model/gltf-binary"},
      {"model3d", ".fbx", "Kaydara FBX Binary  \0", "application/octet-stream"},
      {"model3d", ".usdz", "PK\x03\x04", ""},
      {"file", ".bin", "\x01\x02\x03", "application/octet-stream"},
      {"file", ".txt", "", ""},
      {"file", "." + std::string(31, 'a'), "x", "text/plain; charset=utf-8"},
      {"file", "." + std::string(32, 'a'), "x", ""},
      {"other", ".png", "\x89PNG\r\n\x1A\n0000", ""},
  };
  for (const auto& c : cases) {
    // The content type is sniffed from the same head bytes, so each row runs the sniffer and the
    // decision together, and a change in either can break it.
    const auto [mime, ok] = canvasComputeOutputType(c.kind, DetectContentType(c.head), c.ext, c.head);
    EXPECT_EQ(ok, std::string(c.mime) != "") << c.kind << " " << c.ext;
    if (ok) {
      EXPECT_EQ(mime, c.mime) << c.kind << " " << c.ext;
    }
  }
  // A slash in the extension is refused even though the kind and content type would pass.
  EXPECT_FALSE(canvasComputeOutputType("file", "text/plain", ".a/b", "x").second);

  // The sniffer names an EBML header WebM only for the webm document type.
  EXPECT_EQ(DetectContentType(ebmlWebm), "video/webm");
  // Only rules out WebM for the Matroska header; the test leaves open what the sniffer reports for
  // it instead.
  EXPECT_NE(DetectContentType(ebmlMkv), "video/webm");
}

TEST(ComputeRules, LimitsAndDownloadNeed) {
  // The limits are spelled out as numbers so that an edit to the constants shows up here: 256 MiB,
  // 2 GiB, 8 GiB, a 64 MiB reserve, 1 MiB and 4 KiB.
  EXPECT_EQ(kCanvasComputeLimits.imageBytes, 268435456);
  EXPECT_EQ(kCanvasComputeLimits.audioBytes, 2147483648);
  EXPECT_EQ(kCanvasComputeLimits.otherBytes, 8589934592);
  EXPECT_EQ(kCanvasComputeLimits.diskReserve, 67108864);
  EXPECT_EQ(kCanvasComputeLimits.uploadAnswerBytes, 1048576);
  EXPECT_EQ(kCanvasComputeLimits.failedUploadBodyBytes, 4096);
  EXPECT_EQ(kCanvasComputeLimits.maxOutputFiles, 1000u);
  EXPECT_EQ(kCanvasComputeLimits.historyWait, std::chrono::hours(6));
  EXPECT_EQ(kCanvasComputeLimits.historyTick, std::chrono::seconds(1));
  const int64_t mib = 1024 * 1024;
  // The need is the file size plus the reserve: 10 MiB + 64 MiB = 74 MiB. A negative size counts
  // as zero, so -1 asks for the plain reserve and not one byte less.
  EXPECT_EQ(canvasComputeDownloadNeed(10 * mib, kCanvasComputeLimits.diskReserve), 74 * mib);
  EXPECT_EQ(canvasComputeDownloadNeed(0, kCanvasComputeLimits.diskReserve), 64 * mib);
  EXPECT_EQ(canvasComputeDownloadNeed(-1, kCanvasComputeLimits.diskReserve), 64 * mib);
  EXPECT_EQ(canvasComputeOutputLimit("image"), 268435456);
  EXPECT_EQ(canvasComputeOutputLimit("audio"), 2147483648);
  EXPECT_EQ(canvasComputeOutputLimit("video"), 8589934592);
  EXPECT_EQ(canvasComputeOutputLimit("model3d"), 8589934592);
  auto disk = canvasComputeAvailableDiskBytes("/");
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_GT(*disk, 0);
  EXPECT_FALSE(canvasComputeAvailableDiskBytes("/no/such/dir"));
}

TEST(ComputeRules, FileDigestRules) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("a.bin"), "hello");
  auto d = computeFileDigest(dir.Sub("a.bin"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, SHA256Hex("hello"));

  // A FIFO is refused at once instead of blocking the call.
  ASSERT_EQ(::mkfifo(dir.Sub("pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and this test has none, so a blocking
  // open would hang the test here.
  auto fifo = computeFileDigest(dir.Sub("pipe"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "素材必须是普通文件且不超过 8 GiB");
  // A directory gets the same message as the FIFO and the oversized file; a missing path is
  // checked last and just has to fail.
  auto folder = computeFileDigest(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "素材必须是普通文件且不超过 8 GiB");
  // One byte over 8 GiB by its status, without writing any data.
  ASSERT_TRUE(RunShell("truncate -s 8589934593 '" + dir.Sub("big.bin") + "'").ok());
  auto big = computeFileDigest(dir.Sub("big.bin"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "素材必须是普通文件且不超过 8 GiB");
  EXPECT_FALSE(computeFileDigest(dir.Sub("missing")));
}

TEST(ComputeRules, PublishNeverReplaces) {
  TempDir dir;
  WriteFileOrDie(dir.Sub("t1"), "same");
  WriteFileOrDie(dir.Sub("t2"), "same");
  WriteFileOrDie(dir.Sub("t3"), "other");
  // The first publish creates out.txt. Publishing equal content again succeeds, so a repeated run
  // can finish, while different content is refused and the first file stays as it was.
  ASSERT_TRUE(publishComputeFile(dir.Sub("t1"), dir.Sub("out.txt"), SHA256Hex("same")));
  EXPECT_TRUE(publishComputeFile(dir.Sub("t2"), dir.Sub("out.txt"), SHA256Hex("same")));
  auto differ = publishComputeFile(dir.Sub("t3"), dir.Sub("out.txt"), SHA256Hex("other"));
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().text(), "产物目标文件已存在且内容不同");
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("out.txt")), "same");
  std::filesystem::create_directory(dir.Sub("d"));
  std::filesystem::create_symlink(dir.Sub("t1"), dir.Sub("link"));
  // A directory and a symlink as target are both refused by what they are, even though the digest
  // matches the source.
  for (const char* name : {"d", "link"}) {
    auto st = publishComputeFile(dir.Sub("t1"), dir.Sub(name), SHA256Hex("same"));
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().text(), "产物目标不是普通文件");
  }
  // The system error number stays reachable in the returned error, so a caller can tell a missing
  // source from the rule refusals above.
  auto missing = publishComputeFile(dir.Sub("nope"), dir.Sub("x"), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));

  // Saving JSON follows the publish rule: the same text twice succeeds, and other text under the
  // same name fails.
  ASSERT_TRUE(saveComputeJSON(dir.Sub("r.json"), "{}"));
  EXPECT_TRUE(saveComputeJSON(dir.Sub("r.json"), "{}"));
  EXPECT_FALSE(saveComputeJSON(dir.Sub("r.json"), "[]"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Sub("r.json").c_str(), &st), 0);
  // The mask keeps just the permission bits, so the file type bits in st_mode do not disturb the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind from position 0 tests whether the name starts with the prefix. No temporary file may
    // remain, not even from the publishes and saves that were refused above.
    EXPECT_EQ(e.path().filename().string().rfind(".quarnel-compute-", 0), std::string::npos);
  }
}

}  // namespace
}  // namespace quarnel::connectors
