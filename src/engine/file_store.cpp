#include "engine/file_store.h"

#include "base/paths.h"

namespace quarnel::engine {

FileStore::FileStore(std::string baseDir)
    : baseDir_(std::move(baseDir)), stagingDir_(path::Join({baseDir_, "staging"})) {}

FileStore::~FileStore() { (void)Close(); }

void FileStore::StartMaintenance(EventSink*) {}

Status FileStore::Close() {
  std::call_once(closeOnce_, [this] { closeResult_ = Ok(); });
  return closeResult_;
}

}  // namespace quarnel::engine
