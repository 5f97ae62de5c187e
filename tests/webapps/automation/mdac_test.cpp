// The arrival-card adapter without a browser: the page address test, the strict traveller
// payload, the decoder of the adapter's answers, and the fill loop driven by a scripted
// operation on a clock that moves only by the loop's own pauses.
#include <map>

#include <gtest/gtest.h>

#include "webapps/automation/mdac_fill.h"
#include "webapps/automation/mdac_payload.h"

namespace quarnel::webapps::automation {
namespace {

using namespace std::chrono_literals;

// The valid base the cases below alter: 22 keys, each value a string, dates as day/month/year.
// Birth comes before arrival, arrival before departure, and the passport expires after both.
ordered_json ValidPayload() {
  return ordered_json{
      {"name", "LI MING"},
      {"passNo", "E12345678"},
      {"nationality", "CHN"},
      {"pob", "CHN"},
      {"dob", "15/06/1990"},
      {"sex", "M"},
      {"passExpDte", "01/01/2030"},
      {"email", "li@example.com"},
      {"confirmEmail", "li@example.com"},
      {"region", "86"},
      {"mobile", "13800000000"},
      {"arrDt", "09/03/2026"},
      {"depDt", "15/03/2026"},
      {"vesselNm", "MH371"},
      {"trvlMode", "1"},
      {"embark", "CHN"},
      {"accommodationStay", "01"},
      {"accommodationState", "14"},
      {"accommodationCity", "1400"},
      {"accommodationAddress1", "1 Jalan Test"},
      {"accommodationAddress2", "Level 2"},
      {"accommodationPostcode", "50000"},
  };
}

// Each character takes three bytes in UTF-8, so 20 make 60 bytes and 21 make 63. The name cases
// use this to show that the limit counts bytes, not characters.
std::string Cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe4\xb8\xad";  // 中
  return s;
}

TEST(MDACPayload, EveryBrokenRuleIsRefusedAndTheEdgesPass) {
  // Replaces the value of a known key, or adds the key when it is new, which makes 23.
  auto with = [](std::string key, ordered_json value) {
    auto p = ValidPayload();
    p[key] = value;
    return p.dump();
  };
  auto without = [](std::string key) {
    auto p = ValidPayload();
    p.erase(key);
    return p.dump();
  };
  std::string repeated = ValidPayload().dump();
  // Inserted as text just before the closing brace, because a JSON object in memory cannot hold a
  // key twice.
  repeated.insert(repeated.size() - 1, ",\"passNo\":\"X1\"");
  std::string repeatedOnly = without("passNo");
  // One key is gone and another written twice, so 22 members are written but only 21 differ.
  // Counting members alone would let this through.
  repeatedOnly.insert(repeatedOnly.size() - 1, ",\"name\":\"OTHER\"");
  std::string huge = ValidPayload().dump();
  // Spaces before the closing brace are legal JSON, so the length is the only thing wrong: 8,193
  // bytes, one more than 8,192.
  huge.insert(huge.size() - 1, std::string(8193 - huge.size(), ' '));
  ASSERT_EQ(huge.size(), 8193u);

  // Each text departs from the valid payload in one respect, mostly by the smallest step that must
  // fail. A passport expiring or a birth on the arrival day is refused, while a departure on that
  // day is in the accepted list. 31/02/2026 has the right shape but is no real date.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"21 keys", without("region")},
      {"23 keys", with("extra", "x")},
      {"a number", with("sex", 1)},
      {"8,193 bytes", huge},
      {"blank name", with("name", "   ")},
      {"63 bytes of CJK", with("name", Cjk(21))},
      {"1/3/2026", with("arrDt", "1/3/2026")},
      {"31/02/2026", with("depDt", "31/02/2026")},
      {"2026-03-09", with("arrDt", "2026-03-09")},
      {"depDt a day before", with("depDt", "08/03/2026")},
      {"passExpDte equal", with("passExpDte", "09/03/2026")},
      {"dob equal", with("dob", "09/03/2026")},
      {"emails differ in case", with("confirmEmail", "LI@example.com")},
      {"a line break", with("accommodationAddress1", "1 Jalan\nTest")},
      {"a repeated key", repeated},
      {"a key repeated in place of another", repeatedOnly},
      {"not an object", "[]"},
      {"trailing text", ValidPayload().dump() + "x"},
      {"key in another case", [] {
         // Still 22 keys, so only an exact comparison of the spelling can refuse it.
         auto p = ValidPayload();
         p.erase("mobile");
         p["Mobile"] = "1";
         return p.dump();
       }()},
  };
  for (const auto& [what, text] : refused) {
    auto r = ValidateMDACPayload(text);
    ASSERT_FALSE(r.has_value()) << what;
    // The same text for each broken rule: the caller learns that the payload is invalid, not which
    // field or value was at fault.
    EXPECT_EQ(r.error().text(), "BROWSER_PAYLOAD_INVALID") << what;
  }

  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"as it is", ValidPayload().dump()},
      {"60 bytes of CJK", with("name", Cjk(20))},
      {"empty address 2", with("accommodationAddress2", "")},
      {"depDt equal to arrDt", with("depDt", "09/03/2026")},
      {"29 February of a leap year", with("dob", "29/02/2024")},
  };
  for (const auto& [what, text] : accepted) {
    auto r = ValidateMDACPayload(text);
    ASSERT_TRUE(r.has_value()) << what;
    // An empty second address line stays in the result as a key with an empty value, so the count
    // is 22 here too.
    EXPECT_EQ(r->size(), 22u) << what;
  }
  // The name comes back byte for byte, neither cut nor converted.
  EXPECT_EQ(ValidateMDACPayload(with("name", Cjk(20)))->at("name"), Cjk(20));
}

