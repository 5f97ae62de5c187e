/*
 * Converts staged files and staging requests to and from JSON. Writing fixes the key order and
 * leaves out certain empty members; reading goes through TakeString, which treats those absent
 * members as empty text, so both directions agree.
 */
#include "job_model/staged_file.h"

namespace quarnel::job_model {

namespace {

// A missing key and a null both give empty text. A value of another type makes get throw, and the
// exception passes through from_json to the caller.
std::string TakeString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

void to_json(ordered_json& j, const StagedFile& f) {
  // Replaces whatever j held before, so no old keys survive.
  j = ordered_json::object();
  j["id"] = f.id;
  j["appId"] = f.appId;
  j["name"] = f.name;
  j["path"] = f.path;
  j["size"] = f.size;
  if (!f.mime.empty()) j["mime"] = f.mime;
  if (!f.sha256.empty()) j["sha256"] = f.sha256;
  j["createdAt"] = f.createdAt;
}

void to_json(json& j, const StagedFile& f) {
  ordered_json o;
  to_json(o, f);
  // Goes through text to reuse the ordered writer; the plain json type does not keep the insertion
  // order.
  j = json::parse(o.dump());
}

void from_json(const json& j, StagedFile& f) {
  // Read into a local first, so a throw on a wrong type leaves f unchanged.
  StagedFile out;
  out.id = TakeString(j, "id");
  out.appId = TakeString(j, "appId");
  out.name = TakeString(j, "name");
  out.path = TakeString(j, "path");
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) out.size = it->get<int64_t>();
  out.mime = TakeString(j, "mime");
  out.sha256 = TakeString(j, "sha256");
  out.createdAt = TakeString(j, "createdAt");
  f = std::move(out);
}

void to_json(ordered_json& j, const StageFileRequest& r) {
  j = ordered_json::object();
  j["appId"] = r.appId;
  j["name"] = r.name;
  if (!r.dataBase64.empty()) j["dataBase64"] = r.dataBase64;
  if (!r.sourcePath.empty()) j["sourcePath"] = r.sourcePath;
  if (!r.mime.empty()) j["mime"] = r.mime;
}

void from_json(const json& j, StageFileRequest& r) {
  StageFileRequest out;
  out.appId = TakeString(j, "appId");
  out.name = TakeString(j, "name");
  out.dataBase64 = TakeString(j, "dataBase64");
  out.sourcePath = TakeString(j, "sourcePath");
  out.mime = TakeString(j, "mime");
  r = std::move(out);
}

}  // namespace quarnel::job_model
