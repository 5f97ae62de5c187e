// The interface's data bridge operations: settings and the MySQL copy of the bridge database,
// apps' local databases, data sources, datasets, actions, sync jobs, the query log, grants and
// permission checks, and the app-facing data calls, each forwarded to the data bridge service;
// the save dialog that picks a SQLite path for the bridge database and the open dialog that
// picks a file source's file.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"

namespace quarnel::app {

class App;

inline constexpr const char* kDataBridgeUnavailable = "Data Bridge 服务不可用";
inline constexpr const char* kDataBridgeChooseDBTitle = "选择 Data Bridge SQLite 文件";
inline constexpr const char* kDataBridgeDBFilterName = "SQLite Database (*.sqlite;*.db)";
inline constexpr const char* kDataBridgeDBFilterPattern = "*.sqlite;*.db";
inline constexpr const char* kDataBridgeDefaultDBFile = "bridge.sqlite";
// The requester of sync jobs the interface starts.
inline constexpr const char* kDataBridgeDesktopRequester = "desktop-user";

// The save dialog's proposal for a typed database path: its last element and, when its folder
// exists, that folder; "bridge.sqlite" and no folder for a text that does not expand.
DialogOptions dataBridgeDBPathDialog(std::string_view current);

// The open dialog for a file source's file: the file kinds the source type reads (CSV,
// Excel or SQLite) and, when the typed path's folder exists, that folder. Fails for a type
// that reads no file.
Result<DialogOptions> dataBridgeSourceFileDialog(std::string_view sourceType, std::string_view current);

// Adds the DataBridge* operations to the table.
void bindDataBridgeOperations(App& app, OperationTable& table);

}  // namespace quarnel::app
