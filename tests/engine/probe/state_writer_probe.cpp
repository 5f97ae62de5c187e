// A program that keeps writing the program's state files, for the crash-consistency test to
// kill at random points:
//   state_writer_probe <folder>
// At start it opens every store the way the program opens it at start and prints one JSON
// line with the generation each holds ({"loaded": {...}}, or {"error": "..."} when one does
// not load or a sealed credential no longer opens). Then it writes generation after
// generation, each one through the services' own writers: the Canvas state and a project
// state (one ordered request of the Canvas state writer), the phone bridge settings
// (PhoneBridgeService::SaveConfig), a notification channel with its sealed webhook
// (NotificationBridgeService::SaveChannel), the AI bridge settings (AIBridgeService::SaveConfig),
// the data bridge settings with their sealed MySQL password (DataBridgeService::SaveSettings),
// an SSH connection of the connector manager with its sealed password (Configure: the
// credential in secure/, then canvas/connectors/state.json), a phone bridge message
// (PhoneBridgeService::SendMessage, the message log), a file sent by a phone bound over the
// bridge's LAN server on loopback through the resumable transfer routes (the batch, the chunk
// and the completion, each writing the transfer's record; the start checks every batch and
// record the transfer manager loaded), a record of an app's local database
// (DataBridgeService::LocalPut, the app's SQLite file under $HOME), a global skill imported
// from a folder (CanvasSkills::ImportGlobalSkillFromDirectory, a Canvas of its own: the skill's
// folder, then skill_registry.json), one staged file
// (FileStore::Stage: the file and its row in the SQLite ledger, host-resources.sqlite3) and
// one job's row in the job index (jobs/index.sqlite3). Every SQLite store must pass
// PRAGMA integrity_check at start. Before
// each store's write it prints {"writing": "<store>"}, so that a kill can be aimed at it, and
// after each generation {"gen": N, "staged": K, ...} with the rows of each growing store. It
// never ends on its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "ai_bridge/ai_bridge_service.h"
#include "base/encoding.h"
#include "base/event_sink.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/sealed_secret.h"
#include "base/secret_store.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/service/recent.h"
#include "canvas/service/skills.h"
#include "canvas_tools/skills.h"
#include "canvas/state/load.h"
#include "canvas/state/writer.h"
#include "canvas_model/types.h"
#include "connectors/connector_credentials.h"
#include "connectors/connector_manager.h"
#include "data_bridge/data_bridge_service.h"
#include "engine/file_store.h"
#include "engine/job_index.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/package_manager.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_manager.h"

