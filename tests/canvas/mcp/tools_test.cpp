// The Canvas tools on the Canvas MCP server: the work-context record for each permission
// level and kind of project, target resolution, the source client, result building, the
// manifest timer, connector context receipts, and the official TypeScript SDK client listing
// and calling the tools over a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <shared_mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/http_client.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/mcp/tools.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/work_context.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/mcp_error.h"
#include "image_fixtures.h"
#include "mcp/server.h"
#include "sdk_client_fixture.h"
#include "server_test_peer.h"
#include "mcp_test_server.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

struct MCPToolsTestPeer {
  static Result<json> workContext(CanvasService& s, std::string_view id) {
    std::unique_lock lock(s.mu_);
    return s.workContext().getWorkContextToolOutputLocked(id);
  }
  static void putProject(CanvasService& s, CanvasProject project) {
    std::unique_lock lock(s.mu_);
    s.projects_[project.id] = std::move(project);
  }
  static void evict(CanvasService& s, const std::string& id) {
    std::unique_lock lock(s.mu_);
    s.projects_.erase(id);
  }
  static CanvasProject cached(CanvasService& s, const std::string& id) {
    std::shared_lock lock(s.mu_);
    auto it = s.projects_.find(id);
    return it == s.projects_.end() ? CanvasProject{} : *it->second;
  }
  // A write in two steps under the Canvas lock held for writing, with a pause between them in
  // which a reader without the lock would see the first step alone.
  static void renameInTwoSteps(CanvasService& s, const std::string& id, int n) {
    std::unique_lock lock(s.mu_);
    auto it = s.projects_.find(id);
    if (it == s.projects_.end()) return;
    changeCanvasProjectSnapshot(it->second, [&](CanvasProject& p) { p.name = fmt::format("v{}", n); });
    std::this_thread::yield();
    changeCanvasProjectSnapshot(it->second, [&](CanvasProject& p) { p.entryFile = fmt::format("v{}.html", n); });
  }
  static size_t receiptSessions(CanvasService& s) {
    std::lock_guard lock(s.connectorGate().connectorContextMu_);
    return s.connectorGate().connectorContextSessions_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using ToolsPeer = MCPToolsTestPeer;
using ServerPeer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;

class MCPToolsTest : public CanvasSDKClientTest {
 protected:
  MCPToolsTest() : CanvasSDKClientTest({.permissionLevel = 0, .fakeClock = true}) {}

  CanvasProject NewProject(const std::string& type = "html") {
    auto made = type == "blank" ? service_->creation().CreateBlankProject({}) : service_->creation().CreateWebProject(type, {});
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made.value_or(CanvasProject{});
  }

  // The targets of the Skill and image readers: a blank project holding the selected project
  // Skill "alpha" and the text file "notes.txt", and an image canvas made from a picture, which
  // is the current project afterwards. Pillow makes the picture.
  struct ReaderTargets {
    CanvasProject blank;
    CanvasProject image;
  };
  std::optional<ReaderTargets> NewReaderTargets() {
    ReaderTargets out;
    out.blank = NewProject("blank");
    const std::string root =
        out.blank.rootPath.empty() ? service_->directories().projectWorkspaceDir(out.blank.id).value_or("")
                                   : out.blank.rootPath;
    if (!MkdirAll(root + "/skills/alpha", 0755)) return std::nullopt;
    quarnel::testing::WriteFileOrDie(root + "/skills/alpha/SKILL.md", kSkillText);
    quarnel::testing::WriteFileOrDie(root + "/notes.txt", "0123456789");
    auto selected = service_->skills().SetProjectSkills({"project:alpha"});
    EXPECT_TRUE(selected.has_value()) << selected.error().text();
    const std::string picture = home_.Sub("pic.png");
    if (!selected || !canvas::testing::makePicture(picture, "png")) return std::nullopt;
    auto image = service_->projectFiles().ImportImageFiles({picture});
    EXPECT_TRUE(image.has_value()) << image.error().text();
    if (!image) return std::nullopt;
    out.image = std::move(*image);
    return out;
  }
  static constexpr const char* kSkillText = "# alpha\nUse it.\n";
};

// ---- Work context ----

TEST_F(MCPToolsTest, WorkContextFollowsThePermissionLevel) {
  const CanvasProject project = NewProject();
  struct Case {
    int level;
    std::string profile;
    bool write;
    std::string outside;
    json aliases;
  };
  const json confined = json::array({"canvas"});
  const json host = json::array({"canvas", "home", "host"});
  for (const Case& c : std::vector<Case>{{0, "workspace-write", true, "denied", confined},
                                         {3, "workspace-write", true, "denied", confined},
                                         {5, "workspace-write", true, "denied", confined},
                                         {1, "read-only", false, "denied", confined},
                                         // Full Access shows before it is confirmed.
                                         {6, "full-access", true, "host", host}}) {
    SCOPED_TRACE(c.level);
    ServerPeer::configure(*service_, [&](mcp::CanvasMCPConfig& cfg) {
      cfg.PermissionLevel = c.level;
      cfg.FullAccessConfirmed = false;
      cfg.AutoApprove = c.level == 3;
    });
    auto wc = ToolsPeer::workContext(*service_, "");
    ASSERT_TRUE(wc.has_value()) << wc.error().text();
    const json& access = (*wc)["access"];
    EXPECT_EQ(access["permissionProfile"], c.profile);
    EXPECT_EQ(access["projectWrite"], c.write);
    EXPECT_EQ(access["outsideProject"], c.outside);
    EXPECT_EQ(access["projectRead"], true);
    EXPECT_EQ(access["selectedSkillRead"], true);
    EXPECT_EQ(access["writeMode"], c.level == 3 ? "direct" : "local_approval");
    EXPECT_EQ((*wc)["rootAliases"], c.aliases);
  }
}

TEST_F(MCPToolsTest, WorkContextRecordHoldsTheFixedPartsAndTheTarget) {
  const CanvasProject project = NewProject();
  auto wc = ToolsPeer::workContext(*service_, "");
  ASSERT_TRUE(wc.has_value()) << wc.error().text();
  const json& r = *wc;
  EXPECT_EQ(r.size(), 17u);
  EXPECT_EQ(r["promptVersion"], "canvas-prompt-v4");
  EXPECT_EQ(r["canvas"], (json{{"id", project.id},
                               {"name", project.name},
                               {"kind", project.kind},
                               {"projectType", "html"},
                               {"entryFile", project.entryFile},
                               {"root", "./"},
                               {"implicitCanvasId", true}}));
  EXPECT_EQ(r["limits"], (json{{"batchFiles", 10},
                               {"batchBytes", 3145728},
                               {"fileBytes", 1048576},
                               {"textPageBytes", 262144},
                               {"skillFiles", 5},
                               {"skillBatchBytes", 1048576}}));
  // The server is stopped and never failed.
  const int port = ToolsPeer::workContext(*service_, "")->at("mcp").at("port");
  EXPECT_EQ(r["mcp"], (json{{"state", "stopped"}, {"active", false}, {"port", port}, {"errorCode", ""}}));
  EXPECT_EQ(r["connectors"]["available"], true);
  // Only the catalog's own instances, each with the permission in force.
  for (const auto& item : r["connectors"]["items"]) EXPECT_EQ(item["effectivePermission"], "blocked") << item["id"];
  EXPECT_EQ(r["connectorToolManifestVersion"], r["connectors"]["connectorToolManifestVersion"]);
  EXPECT_EQ(r["routingHints"]["backgroundOperations"], json::array({"start", "get", "list", "read_logs", "stop"}));
  EXPECT_EQ(r["readPathPolicy"]["absolutePaths"]["fullAccessHost"], "auto_map_to_host");
  EXPECT_EQ(r["canvasSupportRuntime"]["runtimeId"], "canvas-support-runtime");
  EXPECT_EQ(r["canvasSupportRuntime"]["components"].size(), 2u);
  EXPECT_TRUE(r["directCommandRuntime"].is_object());
  for (const char* tool : {"node", "npm", "python3", "git"}) {
    EXPECT_EQ(r["toolchains"][tool]["source"], "canvas_node_modules_then_managed_then_platform") << tool;
  }
  EXPECT_EQ(r["profile"]["kind"], "html");
  EXPECT_EQ(r["canvasKind"], "html");
  EXPECT_EQ(r["selectedSkills"], json::array());
  // The preview was computed and kept in memory.
  EXPECT_EQ(r["preview"]["mode"], ToolsPeer::cached(*service_, project.id).preview.mode);
  EXPECT_FALSE(ToolsPeer::cached(*service_, project.id).preview.mode.empty());

  // The explicit id, with blanks, resolves the same project and is not implicit.
  auto explicitWC = ToolsPeer::workContext(*service_, "  " + project.id + "\t");
  ASSERT_TRUE(explicitWC.has_value());
  EXPECT_EQ((*explicitWC)["canvas"]["id"], project.id);
  EXPECT_EQ((*explicitWC)["canvas"]["implicitCanvasId"], false);
}

TEST_F(MCPToolsTest, TargetResolutionErrors) {
  // No focused project.
  auto none = ToolsPeer::workContext(*service_, "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            R"({"ok":false,"errorCode":"CANVAS_NOT_ACTIVE","message":"当前没有打开的画布","retryable":true})");

  // A project that is on disk but not held in memory is not found, even though it exists.
  const CanvasProject first = NewProject();
  const CanvasProject second = NewProject();
  ToolsPeer::evict(*service_, first.id);
  auto missing = ToolsPeer::workContext(*service_, first.id);
  ASSERT_FALSE(missing.has_value());
  auto rec = canvas_tools::asCanvasMCPError(missing.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ErrorCode, "CANVAS_NOT_FOUND");
  EXPECT_EQ(rec->Message, "未找到 Canvas ID: " + first.id);
  EXPECT_TRUE(rec->Retryable);
  EXPECT_TRUE(rec->FailedPath.empty());
  // A huge id is quoted with its first 256 characters only.
  auto huge = ToolsPeer::workContext(*service_, std::string(100000, 'z'));
  ASSERT_FALSE(huge.has_value());
  rec = canvas_tools::asCanvasMCPError(huge.error());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ErrorCode, "CANVAS_NOT_FOUND");
  EXPECT_EQ(rec->Message, "未找到 Canvas ID: " + std::string(256, 'z') + "…");
  EXPECT_LT(huge.error().text().size(), 512u);
  // The focused one still resolves.
  ASSERT_TRUE(ToolsPeer::workContext(*service_, "").has_value());
  EXPECT_EQ(ToolsPeer::workContext(*service_, " ")->at("canvas").at("id"), second.id);
}

TEST_F(MCPToolsTest, SelectedSkillsAndKindComeFromTheStoredProject) {
  CanvasProject project = NewProject();
  auto skill = [](std::string scope, std::string name, bool selected) {
    CanvasProjectSkill s;
    s.id = scope + ":" + name;
    s.scope = scope;
    s.name = name;
    s.selected = selected;
    s.directory = "/nowhere/" + name;  // folders gone since the list was stored
    return s;
  };
  project.skills = {skill("project", "b", true), skill("GLOBAL ", "a", true), skill("project", "x", false),
                    skill("other", "c", true)};
  project.projectType = " html ";
  ToolsPeer::putProject(*service_, project);
  auto wc = ToolsPeer::workContext(*service_, project.id);
  ASSERT_TRUE(wc.has_value());
  EXPECT_EQ((*wc)["selectedSkills"], (json::array({{{"id", "project:b"}, {"name", "b"}, {"scope", "project"}},
                                                   {{"id", "GLOBAL :a"}, {"name", "a"}, {"scope", "global"}},
                                                   {{"id", "other:c"}, {"name", "c"}, {"scope", "project"}}})));
  // A type with blanks is reported with its blanks; a blank type gives the kind.
  EXPECT_EQ((*wc)["canvasKind"], " html ");
  project.projectType = "  ";
  ToolsPeer::putProject(*service_, project);
  EXPECT_EQ(ToolsPeer::workContext(*service_, project.id)->at("canvasKind"), "web");
}

TEST(CanvasProfile, VariantFollowsKindAndType) {
  struct Case {
    std::string kind, type;
    std::string profileKind, read, validate;
    std::string firstRule;
  };
  const std::vector<Case> cases = {
      {"image", "html", "image", "current_image_selection_and_annotations", "image_writeback_target_and_version",
       "Read the current image, selection, and annotations before editing."},
      {"web", "qnapp", "qnapp", "entry_and_dependencies", "qnapp_structure_and_preview",
       "Read app.json, the entry file, and required local assets first."},
      {"web", "markdown", "markdown", "markdown_entry_and_assets", "markdown_preview_and_links",
       "Read the Markdown entry file and referenced local assets first."},
      // A capital M is not the markdown type: web rules, and the kind keeps its capital.
      {"web", "Markdown", "Markdown", "entry_and_dependencies", "preview_and_build_errors",
       "Read the entry file and relevant CSS or JavaScript dependencies first."},
      {"web", "whatsapp", "whatsapp", "whatsapp_paged_text_and_referenced_assets", "analysis_html_preview",
       "Read whatsapp.json and chat.json before analysing the conversation."},
      {"web", "wechat", "wechat", "wechat_paged_text_and_referenced_assets", "analysis_html_preview",
       "Read wechat.json and chat.json before analysing the conversation."},
      {"web", "blank", "blank", "file_tree_then_detect_stack", "preview_and_build_errors",
       "Inspect the file tree and detect the existing stack before creating files."},
      {"web", "", "web", "entry_and_dependencies", "preview_and_build_errors",
       "Read the entry file and relevant CSS or JavaScript dependencies first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.type);
    CanvasProject p;
    p.kind = c.kind;
    p.projectType = c.type;
    json profile = canvasProfileForProject(p);
    EXPECT_EQ(profile["kind"], c.profileKind);
    EXPECT_EQ(profile["preferredReadStrategy"], c.read);
    EXPECT_EQ(profile["validationStrategy"], c.validate);
    EXPECT_EQ(profile["defaultResultMode"], "apply");
    EXPECT_EQ(profile["contextTools"], json::array({"get_work_context", "read_selected_skills"}));
    EXPECT_EQ(profile["rules"][0], c.firstRule);
    const bool chat = c.type == "whatsapp" || c.type == "wechat";
    EXPECT_EQ(profile.contains("textReadTool"), chat);
    if (chat) {
      EXPECT_EQ(profile["rules"].size(), 10u);
      EXPECT_EQ(profile["rules"][6], "Do not modify source.zip, extracted/, " + c.type + ".json, or chat.json.");
    }
  }
}

// ---- Source client, results, timer ----

TEST(CanvasSourceClient, PrecedenceOfArgumentAndHeaders) {
  struct Case {
    std::string explicitName;
    std::vector<std::pair<std::string, std::string>> headers;
    bool overHTTP;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" Claude ", {{"X-Quarnel-Client", "q"}}, true, "Claude"},
      {"  ", {{"User-Agent", "ua"}, {"X-Client-Name", "n"}, {"X-Canvas-Client", " c "}}, true, "c"},
      {"", {{"X-Quarnel-Client", " "}, {"X-Client-Name", "n"}, {"User-Agent", "ua"}}, true, "n"},
      {"", {{"User-Agent", "node"}}, true, "node"},
      {"", {{"X-Quarnel-Client", "q"}, {"X-Canvas-Client", "c"}}, true, "q"},
      {"", {}, true, "mcp-client"},
      // Without HTTP request information the headers are not consulted.
      {"", {{"X-Quarnel-Client", "q"}}, false, "mcp-client"},
  };
  for (const Case& c : cases) {
    mcp::ToolCallContext ctx;
    ctx.over_http = c.overHTTP;
    for (const auto& [k, v] : c.headers) ctx.headers.Add(k, v);
    EXPECT_EQ(canvasSourceClient(&ctx, c.explicitName), c.want) << c.want;
  }
  EXPECT_EQ(canvasSourceClient(nullptr, ""), "mcp-client");
}

TEST(CanvasToolResult, StructuredContentIsSortedAndTextAddedOnlyWithoutContent) {
  ordered_json built;
  built["z"] = 1;
  built["a"] = {{"y", "<b>"}, {"b", true}};
  mcp::ToolResult plain = canvasToolResult(std::nullopt, json(built));
  ASSERT_EQ(plain.content.size(), 1u);
  EXPECT_EQ(plain.content[0]["text"], R"({"a":{"b":true,"y":"\u003cb\u003e"},"z":1})");
  EXPECT_EQ(plain.structured_content, json(built));
  EXPECT_FALSE(plain.is_error);

  mcp::ToolResult image;
  image.content.push_back(mcp::ImageContent("AAAA", "image/png"));
  mcp::ToolResult kept = canvasToolResult(image, json{{"width", 1}});
  ASSERT_EQ(kept.content.size(), 1u);
  EXPECT_EQ(kept.content[0]["type"], "image");
  EXPECT_EQ(kept.structured_content, (json{{"width", 1}}));
}

TEST(CanvasManifestTimer, ArmsOnceUntilItFires) {
  // The timer keeps time by a fake clock: it fires when the clock passes the due time, however
  // slowly its thread runs.
  FakeClock clock(std::chrono::system_clock::now());
  std::mutex mu;
  std::condition_variable cv;
  int fired = 0;  // guarded by mu
  auto firedCount = [&] {
    std::lock_guard lock(mu);
    return fired;
  };
  auto waitFired = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return fired >= n; });
  };
  auto eventually = [](auto condition) {
    for (const auto until = std::chrono::steady_clock::now() + 120s; !condition();) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  auto fire = [&] {
    {
      std::lock_guard lock(mu);
      ++fired;
    }
    cv.notify_all();
  };
  {
    canvasMCPManifestTimer timer(clock, 500ms, fire);
    EXPECT_TRUE(timer.Arm());
    ASSERT_TRUE(eventually([&] { return clock.SleepsStarted() == 1; }));
    clock.Advance(300ms);
    EXPECT_FALSE(timer.Arm());  // neither re-armed nor pushed back
    EXPECT_EQ(firedCount(), 0);
    clock.Advance(200ms);
    ASSERT_TRUE(waitFired(1));
    // Once it fired, the next initialise arms it again, for a whole delay from then.
    ASSERT_TRUE(eventually([&] { return timer.Arm(); }));
    ASSERT_TRUE(eventually([&] { return clock.SleepsStarted() == 2; }));
    clock.Advance(500ms);
    ASSERT_TRUE(waitFired(2));
  }
  // Destroyed while armed: the expiry never comes.
  {
    canvasMCPManifestTimer timer(clock, 10s, fire);
    EXPECT_TRUE(timer.Arm());
  }
  EXPECT_EQ(firedCount(), 2);
}

