/*
 * Decides whether a job's result files lie at or below a path, by comparing normalised keys.
 */
#include "job_model/job_runner.h"

#include <algorithm>

#include "base/paths.h"
#include "base/staged_pins.h"
#include "base/strings.h"

namespace quarnel::job_model {

bool JobRunner::jobReferencesResource(const std::string& p, const JobInfo& job) {
  std::string key = resourcePathKey(p);
  auto under = [&](const ResultFile& f) {
    if (f.path.empty()) return false;
    auto rel = path::Rel(key, resourcePathKey(f.path));
    // For key "/j/out", "/j/out/a.txt" gives "a.txt" and matches, while "/j/b" gives "../b" and
    // does not.
    return rel && *rel != ".." && !HasPrefix(*rel, "../");
  };
  if (std::any_of(job.files.begin(), job.files.end(), under)) return true;
  if (job.result && std::any_of(job.result->files.begin(), job.result->files.end(), under)) return true;
  return false;
}

}  // namespace quarnel::job_model
