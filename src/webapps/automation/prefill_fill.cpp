/*
 * Fills a web form by calling an adapter operation again and again until the requested values
 * hold, or hands the last result back as manual work. FillForm owns the request and wipes its
 * values once fillForm returns; fillForm borrows it for a single FillRun. The run inspects without
 * values, applies one dependency batch after another, then verifies the whole request. Its calls
 * go through op(), which decodes an answer against the fields sent in that call, so OK speaks for
 * those fields alone.
 */
#include "webapps/automation/prefill_fill.h"

#include <optional>
#include <set>

#include "base/secret_bytes.h"

namespace quarnel::webapps::automation {

namespace {

// Keeps references, not copies, so the constructor's arguments must outlive run(). fillForm meets
// this by running a temporary within one expression.
class FillRun {
 public:
  FillRun(const CancelToken& ctx, const std::string& viewId, uint64_t documentId, const std::string& pageURL,
          const PrefillCheck& check, const PrefillRequest& request, const PrefillOperation& operation, Clock& clock)
      : ctx_(ctx), viewId_(viewId), documentId_(documentId), pageURL_(pageURL), check_(check), request_(request),
        operation_(operation), clock_(clock) {}

  Result<MDACResult> run();

 private:
  Result<MDACResult> op(const std::string& name, const std::vector<PrefillField>& fields) {
    if (ctx_.Done()) return Fail(ctx_.Err());
    // Asked before every adapter call, so a session that ended during a pause stops the run before
    // more values go out. An empty check is skipped.
    if (check_) {
      if (auto st = check_(); !st) return Fail(st.error());
    }
    PrefillRequest part;
    part.SchemaVersion = request_.SchemaVersion;
    part.Target = request_.Target;
    part.Scope = request_.Scope;
    part.Fields = fields;
    auto answer = operation_(ctx_, viewId_, documentId_, name, pageURL_, part);
    // This copy of the values is wiped before the answer is looked at, so the error path leaves it
    // wiped too.
    wipePrefillValues(part);
    if (!answer) return Fail(answer.error());
    return decodePrefillResult(*answer, fields);
  }
  Status pause() { return mdacPause(ctx_, kPrefillPause, clock_); }
  SystemTime now() { return clock_.Now(); }
  // Gives a result without a code MANUAL_REQUIRED; a code the adapter set itself is kept.
  static MDACResult manual(MDACResult r) {
    if (r.Code.empty()) r.Code = "MANUAL_REQUIRED";
    return r;
  }

