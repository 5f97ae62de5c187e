// The staged-file store: input files handed to the host before a job or feature uses them,
// each in its own folder under <base>/staging. This holds the store's folders, its
// maintenance hook and its close; staging, the ledger and the cache come with the store.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"

namespace quarnel::engine {

class FileStore {
 public:
  // Made directly by the engine with its base directory; the metadata cache starts empty.
  explicit FileStore(std::string baseDir);
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // Starts the periodic resource maintenance with the sink for its warnings. The
  // maintenance task is not part of this build yet, so this starts nothing.
  void StartMaintenance(EventSink* sink);

  // Stops the maintenance and closes the ledger once; later calls return the first result.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& stagingDir() const { return stagingDir_; }

 private:
  // Constant after construction.
  const std::string baseDir_;
  const std::string stagingDir_;  // <base>/staging

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

}  // namespace quarnel::engine