namespace {

using namespace quarnel;

class NullSink : public EventSink {
 public:
  void Emit(std::string_view, const json&) override {}
};

void say(const json& line) {
  const std::string text = line.dump() + "\n";
  // One write per line: a kill never leaves half a line behind a whole one.
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] void failWith(const std::string& what) {
  say(json{{"error", what}});
  std::_Exit(1);
}

struct Paths {
  std::string root, canvasRoot, state, project, bridgeBase, engineBase;
  explicit Paths(const std::string& root)
      : root(root),
        canvasRoot(path::Join({root, "canvas"})),
        state(path::Join({canvasRoot, "state.json"})),
        project(path::Join({canvasRoot, "project_state", "canvas-p1.json"})),
        bridgeBase(path::Join({root, "bridge"})),
        engineBase(path::Join({root, "engine"})) {}
};

int64_t genOf(const std::string& name) {
  if (name.rfind("gen ", 0) != 0) failWith("unexpected record name " + name);
  return std::stoll(name.substr(4));
}

// ---- Loading, as the services do at start ----

int64_t loadCanvasState(const Paths& p) {
  auto read = canvas::readCanvasStateWithoutProjects(p.state);
  if (!read) {
    if (read.error().IsNotExist()) return 0;
    failWith("state.json: " + read.error().text());
  }
  if (read->state.recentProjects.size() != 1) failWith("state.json: recent list of another size");
  return genOf(read->state.recentProjects[0].name);
}

int64_t loadProjectState(const Paths& p) {
  auto doc = ReadJSONFile(p.project);
  if (!doc) {
    if (doc.error().IsNotExist()) return 0;
    failWith("project state: " + doc.error().text());
  }
  canvas::CanvasProject project;
  try {
    doc->at("project").get_to(project);
  } catch (const std::exception& e) {
    failWith(std::string("project state: ") + e.what());
  }
  if (project.id != "canvas-p1") failWith("project state of another project");
  return genOf(project.name);
}

int64_t loadBridge(phone_bridge::PhoneBridgeService& bridge) {
  const auto config = bridge.Snapshot().config;
  // The default limit until the first save.
  return config.maxFileSizeMB == phone_bridge::kDefaultMaxFileSizeMB ? 0 : config.maxFileSizeMB - 100000;
}

// The probe's notification channel: its name holds the generation, its webhook is sealed.
constexpr const char* kChannelID = "feishu-probe";

int64_t loadNotify(notify_bridge::NotificationBridgeService& notify) {
  for (const auto& c : notify.GetSettings().Channels) {
    if (c.ID != kChannelID) continue;
    // The view shows the webhook masked only when it unsealed.
    if (c.WebhookMasked.empty()) failWith("notification channel: the sealed webhook does not open");
    return genOf(c.Name);
  }
  return 0;
}

int64_t loadAI(ai_bridge::AIBridgeService& ai) {
  auto view = ai.ConfigView();
  if (!view) failWith("AI bridge settings: " + view.error().text());
  return view->limits.maxInputChars > 100000 ? view->limits.maxInputChars - 100000 : 0;
}

int64_t loadData(data_bridge::DataBridgeService& data) {
  const auto settings = data.GetSettings();
  if (settings.sync.database.empty()) return 0;
  // The password is kept only when it unsealed.
  if (!settings.sync.passwordConfigured) failWith("data bridge settings: the sealed password does not open");
  return genOf(settings.sync.database);
}

// Opens a SQLite store read-only after its service opened it, and checks it whole.
sqlite::Database checkedDatabase(const std::string& file, const std::string& what) {
  sqlite::OpenOptions o;
  o.read_only = true;
  auto db = sqlite::Database::Open(file, o);
  if (!db) failWith(what + ": " + db.error().text());
  auto check = db->Prepare("PRAGMA integrity_check");
  if (!check) failWith(what + ": " + check.error().text());
  auto row = check->Step();
  if (!row || !*row || check->ColumnText(0) != "ok") failWith(what + ": integrity check failed");
  return std::move(*db);
}

// The probe's SSH connection: its connection name holds the generation in the manager's
// state, its sealed password the generation in secure/.
constexpr const char* kSSHInstanceID = "ssh-probe";

int64_t loadConnector(connectors::canvasConnectorManager& manager) {
  for (const auto& item : manager.Snapshot().Items) {
    if (item.InstanceID == kSSHInstanceID && item.ConnectionName != "probe") return genOf(item.ConnectionName);
  }
  return 0;
}

int64_t loadCredential(connectors::canvasConnectorOSCredentialStore& credentials) {
  auto credential = credentials.Get(kSSHInstanceID);
  if (!credential) {
    // None yet: neither its key nor its file (a credential once stored and then lost shows
    // as generation 0, which the test refuses).
    if (credential.error().IsNotExist() || IsSecretNotFound(credential.error())) return 0;
    failWith("connector credential does not unseal: " + credential.error().text());
  }
  if (credential->Password.empty()) return 0;
  return genOf(credential->Password);
}

int64_t loadMessages(phone_bridge::PhoneBridgeService& bridge) {
  auto page = bridge.GetMessages(0, "", 1);
  if (!page) failWith("message log: " + page.error().text());
  if (page->messages.empty()) return 0;
  return genOf(page->messages.back().text);
}

// ---- The phone's side of the resumable transfers ----
// Each generation a phone bound over the bridge's LAN server (on loopback) sends one file
// "gen-<N>.txt" through the transfer routes: the batch (its record written in place, the
// folder synced, then the batch file), the chunk (the part file synced, then the record) and
// the completion (the record, the received file moved into place, the file list, the record).

std::string transferContent(int64_t gen) {
  std::string out;
  const std::string line = "gen " + std::to_string(gen) + "\n";
  while (out.size() < 3000) out += line;
  return out;
}

std::string transferName(int64_t gen) { return "gen-" + std::to_string(gen) + ".txt"; }

int64_t genOfTransfer(const std::string& name) {
  if (!name.starts_with("gen-") || !name.ends_with(".txt")) failWith("unexpected transfer name " + name);
  return std::stoll(name.substr(4, name.size() - 8));
}

// A loopback port pair that was free a moment ago (the bridge moves on by itself when it is
// taken by then: auto port switch is on).
int freeBridgePort() {
  std::mt19937 pick(static_cast<uint32_t>(::getpid()));
  std::uniform_int_distribution<int> below(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = below(pick);
    auto first = net::TcpListener::Listen("127.0.0.1", port);
    if (!first) continue;
    if (auto second = net::TcpListener::Listen("127.0.0.1", port + 1)) return port;
  }
  failWith("no free pair of loopback ports");
}

class ProbePhone {
 public:
  explicit ProbePhone(phone_bridge::PhoneBridgeService& bridge) : bridge_(bridge) {}

