/*
 * Drives the registration form through a fixed script, one named operation at a time. FillMDAC()
 * hands fillMDAC() the real operation, which packs the values as JSON, sends them to the view and
 * wipes its copy. Every answer goes through decodeMDACResult(), and an error or a result with a
 * code ends the fill at once. Field values are split into early and late copies, and both are
 * wiped on each way out.
 */
#include "webapps/automation/mdac_fill.h"

#include <optional>

#include "base/secret_bytes.h"
#include "webapps/automation/mdac_registration.h"

namespace quarnel::webapps {
std::string_view embeddedMdacAdapterScript();
}  // namespace quarnel::webapps

namespace quarnel::webapps::automation {

namespace {

// The script names the host by this mark, so the host stays one constant of the program.
constexpr std::string_view kHostMark = "@REGISTRATION_HOST@";

// The payload's entries of the early or of the late fields; values copied, wiped by the caller.
MDACPayload part(const MDACPayload& payload, bool late) {
  MDACPayload out;
  // Walks the field table, so a payload key the table lacks is dropped and a field the payload
  // lacks is skipped.
  for (const auto& rule : kMDACFields) {
    if (rule.Late != late) continue;
    if (auto it = payload.find(std::string(rule.Key)); it != payload.end()) out.emplace(it->first, it->second);
  }
  return out;
}

}  // namespace

const std::string& mdacAdapterScript() {
  static const std::string script = [] {
    std::string s(embeddedMdacAdapterScript());
    // The search resumes where the host was just inserted, so the host must not contain the mark,
    // or the loop would not end.
    for (size_t at = s.find(kHostMark); at != std::string::npos; at = s.find(kHostMark, at)) {
      s.replace(at, kHostMark.size(), kMDACRegistrationHost);
    }
    return s;
  }();
  return script;
}

Result<std::string> platformMDACOperation(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                                          const std::string& operation, const MDACPayload* data) {
  json payload = {{"operation", operation}, {"data", nullptr}};
  if (data != nullptr) {
    json values = json::object();  // keys in byte order, as the adapter handles them
    for (const auto& [key, value] : *data) values[key] = value;
    payload["data"] = std::move(values);
  }
  auto answer = platformAutomationOperation(ctx, viewId, documentId, kMDACAdapter, mdacAdapterScript(), payload);
  // Runs before the answer is looked at, so the values are wiped after a failed call too.
  wipeJSONStrings(payload);
  return answer;
}

Result<MDACResult> FillMDAC(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const MDACPayload& payload, const MDACCheck& check) {
  return fillMDAC(ctx, viewId, documentId, payload, check, platformMDACOperation);
}

Result<MDACResult> fillMDAC(const CancelToken& ctx, const std::string& viewId, uint64_t documentId,
                            const MDACPayload& payload, const MDACCheck& check, const MDACOperation& operation,
                            Clock& clock) {
  auto op = [&](const std::string& name, const MDACPayload* data) -> Result<MDACResult> {
    // Cancellation and the session check come before each operation, so no values are sent once
    // either has failed.
    if (ctx.Done()) return Fail(ctx.Err());
    if (check) {
      if (auto st = check(); !st) return Fail(st.error());
    }
    auto answer = operation(ctx, viewId, documentId, name, data);
    if (!answer) return Fail(answer.error());
    return decodeMDACResult(*answer);
  };

  auto inspected = op("inspect", nullptr);
  if (!inspected || !inspected->Code.empty()) return inspected;

  MDACPayload early = part(payload, false);
  auto applied = op("apply", &early);
  // Wiped before the outcome is tested, so the early return is covered as well.
  wipeMDACPayload(early);
  if (!applied || !applied->Code.empty()) return applied;

  MDACPayload late = part(payload, true);
  // The loop below has many returns, so a destructor does the wiping. It is declared after the
  // payload it refers to and therefore runs before that payload is destroyed.
  struct Wipe {
    MDACPayload& p;
    ~Wipe() { wipeMDACPayload(p); }
  } wipeLate{late};
  // Counted from here, so the time spent on "inspect" and the early fields is not part of the
  // limit.
  const SystemTime deadline = clock.Now() + kMDACSettleLimit;
  // Since when the form has verified without a break (a plain pair: GCC 12 took an optional
  // here for used uninitialized).
  bool verifying = false;
  SystemTime firstOK{};
  for (;;) {
    auto again = op("apply", &late);
    if (!again || !again->Code.empty()) return again;
    auto verified = op("verify", &payload);
    if (!verified || !verified->Code.empty()) return verified;
    const SystemTime now = clock.Now();
    if (verified->OK) {
      if (!verifying) firstOK = now;
      verifying = true;
      // If calls took no time, OK at 0, 200, 400, 600, 800 and 1000 ms would return on the sixth
      // round; one miss in between restarts the second.
      if (now - firstOK >= kMDACSettle) return verified;
    } else {
      verifying = false;
    }
    // Tested after the settle check, so a form that completes its second right at the deadline
    // still counts as filled. One that is OK but has not held long enough gets the code.
    if (now >= deadline) {
      verified->Code = "MANUAL_REQUIRED";
      return verified;
    }
    if (auto st = mdacPause(ctx, kMDACPause, clock); !st) return Fail(st.error());
  }
}

}  // namespace quarnel::webapps::automation
