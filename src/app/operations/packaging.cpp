// Packing QNAPP projects from the interface. The build slot admits one build at a time: a
// build gets a token of its own stop source (stopped by QNAppBuildCancel, by shutdown through
// the application's stop, or by its time limit), a record the interface can ask for, and one
// "qnapp-build:progress" event per report. Packing checks its request before anything is
// written, asks for the output file, then holds the slot around the signer's pack.
#include "app/operations/packaging.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/canvas_forward.h"
#include "app/operations/engine_forward.h"
#include "base/cancel.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "packages/build/build_environment.h"
#include "packages/build/native_artifact.h"
#include "packages/signer.h"

namespace quarnel::app {

// Found by argument-dependent lookup when the QNAppBuildGetOperation binding turns the record into
// json. The key names are what the interface reads, so renaming one changes its contract.
void to_json(json& j, const QNAppBuildOperation& op) {
  j = json::object();
  j["operationId"] = op.operationId;
  j["stage"] = op.stage;
  j["lines"] = json(op.lines);  // [] before the first line
  j["active"] = op.active;
  j["cancelRequested"] = op.cancelRequested;
}

// DecodeRecordJSON is given text, so the already parsed argument is dumped back to a string first.
// The argDecoder below plugs this in, which lets QNAppSignerPackageProject take the options as a
// typed argument.
Result<QNAppSignerPackOptions> qnappPackOptionsFromJSON(const json& v) {
  return packages::DecodeRecordJSON<QNAppSignerPackOptions>(v.dump());
}

template <>
struct argDecoder<QNAppSignerPackOptions> : recordArgDecoder<QNAppSignerPackOptions, qnappPackOptionsFromJSON> {};

namespace {

constexpr std::string_view kStageEnvironment = "environment";
constexpr const char* kPackageExtension = ".qnapp";
constexpr const char* kArtifactExtension = ".qnbuild";

// These three names must match the stages lease.finish picks in beginQNAppBuild. reportQNAppBuild
// clears the record's active flag only for a stage listed here, so a new closing stage missing
// from this list would leave a finished build shown as active.
bool finalStage(std::string_view stage) { return stage == "done" || stage == "failed" || stage == "cancelled"; }

// A package record as the interface reads it.
template <class T>
Result<json> recordAnswer(Result<T> r) {
  // An error passes through unchanged; only a value is turned into json. Callers can therefore
  // wrap a service call directly without testing its result first.
  if (!r) return Fail(r.error());
  return json(packages::RecordToJSON(*r));
}

Result<json> forwardToSigner(App& app, const std::function<Result<json>(packages::QNAppSignerService&)>& fn) {
  return forwardToService<&engine::Engine::Signer>(app, kSignerUnavailable, fn);
}

// The build slot, the environment report and the package index setting all take the directory from
// here. They have to agree on it, or an index saved by one would not be below the root the others
// use.
std::string buildRuntimeRoot(const engine::Engine& eng) {
  return path::Join({eng.BaseDir, "runtimes", "qnapp-build"});
}

// Serves both the open dialog, which leaves the default name empty, and the save dialog of the
// artifact export.
DialogOptions artifactDialog(const char* title, std::string defaultName = "") {
  DialogOptions o;
  o.title = title;
  o.defaultFilename = std::move(defaultName);
  o.filters = {{"Quarnel Build Artifact (*.qnbuild)", "*.qnbuild"}};
  return o;
}

// One running build: its own stop source, joined to the application's stop while it runs.
struct qnappBuildRun {
  // Copies of a stop_source share one stop state. The application callback and the cancel function
  // each hold a copy, and a request through either stops the same build.
  std::stop_source stop;
  // Held by pointer because a stop_callback can be neither copied nor moved, and because finish
  // must be able to drop it before the run itself goes away.
  std::unique_ptr<std::stop_callback<std::function<void()>>> fromApp;
  std::once_flag finished;
  // The run's reports are recorded and sent one at a time, and none after its final one: the
  // build thread may still report while the operation's thread finishes the run.
  std::mutex reportMu;
  // Guarded by reportMu. Once true, the lease's Progress function drops whatever it is given.
  bool ended = false;
};

}  // namespace

// ---- the build slot ----

Result<QNAppBuildLease> App::beginQNAppBuild(std::string_view operationID) {
  // Shared between the lease's Progress and finish functions, so the run's mutex and flags stay
  // alive as long as either function does, even when a build thread reports late.
  auto run = std::make_shared<qnappBuildRun>();
  std::string id(operationID);
  std::string runtimeRoot;
  CancelToken token;
  {
    std::lock_guard lock(qnappBuildMu_);
    // A non-empty cancel function is what marks the slot as taken. Every refusal in this block
    // returns before a slot member is written, so a failed begin leaves the slot and the last
    // build's record as they were.
    if (qnappBuildCancel_) return Fail(kQNAppBuildRunning);
    {
      // The lock order is qnappBuildMu_ first, then engineMu_. Code that takes both the other way
      // round could deadlock with this.
      std::lock_guard engineLock(engineMu_);
      if (shuttingDown_) return Fail(kAppShuttingDown);
      // Without an engine the runtime root stays empty. The callers in this file obtain the engine
      // before they begin a build.
      if (engine_) runtimeRoot = buildRuntimeRoot(*engine_);
    }
    if (id.empty()) {
      // An unnamed build is named by the clock in nanoseconds since its epoch: one second after
      // the epoch gives "qnapp-1000000000". Taking the time from qnappBuildClock_ lets the name
      // follow whatever clock the application holds.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(qnappBuildClock_->Now().time_since_epoch());
      id = fmt::format("qnapp-{}", ns.count());
    }
    // The limit counts bytes, not characters, and a name of exactly kQNAppBuildIDMax bytes still
    // passes.
    if (id.size() > kQNAppBuildIDMax) return Fail(kQNAppBuildIDTooLong);
    // If the application has already been stopped, the callback runs during this construction and
    // the build starts out stopped. The callback captures a copy of the stop source and not run:
    // run owns the callback, so capturing run would make a cycle that keeps both alive.
    run->fromApp = std::make_unique<std::stop_callback<std::function<void()>>>(
        appStop_.get_token(), std::function<void()>([stop = run->stop]() mutable { stop.request_stop(); }));
    // The time limit acts on this token only. A stop_token cannot request a stop on its source, so
    // run->stop stays unstopped when time runs out, and finish relies on that difference.
    token = CancelToken::WithTimeout(run->stop.get_token(), qnappBuildTimeLimit_);
    qnappBuildID_ = id;
    qnappBuildCancel_ = [stop = run->stop]() mutable { stop.request_stop(); };
    // Replaces the previous build's record, which stayed readable until now. The new one starts in
    // the environment stage with no lines, active and not cancelled.
    qnappBuildOperation_ = QNAppBuildOperation{id, std::string(kStageEnvironment), {}, true, false};
  }

  QNAppBuildLease lease;
  lease.options.Context = token;
  lease.options.RuntimeRoot = runtimeRoot;
  // reportMu is held through the whole report, including the progress hook and the event. It is
  // not recursive, so nothing called from there may report on the same run again on that thread.
  lease.options.Progress = [this, id, run](const packages::QNAppBuildProgress& p) {
    std::lock_guard lock(run->reportMu);
    if (!run->ended) reportQNAppBuild(id, p);
  };
  // Frees the slot, so every path after a successful begin has to reach it; the callers in this
  // file call it on success and failure alike. A second call does nothing, and the first outcome
  // stands.
  lease.finish = [this, id, run](const Status& outcome) {
    std::call_once(run->finished, [&] {
      // Success wins over a cancel: a build that completed although a cancel came in late ends as
      // "done". An error is "cancelled" only if the run's stop source was stopped, by
      // QNAppBuildCancel or the application's stop; a run ended by its time limit alone reads
      // "failed".
      const char* stage = outcome ? "done" : run->stop.stop_requested() ? "cancelled" : "failed";
      {
        // Setting ended and sending the final report under one lock means a late report from the
        // build thread either goes out before the final one or is dropped. The report goes to
        // reportQNAppBuild directly, since the lease's Progress would try to take the same mutex.
        std::lock_guard lock(run->reportMu);
        run->ended = true;
        reportQNAppBuild(id, packages::QNAppBuildProgress{id, stage, ""});
      }
      // The destructor of a stop_callback waits for a callback running on another thread, so this
      // happens before qnappBuildMu_ is taken.
      run->fromApp.reset();
      std::lock_guard lock(qnappBuildMu_);
      // The slot is released after the final report, because reportQNAppBuild updates the record
      // only while the slot still carries this id. Released earlier, the record would stay active
      // for good. The record itself is kept for later questions.
      if (qnappBuildID_ == id) {
        qnappBuildID_.clear();
        qnappBuildCancel_ = nullptr;
      }
    });
  };
  return lease;
}

// The event carries the slot's id, whatever id the report came with, and the line is cut to
// kQNAppBuildLineBytes bytes. The record and the event are built from the same shortened line.
void App::reportQNAppBuild(const std::string& id, const packages::QNAppBuildProgress& report) {
  packages::QNAppBuildProgress event{id, report.stage, report.line.substr(0, kQNAppBuildLineBytes)};
  {
    std::lock_guard lock(qnappBuildMu_);
    // A report whose id no longer holds the slot leaves the record alone, though its event is
    // still sent.
    if (qnappBuildID_ == id) {
      QNAppBuildOperation& op = qnappBuildOperation_;
      op.stage = event.stage;
      // An empty line moves the stage without adding to the log; the final report from finish is
      // of this kind.
      if (!event.line.empty()) {
        op.lines.push_back(event.line);
        // Keeps the newest lines. With a limit of 3 and a fourth line just added, the range from
        // begin to end minus 3 holds one line, the oldest.
        if (op.lines.size() > kQNAppBuildLinesKept) {
          op.lines.erase(op.lines.begin(), op.lines.end() - static_cast<std::ptrdiff_t>(kQNAppBuildLinesKept));
        }
      }
      if (finalStage(event.stage)) op.active = false;
    }
  }
  // The build lock has been released by now, so the hook and the event's receivers can call
  // QNAppBuildGetOperation without blocking on it.
  if (qnappBuildProgress_) qnappBuildProgress_(id, event.stage);
  Emit(kEventQNAppBuildProgress, json(packages::RecordToJSON(event)));
}

// Only asks the build to stop and answers whether the id matched the running one. The slot stays
// taken until the build returns and its lease is finished.
bool App::QNAppBuildCancel(std::string_view operationID) {
  std::lock_guard lock(qnappBuildMu_);
  // A free slot has an empty id too, so an empty argument is refused before the comparison could
  // match it.
  if (operationID.empty() || operationID != qnappBuildID_ || !qnappBuildCancel_) return false;
  // request_stop runs the callbacks registered on the token right here, with qnappBuildMu_ held.
  // Such a callback must not report progress or enter the build slot, or it would wait for this
  // same lock.
  qnappBuildCancel_();
  qnappBuildOperation_.cancelRequested = true;
  return true;
}

// Answers a copy taken under the lock. After a build has ended it still describes that build,
// until the next one begins.
QNAppBuildOperation App::QNAppBuildGetOperation() {
  std::lock_guard lock(qnappBuildMu_);
  return qnappBuildOperation_;
}

// ---- output names ----

std::string sanitizeQNAppOutputPath(std::string_view p) {
  // Only the file name is cleaned; the directory is kept as chosen. "/out/My App: v1.2.zip" gives
  // the stem "My App: v1.2", cleaned to "My App- v1.2", joined to "My-App--v1.2", collapsed to
  // "My-App-v1.2", and ends as "/out/My-App-v1.2.qnapp".
  const size_t slash = p.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
  const std::string file(slash == std::string_view::npos ? p : p.substr(slash + 1));
  const size_t dot = file.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : file.substr(dot);
  const std::string_view stem = std::string_view(file).substr(0, dot == std::string::npos ? file.size() : dot);

  std::string cleaned;
  for (char c : stem) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '|': cleaned += '-'; break;
      case '?': case '"': case '<': case '>': break;
      case '\n': case '\r': cleaned += ' '; break;
      default: cleaned += c;
    }
  }
  // The pieces between runs of white space, joined by "-".
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < cleaned.size();) {
    const DecodedRune r = DecodeRune(std::string_view(cleaned).substr(i));
    // A decode that reports size 0 still advances one byte, or the loop would never end.
    const size_t n = r.size == 0 ? 1 : r.size;
    if (r.size > 0 && IsSpaceRune(r.rune)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the next piece. Runs
      // of white space add no empty pieces, because only a non-empty piece is pushed.
      piece.clear();
    } else {
      piece.append(cleaned, i, n);
    }
    i += n;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  std::string name = JoinStrings(pieces, "-");
  // The search starts over after each replacement, since a replacement can leave a new pair: "---"
  // becomes "--" and then "-".
  for (size_t at = name.find("--"); at != std::string::npos; at = name.find("--")) name.replace(at, 2, "-");
  const size_t first = name.find_first_not_of(". ");
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(". ") - first + 1);
  // Reached when nothing usable is left, for example for ".qnapp", whose only dot starts the
  // extension and leaves an empty stem. The result is then "qnapp.qnapp".
  if (name.empty()) name = "qnapp";
  // A package extension is kept with the letter case it was typed in; a different one has been cut
  // from the stem and is replaced.
  name += EqualFold(ext, kPackageExtension) ? ext : std::string(kPackageExtension);
  return dir.empty() ? name : path::Join({dir, name});
}