TEST_F(MCPToolsTest, ConnectorContextReceiptsPerSession) {
  mcp::ToolCallContext ctx;
  ctx.session_id = "s1";
  json wc = {{"connectors",
              {{"items", json::array({{{"id", "Compute"}, {"contextReceipt", "r1"}},
                                      {{"instanceId", "ssh-1"}, {"id", "x"}, {"contextReceipt", " r2 "}},
                                      {{"id", "blank"}, {"contextReceipt", " "}}})}}}};
  service_->connectorGate().recordConnectorContextReceipts(&ctx, wc);
  EXPECT_EQ(service_->connectorGate().connectorContextReceiptForSession("s1", "compute"), "r1");
  EXPECT_EQ(service_->connectorGate().connectorContextReceiptForSession("s1", "SSH-1"), "r2");
  EXPECT_FALSE(service_->connectorGate().connectorContextReceiptForSession("s1", "blank"));
  EXPECT_FALSE(service_->connectorGate().connectorContextReceiptForSession("s2", "compute"));

  // Sessions unseen for 30 minutes go; at most 128 stay before a new one is added.
  clock_.Advance(31min);
  for (int i = 0; i < 140; ++i) {
    ctx.session_id = "n" + std::to_string(i);
    service_->connectorGate().recordConnectorContextReceipt(&ctx, "compute", "r");
    clock_.Advance(1s);
  }
  // A recording prunes before it adds, so 129 stay until the next lookup.
  EXPECT_EQ(ToolsPeer::receiptSessions(*service_), 129u);
  EXPECT_FALSE(service_->connectorGate().connectorContextReceiptForSession("s1", "compute"));
  EXPECT_EQ(ToolsPeer::receiptSessions(*service_), 128u);
  EXPECT_FALSE(service_->connectorGate().connectorContextReceiptForSession("n0", "compute"));
  EXPECT_FALSE(service_->connectorGate().connectorContextReceiptForSession("n11", "compute"));
  EXPECT_TRUE(service_->connectorGate().connectorContextReceiptForSession("n139", "compute"));
}