TEST(MDACPayload, WipingOverwritesTheBuffersOfTheValues) {
  auto p = ValidateMDACPayload(ValidPayload().dump());
  ASSERT_TRUE(p.has_value());
  // Values long enough to live in heap buffers of their own, and the short ones in place.
  p->at("accommodationAddress1") = std::string(90, 'Q');
  // Address and length are noted before the wipe, since size() is 0 afterwards. The entries pair
  // up by position, which holds because no key is added or removed in between.
  std::vector<std::pair<const char*, size_t>> buffers;
  for (const auto& [key, value] : *p) buffers.emplace_back(value.data(), value.size());
  wipeMDACValues(*p);
  size_t i = 0;
  for (const auto& [key, value] : *p) {
    EXPECT_TRUE(value.empty()) << key;
    // Must hold before the next check: only if the string still owns the same buffer do the bytes
    // read there show what became of the old value.
    ASSERT_EQ(value.data(), buffers[i].first) << key;  // the same buffer, still owned
    EXPECT_EQ(std::string_view(value.data(), buffers[i].second), std::string(buffers[i].second, '\0')) << key;
    ++i;
  }
  // Unlike the call above, which keeps the keys with empty values, this one leaves no entries at
  // all.
  wipeMDACPayload(*p);
  EXPECT_TRUE(p->empty());
}

TEST(MDACPayload, OnlyTheRegistrationPageIsTheRegistrationURL) {
  // The match is on the exact page: registerMain may have an empty value but no other, letter case
  // counts, and a fragment is refused even when empty. A port is refused even if it is the default
  // one, as are a user name, a longer host that merely begins with the right one, plain http and a
  // different path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://imigresen-online.imi.gov.my/mdac/main?registerMain", true},
      {"https://imigresen-online.imi.gov.my/mdac/main?registerMain=", true},
      {"https://imigresen-online.imi.gov.my/mdac/main?registerMain=1", false},
      {"https://imigresen-online.imi.gov.my/mdac/main?registermain", false},
      {"https://imigresen-online.imi.gov.my/mdac/main", false},
      {"https://imigresen-online.imi.gov.my/mdac/main?registerMain#", false},
      {"https://imigresen-online.imi.gov.my/mdac/main?registerMain#top", false},
      {"https://imigresen-online.imi.gov.my:443/mdac/main?registerMain", false},
      {"https://imigresen-online.imi.gov.my:8443/mdac/main?registerMain", false},
      {"https://user@imigresen-online.imi.gov.my/mdac/main?registerMain", false},
      {"https://imigresen-online.imi.gov.my.evil.test/mdac/main?registerMain", false},
      {"https://evil.test/mdac/main?registerMain", false},
      {"http://imigresen-online.imi.gov.my/mdac/main?registerMain", false},
      {"https://imigresen-online.imi.gov.my/mdac/main/?registerMain", false},
      {"https://imigresen-online.imi.gov.my/mdac/register?registerMain", false},
      {"not a url", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsMDACRegistrationURL(url), want) << url;
  // The automation call's page check lets the default port through as well.
  EXPECT_TRUE(automationPageAllowed("mdac-registration-v1",
                                    "https://imigresen-online.imi.gov.my:443/mdac/main?registerMain", "", {}));
  // Only the default port is let through; another one is refused here too.
  EXPECT_FALSE(automationPageAllowed("mdac-registration-v1",
                                     "https://imigresen-online.imi.gov.my:8443/mdac/main?registerMain", "", {}));
}