  const CancelToken& ctx_;
  const std::string& viewId_;
  const uint64_t documentId_;
  const std::string& pageURL_;
  const PrefillCheck& check_;
  const PrefillRequest& request_;
  const PrefillOperation& operation_;
  Clock& clock_;
};

bool anyStatus(const MDACResult& r, std::initializer_list<std::string_view> statuses) {
  for (const auto& f : r.Fields) {
    for (auto s : statuses) {
      if (f.Status == s) return true;
    }
  }
  return false;
}

Result<MDACResult> FillRun::run() {
  // 1. Inspect, without values, until the form is there.
  std::vector<PrefillField> bare = request_.Fields;
  for (auto& f : bare) {
    // With HasValue false, prefillRequestJSON leaves "value" out, so inspection sends no values to
    // the page.
    f.HasValue = false;
    f.BoolValue = false;
    f.TextValue.clear();
  }
  const SystemTime inspectUntil = now() + kPrefillInspectLimit;
  for (;;) {
    auto r = op("inspect", bare);
    if (!r) return r;
    if (r->Code == "DOMAIN_DENIED") return r;
    // The empty code decides here, not OK: fields reported as "available" are not "filled", so OK
    // is false on a form that is ready.
    if (r->Code.empty()) break;
    if (anyStatus(*r, {"protected", "blocked", "ambiguous"})) return r;
    // Only an empty field list or a "missing" field is worth waiting for. A code with
    // "option-missing" alone returns at once, while one with "missing" is retried for up to 8
    // seconds.
    const bool building = r->Fields.empty() || anyStatus(*r, {"missing"});
    if (!building || now() >= inspectUntil) return r;
    if (auto st = pause(); !st) return Fail(st.error());
  }

  // 2. Apply batch by batch.
  auto batches = prefillBatches(request_.Fields);
  if (!batches) return Fail(batches.error());
  for (size_t b = 0; b < batches->size(); ++b) {
    const auto& batch = (*batches)[b];
    const SystemTime until = now() + kPrefillBatchLimit;
    // Shrinks to the fields not yet filled: if two of three report "filled", the next apply
    // carries just the third.
    std::vector<PrefillField> pending = batch;
    for (;;) {
      auto r = op("apply", pending);
      if (!r) return r;
      if (!r->Code.empty()) return r;
      std::set<std::string> filled;
      for (const auto& f : r->Fields) {
        if (f.Status == "filled") filled.insert(f.Field);
      }
      std::vector<PrefillField> still;
      for (const auto& f : pending) {
        if (!filled.count(f.Key)) still.push_back(f);
      }
      pending = std::move(still);
      if (pending.empty()) break;
      // Tested after an apply, so a batch gets at least one try. The verify then covers the whole
      // request, because the last answer spoke only for the pending fields.
      if (now() >= until) {
        auto all = op("verify", request_.Fields);
        if (!all) return all;
        return manual(std::move(*all));
      }
      if (auto st = pause(); !st) return Fail(st.error());
    }
    // The last batch needs no settling of its own, since the final check follows.
    if (b + 1 == batches->size()) break;
    // Let the page settle on this batch before the next one depends on it.
    std::optional<SystemTime> firstOK;
    for (;;) {
      auto r = op("verify", batch);
      if (!r) return r;
      if (!r->Code.empty()) return r;
      // A value lost while settling is not applied again; the whole form is verified once and
      // handed over.
      if (!r->OK) {
        auto all = op("verify", request_.Fields);
        if (!all) return all;
        return manual(std::move(*all));
      }
      if (!firstOK) firstOK = now();
      // The first good verify only starts the second, so at least one more must succeed before the
      // next batch begins.
      if (now() - *firstOK >= kPrefillSettle) break;
      if (auto st = pause(); !st) return Fail(st.error());
    }
  }

  // 3. The final check: every field verified for a full second.
  const SystemTime until = now() + kPrefillBatchLimit;
  std::optional<SystemTime> firstOK;
  for (;;) {
    auto r = op("verify", request_.Fields);
    if (!r) return r;
    if (!r->Code.empty()) return r;
    if (r->OK) {
      if (!firstOK) firstOK = now();
      if (now() - *firstOK >= kPrefillSettle) return r;
    } else {
      // One miss restarts the full second. Unlike the settling loop, this one tolerates misses
      // until its 12 seconds are up.
      firstOK.reset();
    }
    if (now() >= until) return manual(std::move(*r));
    if (auto st = pause(); !st) return Fail(st.error());
  }
}

}  // namespace

Result<std::string> platformPrefillOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                             const std::string& operation, const std::string& expectedURL,
                                             const PrefillRequest& request) {
  json payload = {{"operation", operation}, {"spec", json(prefillRequestJSON(request))}, {"expectedURL", expectedURL}};
  auto answer = platformAutomationOperation(ctx, viewId, documentId, kFormPrefillAdapter,
                                            std::string(embeddedPrefillAdapterScript()), payload);
  // The payload is a further copy of the values, wiped whether the call succeeded or not.
  wipeJSONStrings(payload);
  return answer;
}

Result<MDACResult> FillForm(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const std::string& pageURL, const PrefillCheck& check, PrefillRequest request) {
  auto result = fillForm(ctx, viewId, documentId, pageURL, check, request, platformPrefillOperation);
  wipePrefillValues(request);
  return result;
}

Result<MDACResult> fillForm(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const std::string& pageURL, const PrefillCheck& check, const PrefillRequest& request,
                            const PrefillOperation& operation, Clock& clock) {
  return FillRun(ctx, viewId, documentId, pageURL, check, request, operation, clock).run();
}

}  // namespace quarnel::webapps::automation