  // Enables the bridge's server unless it runs and binds its live session as a phone does
  // after scanning the code.
  void Connect() {
    if (bridge_.activePort() == 0) {
      auto config = bridge_.Snapshot().config;
      config.enabled = true;
      config.port = freeBridgePort();
      config.autoPortSwitch = true;
      if (auto [snap, st] = bridge_.SaveConfig(config); !st) failWith("bridge enable: " + st.error().text());
    }
    port_ = bridge_.activePort();
    if (port_ == 0) failWith("bridge server did not start: " + bridge_.Snapshot().session.errorMessage);
    const std::string url = bridge_.Snapshot().session.qrUrl;
    auto param = [&](const std::string& name) {
      const size_t at = url.find(name + "=");
      if (at == std::string::npos) failWith("session address without " + name + ": " + url);
      const size_t from = at + name.size() + 1;
      const size_t end = url.find('&', from);
      return net::PercentDecode(url.substr(from, end == std::string::npos ? std::string::npos : end - from), true);
    };
    sid_ = param("sid");
    const json bound = call("POST", "/api/phone-bridge/session/bind", json{{"sid", sid_}, {"token", param("token")}, {"deviceName", "Probe phone"}, {"messageProtocolVersion", 1}}.dump(),
                            {{"Content-Type", "application/json"}}, 200);
    access_ = bound.value("accessToken", "");
    if (access_.empty()) failWith("bind without an access token: " + bound.dump());
  }

  // The bound session, in which the desktop's messages go to the phone.
  const std::string& sessionID() const { return sid_; }

  // Sends generation `gen`'s file in one chunk, announcing each write.
  void Send(int64_t gen, const std::function<void(const char*)>& writing) {
    const std::string content = transferContent(gen);
    const std::string sha = SHA256Hex(content);
    writing("transfer-batch");
    const json made = call("POST", "/api/phone-bridge/transfers" + cred(),
                           json{{"requestId", "probe-" + std::to_string(gen)},
                                {"direction", "upload"},
                                {"files", json::array({{{"name", transferName(gen)},
                                                        {"size", content.size()},
                                                        {"mimeType", "text/plain"}}})}}
                               .dump(),
                           {{"Content-Type", "application/json"}}, 201);
    const std::string id = made["transfers"][0]["id"].get<std::string>();
    writing("transfer-chunk");
    call("PUT", "/api/phone-bridge/transfers/" + id + "/chunk" + cred(), content,
         {{"X-Chunk-SHA256", SHA256Hex(content)}, {"Upload-Offset", "0"}}, 200);
    writing("transfer-complete");
    const json done = call("POST", "/api/phone-bridge/transfers/" + id + "/complete" + cred(),
                           json{{"sha256", sha}}.dump(), {{"Content-Type", "application/json"}}, 200);
    if (done.value("state", "") != "completed") failWith("transfer not completed: " + done.dump());
  }

