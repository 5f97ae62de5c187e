// The job runner: runs declared commands of installed apps as jobs under <base>/jobs.
// This holds what the runner is made with, its close and the index-rebuild hook; running
// jobs and the job index come with the runner.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"
#include "packages/package_manager.h"

namespace quarnel::engine {

class FileStore;

class Runner {
 public:
  Runner(std::string baseDir, packages::PackageManager* packages, FileStore* files, EventSink* sink);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the one-time rebuild of the job index from the job folders. The index is not
  // part of this build yet, so this starts nothing.
  void StartIndexRebuild();

  // Stops new jobs, cancels running ones and closes the index once; later calls return the
  // first result.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& jobsDir() const { return jobsDir_; }
  bool closed() const;

 private:
  // Constant after construction.
  const std::string baseDir_;
  const std::string jobsDir_;                 // <base>/jobs
  packages::PackageManager* const packages_;  // not owned
  FileStore* const files_;                    // not owned; may be null
  EventSink* const sink_;                     // may be null

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

std::unique_ptr<Runner> NewRunner(const std::string& baseDir, packages::PackageManager* packages,
                                  FileStore* files, EventSink* sink);

}  // namespace quarnel::engine
