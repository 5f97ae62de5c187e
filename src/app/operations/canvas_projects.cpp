// The interface's Canvas operations on proposals, annotations, Markdown images, the QNAPP
// starter and directory migration: each makes sure the engine exists and forwards to the
// Canvas.
#include "app/app.h"
#include "canvas/canvas_service.h"
#include "canvas/service/directory_migration.h"
#include "canvas/workspace/markdown_assets.h"
#include "canvas/workspace/proposal_decisions.h"
#include "engine/engine.h"

namespace quarnel::app {

namespace {

// The pointer does not own the service: it stays valid only while the engine lives, so each caller
// keeps its own shared pointer in eng until its call has returned.
Result<canvas::CanvasService*> canvasProjectsCanvasOf(const std::shared_ptr<engine::Engine>& eng) {
  if (!eng->Canvas) return Fail("Canvas 服务不可用");
  return eng->Canvas.get();
}

template <class T>
Result<T> readRecord(const json& value) {
  // get throws when a field is missing or has the wrong type. Catching it here turns a bad request
  // into an ordinary error answer, so no exception leaves the operation.
  try {
    return value.get<T>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

template <class T>
Result<json> answer(Result<T> out) {
  if (!out) return Fail(out.error());
  return json(*out);
}

}  // namespace

// The order of the checks decides which error the page sees: engine, then Canvas, then the request
// body. A malformed decision is thus reported only when there is a Canvas to take it, and the
// service never gets a half-read record. The next two operations keep the same order.
Result<json> App::CanvasDecideProposal(const json& value) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto canvas = canvasProjectsCanvasOf(*eng);
  if (!canvas) return Fail(canvas.error());
  auto decision = readRecord<canvas::CanvasProposalDecision>(value);
  if (!decision) return Fail(decision.error());
  return answer((*canvas)->proposals().DecideProposal(decision->proposalId, decision->decision));
}

Result<json> App::CanvasUpsertAnnotation(const json& value) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto canvas = canvasProjectsCanvasOf(*eng);
  if (!canvas) return Fail(canvas.error());
  auto request = readRecord<canvas::CanvasAnnotationUpsertRequest>(value);
  if (!request) return Fail(request.error());
  return answer((*canvas)->proposals().UpsertAnnotation(*request));
}

Result<json> App::CanvasSaveMarkdownAsset(const json& value) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto canvas = canvasProjectsCanvasOf(*eng);
  if (!canvas) return Fail(canvas.error());
  auto request = readRecord<canvas::CanvasMarkdownAssetSaveRequest>(value);
  if (!request) return Fail(request.error());
  return answer((*canvas)->projectFiles().SaveMarkdownAsset(*request));
}

Result<json> App::CanvasCreateQNAppProject() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto canvas = canvasProjectsCanvasOf(*eng);
  if (!canvas) return Fail(canvas.error());
  // The page sends no arguments; the locale is read from the App at the moment of the call.
  return answer((*canvas)->creation().CreateQNAppProject({currentLocale()}));
}

// Nothing is decoded or checked here: the three texts go to the migration as they came, so a
// refusal of a parent or name is the service's answer.
Result<json> App::CanvasMigrateProjectDirectory(std::string_view canvasID, std::string_view parent,
                                                std::string_view name) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto canvas = canvasProjectsCanvasOf(*eng);
  if (!canvas) return Fail(canvas.error());
  return answer((*canvas)->directoryMigration().MigrateProjectDirectory(canvasID, parent, name));
}

}  // namespace quarnel::app
