#include "data_bridge/data_bridge_service.h"

#include "base/paths.h"

namespace quarnel::data_bridge {

DataBridgeService::DataBridgeService(std::string baseDir, packages::PackageManager* packages,
                                     EventSink* sink, sqlite::Database db)
    : dir_(path::Join({baseDir, "data_bridge"})), packages_(packages), sink_(sink), db_(std::move(db)) {}

DataBridgeService::~DataBridgeService() { (void)Close(); }

bool DataBridgeService::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status DataBridgeService::Close() {
  std::call_once(closeOnce_, [this] {
    std::lock_guard lock(mu_);
    closed_ = true;
    db_.Close();
    closeResult_ = Ok();
  });
  return closeResult_;
}

Result<std::unique_ptr<DataBridgeService>> NewDataBridgeService(
    const std::string& baseDir, packages::PackageManager* packages, EventSink* sink) {
  std::string dir = path::Join({baseDir, "data_bridge"});
  for (const std::string& folder : {dir, path::Join({dir, "apps"}), path::Join({dir, "datasets"})}) {
    if (auto st = MkdirAll(folder, 0755); !st) return Fail(st.error());
  }
  auto db = sqlite::Database::Open(path::Join({dir, "system.db"}));
  if (!db) return Fail(db.error());
  return std::make_unique<DataBridgeService>(baseDir, packages, sink, std::move(*db));
}

}  // namespace quarnel::data_bridge
