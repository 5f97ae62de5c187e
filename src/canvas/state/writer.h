// The Canvas state files and the one ordered background writer that writes them.
//
// "state.json" in the Canvas root holds the MCP configuration, the current project id, the
// recent list and the tool-call log; each project has its own file in "project_state". Every
// persistence hands its writes to the writer as one request; requests are numbered under the
// service lock, admitted to a queue of 16 strictly in that order, and written by one worker,
// so a later state of a file is never overwritten by an earlier one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "canvas/service/recent.h"
#include "canvas_model/types.h"
#include "canvas/mcp/config.h"

namespace quarnel::canvas {

inline constexpr int kCanvasStateSchemaVersion = 2;
inline constexpr const char* kCanvasStateWriterClosed = "Canvas 状态写入器已关闭";

// The content of "state.json". Projects are never written here; a file of the first layout
// held them under "projects", which loading moves into their own files.
struct canvasStateFile {
  int schemaVersion = 0;                             // omit when 0; written as 2
  mcp::CanvasMCPConfig config;                       // always; tunnel secrets emptied
  std::string currentProjectId;                      // omit
  std::vector<CanvasRecentProject> recentProjects;  // omit; display order
  std::vector<CanvasLogEntry> logs;                  // omit; newest first
};

void to_json(ordered_json& j, const canvasStateFile& v);

// One file to write: the target path and the record written there. The texts of a project's
// workspace stand in the payload as references (JSONTextReference) to the shared texts in
// `texts`, and are escaped straight from there into the file.
struct canvasStateWrite {
  std::string path;
  ordered_json payload;
  JSONTexts texts;
};

// Writes one state file; the default is writeJSONFileAtomic (with the texts).
using canvasStateWriteFunc =
    std::function<Status(const std::string& path, const ordered_json& payload, const JSONTexts& texts)>;

// The project's JSON form for its state file, with every non-empty workspace text as a
// reference to the shared text appended to `texts`: the record is encoded once, and no text
// is copied into the document.
ordered_json encodeCanvasProjectForState(const CanvasProject& project, JSONTexts& texts);

// One request: its revision, its writes in order, and the slot that receives its result.
struct canvasStateWriteRequest {
  uint64_t revision = 0;
  std::vector<canvasStateWrite> writes;
  std::promise<Status> done;
  std::shared_future<Status> result;
};

class canvasStateWriter {
 public:
  static constexpr size_t kQueueCapacity = 16;

  // Starts the worker; an empty function writes with writeJSONFileAtomic.
  explicit canvasStateWriter(canvasStateWriteFunc write = nullptr);
  ~canvasStateWriter();
  canvasStateWriter(const canvasStateWriter&) = delete;
  canvasStateWriter& operator=(const canvasStateWriter&) = delete;

  // Numbers a new request (call under the service lock, so revisions follow the calls);
  // fails with "Canvas 状态写入器已关闭" once the writer is closed.
  Result<std::shared_ptr<canvasStateWriteRequest>> prepare(std::vector<canvasStateWrite> writes);
  // Puts the request into the queue once every lower revision is in and a place is free.
  // Call without the service lock.
  void enqueue(const std::shared_ptr<canvasStateWriteRequest>& request);
  // Stops accepting requests, lets every prepared one in, drains the queue and waits for the
  // worker. Any number of calls; each returns once the worker has ended.
  void close();
  // Requests waiting in the queue now.
  size_t queueLength();

 private:
  void run();

  const canvasStateWriteFunc write_;

  std::mutex mu_;
  std::condition_variable changed_;  // the queue or the submission counter moved
  std::deque<std::shared_ptr<canvasStateWriteRequest>> queue_;  // guarded by mu_
  uint64_t revision_ = 0;        // guarded by mu_; last revision handed out
  uint64_t nextSubmission_ = 1;  // guarded by mu_; revision allowed into the queue next
  bool closed_ = false;          // guarded by mu_; no further requests
  bool queueClosed_ = false;     // guarded by mu_; the worker ends once the queue is empty
  bool done_ = false;            // guarded by mu_; the worker has ended
  std::thread worker_;
};

}  // namespace quarnel::canvas
