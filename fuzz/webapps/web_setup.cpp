// Any bytes as the JSON setup file a user picks for a web app, read the way the import reads
// one (the top-level object, and for a key bundle the shape of every entry), then shown the
// way the plan is shown. The first byte picks the declared format. Whatever the bytes: the
// read passes or fails with a message; neither a failure nor the plan as shown ever holds a
// key of the bundle.
#include "base/json.h"
#include "fuzz_input.h"
#include "webapps/web/setup.h"

namespace {

using quarnel::fuzz::Broken;
namespace web = quarnel::webapps::web;

// The key texts of the bundle's entries (those long enough to recognise).
std::vector<std::string> keysOf(const quarnel::json& object) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : object.items()) {
    if (!value.is_object()) continue;
    auto it = value.find("enc_key");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>().size() >= 16) {
      keys.push_back(it->get<std::string>());
    }
  }
  return keys;
}

void neverShows(const std::string& text, const std::vector<std::string>& keys, const char* where) {
  for (const auto& k : keys) {
    if (text.find(k) != std::string::npos) Broken(std::string("a key is shown in ") + where);
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(web_setup) {
  if (input.empty()) return;
  const std::string format = (input[0] & 1) ? "wcdb-key-bundle" : "json";
  const std::string contents = input.substr(1);
  const quarnel::json raw = quarnel::json::parse(contents, nullptr, false);
  const std::vector<std::string> keys = raw.is_object() ? keysOf(raw) : std::vector<std::string>{};

  auto parsed = web::parseWebSetupContents(contents, format);
  if (!parsed) {
    if (parsed.error().text().empty()) Broken("failure without a message");
    neverShows(parsed.error().text(), keys, "the failure");
    return;
  }
  if (!parsed->is_object()) Broken("setup accepted that is not an object");
  web::WebSetupPlan plan;
  plan.filename = "setup.json";
  plan.contents = contents;
  plan.metadata = *parsed;
  neverShows(plan.ToJSON().dump(), keys, "the plan");
  neverShows(plan.String(), keys, "the plan's text");
  std::map<std::string, std::string> translations;
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_string() && translations.size() < 8) translations[name] = value.get<std::string>();
  }
  (void)web::WebSetupLabel("label", translations, "zh-CN");
  (void)web::WebSetupLabel("label", translations, "en-US");
}
