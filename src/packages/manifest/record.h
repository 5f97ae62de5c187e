// The app manifest record (app.json) and every record nested in it, each listing its keys in
// the order they are written and whether an empty value is written ("always") or left out
// ("if set"). Reading and writing rules: packages/json_record.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/json_record.h"

namespace quarnel::packages {

// A platform: os "darwin", "windows" or "linux", arch "amd64" or "arm64"; in a manifest's
// `platforms` an empty or "*" member matches any.
struct PlatformSpec {
  std::string os;
  std::string arch;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("os", s.os, kAlways);
    v("arch", s.arch, kAlways);
  }
};

// One filter of the open dialog for input files.
struct FileDialogFilter {
  std::string displayName;
  std::string pattern;  // handed to the open dialog unchanged ("*.png;*.jpg"); required
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("displayName", s.displayName, kAlways);
    v("pattern", s.pattern, kAlways);
  }
};

// The open dialog in which the user picks the app's input files.
struct FileDialogSpec {
  std::string title;
  std::vector<FileDialogFilter> filters;  // at least one when declared
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("title", s.title, kIfSet);
    v("filters", s.filters, kIfSet);
  }
};

// One dependency of the app's own environment, in display order.
struct EnvironmentDependencySpec {
  std::string id;  // unique; "python" names the Python runtime itself
  std::string label;
  std::string color;
  std::string name;  // required
  std::string desc;
  bool isSystem = false;  // the user installs it; the host installs nothing
  std::string cmd;
  std::string checkScript;            // Python source run with "-c"; its output is the version
  std::vector<std::string> packages;  // Python packages an install brings in
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("id", s.id, kAlways);
    v("label", s.label, kAlways);
    v("color", s.color, kAlways);
    v("name", s.name, kAlways);
    v("desc", s.desc, kAlways);
    v("isSystem", s.isSystem, kAlways);
    v("cmd", s.cmd, kAlways);
    v("checkScript", s.checkScript, kIfSet);
    v("packages", s.packages, kIfSet);
  }
};

struct EnvironmentSpec {
  std::vector<EnvironmentDependencySpec> dependencies;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("dependencies", s.dependencies, kIfSet);
  }
};

// One managed runtime component the app needs ("base-runtime", "video-runtime", ...).
struct RuntimeRequirementSpec {
  std::string id;
  bool optional = false;  // the app runs without it
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("id", s.id, kAlways);
    v("optional", s.optional, kIfSet);
  }
};

// A shared HTTPS service the web app reaches through the host.
struct WebSharedServiceSpec {
  std::string url;  // an explicit HTTPS folder entry
  std::vector<std::string> actions;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("url", s.url, kAlways);
    v("actions", s.actions, kAlways);
  }
};

// One prebuilt backend for one platform, under "backend/<os>-<arch>/".
struct WebNativeTarget {
  std::string os;
  std::string arch;
  std::string executable;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("os", s.os, kAlways);
    v("arch", s.arch, kAlways);
    v("executable", s.executable, kAlways);
  }
};

// A user folder the web app asks to read or write.
struct WebDataDirectorySpec {
  std::string id;  // ^[a-z][a-z0-9_]{0,31}$, unique
  std::string label;
  std::map<std::string, std::string> labelI18n;
  std::string access;  // "read" or "read-write"
  bool optional = false;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("id", s.id, kAlways);
    v("label", s.label, kAlways);
    v("labelI18n", s.labelI18n, kIfSet);
    v("access", s.access, kAlways);
    v("optional", s.optional, kIfSet);
  }
};

// One rule deriving a data directory's folder from the imported settings file.
struct WebSetupDirectorySpec {
  std::string id;  // a declared data directory
  std::string jsonKey;
  std::string fromDirectory;  // an earlier rule's id
  int64_t parentLevels = 0;   // 0 to 4
  std::string relativePath;
  std::vector<std::string> requiredPaths;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("id", s.id, kAlways);
    v("jsonKey", s.jsonKey, kIfSet);
    v("fromDirectory", s.fromDirectory, kIfSet);
    v("parentLevels", s.parentLevels, kIfSet);
    v("relativePath", s.relativePath, kIfSet);
    v("requiredPaths", s.requiredPaths, kIfSet);
  }
};