// An answer with `n` fields (the first `n` keys) of one status.
json Answer(size_t n, const std::string& status, const std::string& code = "") {
  json fields = json::array();
  for (size_t i = 0; i < n && i < kMDACFields.size(); ++i) {
    fields.push_back({{"field", std::string(kMDACFields[i].Key)}, {"status", status}});
  }
  // 99 and false are wrong on purpose, so a decoder that copied them instead of working them out
  // would fail the test below.
  json a = {{"ok", true}, {"fields", fields}, {"filled", 99}, {"manualRequired", false}};
  // Without a code the key is left out altogether, which the decoder must accept.
  if (!code.empty()) a["code"] = code;
  return a;
}

TEST(MDACPayload, DecoderRecountsAndRefusesWhatTheAdapterNeverSays) {
  // The 99 sent becomes 22 and manualRequired turns true, so both come from the decoder and not
  // from the answer.
  auto all = decodeMDACResult(Answer(22, "filled").dump());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->OK);
  EXPECT_EQ(all->Filled, 22);
  EXPECT_TRUE(all->ManualRequired);

  auto some = decodeMDACResult(Answer(21, "filled").dump());
  ASSERT_TRUE(some.has_value());
  EXPECT_FALSE(some->OK);  // "ok" as sent is never trusted
  EXPECT_EQ(some->Filled, 21);
  // All 22 fields are filled, yet a code alone is enough to make OK false.
  auto coded = decodeMDACResult(Answer(22, "filled", "MANUAL_REQUIRED").dump());
  ASSERT_TRUE(coded.has_value());
  EXPECT_FALSE(coded->OK);
  // A refusal with a code and no fields is a valid answer, and the two summary keys may be
  // missing.
  auto denied = decodeMDACResult(R"({"ok":false,"code":"DOMAIN_DENIED","fields":[]})");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->Code, "DOMAIN_DENIED");

  auto with23 = Answer(22, "filled");
  with23["fields"].push_back({{"field", "extra"}, {"status", "filled"}});
  // 21 fields and one repeat make 22 entries, so the count looks right and only the repeat can be
  // refused.
  auto repeated = Answer(21, "filled");
  repeated["fields"].push_back({{"field", "name"}, {"status", "filled"}});
  auto unknown = Answer(3, "filled");
  unknown["fields"].push_back({{"field", "password"}, {"status", "filled"}});
  // The decoder takes a closed set of keys, statuses and codes, so an answer cannot carry a
  // field's value back. The repeated key is written as raw text because a json object would merge
  // the two.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"23 entries", with23.dump()},
      {"a repeated field", repeated.dump()},
      {"an unknown field", unknown.dump()},
      {"status protected", Answer(2, "protected").dump()},
      {"an unknown code", Answer(2, "filled", "SUBMITTED").dump()},
      {"the prefill's code", Answer(2, "filled", "PAGE_CHANGED").dump()},
      {"an unknown key", R"({"ok":true,"fields":[],"value":"x"})"},
      {"a repeated key", R"({"ok":true,"ok":false,"fields":[]})"},
      {"an entry with a value", R"({"fields":[{"field":"name","status":"filled","value":"LI"}]})"},
      {"an entry without status", R"({"fields":[{"field":"name"}]})"},
      {"ok not a flag", R"({"ok":"yes","fields":[]})"},
      {"not an object", R"([])"},
      {"too long", R"({"ok":true,"fields":[],"code":")" + std::string(8200, 'A') + "\"}"},
  };
  for (const auto& [what, text] : refused) {
    auto r = decodeMDACResult(text);
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().text(), "BROWSER_RESULT_INVALID") << what;
  }
}

// A clock that moves only by the sleeps made on it.
class SteppingClock : public Clock {
 public:
  SystemTime Now() override { return now_; }
  // Returns at once, so 12 s of waiting cost the test no real time. False means a stop was
  // requested, though the time moves on even then.
  bool SleepFor(Duration d, std::stop_token stop) override {
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    return !stop.stop_requested();
  }
  Duration Since() const { return now_ - start; }
  // Must equal the initial now_, so that Since() begins at 0.
  const SystemTime start = SystemTime{} + std::chrono::hours(1000);

 private:
  SystemTime now_ = SystemTime{} + std::chrono::hours(1000);
};

