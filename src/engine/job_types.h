// The job records live in job_model; the engine names them as its own.
#pragma once

#include "job_model/job_types.h"

namespace quarnel::engine {

using job_model::kJobCancelled;
using job_model::kJobCompleted;
using job_model::kJobFailed;
using job_model::kJobRunning;
using job_model::JobFilter;
using job_model::JobInfo;
using job_model::JobLogs;
using job_model::JobRequest;
using job_model::JobResult;
using job_model::ResultFile;
using job_model::ResultFileFromPath;
using job_model::ToJSON;
using job_model::ResultFileFromJSON;
using job_model::JobResultFromJSON;
using job_model::JobRequestFromJSON;
using job_model::JobInfoFromJSON;
using job_model::JobFilterFromJSON;

}  // namespace quarnel::engine
