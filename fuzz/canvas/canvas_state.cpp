// Any bytes as the Canvas's "state.json" and as a project's state file, read the way the Canvas
// loads them at start: the streamed walk of the state's members (projects counted, never held),
// the MCP configuration's normalisation, the migration of first-layout project records, and a
// project state record with its normalisation. Whatever the bytes, each read fails with a
// message or gives records whose written form reads back to the same written form.
#include "base/json.h"
#include "canvas/mcp/config.h"
#include "canvas/service/project.h"
#include "canvas/state/json_stream.h"
#include "canvas/state/load.h"
#include "canvas/state/writer.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
using quarnel::json;
using quarnel::ordered_json;
using namespace quarnel::canvas;

// The project as the state writer encodes it, after the normalisation a load applies.
ordered_json written(CanvasProject project, const CanvasBareVersionInGenerated& bare) {
  return ordered_json(sanitizeCanvasProjectForState(normalizeCanvasProject(std::move(project), bare)));
}

// Writing a loaded project and loading it again gives the same record.
void checkProjectRoundTrip(const CanvasProject& project, const CanvasBareVersionInGenerated& bare) {
  const ordered_json once = written(project, bare);
  CanvasProject again;
  try {
    json::parse(once.dump()).get_to(again);
  } catch (const std::exception& e) {
    Broken(std::string("written project does not read back: ") + e.what() + " in " + once.dump());
  }
  const ordered_json twice = written(std::move(again), {});
  if (twice != once) Broken("project changes when written and read again: " + once.dump() + " then " + twice.dump());
}

void asStateFile(const std::string& input) {
  const std::string path = quarnel::fuzz::WriteScratchFile("state.json", input);
  auto read = readCanvasStateWithoutProjects(path);
  if (!read) {
    if (read.error().text().empty()) Broken("state read failure without a message");
    return;
  }
  if (read->projectRecords < 0) Broken("negative project count");
  (void)normalizeCanvasMCPConfig(read->state.config);

  // What the program writes back reads again as the same members.
  const ordered_json encoded = read->state;
  const std::string back = quarnel::fuzz::WriteScratchFile("state-written.json", encoded.dump(2));
  auto reread = readCanvasStateWithoutProjects(back);
  if (!reread) Broken("written state does not read back: " + reread.error().text());
  if (ordered_json(reread->state) != encoded) Broken("written state reads back different: " + encoded.dump());

  if (read->projectRecords == 0) return;
  auto in = canvasJSONStream::open(path);
  if (!in) Broken("state file does not open twice");
  canvasJSONStream& s = **in;
  int64_t seen = 0;
  auto walked = s.walkObject(kCanvasStateNotObject, [&](const std::string& key) -> quarnel::Status {
    if (key != "projects") return s.skipValue();
    return s.walkArray(kCanvasProjectsNotArray, [&]() -> quarnel::Status {
      auto value = s.readValue();
      if (!value) return quarnel::Fail(value.error());
      ++seen;
      auto project = decodeLegacyCanvasProject(std::move(*value));
      if (!project) return quarnel::Fail(project.error());
      checkProjectRoundTrip(*project, canvasBareVersionAlwaysInGenerated);
      return quarnel::Ok();
    });
  });
  if (walked && seen != read->projectRecords) {
    Broken("migration saw " + std::to_string(seen) + " records, the count said " +
           std::to_string(read->projectRecords));
  }
}

void asProjectStateFile(const std::string& input) {
  json doc = json::parse(input, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  CanvasProject project;
  try {
    if (auto it = doc.find("project"); it != doc.end() && !it->is_null()) it->get_to(project);
  } catch (const std::exception&) {
    return;
  }
  checkProjectRoundTrip(project, {});
}

}  // namespace

QUARNEL_FUZZ_TARGET(canvas_state) {
  asStateFile(input);
  asProjectStateFile(input);
}
