/*
 * Checks the plain rules around running a command: how an Error becomes a commandRuntimeError
 * record, how a result becomes JSON, what the capability summary says at each permission level,
 * and the small decisions about time limits, detached commands, kept output, exit codes and
 * scratch folder names. The tests share no state and call the functions directly with literal
 * inputs. Exit failures are built from hand-made exit statuses instead of real child processes.
 */
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/json.h"
#include "canvas_tools/mcp_error.h"
#include "commands/capability.h"
#include "commands/foreground.h"
#include "commands/runtime_error.h"
#include "commands/runtime_result.h"
#include "commands/temp_cleanup.h"

namespace quarnel::commands {
namespace {

TEST(RuntimeError, FailureTrimsAndReadsBackThroughWrapping) {
  // Code and message are both trimmed when the error is made, so its text and the record read back
  // from it agree.
  Error e = commandRuntimeFailure(" RUNTIME_CLOSED ", " 命令运行时已关闭\n", true);
  EXPECT_EQ(e.text(), "RUNTIME_CLOSED: 命令运行时已关闭");
  EXPECT_EQ(e.code(), "RUNTIME_CLOSED");
  auto rec = commandRuntimeErrorFrom(e);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (commandRuntimeError{"RUNTIME_CLOSED", "命令运行时已关闭", true}));

