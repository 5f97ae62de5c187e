// Scratch folders of commands: the sanitised bucket name, the test that keeps a folder whose
// path the command's output mentions, the queue records of folders awaiting removal, and the
// sweeper that removes them in small steps that cannot be led outside the folder.
#pragma once

#include <dirent.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/remove_tree.h"
#include "commands/runtime_result.h"

namespace quarnel::commands {

// Trimmed; empty gives "unknown". ASCII letters, digits, "-" and "_" are kept, every other
// character (a whole UTF-8 sequence, or one invalid byte) becomes one "_"; at most 80 bytes.
std::string sanitizeCommandID(std::string_view text);

// True when the result's standard output or error contains the path, or, in any letter case,
// the path's last element.
bool commandRuntimeResultReferencesTemp(const std::string& scratchPath, const commandRuntimeResult& result);

// True when the path lies inside `tmpRoot` and every component from `tmpRoot` down to it
// exists and is not a symbolic link.
bool commandTempPathInside(const std::string& tmpRoot, const std::string& scratchPath);

// Makes a scratch folder <tmp>/<bucket>/<folder> with its missing parents (mode 0700). The
// sweeper removes a bucket once its last folder is gone; it never does so between the
// making of the bucket and of the folder in it.
Status makeCommandScratchFolder(const std::string& scratchPath);

// A queue record: the scratch folder to remove, kept as cleanup/<folder name>.json.
struct commandTempCleanupRecord {
  std::string path;        // absolute path of the scratch folder
  std::string executable;  // the program the command started; for diagnosis only
  bool recoveryVerified = false;  // set by the sweeper before its first removal step
};
// Compact JSON, empty members left out.
std::string encodeCommandTempCleanupRecord(const commandTempCleanupRecord& record);
Result<commandTempCleanupRecord> decodeCommandTempCleanupRecord(std::string_view text);

// True when the record named `recordName` may remove `scratchPath`: inside `tmpRoot` with no
// missing or linked component, exactly <bucket>/<folder> below it, the folder named as the
// record, and the folder a command's ("cmd-") or a managed process's ("process-").
bool validCommandTempCleanupPath(const std::string& tmpRoot, const std::string& scratchPath,
                                 const std::string& recordName);

// The allowance of one sweep: removals left, a deadline, and the service's closed signal.
class commandTempCleanupBudget final : public RemovalBudget {
 public:
  commandTempCleanupBudget(int removals, std::chrono::steady_clock::time_point deadline, std::stop_token closed)
      : removals_(removals), deadline_(deadline), closed_(std::move(closed)) {}
  bool exhausted() const override {
    return removals_ <= 0 || std::chrono::steady_clock::now() > deadline_ || closed_.stop_requested();
  }
  void spend() override { --removals_; }
  int removalsLeft() const { return removals_; }

 private:
  int removals_;
  std::chrono::steady_clock::time_point deadline_;
  std::stop_token closed_;
};

// The outcome of one removal step: whether the entry is gone, and the failure met.
using commandTempRemoval = TreeRemoval;

// Removes as much of a scratch folder as the budget allows (RemoveTreeAt): its parent folder
// is opened once and every later step goes through descriptors that never follow a symbolic
// link (a link inside is deleted as a link) and never leave the folder; a folder replaced
// between the first look and the opening is refused. A missing folder is gone.
commandTempRemoval removeCommandTempBatch(const std::string& scratchPath, RemovalBudget& budget);

// The sweeper's state: the scan of the cleanup folder (kept open between sweeps so that a
// pass resumes where it stopped) and the record being worked on.
class commandTempSweeper {
 public:
  // Removals and the time one sweep may spend.
  static constexpr int kRemovalsPerSweep = 200;
  static constexpr std::chrono::milliseconds kSweepTime{50};

  commandTempSweeper(std::string tmpDir, std::string cleanupDir, std::stop_token closed);
  ~commandTempSweeper();
  commandTempSweeper(const commandTempSweeper&) = delete;
  commandTempSweeper& operator=(const commandTempSweeper&) = delete;

  // One sweep: true when it stopped because its budget or step limit ran out (more may
  // remain), false when there is nothing more to do for now.
  bool sweep();
  // Closes and forgets the open scan.
  void closeScan();

 private:
  bool sweepLocked();

  const std::string tmpDir_;
  const std::string cleanupDir_;
  const std::stop_token closed_;

  std::mutex mu_;
  DIR* scan_ = nullptr;   // guarded by mu_: the open scan of the cleanup folder
  std::string current_;   // guarded by mu_: the record being worked on
};

}  // namespace quarnel::commands
