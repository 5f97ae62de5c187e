/*
 * Gives the rest of the program plain functions over one process-wide controller. Each entry point
 * takes its own reference to the controller, reads its JSON where needed, and hands a step to the
 * controller thread. Most wait for the step through Run; copy and automation post it and wait on a
 * shared slot with a deadline, because their answer may come after the step has ended. The
 * platform functions at the end wrap these entry points, encoding records to JSON and turning
 * answer texts into status values.
 */
#include "webapps/remote/native.h"

#include <mutex>

#include "webapps/remote/controller.h"

namespace quarnel::webapps::remote {

namespace {

std::mutex g_mu;
std::shared_ptr<RemoteViewController> g_controller;  // guarded by g_mu

// Returns a copy of the pointer, so g_mu is held only for the copy and the controller stays alive
// for the caller even if it is stopped meanwhile.
std::shared_ptr<RemoteViewController> controller() {
  std::lock_guard lock(g_mu);
  return g_controller;
}

}  // namespace

std::string remoteNeedsChromium(const std::string& why) { return "远程网站视图需要 Chromium 浏览器: " + why; }

Status StartRemoteViews(std::shared_ptr<RemoteViewHost> host, RemoteViewsOptions options) {
  std::lock_guard lock(g_mu);
  // A second start fails and leaves the running controller untouched; starting again works once
  // StopRemoteViews has emptied the pointer.
  if (g_controller) return Fail("the remote view controller is already running");
  RemoteViewControllerOptions o;
  o.chromium = options.chromium;
  g_controller = std::make_shared<RemoteViewController>(std::move(host), std::move(o));
  return Ok();
}

void StopRemoteViews() {
  // The pointer is swapped out under the lock but released after it. The controller's destructor
  // joins its thread, and a step there that asks for the controller needs g_mu, so destroying it
  // under the lock could deadlock. Stopping twice does nothing.
  std::shared_ptr<RemoteViewController> c;
  {
    std::lock_guard lock(g_mu);
    c.swap(g_controller);
  }
  // Entry points still running hold their own reference; the last one ends it.
  c.reset();
}

bool OnRemoteViewThread() {
  auto c = controller();
  return c && c->OnThread();
}

std::optional<std::string> QNRemoteOpen(const std::string& configJSON) {
  auto c = controller();
  if (!c) return std::string(kRemoteNotInDesktop);
  // The preset text is what the caller gets if Run returns without the step having run. No value
  // after the step means success, as fromText reads it. The step may capture by reference because
  // Run waits for it.
  std::optional<std::string> out = std::string(kRemoteNotInDesktop);
  c->Run([&] { out = c->open(configJSON); });
  return out;
}

std::optional<std::string> QNRemotePresent(const std::string& instanceId, const std::string& viewportJSON) {
  auto c = controller();
  if (!c) return std::string(kRemoteNotInDesktop);
  // The JSON is read on the calling thread.
  auto parsed = ParseJSON(viewportJSON);
  // Unreadable JSON or a bad viewport is answered here, so it costs the controller thread nothing.
  if (!parsed) return parsed.error().message();
  auto viewport = remoteweb::parseViewport(*parsed);
  if (!viewport) return viewport.error().message();
  std::optional<std::string> out = std::string(kRemoteNotInDesktop);
  c->Run([&] { out = c->present(instanceId, *viewport); });
  return out;
}

std::optional<std::string> QNRemoteStatus(const std::string& instanceId) {
  auto c = controller();
  // Here no value means there is no status to give, whereas in the open, present and action calls
  // it means success.
  if (!c) return std::nullopt;
  std::optional<std::string> out;
  c->Run([&] { out = c->status(instanceId); });
  return out;
}

std::optional<std::string> QNRemoteAction(const std::string& instanceId, const std::string& action) {
  auto c = controller();
  if (!c) return std::string(kRemoteNotInDesktop);
  std::optional<std::string> out = std::string(kRemoteNotInDesktop);
  c->Run([&] { out = c->action(instanceId, action); });
  return out;
}

std::optional<std::string> QNRemoteAuthorize(const std::string& instanceId, const std::string& launchJSON) {
  auto c = controller();
  if (!c) return std::string(kRemoteNotInDesktop);
  auto parsed = ParseJSON(launchJSON);
  if (!parsed) return parsed.error().message();
  auto launch = remoteweb::parseLaunchRequest(*parsed);
  if (!launch) return launch.error().message();
  std::optional<std::string> out = std::string(kRemoteNotInDesktop);
  c->Run([&] { out = c->authorize(instanceId, *launch); });
  return out;
}

void QNRemoteClose(const std::string& instanceId) {
  auto c = controller();
  if (!c) return;
  c->Run([&] { c->close(instanceId); });
}

std::optional<std::string> QNRemoteInput(const std::string& instanceId, const std::string& eventJSON) {
  auto c = controller();
  if (!c) return std::string(kRemoteNotInDesktop);
  auto parsed = ParseJSON(eventJSON);
  // The parser's own message is replaced, so broken JSON and a refused event give the viewer the
  // same text.
  if (!parsed) return std::string(kRemoteBadInput);
  auto event = parseRemoteInput(*parsed);
  if (!event) return event.error().message();
  std::optional<std::string> out = std::string(kRemoteNotInDesktop);
  c->Run([&] { out = c->input(instanceId, *event); });
  return out;
}

Result<std::string> QNRemoteCopy(const std::string& instanceId, bool cut) {
  auto c = controller();
  if (!c) return Fail(kRemoteNotInDesktop);
  // Waiting on the controller thread would block the very step that has to fill the slot.
  if (c->OnThread()) return Fail(kRemoteNotShown);
  // The deadline is set before posting, so time spent queued behind other steps counts against it.
  const auto until = std::chrono::steady_clock::now() + kRemoteCopyAnswerLimit;
  auto slot = std::make_shared<RemoteCopySlot>();
  // The step gets a raw pointer because it runs on a thread that the controller joins before it is
  // gone. A shared pointer in the queue could make the step the last owner, and the controller
  // would then be destroyed on its own thread. The other captures are copies, since after a
  // timeout the step may still run when this call has returned.
  RemoteViewController* raw = c.get();
  if (!c->Post([raw, instanceId, cut, slot] { raw->copy(instanceId, cut, slot); })) return Fail(kRemoteNotInDesktop);
  std::unique_lock lock(slot->mu);
  // The predicate is tested before sleeping and after each wakeup, so an answer that came before
  // the wait is not missed.
  if (!slot->cv.wait_until(lock, until, [&] { return slot->answer.has_value(); })) return Fail(kRemoteNotShown);
  return *slot->answer;
}

std::optional<std::string> QNRemoteAutomation(const std::string& instanceId, uint64_t documentId,
                                              const std::string& adapterId, const std::string& script,
                                              const std::string& payloadJSON) {
  auto c = controller();
  if (!c) return std::string(automation::kBrowserUnavailable);
  // The step below runs on the controller thread: waiting for it there could never end.
  if (c->OnThread()) return std::string(automation::kBrowserOperationFailed);
  auto parsed = ParseJSON(payloadJSON);
  // The payload has to be a JSON object; arrays and bare values are refused before anything is
  // posted.
  if (!parsed || !parsed->is_object()) return std::string(automation::kBrowserPayloadInvalid);
  const auto until = std::chrono::steady_clock::now() + automation::kAutomationAnswerLimit;
  auto slot = std::make_shared<automation::RemoteAutomationSlot>();
  RemoteViewController* raw = c.get();
  const bool posted = c->Post([raw, instanceId, documentId, adapterId, script, payload = std::move(*parsed), slot] {
    raw->automate(instanceId, documentId, adapterId, script, payload, slot);
  });
  if (!posted) return std::string(automation::kBrowserOperationFailed);
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_until(lock, until, [&] { return slot->done; })) return std::string(automation::kBrowserOperationTimeout);
  // An empty answer would look like success to callers that treat empty text as no error, so it
  // becomes a failure code.
  if (slot->answer.empty()) return std::string(automation::kBrowserOperationFailed);
  return slot->answer;
}

