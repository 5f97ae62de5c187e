// The data bridge: datasets and app data behind the host, with its system database
// <base>/data_bridge/system.db.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/sqlite.h"
#include "packages/package_manager.h"

namespace quarnel::data_bridge {

class DataBridgeService {
 public:
  DataBridgeService(std::string baseDir, packages::PackageManager* packages, EventSink* sink,
                    sqlite::Database db);
  ~DataBridgeService();
  DataBridgeService(const DataBridgeService&) = delete;
  DataBridgeService& operator=(const DataBridgeService&) = delete;

  // Once: stops the workers and schedulers and closes the system database; later calls
  // return the same result.
  Status Close();

  const std::string& dir() const { return dir_; }
  bool closed() const;

 private:
  // Constant after construction.
  const std::string dir_;  // <base>/data_bridge
  packages::PackageManager* const packages_;
  EventSink* const sink_;

  mutable std::mutex mu_;
  sqlite::Database db_;  // guarded by mu_; the one connection to system.db
  bool closed_ = false;  // guarded by mu_

  std::once_flag closeOnce_;
  Status closeResult_;  // written once under closeOnce_
};

// Makes "data_bridge" with its "apps" and "datasets" folders (0755) and opens system.db
// with one connection; the first failure is returned.
Result<std::unique_ptr<DataBridgeService>> NewDataBridgeService(
    const std::string& baseDir, packages::PackageManager* packages, EventSink* sink);

}  // namespace quarnel::data_bridge