  Error wrapped = Error::Wrap("start: ", e);
  // Wrapping changes the error's text but not its record: the "start: " prefix does not show up in
  // the message.
  EXPECT_EQ(commandRuntimeErrorFrom(wrapped), rec);
  // The record is found although the first joined error carries none.
  EXPECT_EQ(commandRuntimeErrorFrom(Error::Join({Error("x"), wrapped})), rec);
  EXPECT_FALSE(commandRuntimeErrorFrom(Error()));
}

TEST(RuntimeError, MappingOfOtherFailures) {
  struct Case {
    Error err;
    commandRuntimeError want;
  };
  Error canvas = canvas_tools::newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", " 符号链接指向当前 Canvas 项目之外 ", false, "x");
  // A structured error keeps its own message when wrapped, so "cwd: " is dropped, whereas a
  // context error is recognised inside the wrapping and keeps the full text, "lease: " included.
  // The "not found" case is matched by its text regardless of letter case, and an exit failure
  // maps the same way whether it is plain text or built from a status.
  std::vector<Case> cases = {
      {canvas, {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false}},
      {Error::Wrap("cwd: ", canvas), {"SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false}},
      {Error(kContextDeadlineExceeded), {"COMMAND_TIMEOUT", kContextDeadlineExceeded, true}},
      {Error::Wrap("lease: ", Error(kContextDeadlineExceeded)),
       {"COMMAND_TIMEOUT", std::string("lease: ") + kContextDeadlineExceeded, true}},
      {Error(kContextCanceled), {"COMMAND_CANCELLED", kContextCanceled, true}},
      {Error("exec: \"x\": executable file NOT FOUND in $PATH"),
       {"COMMAND_NOT_FOUND", "exec: \"x\": executable file NOT FOUND in $PATH", false}},
      {Error("exit status 1"), {"COMMAND_EXIT_NONZERO", "exit status 1", false}},
      {commandProcessExitError(proc::ExitStatus{true, 1, 0}), {"COMMAND_EXIT_NONZERO", "exit status 1", false}},
  };
  for (const auto& c : cases) {
    auto rec = commandRuntimeErrorFrom(c.err);
    ASSERT_TRUE(rec) << c.err.text();
    EXPECT_EQ(*rec, c.want) << c.err.text();
  }
}

TEST(RuntimeError, PermissionLevelsNormalise) {
  // Levels 1, 5 and 6 pass unchanged. The other values tried, below, between and above them,
  // become 5.
  for (auto [in, want] : std::vector<std::pair<int, int>>{{1, 1}, {6, 6}, {5, 5}, {0, 5}, {3, 5}, {7, 5}, {-1, 5}}) {
    EXPECT_EQ(normalizeCommandPermissionLevel(in), want) << in;
  }
}

TEST(RuntimeResult, RefusalJSONLeavesOutEmptyMembers) {
  commandRuntimeResult r;
  r.CommandID = "cmd-0123";
  r.RootAlias = "canvas";
  r.Cwd = ".";
  r.Error = commandRuntimeError{"COMMAND_NOT_FOUND", "command 不能为空", false};
  // The whole text is compared, so member order counts too. An unset exit code is written as null,
  // while an empty command, argument list or signal is left out.
  EXPECT_EQ(EncodeJSON(commandRuntimeResultJSON(r), -1),
            R"({"schemaVersion":2,"commandId":"cmd-0123","ok":false,"status":"error","rootAlias":"canvas",)"
            R"("cwd":".","exitCode":null,"timedOut":false,"cancelled":false,"stdout":"","stderr":"",)"
            R"("stdoutBytes":0,"stderrBytes":0,"stdoutTruncated":false,"stderrTruncated":false,"durationMs":0,)"
            R"("error":{"code":"COMMAND_NOT_FOUND","message":"command 不能为空","retryable":false}})");
  json m = commandRuntimeResultMap(r);
  EXPECT_FALSE(m.contains("signal"));
  EXPECT_FALSE(m.contains("command"));
  EXPECT_FALSE(m.contains("args"));
  EXPECT_TRUE(m["exitCode"].is_null());

  r.Command = "echo";
  r.Args = {"hi"};
  r.Signal = "SIGKILL";
  // Zero is a real exit code and must come out as 0, not as the null of an unset one.
  r.ExitCode = 0;
  // The byte 0xFF is never valid UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so that the
  // result can be encoded as JSON.
  r.Stdout = std::string("bad \xff byte");
  m = commandRuntimeResultMap(r);
  EXPECT_EQ(m["command"], "echo");
  EXPECT_EQ(m["args"], json::array({"hi"}));
  EXPECT_EQ(m["signal"], "SIGKILL");
  EXPECT_EQ(m["exitCode"], 0);
  EXPECT_EQ(m["stdout"], "bad \xEF\xBF\xBD byte");
}

TEST(Capability, OnlyFullAccessChangesTheRecord) {
  auto l1 = commandRuntimeCapabilitySummary("/nonexistent-root", 1);
  auto l5 = commandRuntimeCapabilitySummary("/nonexistent-root", 5);
  auto l6 = commandRuntimeCapabilitySummary("/nonexistent-root", 6);
  // Comparing the encoded text also catches a difference in member order between the two levels.
  EXPECT_EQ(EncodeJSON(l1.summary, -1), EncodeJSON(l5.summary, -1));
  EXPECT_EQ(l5.summary["direct"]["sandbox"], "sandbox_exec_required");
  EXPECT_EQ(l5.summary["direct"]["network"], "loopback_only");
  EXPECT_EQ(l5.summary["rootAliases"], ordered_json::array({"canvas"}));
  EXPECT_EQ(l6.summary["direct"]["pathPolicy"], "current_user_path");
  EXPECT_EQ(l6.summary["direct"]["home"], (ordered_json{{"read", true}, {"write", true}}));
  EXPECT_EQ(l6.summary["rootAliases"], ordered_json::array({"canvas", "home", "host"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : l5.toolchains.items()) keys.push_back(k);
  // The keys are expected in this order, which is not alphabetical, so the record has to keep
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "npm", "python3", "git"}));
  EXPECT_EQ(l5.toolchains["python3"]["source"], "canvas_node_modules_then_managed_then_platform");
  EXPECT_TRUE(l5.toolchains["git"]["available"].get<bool>());  // the checkout needs git
}

TEST(ForegroundRules, TimeLimitDefaultsAndCap) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Zero and negative limits both select the default of 120 seconds. Larger values are capped at
  // 86400 seconds, which is one day, and 900 seconds passes unchanged.
  EXPECT_EQ(effectiveCommandTimeout(milliseconds(0)), seconds(120));
  EXPECT_EQ(effectiveCommandTimeout(milliseconds(-5)), seconds(120));
  EXPECT_EQ(effectiveCommandTimeout(seconds(100000)), seconds(86400));
  EXPECT_EQ(effectiveCommandTimeout(seconds(900)), seconds(900));
}

TEST(ForegroundRules, DetachedCommandLines) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool detached;
  };
  // A line counts as detached when it holds one of the telltale words in any letter case, ends in
  // "&" once trailing spaces are ignored, or has "&" as an argument of its own. An "&" elsewhere
  // inside an argument, as in "a && b" or "a&b", does not count.
  std::vector<Case> cases = {
      {"nohup", {"sleep", "10"}, true},
      {"sh", {"-c", "NOHUP sleep 1"}, true},
      {"node", {"mydaemonize.js"}, true},  // inside a longer word, on purpose
      {"sh", {"-c", "sleep 10 &"}, true},
      {"sh", {"-c", "sleep 10 &  "}, true},
      {"sh", {"-c", "a", "&", "b"}, true},
      {"setsid", {"x"}, true},
      {"sh", {"-c", "a && b"}, false},
      {"sh", {"-c", "echo a&b"}, false},
      {"echo", {"hi"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandLooksDetached(c.command, c.args), c.detached) << c.command;
}

TEST(ForegroundRules, OutputWriterKeepsTheLimitAndCountsEverything) {
  commandOutputWriter w(10);
  EXPECT_EQ(w.Write("12345"), 5u);
  EXPECT_FALSE(w.truncated());
  // Only "67890" still fits under the limit of 10, yet the full 9 is returned so that the producer
  // never sees a short write. bytesSeen ends at 5 + 9 + 4 = 18.
  EXPECT_EQ(w.Write("678901234"), 9u);
  EXPECT_EQ(w.Write("more"), 4u);
  EXPECT_EQ(w.bytesSeen(), 18);
  EXPECT_TRUE(w.truncated());
  EXPECT_EQ(w.String(), "1234567890\n...[truncated]");

  // The cut falls at the limit even inside a multi-byte character.
  commandOutputWriter cut(4);
  // The character takes three bytes, E4 B8 AD. After "ab" only two of them fit in the limit of 4.
  cut.Write("ab中");
  EXPECT_EQ(cut.String(), std::string("ab\xE4\xB8") + "\n...[truncated]");

  commandOutputWriter exact(3);
  exact.Write("abc");
  EXPECT_EQ(exact.String(), "abc");
  // A full buffer alone is not truncation, and an empty write loses nothing, so the flag must stay
  // false.
  exact.Write("");
  EXPECT_FALSE(exact.truncated());
}

TEST(ForegroundRules, ExitCodesAndSandboxStartupFailures) {
  EXPECT_EQ(commandRuntimeExitCode(commandProcessExitError({true, 3, 0})), 3);
  // A process ended by a signal has no exit code of its own and reports -1, which is still a
  // value, unlike the empty result for errors that carry no status.
  EXPECT_EQ(commandRuntimeExitCode(commandProcessExitError({false, -1, 9})), -1);
  EXPECT_EQ(commandRuntimeExitCode(Error::Wrap("x: ", commandProcessExitError({true, 7, 0}))), 7);
  // The code comes from the status stored in the error and is not parsed from text that merely
  // looks like one.
  EXPECT_FALSE(commandRuntimeExitCode(Error("exit status 3")));
  EXPECT_FALSE(commandRuntimeExitCode(Error()));

  Error exit125 = commandProcessExitError({true, 125, 0});
  // A startup failure needs a sandboxed run, a failed exit and a known launcher message on the
  // error output. The three refusals further down each take one of these away.
  auto rec = commandRuntimeSandboxStartupFailure(
      true, exit125, "  QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit 1\n");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code, "COMMAND_SANDBOX_UNAVAILABLE");
  EXPECT_EQ(rec->Message, "命令沙箱不可用: QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit 1");
  EXPECT_TRUE(rec->Retryable);
  EXPECT_TRUE(commandRuntimeSandboxStartupFailure(true, exit125, "bwrap: Creating new namespace failed: x"));
  EXPECT_FALSE(commandRuntimeSandboxStartupFailure(false, exit125, "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE"));
  EXPECT_FALSE(commandRuntimeSandboxStartupFailure(true, Error(), "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE"));
  EXPECT_FALSE(commandRuntimeSandboxStartupFailure(true, exit125, "ordinary failure"));

  EXPECT_EQ(normalizeCommandCwdForResult("  ./ "), ".");
  EXPECT_EQ(normalizeCommandCwdForResult(""), ".");
  EXPECT_EQ(normalizeCommandCwdForResult(" src "), "src");
}