// A scripted page: each answer from the operation, the keys sent and the time since the start.
struct ScriptedPage {
  SteppingClock clock;
  std::function<json(const std::string&, const std::vector<std::string>&, Duration)> answer;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // Runs parallel to calls: at[i] is the time of calls[i].
  std::vector<Duration> at;

  Result<MDACResult> fill(const MDACPayload& payload, MDACCheck check = {}, const CancelToken& ctx = {}) {
    // Stands in for the browser call. It checks that view and document arrive unchanged, records
    // the keys without their values, and returns the scripted answer as text, so fillMDAC has to
    // decode it as it would a real one.
    MDACOperation op = [this](const CancelToken&, const std::string& viewId, uint64_t doc, const std::string& name,
                              const MDACPayload* data) -> Result<std::string> {
      EXPECT_EQ(viewId, "view");
      EXPECT_EQ(doc, 3u);
      // Compares two flags, so it covers both directions: inspect gets no payload, and any other
      // operation must get one.
      EXPECT_EQ(name == "inspect", data == nullptr) << name;
      std::vector<std::string> keys;
      if (data) {
        for (const auto& [k, v] : *data) keys.push_back(k);
      }
      calls.emplace_back(name, keys);
      at.push_back(clock.Since());
      return answer(name, keys, clock.Since()).dump();
    };
    return fillMDAC(ctx, "view", 3, payload, check, op, clock);
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == name;
    return n;
  }
};

// Answers for exactly the keys that were sent, as the page would. Here the code is present but
// empty, which counts as no code.
json Statuses(const std::vector<std::string>& keys, const std::string& status, bool ok = true) {
  json fields = json::array();
  for (const auto& k : keys) fields.push_back({{"field", k}, {"status", status}});
  return {{"ok", ok}, {"code", ""}, {"fields", fields}};
}

TEST(MDACFill, LateFieldsAreReappliedUntilTheFormHoldsForASecond) {
  auto payload = ValidateMDACPayload(ValidPayload().dump());
  ASSERT_TRUE(payload.has_value());
  // In the order in which the keys are sent, because whole lists are compared below.
  const std::vector<std::string> late = {"accommodationCity", "accommodationPostcode", "region"};

  // The city list arrives 2 s in: verify turns OK then and must hold a second.
  ScriptedPage page;
  page.answer = [](const std::string& op, const std::vector<std::string>& keys, Duration t) -> json {
    if (op == "inspect") return Answer(22, "available");
    // Later passes at 0 s to 1.8 s see a mismatch; the first good verify comes at 2 s.
    if (op == "verify") return t < 2s ? Statuses(keys, "mismatch") : Statuses(keys, "filled");
    return Statuses(keys, "filled");
  };
  auto r = page.fill(*payload);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Filled, 22);
  EXPECT_TRUE(r->Code.empty());
  ASSERT_GE(page.calls.size(), 3u);
  EXPECT_EQ(page.calls[0].first, "inspect");
  EXPECT_EQ(page.calls[1].first, "apply");
  // 22 fields less the 3 late ones, which the first apply leaves out.
  EXPECT_EQ(page.calls[1].second.size(), 19u);
  for (const auto& k : late) {
    EXPECT_EQ(std::count(page.calls[1].second.begin(), page.calls[1].second.end(), k), 0) << k;
  }
  // Then apply(late) and verify(all) in turns, every 200 ms, from 0 s to 3 s.
  for (size_t i = 2; i < page.calls.size(); i += 2) {
    EXPECT_EQ(page.calls[i].first, "apply");
    EXPECT_EQ(page.calls[i].second, late);
    EXPECT_EQ(page.calls[i + 1].first, "verify");
    EXPECT_EQ(page.calls[i + 1].second.size(), 22u);
  }
  // One verify every 200 ms from 0 s to 3 s, both ends included: 3000 / 200 + 1 = 16. The last one
  // falls a full second after the first good one at 2 s.
  EXPECT_EQ(page.count("verify"), 16);
  EXPECT_EQ(page.at.back(), 3s);

  // A verify that turns bad again starts the second over; never steady: manual after 12 s.
  ScriptedPage flaky;
  flaky.answer = [](const std::string& op, const std::vector<std::string>& keys, Duration t) -> json {
    if (op == "inspect") return Answer(22, "available");
    if (op == "verify") {
      // Dividing two durations gives the number of the pass. Passes 0, 1 and 2 are good and 3 is
      // bad, so a good run spans 400 ms at most and cannot reach the second it needs.
      const bool good = (t / 200ms) % 4 != 3;  // bad every fourth pass
      return good ? Statuses(keys, "filled") : Statuses(keys, "invalid", false);
    }
    return Statuses(keys, "filled");
  };
  auto manual = flaky.fill(*payload);
  ASSERT_TRUE(manual.has_value());
  EXPECT_EQ(manual->Code, "MANUAL_REQUIRED");
  // At 12 s the pass number is 60, and 60 % 4 is 0, so the last verify is a good one.
  EXPECT_TRUE(manual->OK);  // the last verify's own answer, only its code set
  EXPECT_GE(flaky.clock.Since(), 12s);
  // The upper bound leaves room for the pause that crosses the limit but not for a loop that runs
  // on.
  EXPECT_LT(flaky.clock.Since(), 12s + 400ms);
}

