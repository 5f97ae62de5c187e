// The video connector's tool list and dispatcher: schemas, lenient and strict decoding, the
// project requirement, the job tools and the constructor's runtime gate.
#include <gtest/gtest.h>

#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/remotion/remotion_tools.h"
#include "remotion_fixture.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::WriteFileOrDie;
using testing::DepsFixture;
using testing::finishedJob;
using testing::waitUntil;

// The order is part of what is checked, and the later lines rely on it by picking tools by
// position: 2 is project_apply, 6 preview_status, 9 render_start, 10 render_still and 12 job_list.
TEST(RemotionTools, FourteenToolsInOrderWithTheirSchemas) {
  auto tools = canvasRemotionConnectorTools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"project_init", "project_inspect", "project_apply", "asset_import",
                                             "dependencies_install", "preview_start", "preview_status", "preview_stop",
                                             "compositions_list", "render_start", "render_still", "job_get",
                                             "job_list", "job_cancel"}));
  for (const auto& t : tools) {
    // Exactly three keys, so an additional top-level field on a tool fails here.
    EXPECT_EQ(t.size(), 3u) << t["name"];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  const json& render = tools[9]["inputSchema"];
  EXPECT_EQ(render["properties"]["codec"]["enum"],
            (json{"h264", "h265", "vp8", "vp9", "gif", "prores", "mp3", "wav", "aac"}));
  // The whole property is compared, which shows that it declares no type: the value may be a
  // number or a percentage string.
  EXPECT_EQ(render["properties"]["concurrency"], (json{{"description", "Remotion concurrency 数字或百分比字符串"}}));
  EXPECT_FALSE(render["properties"].contains("frame"));
  // Braces around a single string build a one-element array, so this compares with a list and not
  // with a bare string.
  EXPECT_EQ(render["required"], (json{"compositionId"}));
  const json& still = tools[10]["inputSchema"];
  EXPECT_EQ(still["properties"]["imageFormat"]["enum"], (json{"png", "jpeg"}));
  EXPECT_EQ(still["properties"]["frame"], (json{{"type", "integer"}, {"minimum", 0}}));
  // Together with the missing frame above, this keeps the two render tools apart: codec belongs to
  // video renders and frame to stills.
  EXPECT_FALSE(still["properties"].contains("codec"));
  // A tool without arguments leaves `required` out instead of giving an empty list.
  EXPECT_FALSE(tools[6]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"], json::object());
  EXPECT_EQ(tools[12]["inputSchema"]["properties"]["limit"], (json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["operations"]["items"]["required"], (json{"op", "path"}));
}

// The manager exists but its runtime has not been installed, so construction must return an error
// that callers can recognise by its code and present as recoverable.
TEST(RemotionTools, ConstructorNeedsAReadyRuntime) {
  testing::ManagerFixture mf;
  mf.Make();
  auto made = newCanvasRemotionProvider({}, mf.m.get());
  ASSERT_FALSE(made);
  auto ce = asCanvasConnectorError(made.error());
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Code, "CONNECTOR_RUNTIME_NOT_READY");
  EXPECT_EQ(ce->Message, "Remotion 托管运行环境尚未安装或已损坏");
  EXPECT_TRUE(ce->Recoverable);
  // A null manager gives an error result too.
  EXPECT_FALSE(newCanvasRemotionProvider({}, nullptr));
}

// Base classes are constructed before members, so ctx is ready when `call` is built from it.
struct ToolsFixture : DepsFixture {
  canvasConnectorCallContext call = withCanvasConnectorToolCallContext({}, ctx);
  // Returns the structuredContent part of a successful answer and passes an error on unchanged.
  // `other` replaces the fixture's call context for tests that act as a different Canvas.
  Result<json> Call(std::string_view name, std::string_view args, const canvasConnectorCallContext* other = nullptr) {
    auto r = provider->CallTool(other ? *other : call, name, args);
    if (!r) return r;
    return (*r)["structuredContent"];
  }
};

// Gives an empty string for an error that is not a connector error, so a comparison with an
// expected code fails cleanly.
std::string remotionToolsCodeOf(const Error& e) {
  auto ce = asCanvasConnectorError(e);
  return ce ? ce->Code : "";
}

TEST(RemotionTools, DispatchDecodesAsEachToolSays) {
  ToolsFixture f;
  // Without a project every name, known or not, needs one first.
  canvasConnectorCallContext bare;
  // The project is checked before the tool name is looked up, so even an unknown name reports the
  // missing project. With a project, the same name reports that the tool does not exist.
  auto unknown = f.provider->CallTool(bare, "no_such_tool", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(remotionToolsCodeOf(unknown.error()), "CANVAS_PROJECT_REQUIRED");
  EXPECT_EQ(unknown.error().text(), "Remotion Connector 需要当前 Canvas 项目");
  auto missing = f.Call("no_such_tool", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(remotionToolsCodeOf(missing.error()), "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(missing.error().text(), "Remotion Connector 工具不存在");

  // A failed decode fails project_init; project_inspect proceeds with the default folder.
  auto badInit = f.Call("project_init", R"({"projectDirectory": 5})");
  ASSERT_FALSE(badInit);
  EXPECT_TRUE(badInit.error().text().starts_with("json: cannot unmarshal number")) << badInit.error().text();
  // This decodes correctly and is refused later by the path check, because "." names the Canvas
  // folder itself rather than a folder inside it.
  auto dot = f.Call("project_init", R"({"projectDirectory": "."})");
  ASSERT_FALSE(dot);
  EXPECT_EQ(remotionToolsCodeOf(dot.error()), "INVALID_PROJECT_PATH");
  EXPECT_EQ(dot.error().text(), "必须使用当前 Canvas 内的相对路径");
  // Creates the project in the default folder; the inspection that follows needs it to be there.
  ASSERT_TRUE(f.Call("project_init", "{}"));
  auto inspect = f.Call("project_inspect", R"({"projectDirectory": 5})");
  ASSERT_TRUE(inspect) << inspect.error().text();
  EXPECT_EQ((*inspect)["projectDirectory"], "video/remotion");
  EXPECT_EQ((*inspect)["ok"], true);

  // Preview status and stop read no arguments.
  for (const char* name : {"preview_status", "preview_stop"}) {
    // The arguments are cut-off JSON, so success proves that they are not parsed.
    auto r = f.Call(name, "[1, 2");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, (json{{"ok", true}, {"running", false}}));
  }
  auto badDeps = f.Call("dependencies_install", R"({"packages": "left-pad"})");
  ASSERT_FALSE(badDeps);
  EXPECT_TRUE(badDeps.error().text().starts_with("json: cannot unmarshal string into field packages")) << badDeps.error().text();
  // The composition is valid here, so the fractional frame is the sole cause of the error.
  auto badRender = f.Call("render_still", R"({"compositionId": "Main", "frame": 1.5})");
  ASSERT_FALSE(badRender);
  EXPECT_TRUE(badRender.error().text().starts_with("json: cannot unmarshal number into field frame")) << badRender.error().text();
  // av1 is not among the listed codecs either; the message shows that the missing composition is
  // reported first.
  auto noComposition = f.Call("render_start", R"({"codec": "av1"})");
  ASSERT_FALSE(noComposition);
  EXPECT_EQ(noComposition.error().text(), "compositionId 不能为空");
}

TEST(RemotionTools, JobTools) {
  ToolsFixture f;
  WriteFileOrDie(f.packageJSON, R"({"dependencies": {"left-pad": "1.3.0"}})");
  // Installs fail at once without Node: enough finished jobs to list.
  std::vector<std::string> ids;
  // 22 jobs are more than the default page of 20, so the fallback limit and the limit of 100 give
  // different counts below.
  for (int i = 0; i < 22; ++i) {
    auto r = f.Call("dependencies_install", R"({"packages": [], "dev": false})");
    ASSERT_TRUE(r) << r.error().text();
    // The call answers as soon as the job is queued; its failure shows up later in the job's
    // state.
    EXPECT_EQ((*r)["job"]["state"], "queued");
    ids.push_back((*r)["job"]["id"]);
  }
  // Waits for each job in turn, so that the listings below work on a settled set.
  for (const auto& id : ids) EXPECT_EQ(finishedJob(*f.provider, id).State, "failed");
  for (const auto& [limit, count] : std::vector<std::pair<std::string, size_t>>{
           {"0", 20}, {"101", 20}, {"-5", 20}, {"\"x\"", 20}, {"100", 22}, {"3", 3}}) {
    // A limit outside 1 to 100, or of the wrong type, counts as 20 and is not an error: 101 gives
    // 20 jobs and is not cut down to 100.
    auto r = f.Call("job_list", R"({"limit": )" + limit + "}");
    ASSERT_TRUE(r) << limit;
    EXPECT_EQ((*r)["jobs"].size(), count) << limit;
  }
  // The id is sent with a space on each side and must be trimmed before the lookup.
  auto got = f.Call("job_get", R"({"jobId": " )" + ids[0] + R"( "})");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["job"]["id"], ids[0]);

  // Another Canvas sees none of them.
  canvasConnectorCallContext other =
      withCanvasConnectorToolCallContext({}, CanvasConnectorToolCallContext{"c2", "p2", "Other", f.canvas});
  // The job does exist, but under another Canvas; the answer is the one for an unknown id, so it
  // does not reveal the job.
  auto foreign = f.Call("job_get", R"({"jobId": ")" + ids[0] + R"("})", &other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(remotionToolsCodeOf(foreign.error()), "JOB_NOT_FOUND");
  EXPECT_EQ(foreign.error().text(), "Remotion 任务不存在");
  auto list = f.Call("job_list", "{}", &other);
  ASSERT_TRUE(list);
  // An empty array and not null, so a caller can go through the list without a special case.
  EXPECT_EQ((*list)["jobs"], json::array());
  auto finished = f.Call("job_cancel", R"({"jobId": ")" + ids[0] + R"("})");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "Remotion 任务不存在或已经结束");

  // A queued job behind a running one is cancelled at once.
  std::stop_source release;
  // Occupies the queue that the installs use. The job sleeps until it is cancelled, with five
  // minutes as the upper bound, and then returns the cancellation as its error.
  auto blocker = f.provider->jobs().StartWithQueue(
      "remotion", "remotion", "queued",
      [](const CancelToken& cancel, const canvasConnectorJobHandle&) -> canvasConnectorJobResult {
        (void)cancel.Wait(std::chrono::minutes(5));
        return {{}, Fail(cancel.Err())};
      },
      "c1");
  // The blocker has to be running before the install is queued; otherwise the install's state at
  // the moment of cancelling would be uncertain.
  ASSERT_TRUE(waitUntil([&] { return f.provider->jobs().Get("remotion", "c1", blocker.ID)->State == "running"; },
                        std::chrono::seconds(30)));
  auto queued = f.Call("dependencies_install", "{}");
  ASSERT_TRUE(queued);
  auto cancelled = f.Call("job_cancel", R"({"jobId": ")" + std::string((*queued)["job"]["id"]) + R"("})");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  // The reply itself already carries the final state, because a job that has not started has no
  // work to wind down.
  EXPECT_EQ((*cancelled)["job"]["state"], "canceled");
  // Ends the blocker's wait; without this the test would have to sit out the rest of the five
  // minutes.
  EXPECT_TRUE(f.provider->jobs().Cancel("remotion", "c1", blocker.ID));
  EXPECT_EQ(finishedJob(*f.provider, blocker.ID).State, "canceled");
}

}  // namespace
}  // namespace quarnel::connectors
