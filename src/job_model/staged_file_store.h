// What a service needs of the staged-file store: stage a file for a purpose, remove it, and
// mark it as a job's artefact. Holding a staged file's path is base's AcquireStagedPath.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "job_model/staged_file.h"

namespace quarnel::job_model {

class StagedFileStore {
 public:
  virtual ~StagedFileStore() = default;

  // Copies or decodes the file into its own folder and records it with the purpose. On
  // failure nothing of the attempt is left.
  virtual Result<StagedFile> stageWithPurpose(std::string_view purpose, const StageFileRequest& request) = 0;
  // Deletes the file, its folder and its record ("暂存文件仍在使用" while pinned).
  virtual Status Remove(const std::string& id) = 0;
  // Sets the record's purpose to "task-artifact"; a missing record is not an error.
  virtual Status markStagedArtifact(const std::string& id) = 0;
};

}  // namespace quarnel::job_model
