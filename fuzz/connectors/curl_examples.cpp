// A pasted text of cURL examples (and, after a NUL byte, the token text typed beside it), read
// by the cloud service's example parser: the command blocks, the shell words, the options, the
// credentials wherever they are. The parse fails with a message or gives at most 20 examples,
// and a plain credential it found never appears in the display copy or in a stored example.
#include <cctype>

#include "base/json.h"
#include "connectors/cloud/cloud_examples.h"
#include "fuzz_input.h"

namespace {

bool plainSecret(const std::string& s) {
  if (s.size() < 8) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

QUARNEL_FUZZ_TARGET(curl_examples) {
  using quarnel::fuzz::Broken;
  using namespace quarnel::connectors;
  const size_t nul = input.find('\0');
  const std::string_view text = std::string_view(input).substr(0, nul);
  const std::string_view token = nul == std::string::npos ? std::string_view() : std::string_view(input).substr(nul + 1);
  auto parsed = parseCloudInstructions(text, token);
  if (!parsed) {
    if (parsed.error().text().empty()) Broken("failure without a message");
    return;
  }
  if (parsed->config.Examples.size() > kCloudMaxExamples) Broken("more examples than the limit");
  if (parsed->token.find('\n') != std::string::npos) Broken("token with a line break");
  if (plainSecret(parsed->token)) {
    if (parsed->config.Instructions.find(parsed->token) != std::string::npos) Broken("token left in the display copy");
    for (const auto& e : parsed->config.Examples) {
      const std::string stored = canvasCloudRequestExampleToJSON(e).dump();
      if (stored.find(parsed->token) != std::string::npos) Broken("token left in a stored example: " + stored);
      auto back = canvasCloudRequestExampleFromJSON(quarnel::json::parse(stored));
      if (!back) Broken("stored example does not read back: " + back.error().text());
      if (!(*back == e)) Broken("stored example reads back different: " + stored);
    }
  }
  // The pieces on their own, as the interface's live check calls them.
  if (auto words = cloudShellWords(text); words) {
    for (const auto& w : *words) (void)cloudURLEncodeData(w);
  }
}