// A JSON settings file the user imports before (or, deferred, after) the first start.
struct WebSetupSpec {
  std::string fileLabel;
  std::map<std::string, std::string> fileLabelI18n;
  std::string format;       // "json-object" (also when empty) or "wcdb-key-bundle"
  std::string privatePath;  // relative, ending in ".json", in the app's private data
  std::vector<WebSetupDirectorySpec> directories;
  bool deferred = false;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("fileLabel", s.fileLabel, kAlways);
    v("fileLabelI18n", s.fileLabelI18n, kIfSet);
    v("format", s.format, kIfSet);
    v("privatePath", s.privatePath, kAlways);
    v("directories", s.directories, kAlways);
    v("deferred", s.deferred, kIfSet);
  }
};

// A web app's local backend, served on the app's loopback origin.
struct WebRuntimeSpec {
  bool requireHostSession = false;
  std::optional<WebSharedServiceSpec> sharedService;
  std::string executable;  // a runtime name or a package-relative path
  std::vector<WebNativeTarget> nativeTargets;
  std::vector<std::string> args;
  std::string workingDir;
  std::string entryPath;
  std::string readyPath;
  int64_t startupTimeoutMs = 0;  // 0 to 60000; 0 is the web-app service's default
  std::string network;           // "loopback" (or empty) or "internet"
  std::vector<std::string> pythonPath;
  std::string pythonAdapter;  // "http-server"
  std::vector<WebDataDirectorySpec> dataDirectories;
  std::optional<WebSetupSpec> setup;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("requireHostSession", s.requireHostSession, kIfSet);
    v("sharedService", s.sharedService, kIfSet);
    v("executable", s.executable, kAlways);
    v("nativeTargets", s.nativeTargets, kIfSet);
    v("args", s.args, kIfSet);
    v("workingDir", s.workingDir, kIfSet);
    v("entryPath", s.entryPath, kIfSet);
    v("readyPath", s.readyPath, kIfSet);
    v("startupTimeoutMs", s.startupTimeoutMs, kIfSet);
    v("network", s.network, kIfSet);
    v("pythonPath", s.pythonPath, kIfSet);
    v("pythonAdapter", s.pythonAdapter, kIfSet);
    v("dataDirectories", s.dataDirectories, kIfSet);
    v("setup", s.setup, kIfSet);
  }
};

// The app is a remote website shown in the remote web view.
struct RemoteWebRuntimeSpec {
  std::string authorization;  // "" or "quarnel"
  std::string url;            // start URL
  std::vector<std::string> allowedOrigins;
  std::string storage;  // "persistent" (also when empty) or "ephemeral"
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("authorization", s.authorization, kIfSet);
    v("url", s.url, kAlways);
    v("allowedOrigins", s.allowedOrigins, kIfSet);
    v("storage", s.storage, kIfSet);
  }
};

struct RuntimeSpec {
  std::vector<RuntimeRequirementSpec> requirements;
  std::optional<WebRuntimeSpec> web;
  std::optional<RemoteWebRuntimeSpec> remoteWeb;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("requirements", s.requirements, kIfSet);
    v("web", s.web, kIfSet);
    v("remoteWeb", s.remoteWeb, kIfSet);
  }
};

// A fixed HTTPS page the form-prefill adapter may open.
struct BrowserTargetSpec {
  std::string id;
  std::string url;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("id", s.id, kAlways);
    v("url", s.url, kAlways);
  }
};

struct BrowserCapabilitiesSpec {
  std::vector<std::string> profiles;  // "mdac-registration-v1", "form-prefill-v1"
  std::vector<BrowserTargetSpec> targets;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("profiles", s.profiles, kAlways);
    v("targets", s.targets, kIfSet);
  }
};

struct AICapabilitiesSpec {
  bool required = false;
  std::vector<std::string> features;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("required", s.required, kIfSet);
    v("features", s.features, kIfSet);
  }
};

// The app's own local database, kept by the data bridge.
struct DataBridgeLocalSpec {
  bool enabled = false;
  std::string dbFile;
  std::string schemaEntry;
  int64_t schemaVersion = 0;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("enabled", s.enabled, kIfSet);
    v("dbFile", s.dbFile, kIfSet);
    v("schemaEntry", s.schemaEntry, kIfSet);
    v("schemaVersion", s.schemaVersion, kIfSet);
  }
};

