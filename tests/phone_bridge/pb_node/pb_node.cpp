// A phone bridge service in a process of its own, for tests that need one outside the test
// binary (crashes, network namespaces, browsers). Flags:
//   --base DIR            the base folder (the service keeps its state in DIR/phone_bridge)
//   --listen ADDR         the LAN server's address (default 127.0.0.1)
//   --interfaces FILE     a JSON list of interfaces read at every listing in place of the
//                         system's: [{"name", "up", "loopback", "pointToPoint", "addresses":
//                         [{"ip", "prefixLength"}]}]
//   --route-probe on|off  whether the default-route probe may run (default off)
//   --discovery-port N    the UDP discovery port
//   --scan-request-ms N   the longest wait for one address of the HTTP scan and of the
//                         remembered-address probe (the program's own when absent)
// Operations arrive as JSON lines on standard input: {"id": N, "op": NAME, ...}; each answer
// is one line {"id": N, "result": ...} or {"id": N, "error": TEXT}; events are lines
// {"event": NAME, "payload": ...}. The first line out is {"ready": true}. Operations:
// getState, snapshot, saveConfig {config}, createSession {request}, connectByCode {code,
// locale}, knownDevices, disconnect, addFile
// {request}, importFiles {paths}, readFile {fileId}, sendToPhone {request}, markSentToApp
// {fileIds, appId}, deleteFile {fileId}, clearFiles, getMessages {before, afterCursor,
// limit}, sendMessage {request}, exportMessage {messageId}, deleteMessage {messageId},
// clearMessages, readPreview {fileId}, transfer {transferId} (one transfer as shown),
// transferBatch {batchId} (a batch as stored), getTransfers {request}, controlTransfer
// {request}, clearCompletedTransfers, createTransferBatch {request}, prepareDownloadBundle
// {batchId}, boostDiscovery {ttlSeconds, locale}, close. The cloud client's base comes from
// QUARNEL_API_BASE_URL.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "phone_bridge/phone_bridge_service.h"