TEST_F(MCPToolsTest, ConnectorContextReceiptLookupOrderAndExpiry) {
  mcp::ToolCallContext a;
  a.session_id = " sa ";
  mcp::ToolCallContext b;
  b.session_id = "sb";
  json wc = {{"connectors", {{"items", json::array({{{"id", "github"}, {"contextReceipt", "remembered"}}})}}}};
  service_->connectorGate().recordConnectorContextReceipts(&a, wc);
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&a, " GitHub "), "remembered");
  // Sessions keep apart; metadata beats memory.
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&b, "github"), "");
  b.meta = {{"quarnel.contextReceipt", " from-meta "}};
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&b, "github"), "from-meta");
  a.meta = {{"contextReceipts", {{"github", "meta-a"}}}};
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&a, "github"), "meta-a");
  a.meta = nullptr;
  // A request without a session keeps nothing.
  mcp::ToolCallContext none;
  service_->connectorGate().recordConnectorContextReceipt(&none, "github", "r");
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&none, "github"), "");

  // Each lookup refreshes the session: 30 minutes idle remembers, 30 minutes and 1 second
  // forgets.
  clock_.Advance(30min);
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&a, "github"), "remembered");
  clock_.Advance(30min);
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&a, "github"), "remembered");
  clock_.Advance(30min + 1s);
  EXPECT_EQ(service_->connectorGate().connectorContextReceipt(&a, "github"), "");
  // A work-context answer without receipts still stamps the session (one entry, no receipts).
  service_->connectorGate().recordConnectorContextReceipts(&b, json{{"connectors", {{"items", json::array()}}}});
  EXPECT_EQ(ToolsPeer::receiptSessions(*service_), 1u);
}

