// Any bytes as an app.json, read by the one manifest reader every service uses: decoding and
// the rules either fail with a message or give a manifest whose written form reads back to
// the same written form.
#include "fuzz_input.h"
#include "packages/manifest/codec.h"
#include "packages/manifest/validate.h"

QUARNEL_FUZZ_TARGET(app_manifest) {
  using quarnel::fuzz::Broken;
  using namespace quarnel::packages;
  auto decoded = DecodeManifest(input);
  if (!decoded) {
    if (decoded.error().text().empty()) Broken("decode failure without a message");
    return;
  }
  const std::string once = EncodeManifest(*decoded, 2);
  auto again = DecodeManifest(once);
  if (!again) Broken("written manifest does not decode: " + again.error().text());
  if (EncodeManifest(*again, 2) != once) Broken("written manifest changes when read back");
  auto parsed = ParseManifest(input);
  if (!parsed) {
    if (parsed.error().text().empty()) Broken("rule failure without a message");
    return;
  }
  if (auto st = ValidateManifest(*parsed); !st) Broken("parsed manifest fails its own rules: " + st.error().text());
}