int QNRemoteSubscribeFrames(const std::string& instanceId, RemoteFrameSink sink) {
  auto c = controller();
  // Token 0 stands for no subscription; the controller's own numbering starts at 1.
  if (!c) return 0;
  int token = 0;
  c->Run([&] { token = c->subscribe(instanceId, std::move(sink)); });
  return token;
}

void QNRemoteUnsubscribeFrames(int token) {
  auto c = controller();
  // After a stop there is nothing left to remove, so a late unsubscribe is harmless.
  if (!c) return;
  c->Run([&] { c->unsubscribe(token); });
}

namespace remoteweb {

namespace {

// Absent and empty text both count as success; other text becomes the error message. The result
// type is written with its namespace because Status alone names the view's status record here.
quarnel::Status fromText(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Ok();
  return Fail(*text);
}

}  // namespace

quarnel::Status platformOpen(const Config& config) {
  auto text = TryEncodeJSON(configJSON(config), -1);
  if (!text) return Fail(text.error());
  return fromText(QNRemoteOpen(*text));
}

quarnel::Status platformPresent(const std::string& instanceId, const Viewport& viewport) {
  auto text = TryEncodeJSON(viewportJSON(viewport), -1);
  if (!text) return Fail(text.error());
  return fromText(QNRemotePresent(instanceId, *text));
}

Result<Status> platformStatus(const std::string& instanceId) {
  auto text = QNRemoteStatus(instanceId);
  // A missing controller and a controller that gives no status end in the same error.
  if (!text) return Fail(std::string(kRemoteNoWindow));
  auto parsed = ParseJSON(*text);
  if (!parsed) return Fail(parsed.error());
  return parseStatus(*parsed);
}

quarnel::Status platformAction(const std::string& instanceId, const std::string& action) {
  return fromText(QNRemoteAction(instanceId, action));
}

quarnel::Status platformAuthorize(const std::string& instanceId, const std::string& url, const std::string& ticket,
                                  const std::string& expiresAt) {
  // The request is encoded here and parsed again by QNRemoteAuthorize, so it passes the same
  // checks as one that arrives as JSON.
  auto text = TryEncodeJSON(launchRequestJSON({url, ticket, expiresAt}), -1);
  if (!text) return Fail(text.error());
  return fromText(QNRemoteAuthorize(instanceId, *text));
}

void platformClose(const std::string& instanceId) { QNRemoteClose(instanceId); }

}  // namespace remoteweb

}  // namespace quarnel::webapps::remote
