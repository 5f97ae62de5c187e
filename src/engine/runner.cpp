#include "engine/runner.h"

#include "base/paths.h"

namespace quarnel::engine {

Runner::Runner(std::string baseDir, packages::PackageManager* packages, FileStore* files,
               EventSink* sink)
    : baseDir_(std::move(baseDir)),
      jobsDir_(path::Join({baseDir_, "jobs"})),
      packages_(packages),
      files_(files),
      sink_(sink) {}

Runner::~Runner() { (void)Close(); }

void Runner::StartIndexRebuild() {}

bool Runner::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status Runner::Close() {
  std::call_once(closeOnce_, [this] {
    std::lock_guard lock(mu_);
    closed_ = true;
    closeResult_ = Ok();
  });
  return closeResult_;
}

std::unique_ptr<Runner> NewRunner(const std::string& baseDir, packages::PackageManager* packages,
                                  FileStore* files, EventSink* sink) {
  return std::make_unique<Runner>(baseDir, packages, files, sink);
}

}  // namespace quarnel::engine