namespace {

using namespace quarnel;
using namespace quarnel::phone_bridge;

// Guards standard output. Answers are written by main and events by whichever thread the service
// emits them on, and without the lock one could land in the middle of the other.
std::mutex outMu;

// Writes one value as one line. dump() without an indent escapes line breaks inside strings, so
// the newline added here is the only one. The flush is needed because output to a pipe is buffered
// in blocks, and a reader would otherwise wait for a line that is still in this process.
void writeLine(const json& j) {
  std::lock_guard lock(outMu);
  std::string line = j.dump();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Turns each event into a line with "event" and "payload" but no "id", which is how a reader tells
// it from an answer. The service is given its address, so the sink must outlive the service.
class LineSink : public EventSink {
 public:
  void Emit(std::string_view name, const json& payload) override {
    writeLine(json{{"event", std::string(name)}, {"payload", payload}});
  }
};

// Converts by way of text, because the service's records use ordered_json and the answers plain
// json. The members are sorted by key afterwards, so the output does not show the service's field
// order.
json toJSON(const ordered_json& j) { return json::parse(j.dump()); }

Result<std::vector<NetInterface>> interfacesFromFile(const std::string& file) {
  auto j = ReadJSONFile(file);
  if (!j) return Fail(j.error());
  std::vector<NetInterface> out;
  // value() throws when an entry is not an object or a field has the wrong type. The catch turns
  // that into a failed Result, so a malformed list is reported to the service and does not end the
  // process.
  try {
    for (const auto& e : *j) {
      NetInterface itf;
      itf.name = e.value("name", "");
      itf.up = e.value("up", true);
      itf.loopback = e.value("loopback", false);
      itf.pointToPoint = e.value("pointToPoint", false);
      for (const auto& a : e.value("addresses", json::array())) {
        itf.addresses.push_back({a.value("ip", ""), a.value("prefixLength", 24)});
      }
      out.push_back(std::move(itf));
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

// base is a copy, so the merge works on that and not on the service's own settings. The result of
// the merge is dropped, and base is returned as the merge left it.
PhoneBridgeConfig configFrom(const json& j, PhoneBridgeConfig base) {
  (void)mergePhoneBridgeConfigJSON(j, base);
  return base;
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseDir, listen = "127.0.0.1", interfacesFile, routeProbe = "off";
  int discoveryPort = kDefaultDiscoveryPort;
  int scanRequestMs = 0;
  // Arguments are taken in pairs, so a last flag without a value is not looked at. With "--base"
  // alone, baseDir stays empty and the check below ends the program with 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--base") baseDir = value;
    else if (flag == "--listen") listen = value;
    else if (flag == "--interfaces") interfacesFile = value;
    else if (flag == "--route-probe") routeProbe = value;
    else if (flag == "--discovery-port") discoveryPort = std::stoi(value);
    else if (flag == "--scan-request-ms") scanRequestMs = std::stoi(value);
    else {
      std::fprintf(stderr, "pb_node: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (baseDir.empty()) {
    std::fprintf(stderr, "pb_node: --base is required\n");
    return 2;
  }
  PhoneBridgeOptions options;
  options.listenAddress = listen;
  options.discoveryPort = discoveryPort;
  // Zero means the flag was absent, and the service's own limits stay in place.
  if (scanRequestMs > 0) {
    options.lanScan.perRequest = std::chrono::milliseconds(scanRequestMs);
    options.rememberedProbe.perRequest = std::chrono::milliseconds(scanRequestMs);
    // The overall limit is raised to hold at least two requests: with 3000 ms for one, it becomes
    // 6000 ms unless it was longer already. Otherwise a long single wait could use up the whole
    // probe.
    options.rememberedProbe.overall = std::max(options.rememberedProbe.overall, 2 * options.rememberedProbe.perRequest);
  }
  // The lambda holds its own copy of the path and opens the file when the service asks, not here.
  if (!interfacesFile.empty()) options.listInterfaces = [interfacesFile] { return interfacesFromFile(interfacesFile); };
  // Any value but "on" replaces the probe by one that names no host, so the default route of the
  // machine running the tests does not influence the address shown.
  if (routeProbe != "on") options.preferredHost = [] { return std::string(); };
  // Declared before the service, which keeps a pointer to it, so the sink is still there when the
  // service ends.
  LineSink sink;
  auto service = NewPhoneBridgeService(baseDir, &sink, std::move(options));
  // Written once the service is built. Events from its start may already have gone out, so a
  // reader must look for this line and not simply take the first one.
  writeLine(json{{"ready", true}});

  std::string line;
  // Operations run one after another on this thread, so a slow one delays those behind it. The end
  // of the input leaves the loop as well, without the explicit Close of the "close" operation.
  while (std::getline(std::cin, line)) {
    // With exceptions off, a bad line gives a discarded value. It is answered without an id, since
    // none could be read, and the loop goes on.
    json req = json::parse(line, nullptr, false);
    if (req.is_discarded()) {
      writeLine(json{{"error", "bad request line"}});
      continue;
    }
    // The id is handed back unchanged, whatever its JSON type; a request without one gets null.
    const json id = req.value("id", json());
    const std::string op = req.value("op", "");
    json answer = {{"id", id}};
    if (op == "getState") {
      answer["result"] = toJSON(service->GetState()->toJSON());
    } else if (op == "snapshot") {
      answer["result"] = toJSON(service->Snapshot().toJSON());
    } else if (op == "saveConfig") {
      // The current configuration serves as the base for the request's fields. SaveConfig gives a
      // snapshot even when it fails, so this answer can carry "result" and "error" together.
      auto [snap, st] = service->SaveConfig(configFrom(req.value("config", json::object()), service->Snapshot().config));
      answer["result"] = toJSON(snap.toJSON());
      if (!st) answer["error"] = st.error().text();
    } else if (op == "createSession") {
      // An absent request counts as an empty object, so {"op": "createSession"} alone asks for a
      // session with the defaults below.
      const json r = req.value("request", json::object());
      PhoneBridgeCreateSessionRequest cr;
      cr.targetAppId = r.value("targetAppId", "");
      cr.acceptTypes = r.value("acceptTypes", std::vector<std::string>{});
      cr.maxFiles = r.value("maxFiles", 0);
      cr.locale = r.value("locale", "");
      auto s = service->CreateSession(cr);
      if (s) answer["result"] = toJSON(s->toJSON());
      else answer["error"] = s.error().text();
    } else if (op == "connectByCode") {
      auto s = service->ConnectByCode(req.value("code", ""), req.value("locale", ""));
      if (s) answer["result"] = toJSON(s->toJSON());
      else answer["error"] = s.error().text();
    } else if (op == "boostDiscovery") {
      auto s = service->BoostDiscovery(req.value("ttlSeconds", 0), req.value("locale", ""));
      if (s) answer["result"] = toJSON(s->toJSON());
      else answer["error"] = s.error().text();
    } else if (op == "knownDevices") {
      json list = json::array();
      for (const auto& d : service->knownDevices()) list.push_back(toJSON(d.toJSON()));
      answer["result"] = list;
    } else if (op == "disconnect") {
      auto s = service->Disconnect();
      if (s) answer["result"] = toJSON(s->toJSON());
      else answer["error"] = s.error().text();
    } else if (op == "addFile") {
      auto f = service->AddFile(PhoneBridgeAddFileRequest::fromJSON(req.value("request", json::object())));
      if (f) answer["result"] = toJSON(f->toJSON());
      else answer["error"] = f.error().text();
    } else if (op == "importFiles") {
      auto list = service->ImportFiles(req.value("paths", std::vector<std::string>{}));
      if (list) {
        // The array is made before the loop, so an empty list is answered as [] and not as null.
        answer["result"] = json::array();
        for (const auto& f : *list) answer["result"].push_back(toJSON(f.toJSON()));
      } else {
        answer["error"] = list.error().text();
      }
    } else if (op == "readFile") {
      auto p = service->ReadFile(req.value("fileId", ""));
      if (p) answer["result"] = toJSON(p->toJSON());
      else answer["error"] = p.error().text();
    } else if (op == "sendToPhone" || op == "markSentToApp") {
      // Both calls return the same type of list, so they share the code that answers; the
      // operation's name picks the call.
      auto list = op == "sendToPhone"
                      ? service->SendToPhone(PhoneBridgeSendRequest::fromJSON(req.value("request", json::object())))
                      : service->MarkSentToApp(req.value("fileIds", std::vector<std::string>{}), req.value("appId", ""));
      if (list) {
        answer["result"] = json::array();
        for (const auto& f : *list) answer["result"].push_back(toJSON(f.toJSON()));
      } else {
        answer["error"] = list.error().text();
      }
    } else if (op == "deleteFile" || op == "clearFiles") {
      auto st = op == "deleteFile" ? service->DeleteFile(req.value("fileId", "")) : service->ClearFiles();
      if (st) answer["result"] = "ok";
      else answer["error"] = st.error().text();
    } else if (op == "getMessages") {
      // The type of the default decides what value() returns. With a plain 0 the position would be
      // read as an int, and large ones would not fit.
      auto page = service->GetMessages(req.value("before", uint64_t{0}), req.value("afterCursor", ""),
                                       req.value("limit", 0));
      if (page) answer["result"] = toJSON(page->toJSON());
      else answer["error"] = page.error().text();
    } else if (op == "sendMessage") {
      auto in = PhoneBridgeSendMessageRequest::fromJSON(req.value("request", json::object()));
      // A request that does not decode is turned into a failed message Result, so decoding and
      // sending errors leave through the same branch.
      auto m = in ? service->SendMessage(in->sessionId, in->requestId, in->text)
                  : Result<PhoneBridgeMessage>(Fail(in.error()));
      if (m) answer["result"] = toJSON(m->toJSON());
      else answer["error"] = m.error().text();
    } else if (op == "exportMessage") {
      auto f = service->ExportMessage(req.value("messageId", ""));
      if (f) answer["result"] = toJSON(f->toJSON());
      else answer["error"] = f.error().text();
    } else if (op == "deleteMessage" || op == "clearMessages") {
      auto st = op == "deleteMessage" ? service->DeleteMessage(req.value("messageId", "")) : service->ClearMessages();
      if (st) answer["result"] = "ok";
      else answer["error"] = st.error().text();
    } else if (op == "readPreview") {
      auto p = service->ReadPreview(req.value("fileId", ""));
      if (p) answer["result"] = toJSON(p->toJSON());
      else answer["error"] = p.error().text();
    } else if (op == "transfer") {
      auto* m = service->transfers();
      // transfers() can return null. That case becomes an empty optional and gets the same answer
      // as an unknown id.
      auto t = m != nullptr ? m->transfer(req.value("transferId", "")) : std::nullopt;
      if (t) answer["result"] = toJSON(t->toJSON());
      else answer["error"] = "传输任务不存在";
    } else if (op == "transferBatch") {
      auto* m = service->transfers();
      auto b = m != nullptr ? m->batch(req.value("batchId", "")) : std::nullopt;
      if (b) answer["result"] = toJSON(b->toJSON());
      else answer["error"] = "批次不存在";
    } else if (op == "getTransfers") {
      auto in = PhoneBridgeGetTransfersRequest::fromJSON(req.value("request", json::object()));
      if (in) answer["result"] = toJSON(service->GetTransfers(*in).toJSON());
      else answer["error"] = in.error().text();
    } else if (op == "controlTransfer") {
      auto in = PhoneBridgeTransferControlRequest::fromJSON(req.value("request", json::object()));
      Status st = in ? service->ControlTransfer(*in) : Status(Fail(in.error()));
      if (st) answer["result"] = "ok";
      else answer["error"] = st.error().text();
    } else if (op == "createTransferBatch") {
      auto parsed = PhoneBridgeCreateTransferBatchRequest::fromJSON(req.value("request", json::object()));
      if (!parsed) {
        answer["error"] = parsed.error().text();
      } else if (auto r = service->CreateTransferBatch(*parsed)) {
        answer["result"] = toJSON(r->toJSON());
      } else {
        answer["error"] = r.error().text();
      }
    } else if (op == "prepareDownloadBundle") {
      auto r = service->PrepareDownloadBundle(req.value("batchId", ""));
      if (r) answer["result"] = toJSON(r->toJSON());
      else answer["error"] = r.error().text();
    } else if (op == "clearCompletedTransfers") {
      auto r = service->ClearCompletedTransfers();
      if (r) answer["result"] = toJSON(r->toJSON());
      else answer["error"] = r.error().text();
    } else if (op == "close") {
      auto st = service->Close();
      answer["result"] = st ? "closed" : st.error().text();
      // The answer is written here because the break skips the common writeLine below. A failed
      // Close puts its text in "result" too, so a caller has to compare it with "closed".
      writeLine(answer);
      break;
    } else {
      answer["error"] = "unknown op " + op;
    }
    writeLine(answer);
  }
  // Ends the service while the sink still exists, so events emitted during its shutdown can still
  // be written.
  service.reset();
  return 0;
}
