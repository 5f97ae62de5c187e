// A small npm registry on loopback for tests that run npm: packuments and tarballs of
// test-made packages, served by a python3 child on a random free port.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/spawn.h"

namespace quarnel::testing {

// Makes package tarballs and their packument entries (integrity from the file) under `dir`
// and serves them once started.
class TestRegistry {
 public:
  explicit TestRegistry(const std::string& dir) : dir_(dir) {}
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Adds `name`@`version` with package.json (the extra manifest members, name and version)
  // and the files; call after Start, whose port the tarball addresses name.
  void AddPackage(const std::string& name, const std::string& version, const std::map<std::string, std::string>& files,
                  json extraManifest = json::object());
  // "" when serving, else why not.
  std::string Start();
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<proc::Child> child_;
  std::map<std::string, json> packuments_;
};

}  // namespace quarnel::testing