 private:
  std::string cred() const { return "?sid=" + sid_ + "&accessToken=" + access_; }

  json call(const std::string& method, const std::string& target, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers, int want) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    req.body = body;
    req.no_proxy = true;
    req.timeout = std::chrono::seconds(120);
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    auto resp = net::DoRequest(req);
    if (!resp) failWith(method + " " + target + ": " + resp.error().text());
    if (resp->status != want) failWith(method + " " + target + ": " + std::to_string(resp->status) + " " + resp->body);
    auto j = ParseJSON(resp->body);
    if (!j) failWith(method + " " + target + ": answer is not JSON: " + resp->body);
    return *j;
  }

  phone_bridge::PhoneBridgeService& bridge_;
  int port_ = 0;
  std::string sid_, access_;
};

struct TransfersLoaded {
  int64_t newestCompleted = 0;  // the generation of the newest completed transfer
  int64_t records = 0;          // transfers the batches list, every one loaded
};

// What the transfer manager loaded at start: every batch file in its folder loaded, every
// transfer a batch lists loaded, each whole (a completed one with its hash and its received
// file, an unfinished one paused by the start with its part file cut back to the bytes its
// record confirms, or its received file whole where the completion had moved it).
TransfersLoaded loadTransfers(phone_bridge::PhoneBridgeService& bridge) {
  auto& manager = *bridge.transfers();
  const std::string receiveDir = bridge.Snapshot().config.receiveDir;
  const std::string staging = path::Join({receiveDir, phone_bridge::kPhoneBridgeStagingDirName});
  TransfersLoaded out;
  auto names = readDirNames(manager.transfersDir());
  if (!names) {
    if (names.error().IsNotExist()) return out;
    failWith("transfers: " + names.error().text());
  }
  auto wholeFile = [](const std::string& file, const std::string& content, const std::string& what) {
    auto data = ReadFile(file);
    if (!data) failWith(what + ": " + data.error().text());
    if (*data != content) failWith(what + " holds other bytes: " + file);
  };
  for (const auto& name : *names) {
    if (!name.ends_with(".batch.json")) continue;
    const std::string batchID = name.substr(0, name.size() - std::string_view(".batch.json").size());
    auto batch = manager.batch(batchID);
    if (!batch) failWith("transfer batch does not load: " + name);
    for (const auto& id : batch->taskIds) {
      auto t = manager.transfer(id);
      if (!t) failWith("transfer record of batch " + batchID + " does not load: " + id);
      ++out.records;
      const int64_t gen = genOfTransfer(t->name);
      const std::string content = transferContent(gen);
      const int64_t size = static_cast<int64_t>(content.size());
      if (t->size != size) failWith("transfer " + id + " of another size");
      if (!t->errorCode.empty()) failWith("transfer " + id + " failed: " + t->errorCode + " " + t->errorMessage);
      if (t->state == "completed") {
        if (t->committedBytes != size || t->sha256 != SHA256Hex(content)) failWith("completed transfer " + id + " not whole");
        if (gen > out.newestCompleted) out.newestCompleted = gen;
        continue;
      }
      if (t->state != "paused") failWith("transfer " + id + " is " + t->state + " after the start");
      if (t->committedBytes != 0 && t->committedBytes != size) failWith("transfer " + id + " confirms part of a chunk");
      const std::string part = path::Join({staging, id + ".part"});
      if (::access(part.c_str(), F_OK) == 0) {
        wholeFile(part, content.substr(0, static_cast<size_t>(t->committedBytes)), "part file of " + id);
      } else {
        // The completion had moved it into the receive folder.
        if (t->committedBytes != size) failWith("transfer " + id + " lost its part file");
        wholeFile(path::Join({receiveDir, t->name}), content, "received file of " + id);
      }
    }
  }
  if (out.newestCompleted > 0) {
    wholeFile(path::Join({receiveDir, transferName(out.newestCompleted)}), transferContent(out.newestCompleted),
              "received file of generation " + std::to_string(out.newestCompleted));
  }
  return out;
}

