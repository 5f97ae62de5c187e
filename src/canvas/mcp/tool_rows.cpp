// The handler patterns of the Canvas tools and the rows of the project and Skill readers.
#include "canvas/mcp/tool_rows.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/strings_view.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/mcp/tools.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/tool_schema.h"
#include "canvas_tools/tool_text.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

// These texts go out as tool descriptions. Neither the rows nor the shared handler applies the
// limits they state, so editing a number here changes what clients are told and not what a reader
// does.
constexpr const char* kReadSelectedSkillsDescription =
    "Read only the entry files of Skills currently selected on this Canvas. Returns partial-success per-Skill "
    "results; maximum 5 files, 512 KB each, 1 MB total.";
constexpr const char* kReadSkillFileDescription =
    "Read one relative file from a Skill selected on the current Canvas. Skills are read-only and cannot be accessed "
    "through ordinary Canvas file tools.";
constexpr const char* kGetCurrentCanvasDescription =
    "Legacy current-Canvas summary. New callers should use get_work_context, which also returns selected Skills, "
    "access limits, and the Canvas Profile.";
constexpr const char* kGetCanvasFileTreeDescription =
    "List one page of direct children under a Canvas root. Confirmed Full Access may pass an absolute Home path; "
    "Quarnel maps it to home and returns alias-relative paths only. Home-external paths still require an authorized "
    "external root.";
constexpr const char* kReadCanvasFileDescription =
    "Read one text file, maximum 1 MB for a whole-file read. For large files set maxBytes=65536, offset=0, then "
    "continue with nextOffset and revision until eof=true, or use read_canvas_text_range. Confirmed Full Access "
    "supports absolute paths. Skill-specific readers remain isolated.";
constexpr const char* kReadSelectedFilesDescription =
    "Read up to 10 current-Canvas project text files and return an independent result for every path. One missing "
    "file does not fail the other reads; maximum 1 MB per file and 3 MB total. Skill paths require "
    "read_selected_skills/read_skill_file.";

// The rendered text as the result's one content item; none when it is blank or there is no
// renderer.
std::optional<mcp::ToolResult> renderedText(const canvasToolRow& row, const json& output) {
  // Calling an empty std::function would throw, so a row without a renderer ends here and the
  // answer falls back to the output's JSON.
  if (!row.render) return std::nullopt;
  // The trimming has a counterpart in canvasEncodedReadOutput, which uses its pieces only if they
  // start and end with visible ASCII; otherwise the content encoded there could differ from this
  // text.
  std::string text = TrimSpace(row.render(output));
  if (text.empty()) return std::nullopt;
  return mcp::ToolResult::Text(std::move(text));
}

}  // namespace