// ---- packing ----

std::string qnappDefaultPackageName(const packages::QNAppSignerPackageAnalysis& analysis, std::string_view mode,
                                    size_t targets, std::string_view projectDir) {
  // A python package for several targets must not carry one platform's name. With a build of linux
  // and amd64 and two targets, "demo-1.0-linux-amd64.qnapp" loses "-linux-amd64.qnapp" and becomes
  // "demo-1.0-universal.qnapp".
  std::string name = TrimSpace(analysis.suggestedFilename);
  if (mode == packages::kQNAppPackModePython && targets > 1) {
    if (analysis.build) {
      const std::string platformEnd = "-" + analysis.build->os + "-" + analysis.build->arch + kPackageExtension;
      if (HasSuffix(name, platformEnd)) name.resize(name.size() - platformEnd.size());
    }
    name += "-universal.qnapp";
  }
  // The project folder's name stands in for a missing suggestion. It has no package extension yet;
  // sanitizeQNAppOutputPath adds one to the path that is finally chosen.
  if (name.empty()) name = path::Base(TrimSpace(projectDir));
  return name;
}

Result<json> QNAppSignerPackageProject(App& app, const std::string& projectDir, const QNAppSignerPackOptions& o) {
  auto eng = app.requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Signer) return Fail(kSignerUnavailable);
  // A reference into the engine, so eng has to stay in scope until the pack has returned.
  const packages::QNAppSignerService& signer = *(*eng)->Signer;

  auto mode = packages::NormalizeQNAppPackMode(o.mode);
  if (!mode) return Fail(mode.error());
  // Both password fields are ignored unless protection is enabled, and the pack call below applies
  // the same condition. The length is counted in characters, so a password of multi-byte letters
  // is not credited with extra length.
  if (o.enablePassword) {
    if (o.packagePassword != o.confirmPassword) return Fail(kQNAppPasswordMismatch);
    if (CountRunes(o.packagePassword) < kQNAppImportPasswordMin) return Fail(kQNAppPasswordTooShort);
  }
  auto analysis = signer.AnalyzePackageForMode(projectDir, *mode);
  if (!analysis) return Fail(analysis.error());
  const bool python = *mode == packages::kQNAppPackModePython;
  if (!python) {
    // Targets and prebuilt artifacts have a meaning only in python mode. A request that names them
    // in another mode is refused instead of having them dropped silently.
    if (!o.targets.empty() || !o.artifactPaths.empty()) return Fail(kQNAppArtifactsNeedPython);
  } else {
    packages::QNAppBuildOptions selection;
    selection.Mode = *mode;
    selection.Targets = o.targets;
    selection.ArtifactPaths = o.artifactPaths;
    if (auto st = packages::ValidateQNAppNativeSelections(analysis->sourcePath, selection); !st) return Fail(st.error());
  }

  // Without a signing identity nothing can be signed: said before the save dialog asks
  // where the package would go.
  auto identity = signer.GetIdentity();
  if (!identity) return Fail(identity.error());
  if (!identity->exists) return Fail(packages::kQNAppNoSigningIdentity);

  const std::string name = qnappDefaultPackageName(*analysis, *mode, o.targets.size(), projectDir);
  auto shell = app.windowShell();
  if (!shell) return Fail(shell.error());
  DialogOptions dialog;
  dialog.title = "保存QNAPP应用包";
  dialog.defaultFilename = name;
  dialog.filters = {{"Quarnel App (*.qnapp)", "*.qnapp"}};
  auto chosen = (*shell)->SaveFileDialog(dialog);
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return Fail(userCancelled(kCancelledSave));
  const std::string output = sanitizeQNAppOutputPath(*chosen);

  // The slot is taken only after the dialog has been answered, so a dialog left open does not keep
  // other builds out. Another build may have started meanwhile, in which case this fails and
  // nothing is packed.
  auto lease = app.beginQNAppBuild(o.operationId);
  if (!lease) return Fail(lease.error());
  lease->options.Mode = *mode;
  lease->options.Targets = o.targets;
  lease->options.ArtifactPaths = o.artifactPaths;
  const CancelToken context = lease->options.Context;
  auto saved = signer.SignPackageWithBuild(projectDir, output, o.enablePassword ? o.packagePassword : "",
                                           lease->options);
  // Both conditions are needed: an error unrelated to stopping keeps its own text even if the
  // token was stopped meanwhile.
  const bool cancelled = !saved && context.Stopped() && isCancelled(saved.error());
  // Must come before recordAnswer, which moves saved away. It also frees the slot before the
  // interface gets its answer, so the next build can start at once.
  lease->finish(saved ? Ok() : Status(Fail(saved.error())));
  if (cancelled) return Fail(userCancelled(kQNAppPackCancelled));
  return recordAnswer(std::move(saved));
}