// The probe's app with a local database, and the one record it keeps rewriting there.
constexpr const char* kLocalAppID = "probe-app";
constexpr const char* kLocalCollection = "notes";
constexpr const char* kLocalRecordID = "gen";

// Installs the app (its folder, as an install leaves it) unless it is there.
void installLocalApp(const Paths& p) {
  const std::string dir = path::Join({p.root, "apps", kLocalAppID});
  if (::access(path::Join({dir, "app.json"}).c_str(), F_OK) == 0) return;
  const json manifest = {{"schemaVersion", 1},
                         {"appId", kLocalAppID},
                         {"name", "Probe"},
                         {"version", "1.0.0"},
                         {"entry", "index.html"},
                         {"commands", {{"hello", {{"executable", "/bin/sh"}, {"baseArgs", {"hello.sh"}}}}}},
                         {"permissions", {"data.read", "data.write"}},
                         {"capabilities", {{"dataBridge", {{"local", {{"enabled", true}}}}}}}};
  if (auto st = MkdirAll(dir, 0755); !st) failWith("app folder: " + st.error().text());
  if (auto st = WriteFileAtomic(path::Join({dir, "index.html"}), "<!doctype html>"); !st) failWith(st.error().text());
  if (auto st = WriteFileAtomic(path::Join({dir, "hello.sh"}), "echo hello\n"); !st) failWith(st.error().text());
  if (auto st = WriteFileAtomic(path::Join({dir, "app.json"}), manifest.dump()); !st) failWith(st.error().text());
}

int64_t loadLocal(data_bridge::DataBridgeService& data, const std::string& session) {
  const std::string file = path::Join({std::getenv("HOME"), "Documents", "QuarnelData", kLocalAppID, std::string(kLocalAppID) + ".sqlite"});
  auto got = data.LocalGet(session, {kLocalCollection, kLocalRecordID});
  if (::access(file.c_str(), F_OK) == 0) (void)checkedDatabase(file, "app local database");
  if (!got) failWith("app local database: " + got.error().text());
  const auto* record = got->get<data_bridge::ValueMap>();
  if (record == nullptr) return 0;  // no record yet
  const auto text = record->find("text");
  if (text == record->end() || text->second.get<std::string>() == nullptr) failWith("app local record without its text");
  return genOf(*text->second.get<std::string>());
}

// The global skills the probe imported ("probe-<generation>"): each registry entry names a
// folder that holds its SKILL.md.
int64_t loadSkills(canvas::CanvasService& canvas) {
  int64_t count = 0;
  for (const auto& [key, entry] : canvas.skills().skillRegistry().skills) {
    if (key.rfind("probe-", 0) != 0) continue;
    // An entry names its folder in the Canvas's global skills by its base name.
    const std::string dir = path::Join({canvas.rootDir(), canvas_tools::kCanvasGlobalSkillsFolder, entry.directory});
    if (::access(path::Join({dir, "SKILL.md"}).c_str(), F_OK) != 0) {
      failWith("skill registry: the entry " + key + " names a folder without its skill");
    }
    ++count;
  }
  return count;
}