// Copies the describing fields into the tool, then moves the row into shared ownership for the
// handler, which picks its locking by the row's pattern. The handler keeps a reference to the
// service, so the service must outlive the tool.
mcp::Tool canvasToolOperations::canvasToolFromRow(CanvasService& s, canvasToolRow row) {
  mcp::Tool tool;
  tool.name = row.name;
  tool.description = row.description;
  const canvas_tools::canvasToolRecord* record = canvas_tools::canvasToolInputRecord(row.inputRecord);
  // A record name that is not found does not fail the registration: the tool then declares a plain
  // object with no described fields.
  tool.input_schema = record != nullptr ? canvas_tools::canvasToolRecordSchema(*record) : json{{"type", "object"}};
  tool.output_schema = row.outputSchema;
  // Must come after the reads of row above, since it empties row. Copies of the handler share this
  // one immutable row.
  auto shared = std::make_shared<const canvasToolRow>(std::move(row));
  tool.handler = [&s = s, shared](mcp::ToolCallContext& ctx, const json& args) -> Result<mcp::ToolResult> {
    const canvasToolRow& r = *shared;
    std::vector<std::string> candidates;
    // Rows that opt out leave the list empty, so their calls are recorded with no candidate
    // canvas.
    if (r.canvasCandidate) candidates.push_back(canvas_tools::canvasToolArgString(args, "canvasId"));
    // Records the call; the caller holds the Canvas lock (for reading after an unlocked read,
    // for writing otherwise).
    // `encoded` is the output's compact JSON when it has been made.
    auto record = [&](const std::string& client, const Result<json>& output, Error& err,
                      const std::string* encoded = nullptr) {
      // Success passes pointers to the output and its encoding, and failure passes an empty output
      // and the error. The pointers mean the record has to be made before the output is moved into
      // the result.
      s.callRecord().recordMCPToolRequestLocked(&ctx, r.name, client, r.callKind,
                                                output ? CanvasMCPToolOutput(CanvasMCPEncodedOutput{&*output, encoded})
                                                       : CanvasMCPToolOutput(),
                                                output ? nullptr : &err, candidates);
    };
    switch (r.pattern) {
      case canvasToolPattern::kUnlockedRead: {
        // The output function locks for itself in this pattern; holding mu_ around the call could
        // deadlock.
        Result<json> output = r.output(ctx, args);
        Error err = output ? Error() : output.error();
        // Encoded once, without the lock: its size for the record, its text for the answer
        // (and a file read's rendered text from the same escaped file text).
        canvasEncodedRead encodedRead;
        if (output) {
          // Either way the encoding may be null when the output cannot be encoded;
          // canvasToolResult then encodes the output itself. The content part is also null when
          // the pieces around the file text are unusable, and the rendered text then stands alone.
          encodedRead = r.renderAround ? canvasEncodedReadOutput(*output, r.renderAround)
                                       : canvasEncodedRead{canvasEncodedToolOutput(*output), nullptr};
        }
        std::shared_ptr<const std::string> encoded = std::move(encodedRead.output);
        {
          // The record changes no Canvas state (the log and the activity have their own lock):
          // reads of other sessions go on meanwhile.
          std::shared_lock lock(s.mu_);
          record(canvasSourceClient(&ctx, ""), output, err, encoded.get());
        }
        // Comes after the record, so failed calls are logged too.
        if (!output) return Fail(std::move(err));
        std::optional<mcp::ToolResult> text = renderedText(r, *output);
        const bool rendered = text.has_value();
        mcp::ToolResult result = canvasToolResult(std::move(text), std::move(*output), std::move(encoded));
        // The ready-made content is the encoded form of the rendered text, so it is attached only
        // when that text is the answer. With a blank rendering the content item is the output's
        // JSON, which this encoding would not match.
        if (rendered) result.content_json = std::move(encodedRead.content);
        return result;
      }
      case canvasToolPattern::kLocked:
      case canvasToolPattern::kLockedNamedClient: {
        // Held exclusively from the output function through the record, so no other holder of mu_
        // sees the call's changes before the call is recorded.
        std::unique_lock lock(s.mu_);
        std::string client;
        Result<json> output;
        if (r.pattern == canvasToolPattern::kLockedNamedClient) {
          const std::string raw = canvas_tools::canvasToolArgString(args, "sourceClient");
          client = canvasSourceClient(&ctx, raw);
          // The client is resolved first because the function needs it. It also gets the raw
          // argument: for a sourceClient of " editor " the client is "editor" and raw keeps its
          // spaces, while a blank one gives a client taken from the request headers or
          // "mcp-client".
          output = r.named(ctx, args, client, raw);
        } else {
          output = r.output(ctx, args);
          client = canvasSourceClient(&ctx, "");
        }
        Error err = output ? Error() : output.error();
        std::shared_ptr<const std::string> encoded = output ? canvasEncodedToolOutput(*output) : nullptr;
        record(client, output, err, encoded.get());
        if (!output) return Fail(std::move(err));
        std::optional<mcp::ToolResult> text = renderedText(r, *output);
        // Rendering is done by now; only the assembly of the result runs without the lock. The
        // failure return above releases it through the destructor.
        lock.unlock();
        return canvasToolResult(std::move(text), std::move(*output), std::move(encoded));
      }
      case canvasToolPattern::kUnlockedFullResult: {
        canvasFullToolOutput full = r.full(ctx, args);
        // Copies full.output, because the original is still needed for the structured content
        // below. An empty error is what marks success here, whatever the result holds.
        Result<json> output = full.error.empty() ? Result<json>(full.output) : Result<json>(Fail(full.error));
        {
          std::shared_lock lock(s.mu_);
          // No encoding is passed, so the record gets only the output itself.
          record(canvasSourceClient(&ctx, ""), output, full.error);
        }
        if (!full.error.empty()) return Fail(std::move(full.error));
        // Content already in full.result is kept and the output is added as structured content; a
        // missing or empty result gets the output's JSON as its text.
        return canvasToolResult(std::move(full.result), std::move(full.output));
      }
    }
    // Each case above returns, so this is reached only by a pattern value outside the enum.
    return Fail("unknown tool pattern");
  };
  return tool;
}