// Fixes the mode to normal and leaves targets and artifact paths empty, which is what that mode's
// check requires.
Result<json> QNAppSignerBuildAndSavePackage(App& app, const std::string& projectDir, bool enablePassword,
                                            const std::string& password, const std::string& confirmation,
                                            const std::string& operationID) {
  QNAppSignerPackOptions o;
  o.mode = std::string(packages::kQNAppPackModeNormal);
  o.enablePassword = enablePassword;
  o.packagePassword = password;
  o.confirmPassword = confirmation;
  o.operationId = operationID;
  return QNAppSignerPackageProject(app, projectDir, o);
}

Result<json> CanvasBuildAndPackageCurrentQNAppProject(App& app, const std::string& operationID) {
  std::shared_ptr<engine::Engine> keep;
  auto canvas = canvasOf(app, keep);
  if (!canvas) return Fail(canvas.error());
  auto bootstrap = (*canvas)->GetBootstrap();
  if (!bootstrap) return Fail(bootstrap.error());
  // A reference into bootstrap, which lives until the packing below has returned.
  const auto& project = bootstrap->currentProject;
  if (!project || TrimSpace(project->projectType) != "qnapp") return Fail(kCanvasNotQNApp);
  if (TrimSpace(project->rootPath).empty()) return Fail(kCanvasQNAppNoRoot);
  return QNAppSignerBuildAndSavePackage(app, project->rootPath, false, "", "", operationID);
}