// ---- Over a real server with the official SDK client ----

TEST_F(MCPToolsTest, SDKClientListsAndCallsTheCanvasTools) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  const CanvasProject project = NewProject();
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  json scenario = {
      {"steps", json::array({
                    connectStep("a", {{"X-Quarnel-Client", "Desk Client"}, {"X-Request-ID", "req-42"}}),
                    {{"op", "listTools"}, {"client", "a"}},
                    call("get_work_context", json::object()),
                    call("a_work_context", json::object()),
                    call("a_work_context", {{"canvasId", "nope"}}),
                    call("get_work_context_for_canvas", {{"canvasId", " " + project.id + " "}}),
                    call("get_preview_status", {{"canvasId", project.id}}),
                    call("get_preview_status", {{"canvasId", "gone"}}),
                })}};
  auto out = mcp::testing::RunDriver(scenario);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);
  const json& results = (*out)["results"];

  // Clients receive the built tools sorted by name.
  std::vector<std::string> names;
  for (const auto& t : results[1]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a_cloudmodels", "a_compute", "a_connector", "a_runtime_process", "a_work_context",
                                             "add_generated_image_layer",
                                             "add_generated_image_layer_from_canvas_file",
                                             "add_generated_image_layer_from_file_ref",
                                             "apply_ai_code_preview", "apply_pending_image_result",
                                             "batch_import_files_to_canvas", "chmod_canvas_file",
                                             "complete_file_upload", "confirm_connector_context",
                                             "copy_canvas_file", "create_file_upload",
                                             "cx_compute__job_cancel", "cx_compute__job_get",
                                             "cx_compute__job_list", "cx_compute__job_wait",
                                             "cx_compute__job_wait_batch", "cx_compute__models",
                                             "cx_compute__node_info", "cx_compute__server_list",
                                             "cx_compute__template_list", "cx_compute__template_read",
                                             "cx_compute__upload_file", "cx_compute__workflow_run",
                                             "delete_canvas_file", "download_file_to_canvas",
                                             "export_image_annotations", "extract_archive_to_canvas",
                                             "get_build_errors", "get_canvas_file_tree", "get_canvas_images",
                                             "get_current_canvas", "get_current_image_asset",
                                             "get_current_image_canvas", "get_image_annotations",
                                             "get_pending_patches", "get_preview_status",
                                             "get_runtime_process", "get_selected_image",
                                             "get_selected_region", "get_selected_region_asset",
                                             "get_work_context", "get_work_context_for_canvas",
                                             "import_file_to_canvas", "import_url_to_canvas",
                                             "list_runtime_processes", "mkdir_canvas", "move_canvas_file",
                                             "propose_canvas_patch", "propose_image_edit_request",
                                             "read_canvas_binary_file", "read_canvas_file",
                                             "read_canvas_text_range", "read_runtime_process_logs",
                                             "read_selected_files", "read_selected_skills", "read_skill_file",
                                             "run_canvas_command", "set_image_canvas_ai_code_preview",
                                             "stage_external_file", "start_runtime_process",
                                             "stop_runtime_process", "upload_file_chunk",
                                             "validate_image_writeback_target", "write_canvas_binary_file",
                                             "write_canvas_file"}));
  for (const auto& t : results[1]["tools"]) {
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    // The connector entries answer with results of other servers or failure records.
    if (t["name"] == "a_connector" || t["name"] == "confirm_connector_context" || t["name"] == "a_compute" ||
        t["name"] == "a_cloudmodels" ||
        HasPrefix(t["name"].get<std::string>(), "cx_compute__")) {
      continue;
    }
    EXPECT_EQ(t["outputSchema"]["type"], "object") << t["name"];
  }

  // The focused canvas's context, rendered as text beside the structured record.
  const json& wc = results[2]["result"];
  EXPECT_FALSE(wc.value("isError", false));
  const std::string text = wc["content"][0]["text"];
  EXPECT_TRUE(HasPrefix(text, "Quarnel work context\ncanvasId: " + project.id + "\nname: " + project.name + "\n"))
      << text;
  EXPECT_NE(text.find("promptVersion: canvas-prompt-v4\npreview: ready="), std::string::npos) << text;
  EXPECT_EQ(wc["structuredContent"]["canvas"]["implicitCanvasId"], true);
  EXPECT_EQ(wc["structuredContent"]["access"]["permissionProfile"], "workspace-write");

  // Argument validation refuses a missing required id before the handler runs.
  const json& invalid = results[3]["result"];
  EXPECT_EQ(invalid["isError"], true);
  EXPECT_TRUE(HasPrefix(invalid["content"][0]["text"].get<std::string>(), "validating \"arguments\": "))
      << invalid.dump();

  // An unknown id: the error record with the request id from the header.
  const json& notFound = results[4]["result"];
  EXPECT_EQ(notFound["isError"], true);
  EXPECT_EQ(notFound["content"][0]["text"],
            R"({"ok":false,"errorCode":"CANVAS_NOT_FOUND","message":"未找到 Canvas ID: nope","retryable":true,"requestId":"req-42"})");
  EXPECT_FALSE(notFound.contains("structuredContent"));

  EXPECT_EQ(results[5]["result"]["structuredContent"]["canvas"]["implicitCanvasId"], false);
  EXPECT_EQ(results[5]["result"]["structuredContent"]["canvas"]["id"], project.id);

  // The preview status: the record itself, also as JSON text.
  const json& preview = results[6]["result"];
  EXPECT_FALSE(preview.value("isError", false)) << preview.dump();
  EXPECT_TRUE(preview["structuredContent"].contains("mode"));
  // A served preview's address carries its capability (the preview tests check what it opens).
  if (preview["structuredContent"].value("mode", "") == "url") {
    EXPECT_TRUE(std::regex_match(preview["structuredContent"].value("url", ""),
                                 std::regex(R"(http://127\.0\.0\.1:[0-9]+/\?quarnelPreview=[0-9a-f]{32})")))
        << preview.dump();
  }
  EXPECT_EQ(ParseJSON(preview["content"][0]["text"].get<std::string>()).value_or(json()), preview["structuredContent"]);
  EXPECT_EQ(results[7]["result"]["isError"], true);

  // Each call that reached a handler was logged once, attributed to the header's client; the
  // refused call was not.
  std::vector<CanvasLogEntry> logs = ServerPeer::logs(*service_);
  std::vector<std::string> logged;
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    if (it->callType != "read") continue;
    logged.push_back(it->toolName + ":" + it->result);
    EXPECT_EQ(it->sourceClient, "Desk Client");
    EXPECT_EQ(it->requestId, "req-42");
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"get_work_context:ok", "a_work_context:error",
                                              "get_work_context_for_canvas:ok", "get_preview_status:ok",
                                              "get_preview_status:error"}));
  const CanvasLogEntry& failedPreview = logs.front();
  EXPECT_EQ(failedPreview.toolName, "get_preview_status");
  EXPECT_EQ(failedPreview.canvasId, "gone");
  EXPECT_GT(failedPreview.responseBytes, 0);  // the zero status record
  EXPECT_NE(failedPreview.errorMessage.find("CANVAS_NOT_FOUND"), std::string::npos);
}

