// The view of an installed app that every other part of the program receives: built on each
// call from the app's manifest, its folder and its install record; nothing stores it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "packages/json_record.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// The app's launcher state, filled by the interface's app operations (never by the package
// manager).
struct SystemEntryState {
  std::string appId;
  std::string platform;
  std::string kind;
  bool exists = false;
  std::string displayName;
  std::string location;
  std::string lastError;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("appId", s.appId, kAlways);
    v("platform", s.platform, kAlways);
    v("kind", s.kind, kAlways);
    v("exists", s.exists, kAlways);
    v("displayName", s.displayName, kIfSet);
    v("location", s.location, kIfSet);
    v("lastError", s.lastError, kIfSet);
  }
};

struct InstalledApp {
  std::string appId;
  std::string name;
  std::map<std::string, std::string> nameI18n;
  std::string version;
  std::string description;
  std::map<std::string, std::string> descriptionI18n;
  std::string entry;
  std::string icon;         // as the manifest writes it
  std::string iconDataURL;  // the icon file as a data URL
  std::optional<CapabilitiesSpec> capabilities;
  std::vector<std::string> permissions;
  std::string path;         // the absolute app folder
  std::string installedAt;  // RFC 3339, may be empty
  bool dev = false;
  std::string runtimeMode;  // "remote-web", "web" or empty
  std::string signingKeyId;
  bool signatureVerified = false;
  std::string sourceStatus;
  std::string sourceLabel;
  std::string sourceDisplayName;
  std::string sourceSummary;
  std::string sourceWarning;
  std::optional<SystemEntryState> systemEntry;
  // What the interface offers for the app: the ids of its declared commands (a job needs one),
  // the open dialog of its input files, and whether its web runtime declares a setup import.
  std::vector<std::string> commands;
  std::optional<FileDialogSpec> fileDialog;
  bool webSetup = false;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    appHeadFields(v, s);
    v("iconDataURL", s.iconDataURL, kIfSet);
    v("capabilities", s.capabilities, kIfSet);
    v("permissions", s.permissions, kIfSet);
    v("path", s.path, kAlways);
    v("installedAt", s.installedAt, kAlways);
    v("dev", s.dev, kAlways);
    v("runtimeMode", s.runtimeMode, kIfSet);
    v("signingKeyId", s.signingKeyId, kIfSet);
    v("signatureVerified", s.signatureVerified, kIfSet);
    v("sourceStatus", s.sourceStatus, kIfSet);
    v("sourceLabel", s.sourceLabel, kIfSet);
    v("sourceDisplayName", s.sourceDisplayName, kIfSet);
    v("sourceSummary", s.sourceSummary, kIfSet);
    v("sourceWarning", s.sourceWarning, kIfSet);
    v("systemEntry", s.systemEntry, kIfSet);
    v("commands", s.commands, kIfSet);
    v("fileDialog", s.fileDialog, kIfSet);
    v("webSetup", s.webSetup, kIfSet);
  }
};

}  // namespace quarnel::packages