TEST(MDACFill, CodesAndErrorsEndTheFillAtOnce) {
  auto payload = ValidateMDACPayload(ValidPayload().dump());
  ASSERT_TRUE(payload.has_value());

  // An inspect that finds passNo twice: the page's form is not the one; no value sent.
  ScriptedPage changed;
  changed.answer = [](const std::string&, const std::vector<std::string>&, Duration) -> json {
    return {{"ok", false}, {"code", "FORM_CHANGED"}, {"fields", json::array()}};
  };
  auto r = changed.fill(*payload);
  ASSERT_TRUE(r.has_value());
  // A code from the page is a result and not an error, so has_value() is true and the caller reads
  // Code.
  EXPECT_EQ(r->Code, "FORM_CHANGED");
  EXPECT_EQ(changed.calls.size(), 1u);

  // The page navigated away during the settle loop.
  ScriptedPage away;
  away.answer = [](const std::string& op, const std::vector<std::string>& keys, Duration t) -> json {
    if (op == "inspect") return Answer(22, "available");
    // Verifies at 0, 200 and 400 ms report a mismatch and keep the loop going; the one at 600 ms
    // must be the last call.
    if (op == "verify" && t >= 600ms) return {{"ok", false}, {"code", "NAVIGATION_CHANGED"}, {"fields", json::array()}};
    return Statuses(keys, op == "verify" ? "mismatch" : "filled");
  };
  auto nav = away.fill(*payload);
  ASSERT_TRUE(nav.has_value());
  EXPECT_EQ(nav->Code, "NAVIGATION_CHANGED");
  EXPECT_EQ(away.at.back(), 600ms);

  // A broken answer, a failed call, a session that stopped being current, an ended context.
  ScriptedPage garbage;
  garbage.answer = [](const std::string&, const std::vector<std::string>&, Duration) -> json {
    // Well-formed JSON, but with a status the decoder refuses, so its error must come out of the
    // fill unchanged.
    return {{"ok", true}, {"fields", json::array({{{"field", "name"}, {"status", "protected"}}})}};
  };
  auto bad = garbage.fill(*payload);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "BROWSER_RESULT_INVALID");

  ScriptedPage failing;
  MDACOperation broken = [](const CancelToken&, const std::string&, uint64_t, const std::string&,
                            const MDACPayload*) -> Result<std::string> { return Fail("BROWSER_OPERATION_TIMEOUT"); };
  // Called directly, because the operation itself has to fail; the page lends only its clock, and
  // its empty answer is not called.
  auto timeout = fillMDAC({}, "view", 3, *payload, {}, broken, failing.clock);
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().text(), "BROWSER_OPERATION_TIMEOUT");

  ScriptedPage stale;
  stale.answer = [](const std::string& op, const std::vector<std::string>& keys, Duration) -> json {
    // The form never settles, so nothing but the check can end this fill early.
    return op == "inspect" ? Answer(22, "available") : Statuses(keys, "mismatch");
  };
  int checks = 0;
  auto closed = stale.fill(*payload, [&]() -> Status {
    // Passes four times and fails on the fifth. With exactly four calls made, the check must come
    // before each operation: inspect, two applies and a verify run, and the next apply does not.
    if (++checks > 4) return Fail("BROWSER_CLOSED");
    return {};
  });
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "BROWSER_CLOSED");
  EXPECT_EQ(stale.calls.size(), 4u);

  std::stop_source source;
  // Requested before the fill begins, so not even the inspect may go out. The script could answer,
  // which means an empty call list shows that nothing was asked.
  source.request_stop();
  ScriptedPage cancelled;
  cancelled.answer = stale.answer;
  auto ended = cancelled.fill(*payload, {}, CancelToken(source.get_token()));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(cancelled.calls.empty());
}

}  // namespace
}  // namespace quarnel::webapps::automation
