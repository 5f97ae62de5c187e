// The file tools on the Canvas MCP server: the definitions of the whole file, import, command
// and process group, the shared shapes of their handlers, the recording of each call in the
// tool-call log, and the registration of the file tools.
#include "canvas/tools/filesystem_tools.h"

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/tools.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/readpath.h"
#include "canvas_tools/tool_schema.h"
#include "commands/runtime_result.h"
#include "mcp/server.h"

namespace quarnel::canvas {

namespace {

// Wraps one argument name in the metadata object that marks it as a file parameter:
// fileParams("files") gives {"openai/fileParams": ["files"]}. json::array keeps the value an array
// although it has one element. The name has to match the top-level argument that the operation
// reads, as with "externalFile" in stage_external_file and "files" in the batch import.
json fileParams(const char* property) { return json{{"openai/fileParams", json::array({property})}}; }

// Builds the table that the rest of the code looks tools up in. The entries are positional: name,
// description, input record, call type, annotations, meta. The last two are both json, so
// exchanging them still compiles and would publish hints as metadata. The name is the join key to
// the operation lists in registerCanvasFilesystemTools, so a rename has to be made in both places.
std::vector<canvasFilesystemToolDefinition> makeDefinitions() {
  const json none;
  // Hints shown as absent in the annotation table are not written.
  const json destructiveIdempotentOpen = {{"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", true}};
  // The call type in the fourth column is not decoration: the shared handler passes it to
  // recordCanvasFilesystemToolRequest with the call. The null json called none stands for "no
  // annotations" or "no meta" and is copied as it is into the tool.
  return {
      {"write_canvas_file",
       "Create or overwrite a text file inside the active canvas project. Requires project write permission.",
       "canvasWriteFileInput", "write", none, none},
      {"write_canvas_binary_file",
       "Write a binary file into the active canvas project using base64 content. Requires project write permission.",
       "canvasWriteBinaryFileInput", "write", none, none},
      {"read_canvas_binary_file",
       "Read binary file metadata and optionally base64. Paths are relative by default; confirmed Full Access may "
       "pass an absolute Home path, which is returned only as home plus a relative path.",
       "canvasReadBinaryFileInput", "read", none, none},
      {"mkdir_canvas", "Create a directory inside the active canvas project.", "canvasMkdirInput", "write", none,
       none},
      {"delete_canvas_file",
       "Delete a file or directory from the active canvas project. Directories require recursive=true.",
       "canvasDeleteFileInput", "write", none, none},
      {"copy_canvas_file", "Copy a file or folder within the active canvas project.", "canvasCopyFileInput", "write",
       none, none},
      {"move_canvas_file", "Move or rename a file or folder within the active canvas project.",
       "canvasMoveFileInput", "write", none, none},
      {"chmod_canvas_file", "Update file permissions inside the active canvas project.", "canvasChmodFileInput",
       "write", none, none},
      {"import_file_to_canvas",
       "Import either a Quarnel managed file ref or a ChatGPT-managed externalFile into Canvas without re-encoding. "
       "Returns Canvas path, byte size, MIME, SHA-256, image dimensions, and verified status.",
       "canvasImportFileInput", "write", destructiveIdempotentOpen, fileParams("externalFile")},
      {"stage_external_file",
       "Convert a ChatGPT-managed file parameter (including file_... or sediment-backed assets) into a Quarnel "
       "managed file ref by downloading the original bytes exactly once without re-encoding.",
       "canvasStageExternalFileInput", "write", json{{"destructiveHint", false}, {"openWorldHint", true}},
       fileParams("externalFile")},
      {"create_file_upload",
       "Create a resumable, integrity-checked binary upload for an external asset when the MCP client cannot supply "
       "a ChatGPT file parameter. Bytes are never re-encoded.",
       "canvasCreateFileUploadInput", "write", json{{"destructiveHint", false}, {"openWorldHint", false}}, none},
      {"upload_file_chunk",
       "Upload one zero-based base64 chunk of the original binary. Chunks are idempotent and may arrive out of "
       "order; conflicting retries are rejected.",
       "canvasUploadFileChunkInput", "write",
       json{{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}, none},
      {"complete_file_upload",
       "Assemble every uploaded chunk in order, verify exact byte size and SHA-256, and return an idempotent "
       "Quarnel managed file ref with MIME and image dimensions.",
       "canvasCompleteFileUploadInput", "write",
       json{{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}, none},
      {"batch_import_files_to_canvas",
       "Import up to 32 ChatGPT-managed files or Quarnel managed refs into Canvas using an explicit "
       "fileId/sourceFileRef-to-targetPath mapping. The write is atomic and preserves original bytes.",
       "canvasBatchImportFilesInput", "write", destructiveIdempotentOpen, fileParams("files")},
      {"import_url_to_canvas",
       "Download an HTTPS file into the active canvas project with redirect, size, mime, extension, and hash "
       "validation.",
       "canvasImportURLInput", "write", none, none},
      {"download_file_to_canvas",
       "Download an HTTPS resource into the active canvas project, optionally verifying sha256.",
       "canvasDownloadFileInput", "write", none, none},
      {"extract_archive_to_canvas",
       "Extract a .zip or .tar.gz/.tgz archive inside the active canvas project with path-safety checks.",
       "canvasExtractArchiveInput", "write", none, none},
      {"run_canvas_command",
       "Run one foreground command through Quarnel's shared sandbox, deterministic PATH, private environment, "
       "timeout, and process-tree cleanup boundary. Use start_runtime_process for services or background work.",
       "canvasRunCommandInput", "command", none, none},
      {"start_runtime_process",
       "Start a managed background process for one Canvas. Repeated starts with the same Canvas, command "
       "fingerprint, and processKey return the existing processId. Use only for long-running services; do not "
       "daemonize the command yourself.",
       "canvasStartRuntimeProcessInput", "process", none, none},
      {"get_runtime_process",
       "Return the status of one managed process. processId is opaque and is always scoped to canvasId.",
       "canvasRuntimeProcessInput", "process", none, none},
      {"list_runtime_processes", "List managed processes belonging to one Canvas. Raw PIDs are never exposed.",
       "canvasRuntimeProcessListInput", "process", none, none},
      {"read_runtime_process_logs",
       "Read bounded stdout/stderr logs from a managed process with monotonic cursors. Each call returns at most "
       "256 KiB.",
       "canvasReadRuntimeProcessLogsInput", "process", none, none},
      {"stop_runtime_process",
       "Stop one managed process scoped to the supplied Canvas. The operation is idempotent and cleans its process "
       "tree.",
       "canvasRuntimeProcessInput", "process", none, none},
      {"a_runtime_process",
       "Early-manifest compatibility bridge for the managed process lifecycle. operation=start|get|list|read_logs|stop "
       "maps exactly to start_runtime_process, get_runtime_process, list_runtime_processes, "
       "read_runtime_process_logs, and stop_runtime_process.",
       "canvasManagedRuntimeProcessBridgeInput", "process", none, none},
  };
}

// Gives the working directory as a failed command's result reports it. Blank input, "." and "./"
// all become ".", so "  ./ " is shown as "."; other text is only trimmed, so "./src" stays
// "./src". This is a change of spelling for the report and does not resolve the path or look at
// the disk.
std::string normalizedCommandCwd(std::string_view cwd) {
  std::string c = TrimSpace(cwd);
  if (c.empty() || c == "." || c == "./") return ".";
  return c;
}

}  // namespace

// ---- Definitions ----

const std::vector<canvasFilesystemToolDefinition>& canvasFilesystemToolDefinitions() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. Because the vector is const and never grows, references to it and pointers to its
  // entries stay valid for the rest of the program's normal run, which findCanvasFilesystemTool
  // relies on.
  static const std::vector<canvasFilesystemToolDefinition> definitions = makeDefinitions();
  return definitions;
}

// Finds a definition by exact, case-sensitive name with a linear scan, which is enough for a table
// this short that is searched during registration. The result points into the static table, so the
// caller neither owns nor frees it.
const canvasFilesystemToolDefinition* findCanvasFilesystemTool(std::string_view name) {
  // The loop variable has to be a reference: with a copy, the address returned below would point
  // to a local that is gone after the return.
  for (const auto& d : canvasFilesystemToolDefinitions()) {
    if (d.name == name) return &d;
  }
  // An unknown name is an ordinary answer here, not an error, so callers test for null before they
  // dereference.
  return nullptr;
}

// Turns a table entry into the tool as it is listed to clients: name, texts, schemas, hints and
// metadata. The handler is left unset; fileTool fills it in afterwards, and a tool taken from here
// needs one before it can serve calls.
mcp::Tool canvasFilesystemMCPTool(const canvasFilesystemToolDefinition& definition) {
  mcp::Tool tool;
  tool.name = definition.name;
  tool.description = definition.description;
  // The definition holds the input record as a name, so the compiler cannot check the link. A
  // misspelled name shows up here as a null record.
  const canvas_tools::canvasToolRecord* record = canvas_tools::canvasToolInputRecord(definition.inputRecord);
  // Without a record the schema falls back to {"type":"object"}, which in JSON Schema accepts an
  // object with whatever members. The tool would still be listed, but clients would learn no
  // argument names or types from it.
  tool.input_schema = record != nullptr ? canvas_tools::canvasToolRecordSchema(*record) : json{{"type", "object"}};
  tool.output_schema = canvas_tools::canvasFreeFormOutputSchema();
  tool.annotations = definition.annotations;
  tool.meta = definition.meta;
  return tool;
}

// ---- Handler shapes ----

Result<mcp::ToolResult> canvasFileToolAnswer(Result<json> output) {
  // A failure leaves as a failed Result, not as a ToolResult with error text, which is how
  // canvasCommandToolFailure differs. The parameter is taken by value, so the error here and the
  // map below can be moved out without touching the caller's data.
  if (!output) return Fail(std::move(output.error()));
  return canvasToolResult(std::nullopt, std::move(*output));
}

// Answers a failed command with readable text and, where there is one, the full result map as
// structured content. Without a map, a null json goes to canvasCommandErrorToolResult, whose
// object check then fails, so the text comes from the error alone.
mcp::ToolResult canvasCommandToolFailure(const std::optional<json>& map, const Error& error) {
  mcp::ToolResult result = canvasCommandErrorToolResult(map.value_or(json()), error);
  // This tests whether the optional holds a value, not what the json contains: an empty object
  // that was passed in is still attached.
  if (map) result.structured_content = *map;
  return result;
}

// Builds the result map for a command that ended in an Error, through the same result type and
// conversion the command runtime provides, so the failure is reported in that structure instead of
// as bare text.
json canvasCommandFailureOutput(std::string_view canvasID, std::string_view rootAlias, std::string_view cwd,
                                const Error& error) {
  commands::commandRuntimeResult result;
  result.OK = false;
  result.Status = "error";
  // The id is made fresh for this failure. If the random source fails, the fixed text is used so
  // that the map still carries an id; such an id is not unique and cannot tell two failures apart.
  result.CommandID = randomID("cmd").value_or("cmd-fallback");
  result.CanvasID = TrimSpace(canvasID);
  result.RootAlias = canvas_tools::readpath::NormalizeAlias(rootAlias);
  // An empty cwd is reported as ".", so the reader sees a directory and not a blank field.
  result.Cwd = normalizedCommandCwd(cwd);
  result.Error = commands::commandRuntimeErrorFrom(error);
  return commands::commandRuntimeResultMap(result);
}

// Chooses the error text in two steps: the message derived from the error is the default, and a
// non-blank error.message in the map replaces it. A map with {"error": {"message": " exit 2 "}}
// gives "exit 2"; one whose message is just spaces keeps the default.
mcp::ToolResult canvasCommandErrorToolResult(const json& map, const Error& error) {
  std::string text = canvas_tools::canvasMCPErrorMessage(error);
  // The map may be null, as canvasCommandToolFailure passes it when it has none. The checks go
  // down level by level, and a wrong type at one of them leaves the default text in place.
  if (map.is_object()) {
    auto it = map.find("error");
    if (it != map.end() && it->is_object()) {
      auto message = it->find("message");
      // get<std::string>() throws on a json value that is not a string, so the type is tested
      // first.
      if (message != it->end() && message->is_string()) {
        // Trimming comes before the emptiness test; otherwise a message of blanks would replace a
        // useful default.
        if (std::string m = TrimSpace(message->get<std::string>()); !m.empty()) text = std::move(m);
      }
    }
  }
  return mcp::ToolResult::ErrorText(std::move(text));
}

// ---- Recording ----

void CanvasService::recordCanvasFilesystemToolRequest(const mcp::ToolCallContext* request, std::string_view toolName,
                                                      std::string_view callType, const std::optional<json>& resultMap,
                                                      Error* error, std::string_view canvasID,
                                                      std::string_view filePath) {
  // The record reads the Canvas state only; the call log has its own lock.
  std::shared_lock lock(mu_);
  // The shared lock on mu_ is held from here to the end, covering both the client lookup and the
  // recorder. Callers come without holding mu_, as the handler in registerCanvasFilesystemTools
  // does after its operation has returned.
  const std::string client = canvasSourceClient(request, "");
  // An Error that is present but empty is passed on as no error, so a caller may hand over a
  // default one. A call without a result map is recorded with a default-constructed output. The
  // error pointer is not const because the recorder may write to it.
  callRecord_->recordMCPToolRequestLocked(request, toolName, client, callType,
                                          resultMap ? CanvasMCPToolOutput(*resultMap) : CanvasMCPToolOutput(),
                                          error != nullptr && !error->empty() ? error : nullptr,
                                          {std::string(canvasID)}, filePath);
}

// ---- Registration ----

void CanvasService::registerCanvasFilesystemTools(mcp::Server& server) {
  using canvas_tools::canvasToolArgBool;
  using canvas_tools::canvasToolArgInt;
  using canvas_tools::canvasToolArgOptionalBool;
  using canvas_tools::canvasToolArgOptionalInt;
  using canvas_tools::canvasToolArgString;
  using canvas_tools::canvasToolArgRecord;
  using canvas_tools::canvasToolArgRecords;
  using Operation = std::function<Result<json>(json& args)>;
  // An operation that sees the call's stop token: a client that goes away ends its download.
  // The arguments are the call's own (ToolCallContext::arguments): an operation may move a
  // large value out of them.
  using ContextOperation = std::function<Result<json>(const CancelToken& ctx, json& args)>;
  // The shape of a file tool: run the operation, record the call, answer.
  auto fileTool = [this](const canvasFilesystemToolDefinition& d, ContextOperation op) {
    // The tool is prepared once, at registration. The handler set next keeps its own copies of the
    // name and call type and takes over the operation, but it holds the service by bare pointer,
    // so the CanvasService has to outlive the handlers given to the server.
    mcp::Tool tool = canvasFilesystemMCPTool(d);
    tool.handler = [this, name = d.name, callType = d.callType, op = std::move(op)](
                       mcp::ToolCallContext& ctx, const json& args) -> Result<mcp::ToolResult> {
      // The operation runs first and gets the modifiable arguments, while the record below reads
      // from args. The text write takes out "content", which is not among the keys read for the
      // record; an operation that takes out more should leave canvasId and the file keys alone.
      Result<json> output = op(CancelToken(ctx.stop), ctx.arguments);
      // A separate copy of the error is made because the recorder may add to it. On success it is
      // an empty Error and is not passed on.
      Error err = output ? Error() : output.error();
      // The file the call named: its path, else the target of a move or copy, else the source.
      std::string file = canvasToolArgString(args, "path");
      // For a move with from "a.txt" and to "b.txt", path is empty and the record names "b.txt".
      // The source is used just when the target is blank too.
      if (file.empty()) file = canvasToolArgString(args, "to");
      if (file.empty()) file = canvasToolArgString(args, "from");
      // create_file_upload has no path yet, so it is recorded under its file name.
      // upload_file_chunk reads none of these four keys, so a normal call to it is recorded with
      // an empty file.
      if (file.empty()) file = canvasToolArgString(args, "fileName");
      // The output is copied into the record's optional because the original is still needed for
      // the answer. Result and error exclude each other: one of the two is passed, never both.
      recordCanvasFilesystemToolRequest(&ctx, name, callType, output ? std::optional<json>(*output) : std::nullopt,
                                        output ? nullptr : &err, canvasToolArgString(args, "canvasId"), file);
      // The error as recorded, with the request id a Canvas MCP error received there.
      if (!output) output = Fail(std::move(err));
      return canvasFileToolAnswer(std::move(output));
    };
    return tool;
  };
  // Tools 1 to 8, in table order. The lambdas turn json arguments into typed parameters and call
  // fileTools() when a call arrives, not at registration. Flags read with
  // canvasToolArgOptionalBool keep "absent" apart from false, so the tool can apply its own
  // default.
  const std::vector<std::pair<std::string, Operation>> operations = {
      {"write_canvas_file",
       [this](json& a) {
         // The text is moved out of the call's arguments: the only copy of it from here on.
         std::string content = canvas_tools::canvasToolArgTakeString(a, "content");
         // This lambda takes a modifiable json&, unlike its neighbours, because it empties an
         // argument. Moving the local into the by-value parameter then avoids a second copy of a
         // text that can be large.
         return fileTools().writeCanvasFileTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                                canvasToolArgString(a, "path"), std::move(content),
                                                canvasToolArgOptionalBool(a, "overwrite"),
                                                canvasToolArgOptionalBool(a, "createParentDirs"));
       }},
      {"write_canvas_binary_file",
       [this](const json& a) {
         // The base64 text is handed over as a view, unlike the moved text above, so it is valid
         // during this call and has to be copied or decoded before the tool returns. An absent
         // mode stays distinguishable, as it is passed as an optional.
         return fileTools().writeCanvasBinaryFileTool(
             canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"), canvasToolArgString(a, "path"),
             canvasToolArgString(a, "base64"), canvasToolArgOptionalBool(a, "overwrite"),
             canvasToolArgOptionalBool(a, "createParentDirs"), canvasToolArgOptionalInt(a, "mode"));
       }},
      {"read_canvas_binary_file",
       [this](const json& a) {
         // includeBase64 and maxBytes are plain values, so the tool cannot tell a missing argument
         // from one that was sent with the same value as the fallback.
         return fileTools().readCanvasBinaryFileTool(
             canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"), canvasToolArgString(a, "path"),
             canvasToolArgBool(a, "includeBase64"), canvasToolArgInt(a, "maxBytes"));
       }},
      {"mkdir_canvas",
       [this](const json& a) {
         return fileTools().mkdirCanvasTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                            canvasToolArgString(a, "path"), canvasToolArgOptionalBool(a, "recursive"));
       }},
      {"delete_canvas_file",
       [this](const json& a) {
         // The optional is passed on unresolved, so whether a missing recursive flag permits
         // removing a directory is decided in the tool and not here.
         return fileTools().deleteCanvasFileTool(canvasToolArgString(a, "canvasId"),
                                                 canvasToolArgString(a, "rootAlias"), canvasToolArgString(a, "path"),
                                                 canvasToolArgOptionalBool(a, "recursive"));
       }},
      {"copy_canvas_file",
       [this](const json& a) {
         // The parameters from and to are both string views, so exchanging them compiles and would
         // copy in the wrong direction. The move below has the same signature and the same need
         // for care.
         return fileTools().copyCanvasFileTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                               canvasToolArgString(a, "from"), canvasToolArgString(a, "to"),
                                               canvasToolArgOptionalBool(a, "overwrite"),
                                               canvasToolArgOptionalBool(a, "createParentDirs"));
       }},
      {"move_canvas_file",
       [this](const json& a) {
         return fileTools().moveCanvasFileTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                               canvasToolArgString(a, "from"), canvasToolArgString(a, "to"),
                                               canvasToolArgOptionalBool(a, "overwrite"),
                                               canvasToolArgOptionalBool(a, "createParentDirs"));
       }},
      {"chmod_canvas_file",
       [this](const json& a) {
         // The mode is passed on as a plain integer with no conversion here. JSON has no octal
         // notation, so the bits written 0755 in C++ are the number 493 there.
         return fileTools().chmodCanvasFileTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "rootAlias"),
                                                canvasToolArgString(a, "path"), canvasToolArgInt(a, "mode"));
       }},
  };
  // Tools 1 to 18 are gathered here in table order and handed to the server in a single call.
  std::vector<mcp::Tool> tools;
  for (const auto& [name, op] : operations) {
    const canvasFilesystemToolDefinition* d = findCanvasFilesystemTool(name);
    if (d == nullptr) continue;  // every name above is in the table
    // Adapts an operation without a stop token to the shape fileTool expects and drops the token,
    // so a client that leaves does not interrupt these eight through it. The capture has to be a
    // copy: the operations list is local to this function, while the handler lives on in the
    // server.
    tools.push_back(fileTool(*d, [op](const CancelToken&, json& a) { return op(a); }));
  }
  // Tools 9 to 16 (imports, uploads, downloads).
  const std::vector<std::pair<std::string, ContextOperation>> ingressOperations = {
      {"import_file_to_canvas",
       [this](const CancelToken& ctx, const json& a) {
         return ingress().importFileToCanvasToolContext(ctx, canvas_tools::canvasImportFileInputFromJSON(a));
       }},
      {"stage_external_file",
       [this](const CancelToken& ctx, const json& a) {
         // A missing externalFile becomes a null json, so the parser gets a value to judge instead
         // of an empty optional being read. The two sizes are neighbouring integers, limit first
         // and expected size second, and their order matters.
         return ingress().stageExternalFileTool(
             ctx, canvasToolArgString(a, "canvasId"),
             canvas_tools::canvasExternalFileFromJSON(canvasToolArgRecord(a, "externalFile").value_or(json())),
             canvasToolArgInt(a, "maxBytes"), canvasToolArgInt(a, "expectedByteSize"),
             canvasToolArgString(a, "expectedSha256"));
       }},
      {"create_file_upload",
       [this](const CancelToken&, const json& a) {
         // First step of the chunked upload. The total size and hash are given here and not
         // repeated later: complete_file_upload gets just the canvas and upload ids, so what it
         // verifies against has to be kept from this step. The stop token is unused in all three
         // upload steps.
         return ingress().createFileUploadTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "fileName"),
                                               canvasToolArgString(a, "mimeType"), canvasToolArgInt(a, "byteSize"),
                                               canvasToolArgString(a, "expectedSha256"),
                                               canvasToolArgInt(a, "chunkSize"));
       }},
      {"upload_file_chunk",
       [this](const CancelToken&, const json& a) {
         // The index is zero-based, so an upload of three chunks uses 0, 1 and 2, in whatever
         // order they arrive. The chunk's own hash travels with its data, apart from the hash of
         // the whole file given at creation.
         return ingress().uploadFileChunkTool(canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "uploadId"),
                                              canvasToolArgInt(a, "chunkIndex"), canvasToolArgString(a, "base64"),
                                              canvasToolArgString(a, "chunkSha256"));
       }},
      {"complete_file_upload",
       [this](const CancelToken&, const json& a) {
         return ingress().completeFileUploadTool(canvasToolArgString(a, "canvasId"),
                                                 canvasToolArgString(a, "uploadId"));
       }},
      {"batch_import_files_to_canvas",
       [this](const CancelToken& ctx, const json& a) {
         // Files and mappings arrive as two separate arrays and are converted in their given
         // order. No pairing by position happens here; a mapping names its file by id or managed
         // ref, so the two lists may differ in order.
         std::vector<canvas_tools::canvasExternalFile> files;
         for (const json& f : canvasToolArgRecords(a, "files")) {
           files.push_back(canvas_tools::canvasExternalFileFromJSON(f));
         }
         std::vector<canvas_tools::canvasBatchImportMapping> mappings;
         for (const json& m : canvasToolArgRecords(a, "mappings")) {
           mappings.push_back(canvas_tools::canvasBatchImportMappingFromJSON(m));
         }
         // Both vectors are locals that live until this call returns. The whole batch goes over in
         // one call, which lets the ingress side treat it as a single write; splitting it into one
         // call per file would lose that.
         return ingress().batchImportFilesToCanvasTool(ctx, canvasToolArgString(a, "canvasId"), files, mappings,
                                                       canvasToolArgOptionalBool(a, "overwrite"),
                                                       canvasToolArgOptionalBool(a, "createParentDirs"));
       }},
      {"import_url_to_canvas",
       [this](const CancelToken& ctx, const json& a) {
         return ingress().importURLToCanvasTool(ctx, canvas_tools::canvasImportURLToolInputFromJSON(a));
       }},
      {"download_file_to_canvas",
       [this](const CancelToken& ctx, const json& a) {
         // Address and path are neighbouring strings, and the overwrite flag sits between path and
         // hash, so the argument order needs care when this signature changes. The token goes
         // along so that the download can end when the client leaves.
         return ingress().downloadFileToCanvasTool(
             ctx, canvasToolArgString(a, "canvasId"), canvasToolArgString(a, "url"), canvasToolArgString(a, "path"),
             canvasToolArgOptionalBool(a, "overwrite"), canvasToolArgString(a, "expectedSha256"),
             canvasToolArgOptionalBool(a, "createParentDirs"), canvasToolArgInt(a, "timeoutMs"));
       }},
  };
  for (const auto& [name, op] : ingressOperations) {
    const canvasFilesystemToolDefinition* d = findCanvasFilesystemTool(name);
    if (d == nullptr) continue;  // every name above is in the table
    // These operations already take the stop token, so no adapter is needed. The operation is
    // copied into fileTool's parameter, which keeps the handler independent of the local list.
    tools.push_back(fileTool(*d, op));
  }
  // 17 and 18 follow.
  for (auto& tool : canvasToolOperations::canvasCommandAndArchiveTools(*this)) tools.push_back(std::move(tool));
  // The list is moved away here, so nothing may read tools afterwards. A failure is logged and not
  // returned, since this function returns void: the caller cannot tell from it that registration
  // went wrong.
  if (auto st = server.AddTools(std::move(tools)); !st) {
    log::Error(fmt::format("canvas: registering the file tools failed: {}", st.error().text()));
  }
  // The managed process tools are registered separately and do not pass through fileTool here.
  // This runs even if adding the tools above failed, so one group can be available without the
  // other.
  canvasToolOperations::registerCanvasManagedRuntimeProcessTools(*this, server);
}

}  // namespace quarnel::canvas
