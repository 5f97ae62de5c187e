// One inspect-apply-verify round of form prefill on a 64-field HTTPS form: through the
// program's automation call into a remote view (headless Chromium over the DevTools pipe),
// beside the same adapter run by playwright-core in an isolated world of the same Chromium
// (bench/prefill_playwright.mjs). Prints the median round of each and their ratio.
//
// Usage: prefill_round [--rounds N]   (default 30)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/test_support.h"
#include "testlib/tls_origin.h"
#include "webapps/automation/prefill_fill.h"
#include "webapps/remote/cdp_browser.h"
#include "webapps/remote/native.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

// Answers every request at once without a user, so no dialog can hold up a round: message dialogs
// get their cancel button, and file dialogs an empty choice.
class QuietHost : public webapps::remote::RemoteViewHost {
 public:
  bool HasShell() override { return true; }
  Result<webapps::remote::RemoteDialogAnswer> MessageDialog(const webapps::remote::RemoteMessageDialog& d) override {
    return webapps::remote::RemoteDialogAnswer{d.cancelButton, ""};
  }
  Result<std::string> SaveFileDialog(const std::string&) override { return std::string(); }
  Result<std::vector<std::string>> OpenFilesDialog(bool) override { return std::vector<std::string>{}; }
  Result<std::string> OpenFolderDialog() override { return std::string(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  void LogWarning(std::string_view) override {}
};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: with 30 rounds, index 15, the 16th smallest. The list must not be empty,
// which main ensures by running at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int fail(const std::string& why) {
  fmt::print(stderr, "prefill_round: {}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    // Text that is not a number reads as 0 and is raised to 1.
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
  }
  quarnel::testing::TempDir dir;
  std::string error;
  auto site = quarnel::testing::TlsOrigin::Start(dir.Sub("site"), error);
  if (!site) return fail(error);
  std::string body = "<!doctype html><title>Form</title><form id=f action='/submit'>";
  json fields = json::array();
  for (int i = 0; i < 64; ++i) {
    // The same index builds the input's id and the field's key and selector, so the form and the
    // spec must be changed together.
    body += fmt::format("<input id=f{0} type=text><br>", i);
    fields.push_back({{"key", fmt::format("f{}", i)}, {"selector", fmt::format("#f{}", i)}, {"kind", "text"},
                      {"value", fmt::format("value {}", i)}, {"events", {"input", "change"}}});
  }
  body += "</form>";
  site->SetRoutes({{"/form", {{"type", "text/html"}, {"body", body}}}});
  const json spec = {{"schemaVersion", 1}, {"target", "bench"}, {"scope", "#f"}, {"fields", fields}};
  // Base64 of the SHA-256 of the certificate's DER public key, the form in which Chromium takes
  // keys whose certificate errors it should ignore. Both runs get the same hash: the remote view
  // through the environment, the playwright script as an argument.
  auto spki = quarnel::testing::RunShell(
      fmt::format("openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der | "
                  "openssl dgst -sha256 -binary | base64",
                  site->certificates().certFile));
  if (!spki.ok()) return fail("openssl could not hash the test key");
  const std::string hash = TrimSpace(spki.output);
  ::setenv(webapps::remote::kRemoteWebTestBrowserEnv, EncodeJSON(json{{"spkiList", hash}}, -1).c_str(), 1);

  // ---- our call ----
  if (auto st = webapps::remote::StartRemoteViews(std::make_shared<QuietHost>()); !st) return fail(st.error().text());
  const std::string url = site->URL("/form");
  json config = {{"instanceId", "bench"}, {"appId", "bench.app"}, {"name", "Bench"}, {"url", url},
                 {"allowedOrigins", {fmt::format("https://127.0.0.1:{}", site->port())}}, {"storage", "ephemeral"},
                 {"profileId", "6f1c2a7e-3b4d-4c5e-8f90-1a2b3c4d5e6f"}, {"dataDir", dir.Sub("data")},
                 {"locale", "en-US"}, {"automationProfile", webapps::automation::kFormPrefillAdapter}};
  // A value here means refusal and holds the reason; an empty result means the view was accepted.
  if (auto refused = webapps::remote::QNRemoteOpen(config.dump())) return fail(*refused);
  uint64_t doc = 0;
  // Polls every 20 ms for up to 60 seconds. A missing status is read as an empty object and simply
  // polled again; doc stays 0 until the view is ready, which the check after the loop relies on.
  for (auto until = Steady::now() + std::chrono::seconds(60); Steady::now() < until;) {
    auto st = json::parse(webapps::remote::QNRemoteStatus("bench").value_or("{}"));
    if (st.value("state", "") == "ready") {
      doc = st.value("documentId", 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (doc == 0) return fail("the view never became ready");
  std::vector<double> ours;
  for (int r = 0; r < rounds; ++r) {
    json s = spec;
    // Gives each round its own values, such as "value 5-3" for field 5 in round 3, so apply never
    // finds the wanted text already left by the round before.
    for (auto& f : s["fields"]) f["value"] = f["value"].get<std::string>() + "-" + std::to_string(r);
    auto request = webapps::automation::ParsePrefillRequest(s.dump());
    if (!request) return fail(request.error().text());
    // Inspect gets the same fields with their values marked absent. The copy is made before the
    // clock starts, so it does not count towards the round.
    webapps::automation::PrefillRequest bare = *request;
    for (auto& f : bare.Fields) f.HasValue = false;
    const auto start = Steady::now();
    auto a = webapps::automation::platformPrefillOperation({}, "bench", doc, "inspect", url, bare);
    auto b = webapps::automation::platformPrefillOperation({}, "bench", doc, "apply", url, *request);
    auto c = webapps::automation::platformPrefillOperation({}, "bench", doc, "verify", url, *request);
    ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    // Checked only after all three calls, outside the timing; the message comes from the first
    // call that failed.
    if (!a || !b || !c) return fail("a call failed: " + (!a ? a.error().text() : !b ? b.error().text() : c.error().text()));
    // A call that succeeds may still report a form that is not filled, so OK is tested as well;
    // one bad round ends the benchmark.
    auto verified = webapps::automation::decodePrefillResult(*c, request->Fields);
    if (!verified || !verified->OK) return fail("the round did not fill the form");
  }
  // Shut down before the other run starts, so that the two browsers do not compete for the
  // machine.
  webapps::remote::QNRemoteClose("bench");
  webapps::remote::StopRemoteViews();

  // ---- playwright-core ----
  const std::string specFile = dir.Sub("spec.json");
  // Writes the spec without the per-round suffixes; the script receives the number of rounds
  // separately.
  quarnel::testing::WriteFileOrDie(specFile, spec.dump());
  auto node = quarnel::testing::RunShell(fmt::format(
      "node '{}/bench/prefill_playwright.mjs' '{}' '{}' '{}/src/webapps/assets/prefill-adapter.js' '{}' {}",
      QUARNEL_SOURCE_DIR, url, hash, QUARNEL_SOURCE_DIR, specFile, rounds));
  if (!node.ok()) return fail("playwright-core run failed: " + node.output);
  // The trimmed output must be a single JSON value, as json::parse throws on anything else.
  auto theirs = json::parse(TrimSpace(node.output));

  // A missing medianMs reads as 0, and the ratio is then printed as 0.00 instead of dividing by
  // zero. Below 1 our call is the faster one: 12 ms against 16 ms gives 0.75.
  const double m = median(ours), p = theirs.value("medianMs", 0.0);
  fmt::print("prefill round, 64 fields, {} rounds: our automation call {:.2f} ms, playwright-core {:.2f} ms, ratio {:.2f}\n",
             rounds, m, p, p > 0 ? m / p : 0.0);
  return 0;
}