TEST_F(MCPToolsTest, InitialisingClientsGetOneToolListChange) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  auto pending = [](const char* client) {
    return json{{"op", "pendingNotifications"}, {"client", client}};
  };
  auto wait = [](const char* client) {
    return json{{"op", "waitNotification"}, {"client", client}, {"timeoutMs", 150000}};
  };
  // The re-announcement waits on the service's clock, which stands still until both clients
  // have initialised: the second initialise comes while the timer is armed on any machine.
  const int64_t sleepsBefore = clock_.SleepsStarted();
  json scenario = {{"timeoutMs", 180000},
                   {"steps", json::array({connectStep("a"), connectStep("b"), wait("a"), wait("b"), pending("a"),
                                          pending("b")})}};
  auto driver = std::async(std::launch::async, [&] { return mcp::testing::RunDriver(scenario); });
  bool ready = false;
  for (const auto until = std::chrono::steady_clock::now() + 150s;
       !ready && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    ready = ServerPeer::rememberedClientNames(*service_) == 2 && clock_.SleepsStarted() > sleepsBefore;
  }
  EXPECT_TRUE(ready) << "clients initialised: " << ServerPeer::rememberedClientNames(*service_)
                     << ", sleeps begun: " << clock_.SleepsStarted() - sleepsBefore;
  clock_.Advance(1s);  // past the refresh delay
  auto out = driver.get();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);
  const json& results = (*out)["results"];
  // One change each, and nothing more.
  EXPECT_EQ(results[4]["notifications"].size(), 0u) << results[4].dump();
  EXPECT_EQ(results[5]["notifications"].size(), 0u) << results[5].dump();
  // One expiry served both initialises: nothing else waits on the clock.
  EXPECT_EQ(clock_.SleepsStarted(), sleepsBefore + 1);
  // The server is the same one and still lists the tools.
  auto server = ServerPeer::protocolServer(*service_);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->HasTool("get_work_context"));
}

