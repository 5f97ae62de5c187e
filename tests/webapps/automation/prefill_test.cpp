// Form prefill without a browser: the request's strict parser, its dependency batches, the
// decoder of the adapter's answers, and the fill loop driven by a scripted operation on a
// clock that moves only by the loop's own pauses.
#include <map>

#include <gtest/gtest.h>

#include "webapps/automation/prefill_fill.h"
#include "webapps/automation/prefill_request.h"

namespace quarnel::webapps::automation {
namespace {

using namespace std::chrono_literals;

// A request with the given fields (JSON objects) and other top-level members.
std::string Request(const std::vector<json>& fields, json extra = json::object()) {
  // Every key here has an accepted value, so the request passes as it stands. The members of
  // `extra` are written last and win: {"target", "1visa"} replaces "visa", while an unknown name
  // such as "extra" is simply added.
  json r = {{"schemaVersion", 1}, {"target", "visa"}, {"scope", "#form"}, {"fields", json(fields)}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r.dump();
}
json Text(const std::string& key, json more = json::object()) {
  // The defaults follow from the key: "a" gives selector "#a" and value "v-a". As in Request,
  // later members replace them, so a case names only what it changes. A case that needs a member
  // to be absent, such as "no value", has to build its field by hand.
  json f = {{"key", key}, {"selector", "#" + key}, {"kind", "text"}, {"value", "v-" + key}};
  for (auto& [k, v] : more.items()) f[k] = v;
  return f;
}

// Three parts share the builders above: a table of requests that must all fail with one error
// text, two controls that must pass, and one larger request whose parsed fields, batches, JSON
// form and wiping are checked in turn.
TEST(PrefillRequest, ParserRefusesEveryBrokenRule) {
  std::vector<json> tooMany;
  // The keys f0 to f64 are all different, so the rule against a repeated key cannot be what
  // refuses this request.
  for (int i = 0; i < 65; ++i) tooMany.push_back(Text("f" + std::to_string(i)));
  std::string big = Request({Text("a", {{"value", std::string(65536, 'x')}})});
  std::vector<std::string> deps;
  for (int i = 0; i < 17; ++i) deps.push_back("d");
  const std::pair<const char*, std::string> refused[] = {
      {"65,537 bytes", big},
      {"schemaVersion 2", Request({Text("a")}, {{"schemaVersion", 2}})},
      {"schemaVersion 1.0", R"({"schemaVersion":1.0,"target":"visa","scope":"#form","fields":[{"key":"a","selector":"#a","kind":"text","value":""}]})"},
      {"unknown top-level key", Request({Text("a")}, {{"extra", 1}})},
      {"SchemaVersion", R"({"SchemaVersion":1,"target":"visa","scope":"#form","fields":[{"key":"a","selector":"#a","kind":"text","value":""}]})"},
      {"unknown field key", Request({Text("a", {{"label", "x"}})})},
      {"Key in a field", Request({json{{"Key", "a"}, {"selector", "#a"}, {"kind", "text"}, {"value", ""}}})},
      {"no fields", Request({})},
      {"65 fields", Request(tooMany)},
      {"trailing text", Request({Text("a")}) + " {}"},
      {"repeated key", R"({"schemaVersion":1,"target":"visa","target":"visa","scope":"#form","fields":[{"key":"a","selector":"#a","kind":"text","value":""}]})"},
      {"bad target", Request({Text("a")}, {{"target", "1visa"}})},
      {"bad key", Request({Text("a", {{"key", "a b"}})})},
      {"same key twice", Request({Text("a"), Text("a")})},
      {"selector of 513 bytes", Request({Text("a", {{"selector", std::string(513, 'a')}})})},
      {"blank selector", Request({Text("a", {{"selector", "  "}})})},
      {"selector with a line feed", Request({Text("a", {{"selector", "#a\n#b"}})})},
      {"unknown kind", Request({Text("a", {{"kind", "password"}})})},
      {"17 dependsOn", Request({Text("a", {{"dependsOn", deps}}), Text("d")})},
      {"case-insensitive radio", Request({Text("a", {{"kind", "radio"}, {"value", true}, {"match", "case-insensitive"}})})},
      {"unknown match", Request({Text("a", {{"match", "fuzzy"}})})},
      {"a string for a checkbox", Request({Text("a", {{"kind", "checkbox"}, {"value", "true"}})})},
      {"a number for text", Request({Text("a", {{"value", 5}})})},
      {"no value", Request({json{{"key", "a"}, {"selector", "#a"}, {"kind", "text"}}})},
      {"a value of 8,193 bytes", Request({Text("a", {{"value", std::string(8193, 'x')}})})},
      {"a value with NUL", Request({Text("a", {{"value", std::string("a\0b", 3)}})})},
      {"an event twice", Request({Text("a", {{"events", {"input", "input"}}})})},
      {"focus event", Request({Text("a", {{"events", json::array({"focus"})}})})},
      {"A and B depend on each other", Request({Text("a", {{"dependsOn", json::array({"b"})}}), Text("b", {{"dependsOn", json::array({"a"})}})})},
      {"A depends on itself", Request({Text("a", {{"dependsOn", json::array({"a"})}})})},
      {"an unknown dependency", Request({Text("a", {{"dependsOn", json::array({"zz"})}})})},
      {"a dependency twice", Request({Text("a", {{"dependsOn", {"b", "b"}}}), Text("b")})},
  };
  // Each case breaks one rule of a request that passes.
  ASSERT_TRUE(ParsePrefillRequest(Request({Text("a")})).has_value());
  // This control shows that a dependency is accepted as such, even on a field listed later. The
  // refusals of cycles, unknown names and repeats above therefore come from what those cases
  // change.
  ASSERT_TRUE(ParsePrefillRequest(Request({Text("a", {{"dependsOn", json::array({"b"})}}), Text("b")})).has_value());
  for (const auto& [name, text] : refused) {
    auto r = ParsePrefillRequest(text);
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
    // parsing failed. The first request that is wrongly accepted ends the test, and its name is in
    // the message.
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().text(), kBrowserPayloadInvalid) << name;
  }

  // Accepted: an empty text value, a checkbox with a boolean, dependencies in batches.
  auto ok = ParsePrefillRequest(Request({Text("a", {{"dependsOn", json::array({"c"})}, {"value", ""}}),
                                         Text("b", {{"dependsOn", json::array({"a"})}, {"events", {"change", "input"}}}),
                                         Text("c", {{"kind", "checkbox"}, {"value", true}}), Text("d")}));
  // The streamed error is evaluated only when the assertion fails, so `error()` is not called on a
  // successful result.
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // Parsed fields stay in request order: index 0 is "a", 1 is "b" and 2 is "c", whatever depends
  // on what.
  EXPECT_EQ(ok->Fields[0].TextValue, "");
  EXPECT_TRUE(ok->Fields[2].BoolValue);
  // A field goes into the first batch that comes after all its dependencies. "c" and "d" depend on
  // nothing and form batch one, "a" needs "c" and follows in batch two, "b" needs "a" and makes
  // batch three. Within a batch the request's order holds, so "c" stands before "d".
  auto batches = prefillBatches(ok->Fields);
  ASSERT_TRUE(batches.has_value());
  std::vector<std::vector<std::string>> keys;
  for (const auto& b : *batches) {
    keys.emplace_back();
    for (const auto& f : b) keys.back().push_back(f.Key);
  }
  EXPECT_EQ(keys, (std::vector<std::vector<std::string>>{{"c", "d"}, {"a"}, {"b"}}));
  // The adapter's form keeps the keys and leaves out what is empty.
  EXPECT_EQ(prefillRequestJSON(*ok)["fields"][1].dump(),
            R"({"key":"b","selector":"#b","kind":"text","value":"v-b","dependsOn":["a"],"events":["change","input"]})");
  // The request is changed in place, which is why this comes after the JSON check. Field 1 held
  // "v-b" until now, so its empty text proves the wipe; field 0 was empty from the start and would
  // prove nothing.
  wipePrefillValues(*ok);
  EXPECT_EQ(ok->Fields[1].TextValue, "");
}

TEST(PrefillRequest, DecoderTrustsNothingButKeysAndStatuses) {
  auto req = ParsePrefillRequest(Request({Text("a"), Text("b")}));
  ASSERT_TRUE(req.has_value());
  // A reference into the parsed request, so `req` has to stay alive and unchanged for the whole
  // loop. The decoder measures each answer against these two fields, "a" and "b".
  const auto& sent = req->Fields;
  // `valid` tells whether decoding succeeds at all. `ok` and `filled` are compared only for valid
  // answers and are fillers in the other rows.
  struct Case {
    const char* answer;
    bool valid;
    bool ok;
    int filled;
  };
  // OK is worked out from the fields: each field sent must be there with "filled", and no code may
  // be set. With "b" left out the answer is still valid, but OK is false and the count 1. With
  // both filled and MANUAL_REQUIRED the count is 2 and OK is still false. Unknown or repeated
  // fields, unknown statuses, codes or members, and repeated JSON keys make the whole answer
  // invalid.
  const Case cases[] = {
      {R"({"ok":true,"code":"","fields":[{"field":"a","status":"filled"},{"field":"b","status":"filled"}]})", true, true, 2},
      // The page's own verdict and count are recomputed.
      {R"({"ok":false,"fields":[{"field":"a","status":"filled"},{"field":"b","status":"filled"}],"filled":0})", true, true, 2},
      {R"({"ok":true,"fields":[{"field":"a","status":"filled"}]})", true, false, 1},
      {R"({"ok":true,"code":"MANUAL_REQUIRED","fields":[{"field":"a","status":"filled"},{"field":"b","status":"filled"}]})", true, false, 2},
      {R"({"ok":true,"fields":[{"field":"a","status":"filled"},{"field":"c","status":"filled"}]})", false, false, 0},
      {R"({"ok":true,"fields":[{"field":"a","status":"filled"},{"field":"a","status":"filled"}]})", false, false, 0},
      {R"({"ok":true,"fields":[{"field":"a","status":"done"}]})", false, false, 0},
      {R"({"ok":true,"code":"OOPS","fields":[]})", false, false, 0},
      {R"({"ok":true,"fields":[],"value":"secret"})", false, false, 0},
      {R"({"ok":true,"ok":true,"fields":[]})", false, false, 0},
      {R"({"ok":true,"fields":[{"field":"a","status":"filled","value":"x"}]})", false, false, 0},
      {R"([1])", false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = decodePrefillResult(c.answer, sent);
    ASSERT_EQ(r.has_value(), c.valid) << c.answer;
    if (!c.valid) {
      EXPECT_EQ(r.error().text(), kBrowserResultInvalid);
      // A refused answer has no result, so the checks below must not be reached for it.
      continue;
    }
    EXPECT_EQ(r->OK, c.ok) << c.answer;
    EXPECT_EQ(r->Filled, c.filled) << c.answer;
    // Holds for each valid answer, the completely filled ones included: a successful prefill still
    // leaves something for the user to do.
    EXPECT_TRUE(r->ManualRequired);
  }
  EXPECT_FALSE(decodePrefillResult(std::string(65537, ' '), sent).has_value());
}

// A clock that moves only by the sleeps made on it.
class PrefillSteppingClock : public Clock {
 public:
  SystemTime Now() override { return now_; }
  bool SleepFor(Duration d, std::stop_token stop) override {
    // The full pause is added even when a stop was requested; only the return value tells the
    // caller about the stop. The cast is explicit because chrono does not implicitly convert to a
    // coarser duration.
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    return !stop.stop_requested();
  }
  Duration Since(SystemTime t) const { return now_ - t; }
  // Must equal the initial value of `now_`, so that Since(start) is exactly the sum of all pauses
  // made so far.
  SystemTime start = SystemTime{} + std::chrono::hours(1000);

 private:
  SystemTime now_ = SystemTime{} + std::chrono::hours(1000);
};

// A scripted page: each operation's answer from a function of the operation, the fields sent
// and the time since the start; every call recorded.
struct PrefillScriptedPage {
  PrefillSteppingClock clock;
  // To be set before fill() runs, since calling an empty std::function throws. It gets only the
  // fields of that one call, which may be a single batch.
  std::function<std::string(const std::string&, const PrefillRequest&, Duration)> answer;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  // Set once and never reset, so one check after the fill covers each inspect call made on this
  // page.
  bool valueInInspect = false;

  PrefillOperation operation() {
    // The lambda keeps a pointer to this page, so the page must outlive the operation and stay
    // where it is. The checks inside are EXPECT because gtest's ASSERT macros return without a
    // value and do not compile in a function that returns a Result.
    return [this](const CancelToken&, const std::string& viewId, uint64_t doc, const std::string& op,
                  const std::string& url, const PrefillRequest& r) -> Result<std::string> {
      EXPECT_EQ(viewId, "view");
      EXPECT_EQ(doc, 7u);
      EXPECT_EQ(url, "https://forms.example.com/apply");
      std::vector<std::string> keys;
      for (const auto& f : r.Fields) {
        keys.push_back(f.Key);
        if (op == "inspect" && (f.HasValue || !f.TextValue.empty())) valueInInspect = true;
      }
      // Recorded before the answer is produced, so the list also holds the call that ends a fill.
      // Operations take no time on this clock: the time handed to `answer` is made of the loop's
      // pauses alone.
      calls.emplace_back(op, keys);
      return answer(op, r, clock.Since(clock.start));
    };
  }
  // The view, document and URL must match what operation() expects. The default arguments mean no
  // session check and a context that is not cancelled.
  Result<MDACResult> fill(const PrefillRequest& request, PrefillCheck check = {}, const CancelToken& ctx = {}) {
    return fillForm(ctx, "view", 7, "https://forms.example.com/apply", check, request, operation(), clock);
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls) n += c.first == op;
    return n;
  }
};

// Every field of the request with one status.
std::string All(const PrefillRequest& r, const std::string& status, const std::string& code = "", bool ok = false) {
  // The answer lists exactly the fields of this call, as the decoder demands: a key from outside
  // the call would make it invalid. "code" is left out when empty.
  json fields = json::array();
  for (const auto& f : r.Fields) fields.push_back({{"field", f.Key}, {"status", status}});
  json a = {{"ok", ok}, {"fields", fields}};
  if (!code.empty()) a["code"] = code;
  return a.dump();
}

TEST(PrefillFill, LoopWaitsForTheFormAppliesBatchesAndVerifiesForASecond) {
  auto req = ParsePrefillRequest(Request({Text("a"), Text("b", {{"dependsOn", json::array({"a"})}})}));
  ASSERT_TRUE(req.has_value());

  // The form appears after 3 s; every field fills; inspect carries no values.
  PrefillScriptedPage late;
  late.answer = [](const std::string& op, const PrefillRequest& r, Duration t) {
    if (op == "inspect") return t < 3s ? All(r, "missing", "FORM_CHANGED") : All(r, "available");
    return All(r, "filled", "", true);
  };
  // The fill runs through in no real time. Inspects at 0, 0.2 ... 2.8 s find the fields missing,
  // and the sixteenth, at 3.0 s, finds them available and lets the first batch start.
  auto done = late.fill(*req);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(done->OK);
  EXPECT_EQ(done->Filled, 2);
  EXPECT_TRUE(done->Code.empty());
  EXPECT_FALSE(late.valueInInspect);
  EXPECT_EQ(late.count("inspect"), 16);  // 0 s .. 3 s every 200 ms
  // "b" is applied only after "a" settled for a second.
  std::vector<std::string> applied;
  for (const auto& c : late.calls) {
    // front() stands for the batch, since each batch here has one field. Comparing the whole list
    // also shows that neither batch was applied twice.
    if (c.first == "apply") applied.push_back(c.second.front());
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"a", "b"}));

  // Still missing after 8 s: that result.
  PrefillScriptedPage never;
  never.answer = [](const std::string&, const PrefillRequest& r, Duration) { return All(r, "missing", "FORM_CHANGED"); };
  auto missing = never.fill(*req);
  // Running out of time is a result, not an error: the caller gets the last inspect's code and
  // field statuses.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Code, "FORM_CHANGED");
  EXPECT_EQ(missing->Fields[0].Status, "missing");
  EXPECT_GE(never.clock.Since(never.clock.start), 8s);
  EXPECT_EQ(never.count("apply"), 0);

  // A protected field or a denied page: at once, no retry.
  for (const char* what : {"protected", "DOMAIN_DENIED"}) {
    PrefillScriptedPage page;
    page.answer = [&](const std::string&, const PrefillRequest& r, Duration) {
      // Each variant isolates one trigger. The first uses the code FORM_CHANGED, which the loop
      // waited on above, so the status "protected" must be what ends it. The second has every
      // field available, so the code DOMAIN_DENIED must be.
      return std::string(what) == "protected" ? All(r, "protected", "FORM_CHANGED") : All(r, "available", "DOMAIN_DENIED");
    };
    auto r = page.fill(*req);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->OK);
    EXPECT_EQ(page.calls.size(), 1u) << what;
  }

  // The final check needs one second of OK answers in a row: a not-OK answer starts it over.
  auto single = ParsePrefillRequest(Request({Text("a")}));
  ASSERT_TRUE(single.has_value());
  PrefillScriptedPage flaky;
  int verifies = 0;
  flaky.answer = [&](const std::string& op, const PrefillRequest& r, Duration) {
    if (op == "inspect") return All(r, "available");
    if (op == "apply") return All(r, "filled", "", true);
    // The counter is raised on verify calls only, so exactly the second verify reports a mismatch
    // and the others succeed.
    return ++verifies == 2 ? All(r, "mismatch") : All(r, "filled", "", true);
  };
  auto settled = flaky.fill(*single);
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->OK);
  // Counted from the first verify, with 0.2 s between calls: OK at 0 s, mismatch at 0.2 s, then OK
  // at 0.4, 0.6, 0.8, 1.0, 1.2 and 1.4 s. That makes 2 + 6 = 8, and the last six span the full
  // second.
  EXPECT_EQ(verifies, 8);  // OK, not OK, then OK from 0.4 s to 1.4 s
}

TEST(PrefillFill, ManualWhenABatchNeverFillsAndErrorsEndTheLoop) {
  // "a" and "s" depend on nothing and share the first batch; "b" waits for "a" in the second.
  // Since "s" never fills, the first batch never completes, and "b" stays back although "a" itself
  // is filled.
  auto req = ParsePrefillRequest(Request({Text("a"), Text("s", {{"kind", "select"}}), Text("b", {{"dependsOn", json::array({"a"})}})}));
  ASSERT_TRUE(req.has_value());
  PrefillScriptedPage page;
  page.answer = [](const std::string& op, const PrefillRequest& r, Duration) {
    if (op == "inspect") return All(r, "available");
    json fields = json::array();
    for (const auto& f : r.Fields) fields.push_back({{"field", f.Key}, {"status", f.Key == "s" ? "option-missing" : "filled"}});
    return json{{"ok", false}, {"fields", fields}}.dump();
  };
  auto r = page.fill(*req);
  ASSERT_TRUE(r.has_value());
  // The scripted answers carry no code, so this one is set by the loop when it gives up on the
  // batch.
  EXPECT_EQ(r->Code, "MANUAL_REQUIRED");
  EXPECT_FALSE(r->OK);
  EXPECT_GE(page.clock.Since(page.clock.start), 12s);
  for (const auto& c : page.calls) {
    if (c.first == "apply") {
      EXPECT_EQ(std::count(c.second.begin(), c.second.end(), "b"), 0) << "a later batch was applied";
    }
  }
  // The fill ends with a verify of the whole request, so the result reports on all three fields,
  // including "b", which was never applied.
  EXPECT_EQ(page.calls.back().first, "verify");
  EXPECT_EQ(page.calls.back().second.size(), 3u);

  // The session's check, the operation's error and the context end the loop with their errors.
  PrefillScriptedPage fine;
  fine.answer = [](const std::string&, const PrefillRequest& r, Duration) { return All(r, "available"); };
  EXPECT_EQ(fine.fill(*req, [] { return Status(Fail("session gone")); }).error().text(), "session gone");
  PrefillScriptedPage failing;
  // This operation replaces the scripted one, so its checks of view, document and URL do not run
  // and "u" will do as URL. Only the page's clock is used.
  PrefillOperation broken = [](const CancelToken&, const std::string&, uint64_t, const std::string&, const std::string&,
                               const PrefillRequest&) -> Result<std::string> { return Fail(kBrowserNavigationChanged); };
  EXPECT_EQ(fillForm({}, "view", 7, "u", {}, *req, broken, failing.clock).error().text(), kBrowserNavigationChanged);
  std::stop_source stop;
  // Stopped before the fill begins, so the loop has to notice a context that is already cancelled
  // when it starts.
  stop.request_stop();
  EXPECT_EQ(fine.fill(*req, {}, CancelToken(stop.get_token())).error().text(), kContextCanceled);
  // An answer that breaks the decoding rules ends the fill.
  PrefillScriptedPage liar;
  // "zz" was never sent, which the decoder refuses. The fill passes that error on at once instead
  // of treating it as a page that is not ready yet.
  liar.answer = [](const std::string&, const PrefillRequest&, Duration) { return std::string(R"({"ok":true,"fields":[{"field":"zz","status":"filled"}]})"); };
  EXPECT_EQ(liar.fill(*req).error().text(), kBrowserResultInvalid);
}

}  // namespace
}  // namespace quarnel::webapps::automation