// Collects the rows in a list and registers them in that order at the end, so the place of a
// push_back sets the order in which the tools reach the server. The rows' functions hold a
// reference to the service.
void canvasToolOperations::registerCanvasReaderTools(CanvasService& s, mcp::Server& server) {
  using canvas_tools::canvasToolArgInt;
  using canvas_tools::canvasToolArgString;
  using canvas_tools::canvasToolArgStrings;
  const json freeForm = canvas_tools::canvasFreeFormOutputSchema();
  std::vector<canvasToolRow> rows;

  // Names only the first five fields. The others keep their defaults: call kind "read", the
  // canvasId argument as candidate, and no rendering until one is set.
  canvasToolRow skills{"read_selected_skills", kReadSelectedSkillsDescription, "canvasReadSelectedSkillsInput",
                       freeForm, canvasToolPattern::kUnlockedRead};
  skills.output = [&s = s](mcp::ToolCallContext&, const json& a) {
    return readSelectedSkillsToolOutput(s, canvasToolArgString(a, "canvasId"));
  };
  skills.render = [](const json& out) { return canvas_tools::canvasReadSelectedFilesToolText(out, "selected Skill files"); };
  rows.push_back(std::move(skills));

  canvasToolRow skillFile{"read_skill_file", kReadSkillFileDescription, "canvasReadSkillFileInput", freeForm,
                          canvasToolPattern::kUnlockedRead};
  skillFile.output = [&s = s](mcp::ToolCallContext&, const json& a) {
    return readSkillFileToolOutput(s, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "skillId"),
                                   canvasToolArgString(a, "path"));
  };
  skillFile.render = canvas_tools::canvasReadFileToolText;
  // Must stay in step with render: the first piece, the file text and the second piece in a row
  // have to equal what render returns, because the handler sends the joined form as that text's
  // encoding.
  skillFile.renderAround = canvas_tools::canvasReadFileToolTextAround;
  rows.push_back(std::move(skillFile));

  canvasToolRow current{"get_current_canvas", kGetCurrentCanvasDescription, "canvasGetCurrentCanvasInput", freeForm,
                        canvasToolPattern::kUnlockedRead};
  current.output = [&s = s](mcp::ToolCallContext&, const json&) { return getCurrentCanvasToolOutput(s); };
  // The output function ignores the arguments, so a canvasId sent along must not decide which
  // canvas the call is recorded for.
  current.canvasCandidate = false;
  rows.push_back(std::move(current));

  // These rows come ready-made with their own patterns and are registered between the
  // current-canvas tool and the file tree.
  for (auto& row : proposalOps::aiCodePreviewToolRows(s)) rows.push_back(std::move(row));

  canvasToolRow tree{"get_canvas_file_tree", kGetCanvasFileTreeDescription, "canvasFileTreeInput", freeForm,
                     canvasToolPattern::kUnlockedRead};
  tree.output = [&s = s](mcp::ToolCallContext&, const json& a) {
    return getCanvasFileTreeWithRootToolOutput(s, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                               canvasToolArgString(a, "path"), canvasToolArgInt(a, "offset"),
                                               canvasToolArgInt(a, "limit"));
  };
  tree.render = canvas_tools::canvasFileTreeToolText;
  rows.push_back(std::move(tree));

  rows.push_back(canvasToolOperations::canvasTextRangeToolRow(s));

  canvasToolRow file{"read_canvas_file", kReadCanvasFileDescription, "canvasReadFileInput", freeForm,
                     canvasToolPattern::kUnlockedRead};
  file.output = [&s = s](mcp::ToolCallContext& ctx, const json& a) -> Result<json> {
    const int64_t offset = canvasToolArgInt(a, "offset");
    const int64_t maxBytes = canvasToolArgInt(a, "maxBytes");
    const std::string revision = canvasToolArgString(a, "revision");
    // A paged request goes to the paged text reader.
    if (offset != 0 || maxBytes != 0 || !revision.empty()) {
      // One non-default value is enough: maxBytes 65536 with offset 0, the first page the
      // description suggests, already comes here, and so does a revision alone. The call's stop
      // token goes along, so a paged read can be cancelled.
      return canvasToolOperations::readCanvasTextRangeToolOutput(
          s, CancelToken(ctx.stop), canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
          canvasToolArgString(a, "path"), offset, maxBytes, revision);
    }
    return readCanvasFileWithRootToolOutput(s, TrimSpace(canvasToolArgString(a, "path")),
                                            canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"));
  };
  file.render = canvas_tools::canvasReadFileToolText;
  // Applies to both branches of the output function, so paged and whole-file answers are rendered
  // and encoded the same way.
  file.renderAround = canvas_tools::canvasReadFileToolTextAround;
  rows.push_back(std::move(file));

  canvasToolRow batch{"read_selected_files", kReadSelectedFilesDescription, "canvasReadSelectedFilesInput", freeForm,
                      canvasToolPattern::kUnlockedRead};
  batch.output = [&s = s](mcp::ToolCallContext&, const json& a) {
    return readSelectedFilesWithRootToolOutput(s, canvasToolArgStrings(a, "paths"), canvasToolArgString(a, "canvasId"),
                                               canvasToolArgString(a, "rootAlias"));
  };
  // No renderAround is set for this batch rendering, so its text is encoded separately from the
  // output.
  batch.render = [](const json& out) { return canvas_tools::canvasReadSelectedFilesToolText(out, "canvas files"); };
  rows.push_back(std::move(batch));

  for (auto& row : rows) {
    // Copied because the row is moved into the tool before a failure can be logged.
    const std::string name = row.name;
    if (auto st = server.AddTool(canvasToolFromRow(s, std::move(row))); !st) {
      // A failed registration is logged and the loop goes on, so one rejected tool does not hold
      // back the rest.
      log::Error(fmt::format("canvas: registering {} failed: {}", name, st.error().text()));
    }
  }
}

}  // namespace quarnel::canvas