TEST_F(MCPToolsTest, StoppedServerIgnoresManifestRefresh) {
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  std::shared_ptr<mcp::Server> first = ServerPeer::protocolServer(*service_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(service_->mcpServer().RestartMCPServer().has_value());
  std::shared_ptr<mcp::Server> second = ServerPeer::protocolServer(*service_);
  ASSERT_TRUE(second);
  ASSERT_NE(first, second);
  // The old server's refresh arms nothing; the new one still has its tools.
  service_->refreshCanvasMCPToolManifest(first.get());
  service_->refreshCanvasMCPToolManifest(nullptr);
  EXPECT_TRUE(second->HasTool("a_work_context"));
  EXPECT_EQ(first->ToolNames(), second->ToolNames());
}

// ---- Concurrent calls ----

// One MCP session over the real endpoint, with the in-process HTTP client.
class RawSession {
 public:
  RawSession(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  bool Open() {
    auto r = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
                  "");
    if (!r || r->status != 200) return false;
    session_ = r->headers.Get("Mcp-Session-Id");
    auto done = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "");
    return !session_.empty() && done && done->status == 202;
  }
  // The tool result of one call, null on a transport failure.
  json Call(const std::string& tool, const json& args, const std::string& requestID) {
    return CallBody(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", args}}}}
                        .dump(),
                    requestID);
  }
  // The same for a request body written by hand.
  json CallBody(const std::string& request, const std::string& requestID) {
    auto r = Post(request, requestID);
    if (!r || r->status != 200) return json();
    auto body = ParseJSON(r->body);
    return body ? (*body)["result"] : json();
  }

 private:
  Result<net::ClientResponse> Post(const std::string& body, const std::string& requestID) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.timeout = 60s;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.headers.Set("Authorization", "Bearer " + token_);
    if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
    if (!requestID.empty()) req.headers.Set("X-Request-ID", requestID);
    return net::DoRequest(req);
  }

  std::string url_;
  std::string token_;
  std::string session_;
};

// A large text with every kind of JSON escape, sent as a client may write it, arrives byte for
// byte in the file, the state file and the answer's size and digest; written again, the file
// holds the new text and the backup the old one.
TEST_F(MCPToolsTest, LargeWriteWithEveryEscapeArrivesByteForByte) {
  const CanvasProject project = NewProject();
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  RawSession session(mcpURL(), cfg.Token);
  ASSERT_TRUE(session.Open());
  // Each piece as JSON text and as the bytes it stands for; long enough in all to be read as a
  // long string, and different between the two writes.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0000\u001F\u007f)", std::string("\0\x1f\x7f", 3)},
      {R"(\u00e9\u4E2D\ud83d\ude00\u2028\uFFFF)", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x80\xA8\xEF\xBF\xBF"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80<&>", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80<&>"},
  };
  auto text = [&](int version, std::string& escaped, std::string& raw) {
    for (int i = 0; raw.size() < (300u << 10); ++i) {
      const auto& [written, bytes] = pieces[static_cast<size_t>(i) % pieces.size()];
      escaped += written + fmt::format(" v{} line {}\\n", version, i);
      raw += bytes + fmt::format(" v{} line {}\n", version, i);
    }
  };
  auto write = [&](int version) -> std::string {
    std::string escaped, raw;
    text(version, escaped, raw);
    const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"write_canvas_file",)"
                             R"("arguments":{"canvasId":")" + project.id + R"(","path":"big.html","content":")" +
                             escaped + R"("}}})";
    json r = session.CallBody(body, fmt::format("big-{}", version));
    EXPECT_TRUE(r.is_object() && !r.value("isError", false)) << r.dump().substr(0, 400);
    EXPECT_EQ(r["structuredContent"]["size"], raw.size());
    EXPECT_EQ(r["structuredContent"]["sha256"], SHA256Hex(raw));
    return raw;
  };

  const std::string first = write(1);
  const std::string root =
      project.rootPath.empty() ? *service_->directories().projectWorkspaceDir(project.id) : project.rootPath;
  EXPECT_TRUE(ReadFileOrEmpty(root + "/big.html") == first) << "the file differs from the text sent";
  const std::string second = write(2);
  EXPECT_TRUE(ReadFileOrEmpty(root + "/big.html") == second) << "the file differs from the text sent";
  auto statePath = service_->directories().projectStatePath(project.id);
  ASSERT_TRUE(statePath) << statePath.error().text();
  auto state = ReadJSONFile(*statePath);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE((*state)["project"]["workspace"]["html"]["big.html"] == second) << "the state file's text differs";
  auto versions = service_->directories().projectVersionsDir(project.id);
  ASSERT_TRUE(versions);
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(*versions)) {
    if (HasSuffix(e.path().filename().string(), "-big.html")) backups.push_back(e.path().string());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(ReadFileOrEmpty(backups[0]) == first) << "the backup differs from the first text";
}

