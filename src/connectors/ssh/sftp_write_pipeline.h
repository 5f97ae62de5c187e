// Writes to one open SFTP file with many write requests in flight, as OpenSSH's sftp client
// does: libssh's sftp_write waits for each request's answer before it sends the next, so an
// upload moves one piece per round trip. The requests are framed here and sent on the SFTP
// channel; their status answers are all read back before anything else uses the channel.
#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace quarnel::connectors {

class sftpWritePipeline {
 public:
  // `error` makes the error of a broken connection (libssh's text); the pipeline writes from
  // the file's current offset on.
  sftpWritePipeline(sftp_session session, sftp_file file, std::function<Error()> error);
  // Waits for whatever is still in flight, so that the channel is free for the next request.
  ~sftpWritePipeline();
  sftpWritePipeline(const sftpWritePipeline&) = delete;
  sftpWritePipeline& operator=(const sftpWritePipeline&) = delete;

  // Sends n bytes as write requests of at most kPiece bytes, reading answers whenever
  // kInFlight requests wait. Fails with the first refused write (the server's status, in
  // the session's error) or a broken connection; after a failure nothing more is sent.
  Status Write(const char* data, size_t n);
  // Waits for every answer; the first failure, or Ok when the server took every byte.
  Status Finish();

  static constexpr size_t kPiece = 64 * 1024;
  static constexpr size_t kInFlight = 64;

 private:
  // Reads one answer and takes its request out of those in flight.
  Status readAnswer();
  Status fail(Error e);

  sftp_session session_;
  sftp_file file_;
  std::function<Error()> error_;
  std::deque<uint32_t> inFlight_;
  std::optional<Error> failure_;
  bool broken_ = false;  // the channel is unusable: nothing more is read from it
  std::string packet_;
};

}  // namespace quarnel::connectors
