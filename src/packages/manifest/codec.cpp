/*
 * Reads and writes the manifest through the generic record codec, adding only a prefix to decoding
 * errors.
 */
#include "packages/manifest/codec.h"

namespace quarnel::packages {

const std::vector<RuntimeRequirementSpec>& Manifest::runtimeRequirements() const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::vector<RuntimeRequirementSpec> kNone;
  return runtime ? runtime->requirements : kNone;
}

Result<Manifest> DecodeManifest(std::string_view bytes) {
  auto m = DecodeRecordJSON<Manifest>(bytes);
  if (!m) return Fail(Error::Wrap("解析 app.json 失败: ", m.error()));
  return m;
}

std::string EncodeManifest(const Manifest& manifest, int indent) { return EncodeRecordJSON(manifest, indent); }

}  // namespace quarnel::packages