TEST_F(MCPToolsTest, ReadCallsFrom32SessionsAreEachLoggedOnceInCompletionOrder) {
  const CanvasProject project = NewProject();
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  const std::string url = mcpURL();

  constexpr int kSessions = 32;
  constexpr int kCalls = 3;
  // Each call's place on one clock of sends and answers: a call answered before another was
  // sent finished first, so its log entry must come first.
  struct Span {
    int sent = 0;
    int answered = 0;
    bool ok = false;
  };
  std::atomic<int> tick{0};
  std::vector<std::vector<Span>> spans(kSessions, std::vector<Span>(kCalls));
  std::vector<std::thread> threads;
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      RawSession session(url, cfg.Token);
      if (!session.Open()) return;
      for (int c = 0; c < kCalls; ++c) {
        Span& span = spans[s][c];
        span.sent = tick++;
        json result = session.Call(s % 2 == 0 ? "get_work_context" : "get_work_context_for_canvas",
                                         {{"canvasId", project.id}}, fmt::format("s{}-c{}", s, c));
        span.answered = tick++;
        span.ok = result.is_object() && !result.value("isError", false) &&
                  result["structuredContent"]["canvas"]["id"] == project.id;
      }
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, Span> byRequest;
  for (int s = 0; s < kSessions; ++s) {
    for (int c = 0; c < kCalls; ++c) {
      EXPECT_TRUE(spans[s][c].ok) << "session " << s << " call " << c;
      byRequest[fmt::format("s{}-c{}", s, c)] = spans[s][c];
    }
  }
  // Oldest first: the position of each call's entry.
  std::vector<CanvasLogEntry> logs = ServerPeer::logs(*service_);
  std::map<std::string, size_t> position;
  size_t next = 0;
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    if (!byRequest.contains(it->requestId)) continue;
    EXPECT_FALSE(position.contains(it->requestId)) << "logged twice: " << it->requestId;
    EXPECT_EQ(it->result, "ok") << it->requestId;
    EXPECT_EQ(it->canvasId, project.id);
    position[it->requestId] = next++;
  }
  EXPECT_EQ(position.size(), byRequest.size());
  for (const auto& [a, spanA] : byRequest) {
    for (const auto& [b, spanB] : byRequest) {
      if (spanA.answered < spanB.sent && position.contains(a) && position.contains(b)) {
        EXPECT_LT(position[a], position[b]) << a << " was answered before " << b << " was sent";
      }
    }
  }
}

// With another reader holding the Canvas lock, every read call still finishes: none takes the
// lock for writing once what it reads is cached (the first call of each may store a preview,
// scan the global Skills or store an image canvas refreshed from disk: the write lock).
TEST_F(MCPToolsTest, ReadCallRunsBesideAnotherReader) {
  REQUIRE_COMPONENT(canvas::testing::pillowUnavailable());
  const CanvasProject project = NewProject();
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  RawSession session(mcpURL(), cfg.Token);
  ASSERT_TRUE(session.Open());
  // The interface shows the project's preview, so its server stays up between calls.
  ASSERT_TRUE(service_->previews().PreviewStatus().has_value());
  auto targets = NewReaderTargets();
  ASSERT_TRUE(targets.has_value());
  const std::string blank = targets->blank.id;
  const std::string image = targets->image.id;

  struct Case {
    const char* tool;
    json args;
    const char* field;  // a field of the answer and its value
    json value;
  };
  const Case cases[] = {
      {"get_work_context", {{"canvasId", project.id}}, "canvas", nullptr},
      {"get_current_canvas", json::object(), "id", image},
      {"get_build_errors", {{"canvasId", blank}}, "mode", nullptr},
      {"get_pending_patches", {{"canvasId", blank}}, "items", nullptr},
      {"read_skill_file", {{"canvasId", blank}, {"skillId", "project:alpha"}}, "content", kSkillText},
      {"read_selected_skills", {{"canvasId", blank}}, "canvasId", blank},
      {"read_canvas_text_range", {{"canvasId", blank}, {"path", "notes.txt"}}, "content", "0123456789"},
      {"read_canvas_binary_file", {{"canvasId", blank}, {"path", "notes.txt"}}, "size", 10},
      {"get_current_image_canvas", {{"canvasId", image}}, "id", image},
      {"get_canvas_images", {{"canvasId", image}}, "canvasActive", true},
      {"get_selected_image", {{"canvasId", image}}, "projectRootPath", "./"},
      {"get_current_image_asset", {{"canvasId", image}}, "mimeType", "image/png"},
      {"get_selected_region", {{"canvasId", image}}, "selection", nullptr},
      {"get_image_annotations", {{"canvasId", image}}, "items", nullptr},
      {"export_image_annotations", {{"canvasId", image}}, "json", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    json warm = session.Call(c.tool, c.args, fmt::format("warm-{}", c.tool));
    ASSERT_TRUE(warm.is_object() && !warm.value("isError", false)) << warm.dump();
    const json expected = warm["structuredContent"];

    // The Canvas lock and the project's own lock, both held by other readers.
    std::future<json> call;  // declared first: a failed wait lets the readers go before it is awaited
    canvasProjectLock projectReader(*service_, c.args.value("canvasId", image));
    projectReader.LockShared();
    auto reader = ServerPeer::holdShared(*service_);
    call = std::async(std::launch::async, [&] { return session.Call(c.tool, c.args, fmt::format("beside-{}", c.tool)); });
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the read waited for a lock to be free";
    json result = call.get();
    reader.unlock();
    ASSERT_TRUE(projectReader.Unlock());
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    const json& answer = result["structuredContent"];
    ASSERT_TRUE(answer.contains(c.field)) << answer.dump();
    if (!c.value.is_null()) {
      EXPECT_EQ(answer[c.field], c.value);
    }
    // Nothing changed in between: the shared answer is the one the first call gave.
    if (std::string_view(c.tool) != "get_work_context") {
      EXPECT_EQ(answer, expected);
    }
  }
  // The file readers too; each call's entry is in the tool-call log, recorded beside the
  // other reader.
  for (const std::string tool : {"read_canvas_file", "get_canvas_file_tree"}) {
    SCOPED_TRACE(tool);
    json args = {{"canvasId", project.id}};
    if (tool == "read_canvas_file") args["path"] = "index.html";
    std::future<json> call;  // declared first: a failed wait lets the reader go before it is awaited
    auto reader = ServerPeer::holdShared(*service_);
    call = std::async(std::launch::async, [&] { return session.Call(tool, args, "beside-" + tool); });
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the read waited for the lock to be free";
    json result = call.get();
    reader.unlock();
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result.value("isError", false)) << result.dump();
    auto logs = service_->callRecord().ListLogs(1);
    ASSERT_TRUE(logs.has_value());
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ((*logs)[0].toolName, tool);
  }
}

