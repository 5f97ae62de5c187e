// What a service needs of the job runner: run one job of an app to its end, and tell
// whether a finished job's result files lie under a path.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "job_model/job_types.h"

namespace quarnel::job_model {

class JobRunner {
 public:
  virtual ~JobRunner() = default;

  // Runs the job to its end on the caller's thread and returns its final record. An error
  // only for a refusal before the job exists; once its folders exist every failure is a
  // record with status "failed" or "cancelled" and no error. The flags remove the job's
  // input and work folders after the run (unless a result file lies inside them).
  virtual Result<JobInfo> runWithOptions(const CancelToken& cancel, bool cleanInputs, bool cleanWork,
                                         const JobRequest& request) = 0;

  // True when one of the job's result files (its files, then its result's) is the path or
  // lies under it, compared by resourcePathKey.
  static bool jobReferencesResource(const std::string& path, const JobInfo& job);
};

}  // namespace quarnel::job_model