int64_t loadJobs(const Paths& p, engine::runnerJobIndex& index) {
  auto db = checkedDatabase(path::Join({p.root, "jobs", engine::kJobIndexFileName}), "job index");
  auto ids = index.list("probe", "", 0);
  if (!ids) failWith("job index: " + ids.error().text());
  return static_cast<int64_t>(ids->size());
}

int64_t loadStaged(const Paths& p, engine::FileStore& store) {
  // The store opens its ledger as on any first use (a ledger cut before its tables were made
  // gets them then).
  if (auto st = store.ensureLedger(); !st) failWith("ledger: " + st.error().text());
  auto db = checkedDatabase(path::Join({p.engineBase, engine::kLedgerFileName}), "ledger");
  auto ids = db.Prepare("SELECT id FROM staged_resources");
  if (!ids) failWith("ledger: " + ids.error().text());
  int64_t count = 0;
  for (;;) {
    auto next = ids->Step();
    if (!next) failWith("ledger: " + next.error().text());
    if (!*next) break;
    ++count;
    // Every row names a staged file that is there and whole.
    auto file = store.Get(ids->ColumnText(0));
    if (!file) failWith("staged file of a ledger row: " + file.error().text());
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const Paths p(argv[1]);
  // The apps' local databases live in the user's documents: here, the probe's own folder.
  ::setenv("HOME", path::Join({p.root, "home"}).c_str(), 1);
  NullSink sink;
  // What the program sweeps when it opens the Canvas and the secret store.
  if (auto swept = canvas::removeCanvasStateLeftovers(p.canvasRoot); !swept) failWith("canvas: " + swept.error().text());
  if (auto swept = SecretStore(path::Join({p.root, "secrets"})).RemoveLeftovers(); !swept) {
    failWith("secret store: " + swept.error().text());
  }
  phone_bridge::PhoneBridgeOptions bridgeOptions;
  // One LAN address for the session's code; the server itself listens on loopback.
  bridgeOptions.listInterfaces = []() -> Result<std::vector<phone_bridge::NetInterface>> {
    phone_bridge::NetInterface lan;
    lan.name = "en0";
    lan.up = true;
    lan.addresses.push_back({"192.168.1.5", 24});
    return std::vector<phone_bridge::NetInterface>{lan};
  };
  bridgeOptions.preferredHost = [] { return std::string(); };
  bridgeOptions.listenAddress = "127.0.0.1";
  bridgeOptions.discoveryPort = 0;
  auto bridge = phone_bridge::NewPhoneBridgeService(p.bridgeBase, &sink, bridgeOptions);
  engine::FileStore store(p.engineBase);
  // The bridges seal their credentials under a secret in a store of the probe's own.
  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(path::Join({p.root, "secrets"})));
  auto packages = packages::NewPackageManager(p.root);
  auto notifyMade = notify_bridge::NewNotificationBridgeService(p.root, sealing, packages.get(), &sink);
  if (!notifyMade) failWith("notification bridge: " + notifyMade.error().text());
  auto& notify = **notifyMade;
  ai_bridge::AIBridgeOptions aiOptions;
  aiOptions.sealing = sealing;
  ai_bridge::AIBridgeService ai(p.root, packages.get(), aiOptions);
  auto dataMade = data_bridge::NewDataBridgeService(p.root, sealing, packages.get(), &sink);
  if (!dataMade) failWith("data bridge: " + dataMade.error().text());
  auto& data = **dataMade;

  // The connector manager, opened as the Canvas opens it, and its credential store read
  // on its own.
  const std::string connectorsDir = path::Join({p.canvasRoot, "connectors"});
  connectors::canvasConnectorManagerOptions connectorOptions;
  connectorOptions.secretStoreDir = path::Join({p.root, "secrets"});
  auto managerMade = connectors::newCanvasConnectorManager(connectorsDir, nullptr, connectorOptions);
  if (!managerMade) failWith("connector manager: " + managerMade.error().text());
  auto& manager = **managerMade;
  connectors::canvasConnectorOSCredentialStore credentials(path::Join({connectorsDir, "secure"}),
                                                           SecretStore(connectorOptions.secretStoreDir));
  if (!manager.instanceEntry(kSSHInstanceID)) {
    connectors::CanvasConnectorConfigRequest create;
    create.Alias = "probe";
    create.InstanceID = kSSHInstanceID;
    if (auto made = manager.CreateSSHInstance(create); !made.status) {
      failWith("SSH connection: " + made.status.error().text());
    }
  }

  // The job index, opened as the job runner opens it.
  auto jobsMade = engine::runnerJobIndex::Open(path::Join({p.root, "jobs"}));
  if (!jobsMade) failWith("job index: " + jobsMade.error().text());
  auto& jobs = **jobsMade;

  // A Canvas of its own for the skills (the probe writes the other Canvas's state directly).
  auto canvasMade = canvas::NewCanvasService(path::Join({p.root, "skills-base"}), &sink);
  if (!canvasMade) failWith("canvas for skills: " + canvasMade.error().text());
  auto& skillCanvas = **canvasMade;

  installLocalApp(p);
  auto localSession = data.StartSession(kLocalAppID);
  if (!localSession) failWith("app session: " + localSession.error().text());

  const json loaded = {{"canvas", loadCanvasState(p)},      {"project", loadProjectState(p)},
                       {"bridge", loadBridge(*bridge)},        {"notify", loadNotify(notify)},
                       {"ai", loadAI(ai)},                     {"data", loadData(data)},
                       {"messages", loadMessages(*bridge)},    {"connector", loadConnector(manager)},
                       {"credential", loadCredential(credentials)}, {"local", loadLocal(data, *localSession)}};
  const TransfersLoaded transfersLoaded = loadTransfers(*bridge);
  int64_t transferCount = transfersLoaded.records;
  int64_t staged = loadStaged(p, store);
  int64_t jobCount = loadJobs(p, jobs);
  int64_t skillCount = loadSkills(skillCanvas);
  int64_t newest = 0;
  for (const auto& [key, gen] : loaded.items()) newest = std::max(newest, gen.get<int64_t>());
  newest = std::max(newest, transfersLoaded.newestCompleted);
  json line = loaded;
  line["transfer"] = transfersLoaded.newestCompleted;
  line["transfers"] = transferCount;
  line["staged"] = staged;
  line["jobs"] = jobCount;
  line["skills"] = skillCount;
  say(json{{"loaded", line}});
  auto writing = [](const char* storeName) { say(json{{"writing", storeName}}); };
  ProbePhone phone(*bridge);
  phone.Connect();

  canvas::canvasStateWriter writer;
  for (int64_t gen = newest + 1;; ++gen) {
    const std::string name = "gen " + std::to_string(gen);
    canvas::canvasStateFile state;
    state.schemaVersion = canvas::kCanvasStateSchemaVersion;
    state.currentProjectId = "canvas-p1";
    state.recentProjects.push_back({"canvas-p1", name, "web", "html"});
    canvas::CanvasProject project;
    project.id = "canvas-p1";
    project.name = name;
    project.kind = "web";
    ordered_json projectFile = ordered_json::object();
    projectFile["schemaVersion"] = canvas::kCanvasStateSchemaVersion;
    projectFile["project"] = project;
    writing("canvas");
    auto request = writer.prepare({{p.state, ordered_json(state)}, {p.project, std::move(projectFile)}});
    if (!request) failWith(request.error().text());
    writer.enqueue(*request);
    if (auto st = (*request)->result.get(); !st) failWith("canvas write: " + st.error().text());

    writing("bridge");
    auto config = bridge->Snapshot().config;
    config.maxFileSizeMB = 100000 + gen;
    if (auto [snap, st] = bridge->SaveConfig(config); !st) failWith("bridge save: " + st.error().text());

    writing("notify");
    notify_bridge::NotificationChannelInput channel;
    channel.ID = kChannelID;
    channel.Type = "feishu";
    channel.Name = name;
    channel.Webhook = "https://open.feishu.cn/open-apis/bot/v2/hook/probe-" + std::to_string(gen);
    if (auto saved = notify.SaveChannel(channel); !saved) {
      failWith("notification channel save: " + saved.error().text());
    }

    writing("ai");
    auto aiConfig = ai.readConfig();
    if (!aiConfig) failWith("AI bridge settings: " + aiConfig.error().text());
    aiConfig->limits.maxInputChars = 100000 + gen;
    if (auto saved = ai.SaveConfig(*aiConfig); !saved) failWith("AI bridge save: " + saved.error().text());

    writing("data");
    auto dataSettings = data.GetSettings();
    dataSettings.sync.database = name;
    dataSettings.sync.password = "probe password " + std::to_string(gen);
    if (auto saved = data.SaveSettings(dataSettings); !saved) failWith("data bridge save: " + saved.error().text());

    writing("connector");
    connectors::CanvasConnectorConfigRequest ssh;
    ssh.ID = kSSHInstanceID;
    ssh.InstanceID = kSSHInstanceID;
    ssh.ConnectionName = name;
    ssh.Host = "127.0.0.1";
    ssh.Port = 22;
    ssh.Username = "probe";
    ssh.AuthMode = "password";
    ssh.Password = name;
    if (auto saved = manager.Configure(ssh); !saved.status) {
      failWith("SSH connection save: " + saved.status.error().text());
    }

    writing("messages");
    const std::string messageID = "probe-" + std::to_string(gen);
    if (auto sent = bridge->SendMessage(phone.sessionID(), messageID, name); !sent) failWith("message send: " + sent.error().text());

    phone.Send(gen, writing);
    ++transferCount;

    writing("local");
    data_bridge::DataBridgeLocalPutRequest put;
    put.collection = kLocalCollection;
    put.record = data_bridge::ValueMap{{"id", data_bridge::Value(std::string(kLocalRecordID))}, {"text", data_bridge::Value(name)}};
    if (auto saved = data.LocalPut(*localSession, put); !saved) failWith("app local put: " + saved.error().text());

    writing("skills");
    const std::string skillFolder = path::Join({p.root, "skill-sources", "probe-" + std::to_string(gen)});
    if (auto st = MkdirAll(skillFolder, 0755); !st) failWith("skill source: " + st.error().text());
    {
      // The import's source, written in place (a cut write here leaves no temporary file):
      // each generation has a folder of its own.
      const std::string text = "---\nname: probe-" + std::to_string(gen) + "\ndescription: " + name + "\n---\n";
      const std::string file = path::Join({skillFolder, "SKILL.md"});
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failWith("skill source");
      ::close(fd);
    }
    if (auto imported = skillCanvas.skills().ImportGlobalSkillFromDirectory(skillFolder); !imported) {
      failWith("skill import: " + imported.error().text());
    }
    // An import also registers a folder that a cut import left without its entry.
    skillCount = loadSkills(skillCanvas);

    writing("staged");
    engine::StageFileRequest stage;
    stage.appId = "probe";
    stage.name = "gen-" + std::to_string(gen) + ".txt";
    stage.dataBase64 = Base64Encode(name);
    if (auto staged_file = store.Stage(stage); !staged_file) failWith("stage: " + staged_file.error().text());
    ++staged;

    writing("jobs");
    engine::JobInfo job;
    job.id = "job-" + std::to_string(gen);
    job.appId = "probe";
    job.status = "succeeded";
    job.startedAt = FormatRFC3339UTC(std::chrono::system_clock::now());
    if (auto st = jobs.record(job); !st) failWith("job index: " + st.error().text());
    ++jobCount;
    say(json{{"gen", gen}, {"staged", staged}, {"jobs", jobCount}, {"skills", skillCount}, {"transfers", transferCount}});
  }
}
