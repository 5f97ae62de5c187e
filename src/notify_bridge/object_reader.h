// The reader of the bridge's JSON records: one object's members into a record's fields,
// keeping the first member of a wrong type as the failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::notify_bridge {

// Reads the members of one JSON object into a record. Missing keys and nulls leave the
// field empty; the first value of another type is kept as the failure.
class ObjectReader {
 public:
  ObjectReader(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object()) fail("", "an object");
  }

  void text(const char* key, std::string& out) {
    if (const json* v = member(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key, "a string");
      }
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = member(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key, "a boolean");
      }
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* v = member(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        fail(key, "an integer");
      }
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    if (const json* v = member(key)) {
      if (!v->is_array()) return fail(key, "a list of strings");
      std::vector<std::string> values;
      for (const auto& item : *v) {
        if (item.is_null()) {
          values.emplace_back();
        } else if (item.is_string()) {
          values.push_back(item.get<std::string>());
        } else {
          return fail(key, "a list of strings");
        }
      }
      out = std::move(values);
    }
  }
  void object(const char* key, json& out) {
    if (const json* v = member(key)) {
      if (v->is_object()) {
        out = *v;
      } else {
        fail(key, "an object");
      }
    }
  }
  // The member when present and not null (nullptr otherwise, or once a failure is kept).
  const json* member(const char* key) {
    if (!error_.empty() || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(std::string_view key, std::string_view expected) {
    if (!error_.empty()) return;
    std::string at = where_;
    if (!key.empty()) at += at.empty() ? std::string(key) : "." + std::string(key);
    error_ = fmt::format("json: {} must be {}", at.empty() ? "value" : at, expected);
  }
  void adopt(const Status& st) {
    if (!st && error_.empty()) error_ = st.error().text();
  }
  Status status() const {
    if (error_.empty()) return Ok();
    return Fail(error_);
  }
  const std::string& where() const { return where_; }

 private:
  const json& j_;
  std::string where_;
  std::string error_;
};

}  // namespace quarnel::notify_bridge