// ---- the table ----

void bindPackagingOperations(App& app, OperationTable& b) {
  using S = std::string;
  // The handlers outlive this function, so they capture this pointer by value. The application
  // must outlive the table.
  App* a = &app;
  using Signer = packages::QNAppSignerService;

  // The developer signing identity and password.
  bindOperation<>(b, "QNAppSignerGetIdentity",
                  [a] { return forwardToSigner(*a, [](Signer& s) { return recordAnswer(s.GetIdentity()); }); });
  bindOperation<>(b, "QNAppSignerGetPasswordState",
                  [a] { return forwardToSigner(*a, [](Signer& s) { return recordAnswer(s.GetPasswordState()); }); });
  // The name the user gives the identity (empty: the account's name or the default).
  bindOperation<S>(b, "QNAppSignerCreateIdentity", [a](const S& name) {
    // The first argument tells creating from regenerating: false here, true in the regenerate
    // operation below.
    return forwardToSigner(*a, [&](Signer& s) { return recordAnswer(s.CreateIdentity(false, name)); });
  });
  bindOperation<>(b, "QNAppSignerRegenerateIdentity",
                  [a] { return forwardToSigner(*a, [](Signer& s) { return recordAnswer(s.CreateIdentity(true)); }); });
  bindOperation<S, S>(b, "QNAppSignerSetPassword", [a](const S& current, const S& password) {
    return forwardToSigner(*a, [&](Signer& s) { return recordAnswer(s.SetPassword(current, password)); });
  });
  bindOperation<S>(b, "QNAppSignerClearPassword", [a](const S& current) {
    return forwardToSigner(*a, [&](Signer& s) { return recordAnswer(s.ClearPassword(current)); });
  });
  bindOperation<S>(b, "QNAppSignerVerifyPassword", [a](const S& password) {
    return forwardToSigner(*a, [&](Signer& s) { return toAnswer(s.VerifyPassword(password)); });
  });

  // Analyses. Existing packages are never re-signed: refused at once, engine or not.
  bindOperation<>(b, "QNAppSignerPickAndAnalyzePackage", [] { return Result<json>(Fail(kQNAppResignRefused)); });
  bindOperation<S, S>(b, "QNAppSignerAnalyzePackageData",
                      [](const S&, const S&) { return Result<json>(Fail(kQNAppResignRefused)); });
  bindOperation<>(b, "QNAppSignerPickAndAnalyzeProject", [a]() -> Result<json> {
    // Starting the engine first reports a failure before the user is asked to pick a folder.
    if (auto st = a->ensureEngine(); !st) return Fail(st.error());
    auto shell = a->windowShell();
    if (!shell) return Fail(shell.error());
    DialogOptions dialog;
    dialog.title = "选择QNAPP项目文件夹";
    auto chosen = (*shell)->OpenDirectoryDialog(dialog);
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Fail(userCancelled(kCancelledChoose));
    return forwardToSigner(*a, [&](Signer& s) { return recordAnswer(s.AnalyzePackage(*chosen)); });
  });
  bindOperation<S>(b, "QNAppSignerAnalyzePackage", [a](const S& dir) {
    return forwardToSigner(*a, [&](Signer& s) { return recordAnswer(s.AnalyzePackage(dir)); });
  });

  // Packing.
  bindOperation<S, bool, S, S>(b, "QNAppSignerSignAndSavePackage",
                               [a](const S& dir, bool enable, const S& password, const S& confirmation) {
                                 // With no id from the caller, beginQNAppBuild makes one. The
                                 // interface learns it from the progress events or from
                                 // QNAppBuildGetOperation.
                                 return QNAppSignerBuildAndSavePackage(*a, dir, enable, password, confirmation, "");
                               });
  bindOperation<S, bool, S, S, S>(
      b, "QNAppSignerBuildAndSavePackage",
      [a](const S& dir, bool enable, const S& password, const S& confirmation, const S& operationID) {
        return QNAppSignerBuildAndSavePackage(*a, dir, enable, password, confirmation, operationID);
      });
  bindOperation<S, QNAppSignerPackOptions>(b, "QNAppSignerPackageProject",
                                           [a](const S& dir, const QNAppSignerPackOptions& options) {
                                             return QNAppSignerPackageProject(*a, dir, options);
                                           });
  bindOperation<S>(b, "CanvasBuildAndPackageCurrentQNAppProject",
                   [a](const S& operationID) { return CanvasBuildAndPackageCurrentQNAppProject(*a, operationID); });
  bindOperation<>(b, "CanvasPackageCurrentQNAppProject",
                  [a] { return CanvasBuildAndPackageCurrentQNAppProject(*a, ""); });

  // The build environment, platform artifacts and the build slot.
  bindOperation<>(b, "QNAppBuildGetEnvironment", [a]() -> Result<json> {
    // Runs outside the build slot under the application's own stop token, so it can be asked for
    // while a build is running, and QNAppBuildCancel does not affect it.
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    return json(packages::RecordToJSON(
        packages::QNAppBuildEnvironmentStatus(CancelToken(a->stopToken()), buildRuntimeRoot(**eng))));
  });
  // The package index is a setting of the build environment: kept below the build runtime
  // root, answered with the report made afresh.
  bindOperation<S>(b, "QNAppBuildSetPackageIndex", [a](const S& url) -> Result<json> {
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    if (auto st = packages::setQNAppBuildPackageIndex(buildRuntimeRoot(**eng), url); !st) return Fail(st.error());
    return json(packages::RecordToJSON(
        packages::QNAppBuildEnvironmentStatus(CancelToken(a->stopToken()), buildRuntimeRoot(**eng))));
  });
  bindOperation<S>(b, "QNAppBuildPrepareEnvironment", [a](const S& operationID) -> Result<json> {
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    auto lease = a->beginQNAppBuild(operationID);
    if (!lease) return Fail(lease.error());
    auto prepared = packages::PrepareQNAppBuildEnvironment(lease->options);
    // The lease is finished with the status before either answer is returned, so a failed
    // preparation frees the slot as well.
    lease->finish(prepared.status);
    if (!prepared.status) return Fail(prepared.status.error());
    return json(packages::RecordToJSON(prepared.environment));
  });
  bindOperation<S, S, S>(b, "QNAppBuildPickArtifact",
                         [a](const S& dir, const S& os, const S& arch) -> Result<json> {
                           if (auto st = a->ensureEngine(); !st) return Fail(st.error());
                           auto shell = a->windowShell();
                           if (!shell) return Fail(shell.error());
                           auto chosen = (*shell)->OpenFileDialog(artifactDialog("选择平台编译产物"));
                           if (!chosen) return Fail(chosen.error());
                           // Unlike the other dialogs here, closing this one is not an error: it
                           // answers a blank artifact record.
                           if (chosen->empty()) return json(packages::RecordToJSON(packages::QNAppNativeArtifactInfo{}));
                           return recordAnswer(packages::InspectQNAppNativeArtifact(dir, *chosen, os, arch));
                         });
  bindOperation<S, S>(b, "QNAppBuildExportArtifact", [a](const S& dir, const S& operationID) -> Result<json> {
    auto eng = a->requireEngine();
    if (!eng) return Fail(eng.error());
    if (!(*eng)->Signer) return Fail(kSignerUnavailable);
    auto analysis = (*eng)->Signer->AnalyzePackageForMode(dir, packages::kQNAppPackModePython);
    if (!analysis) return Fail(analysis.error());
    // An app id "demo" at version "1.0" built for linux and amd64 is offered as
    // "demo-1.0-linux-amd64.qnbuild"; without build details the platform part is left out.
    std::string name = analysis->appId + "-" + analysis->version;
    if (analysis->build) name += "-" + analysis->build->os + "-" + analysis->build->arch;
    auto shell = a->windowShell();
    if (!shell) return Fail(shell.error());
    auto chosen = (*shell)->SaveFileDialog(artifactDialog("导出本平台编译产物", name + kArtifactExtension));
    if (!chosen) return Fail(chosen.error());
    if (chosen->empty()) return Fail(userCancelled(kCancelledExport));
    std::string output = *chosen;
    // Here the extension is appended, not replaced: "out.zip" becomes "out.zip.qnbuild", while
    // "out.QNBUILD" stays as typed.
    if (!EqualFold(path::Ext(path::Base(output)), kArtifactExtension)) output += kArtifactExtension;
    auto lease = a->beginQNAppBuild(operationID);
    if (!lease) return Fail(lease.error());
    auto exported = packages::ExportQNAppNativeArtifact(dir, output, lease->options);
    lease->finish(exported ? Ok() : Status(Fail(exported.error())));
    return recordAnswer(std::move(exported));
  });
  // A false answer means that no running build has this id; it is not reported as an error.
  bindOperation<S>(b, "QNAppBuildCancel", [a](const S& operationID) { return Result<json>(json(a->QNAppBuildCancel(operationID))); });
  bindOperation<>(b, "QNAppBuildGetOperation", [a] { return Result<json>(json(a->QNAppBuildGetOperation())); });
}

}  // namespace quarnel::app