TEST_F(MCPToolsTest, WriteIsNeverSeenHalfDoneByConcurrentReads) {
  const CanvasProject project = NewProject();
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  const std::string url = mcpURL();
  ToolsPeer::renameInTwoSteps(*service_, project.id, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> torn;
  std::mutex tornMu;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      RawSession session(url, cfg.Token);
      if (!session.Open()) return;
      for (int i = 0; !stop || i < 3; ++i) {
        json result = session.Call("get_work_context", {{"canvasId", project.id}}, fmt::format("r{}-{}", r, i));
        if (!result.is_object()) continue;
        const json& canvas = result["structuredContent"]["canvas"];
        if (!canvas.is_object()) continue;
        ++reads;
        if (canvas.value("name", "") + ".html" != canvas.value("entryFile", "")) {
          std::lock_guard lock(tornMu);
          torn.push_back(canvas.dump());
        }
      }
    });
  }
  // Writes keep coming while the readers read, until each reader has read a few times.
  for (int n = 1; n <= 20000 && reads < 40; ++n) ToolsPeer::renameInTwoSteps(*service_, project.id, n);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(reads.load(), 12);
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, first: " << torn.front();
}

// 32 sessions read a file (whole, in a batch, as a text page and as binary content) while
// another session keeps rewriting it through write_canvas_file: every answer is the old or the
// new text, never a mix, and every call ends. Some sessions read the other targets meanwhile
// (the current canvas, Skills, an image canvas): their answers stay what they were.
TEST_F(MCPToolsTest, ReadersOf32SessionsSeeTheOldOrTheNewFileWhileOneWrites) {
  REQUIRE_COMPONENT(canvas::testing::pillowUnavailable());
  const CanvasProject project = NewProject();
  auto targets = NewReaderTargets();  // the image canvas becomes the current project
  ASSERT_TRUE(targets.has_value());
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  const mcp::CanvasMCPConfig cfg = service_->mcpConfig();
  const std::string url = mcpURL();
  // Two texts of the same size that differ in every line.
  std::string texts[2];
  for (int i = 0; i < 2000; ++i) {
    texts[0] += fmt::format("line {:05} of the first text\n", i);
    texts[1] += fmt::format("LINE {:05} OF THE OTHER TEXT\n", i);
  }
  RawSession writer(url, cfg.Token);
  ASSERT_TRUE(writer.Open());
  auto write = [&](int n) {
    json r = writer.Call("write_canvas_file", {{"canvasId", project.id}, {"path", "page.txt"}, {"content", texts[n % 2]}},
                         fmt::format("w{}", n));
    return r.is_object() && !r.value("isError", false);
  };
  ASSERT_TRUE(write(0));

  // The other reads and their answers before the writes start.
  struct OtherRead {
    const char* tool;
    json args;
    json answer;
  };
  std::vector<OtherRead> others = {
      {"get_current_canvas", json::object(), nullptr},
      {"read_skill_file", {{"canvasId", targets->blank.id}, {"skillId", "project:alpha"}}, nullptr},
      {"read_selected_skills", {{"canvasId", targets->blank.id}}, nullptr},
      {"get_current_image_canvas", {{"canvasId", targets->image.id}}, nullptr},
      {"get_current_image_asset", {{"canvasId", targets->image.id}}, nullptr},
      {"export_image_annotations", {{"canvasId", targets->image.id}}, nullptr},
  };
  for (auto& o : others) {
    json r = writer.Call(o.tool, o.args, fmt::format("first-{}", o.tool));
    ASSERT_TRUE(r.is_object() && !r.value("isError", false)) << o.tool << ": " << r.dump();
    o.answer = r["structuredContent"];
  }

  constexpr int kSessions = 32;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> otherReads{0};
  std::atomic<int> failures{0};
  std::mutex tornMu;
  std::vector<std::string> torn;
  auto check = [&](const json& content, bool base64) {
    if (!content.is_string()) {
      ++failures;
      return;
    }
    std::string text = content.get<std::string>();
    if (base64) text = Base64Decode(text).value_or("(not base64)");
    if (text != texts[0] && text != texts[1]) {
      std::lock_guard lock(tornMu);
      torn.push_back(text.substr(0, 80));
    }
    ++reads;
  };
  auto readPage = [&](RawSession& session, int kind, const std::string& id) {
    const json target = {{"canvasId", project.id}, {"path", "page.txt"}};
    switch (kind) {
      case 0: {
        json one = session.Call("read_canvas_file", target, id);
        if (!one.is_object() || one.value("isError", false)) return false;
        check(one["structuredContent"]["content"], false);
        return true;
      }
      case 1: {
        json batch = session.Call("read_selected_files", {{"canvasId", project.id}, {"paths", {"page.txt"}}}, id);
        if (!batch.is_object() || batch.value("isError", false)) return false;
        check(batch["structuredContent"]["files"]["page.txt"]["content"], false);
        return true;
      }
      case 2: {
        json args = target;
        args["maxBytes"] = 262144;  // the whole text in one page
        json page = session.Call("read_canvas_text_range", args, id);
        if (!page.is_object() || page.value("isError", false)) return false;
        if (page["structuredContent"]["eof"] != true) return false;
        check(page["structuredContent"]["content"], false);
        return true;
      }
      default: {
        json args = target;
        args["includeBase64"] = true;
        json binary = session.Call("read_canvas_binary_file", args, id);
        if (!binary.is_object() || binary.value("isError", false)) return false;
        check(binary["structuredContent"]["base64"], true);
        return true;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kSessions; ++r) {
    readers.emplace_back([&, r] {
      RawSession session(url, cfg.Token);
      if (!session.Open()) {
        ++failures;
        return;
      }
      for (int i = 0; !stop || i < 4; ++i) {
        const std::string id = fmt::format("r{}-{}", r, i);
        // One session in four reads the other targets; the rest read the file being written.
        if (r % 4 == 3) {
          const OtherRead& o = others[static_cast<size_t>(i) % others.size()];
          json result = session.Call(o.tool, o.args, id);
          if (!result.is_object() || result.value("isError", false) || result["structuredContent"] != o.answer) {
            std::lock_guard lock(tornMu);
            torn.push_back(fmt::format("{}: {}", o.tool, result.dump().substr(0, 200)));
          }
          ++otherReads;
          continue;
        }
        if (!readPage(session, (i + r) % 4, id)) ++failures;
      }
    });
  }
  // Writes keep coming until the readers have read many times.
  int writes = 1;
  for (; writes < 5000 && (reads < 400 || otherReads < 2 * static_cast<int>(others.size())); ++writes) {
    ASSERT_TRUE(write(writes));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(writes, 3);
  EXPECT_GE(reads.load(), 2 * kSessions);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(torn.empty()) << torn.size() << " mixed reads, first: " << torn.front();
}

}  // namespace
}  // namespace quarnel::canvas
