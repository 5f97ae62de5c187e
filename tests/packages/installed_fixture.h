// Apps for the package manager and import tests: app folders written straight into a base
// folder, ZIP packages made by Python's zipfile, and signed containers written by our writer
// around them, signed with this machine's identity or with test keys.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json.h"
#include "packages/container/container_fixture.h"
#include "packages/package_manager.h"
#include "packages/signer.h"
#include "testlib/test_support.h"

namespace quarnel::packages::testing {

struct AppSpec {
  std::string appId = "demo";
  std::string name = "Demo";
  std::string version = "1.2.0";
  std::string entry = "index.html";
  json extra = json::object();  // further manifest keys, merged over the defaults
  std::map<std::string, std::string> files;  // further files of the package
};

inline json AppManifest(const AppSpec& s) {
  json j{{"schemaVersion", 1},
         {"appId", s.appId},
         {"name", s.name},
         {"version", s.version},
         {"entry", s.entry},
         {"commands", {{"hello", {{"executable", "/bin/sh"}, {"baseArgs", {"hello.sh"}}}}}}};
  for (auto& [k, v] : s.extra.items()) j[k] = v;
  return j;
}

// The package's files: app.json, the entry page, the command's script and the extras.
inline std::map<std::string, std::string> AppFiles(const AppSpec& s) {
  std::map<std::string, std::string> files{
      {"app.json", AppManifest(s).dump(2)},
      {s.entry, "<!doctype html><title>" + s.name + " " + s.version + "</title>"},
      {"hello.sh", "echo \"hello from " + s.appId + " $*\"\n"},
  };
  for (const auto& [k, v] : s.files) files[k] = v;
  return files;
}

// Writes the app's folder into <base>/apps/<dir>.
inline void WriteAppFolder(const std::string& base, const std::string& dir, const AppSpec& s) {
  for (const auto& [name, data] : AppFiles(s)) {
    quarnel::testing::WriteFileOrDie(base + "/apps/" + dir + "/" + name, data);
  }
}

// A signed container of the app. `metaEdit` changes the container's meta after it is filled
// from the app's description `s`.
inline void MakeSignedPackage(const quarnel::testing::TempDir& tmp, const std::string& out, const SecretBytes& key,
                              const std::string& keyId, const AppSpec& s, const std::string& password = "",
                              std::function<void(QNAppMeta&)> metaEdit = nullptr) {
  const std::string zip = tmp.Sub("payload-" + s.appId + "-" + s.version + ".zip");
  MakeZip(tmp, zip, AppFiles(s));
  ContainerSpec spec;
  spec.zipPath = zip;
  spec.password = password;
  spec.keyId = keyId;
  spec.edit = [&](QNAppHeader&, QNAppMeta& meta) {
    meta.appId = s.appId;
    meta.name = s.name;
    meta.version = s.version;
    meta.entry = s.entry;
    meta.publisher = "  Test Publisher ";
    if (metaEdit) metaEdit(meta);
  };
  WriteContainer(out, key, spec);
}

// This machine's identity in `base` (made when missing) with its private key.
inline ResolvedSigningIdentity OwnIdentity(const std::string& base) {
  QNAppSignerService signer(base);
  auto made = signer.CreateIdentity(false);
  EXPECT_TRUE(made) << made.error().message();
  auto resolved = signer.resolveSigningIdentity();
  EXPECT_TRUE(resolved) << resolved.error().message();
  return resolved ? std::move(*resolved) : ResolvedSigningIdentity{};
}

// Folders directly below <base>/staging.
inline std::vector<std::string> StagingEntries(const std::string& base) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base + "/staging", ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace quarnel::packages::testing