TEST(ScratchRules, SanitisedIDsAndReferences) {
  EXPECT_EQ(sanitizeCommandID("   "), "unknown");
  EXPECT_EQ(sanitizeCommandID("a/b c"), "a_b_c");
  // Replacement goes by character and not by byte: these two characters take six bytes but give
  // two underscores.
  EXPECT_EQ(sanitizeCommandID("画布"), "__");
  EXPECT_EQ(sanitizeCommandID("ok-Id_9"), "ok-Id_9");
  EXPECT_EQ(sanitizeCommandID(std::string(100, 'x')), std::string(80, 'x'));
  // The literal is split because "\xffb" would be read as one longer hex escape. The invalid byte
  // becomes a single underscore.
  EXPECT_EQ(sanitizeCommandID("a\xff" "b"), "a_b");

  commandRuntimeResult r;
  const std::string scratch = "/base/tmp/c1/cmd-ABC";
  EXPECT_FALSE(commandRuntimeResultReferencesTemp(scratch, r));
  r.Stderr = "wrote /base/tmp/c1/cmd-ABC/x";
  EXPECT_TRUE(commandRuntimeResultReferencesTemp(scratch, r));
  r.Stderr.clear();
  // The last folder name alone is enough, in any letter case, without the path in front of it.
  r.Stdout = "id was CMD-abc";
  EXPECT_TRUE(commandRuntimeResultReferencesTemp(scratch, r));
  // An empty scratch path must not match, although an empty string can be found in any text.
  EXPECT_FALSE(commandRuntimeResultReferencesTemp("", r));
}

}  // namespace
}  // namespace quarnel::commands