struct DataBridgeCapabilitiesSpec {
  bool required = false;
  std::vector<std::string> datasets;
  std::vector<std::string> actions;
  std::string mode;  // "read", "write" or "export"
  std::optional<DataBridgeLocalSpec> local;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("required", s.required, kIfSet);
    v("datasets", s.datasets, kIfSet);
    v("actions", s.actions, kIfSet);
    v("mode", s.mode, kIfSet);
    v("local", s.local, kIfSet);
  }
};

struct NotificationCapabilitiesSpec {
  bool required = false;
  std::string reason;
  std::vector<std::string> capabilities;  // "send", "schedule" (or "notification.<kind>")
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("required", s.required, kIfSet);
    v("reason", s.reason, kIfSet);
    v("capabilities", s.capabilities, kIfSet);
  }
};

struct CapabilitiesSpec {
  std::optional<BrowserCapabilitiesSpec> browser;
  std::optional<AICapabilitiesSpec> ai;
  std::optional<DataBridgeCapabilitiesSpec> dataBridge;
  std::optional<NotificationCapabilitiesSpec> notification;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("browser", s.browser, kIfSet);
    v("ai", s.ai, kIfSet);
    v("dataBridge", s.dataBridge, kIfSet);
    v("notification", s.notification, kIfSet);
  }
};

// One declared command of an app ("commands" of app.json, keyed by command id).
struct CommandSpec {
  std::string executable;                 // what to start; required
  std::vector<std::string> baseArgs;      // the first arguments; no NUL character
  std::string workingDir;                 // relative to the app's folder; "" or "." is the folder
  std::vector<std::string> allowedFlags;  // flag names the app's front end may pass
  std::string inputMode;                  // "sequence", "none" or empty
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("executable", s.executable, kAlways);
    v("baseArgs", s.baseArgs, kAlways);
    v("workingDir", s.workingDir, kIfSet);
    v("allowedFlags", s.allowedFlags, kAlways);
    v("inputMode", s.inputMode, kIfSet);
  }
};

// The keys that name and describe an app, in the order both the manifest and the installed
// app's view write them.
template <class V, class Self>
void appHeadFields(V& v, Self& s) {
  v("appId", s.appId, kAlways);
  v("name", s.name, kAlways);
  v("nameI18n", s.nameI18n, kIfSet);
  v("version", s.version, kAlways);
  v("description", s.description, kIfSet);
  v("descriptionI18n", s.descriptionI18n, kIfSet);
  v("entry", s.entry, kAlways);
  v("icon", s.icon, kIfSet);
}

// The manifest, the top-level object of app.json. A plain value: every read returns a fresh one.
struct Manifest {
  int64_t schemaVersion = 0;  // only 1 is accepted
  std::string appId;
  std::string name;
  std::map<std::string, std::string> nameI18n;  // locale ("en-US") to localised name
  std::string version;
  std::string description;
  std::map<std::string, std::string> descriptionI18n;
  // Package-relative path of the app's page; a remote-web app without one reads as "app.json".
  std::string entry;
  std::string icon;
  std::string minQuarnelVersion;
  std::vector<PlatformSpec> platforms;  // empty: every platform
  std::optional<FileDialogSpec> fileDialog;
  std::optional<EnvironmentSpec> environment;
  std::optional<RuntimeSpec> runtime;
  std::optional<CapabilitiesSpec> capabilities;
  std::map<std::string, CommandSpec> commands;  // command id to its declaration
  std::vector<std::string> permissions;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("schemaVersion", s.schemaVersion, kAlways);
    appHeadFields(v, s);
    v("minQuarnelVersion", s.minQuarnelVersion, kAlways);
    v("platforms", s.platforms, kAlways);
    v("fileDialog", s.fileDialog, kIfSet);
    v("environment", s.environment, kIfSet);
    v("runtime", s.runtime, kIfSet);
    v("capabilities", s.capabilities, kIfSet);
    v("commands", s.commands, kAlways);
    v("permissions", s.permissions, kAlways);
  }

  // The runtime's managed components (empty without a runtime record).
  const std::vector<RuntimeRequirementSpec>& runtimeRequirements() const;
  // The web and remote-web declarations, or nullptr when not declared.
  const WebRuntimeSpec* web() const { return runtime && runtime->web ? &*runtime->web : nullptr; }
  const RemoteWebRuntimeSpec* remoteWeb() const {
    return runtime && runtime->remoteWeb ? &*runtime->remoteWeb : nullptr;
  }
};

}  // namespace quarnel::packages
