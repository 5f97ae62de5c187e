// The download side of transfers: checking a source file against its record, whether a
// file may still be fetched, and the response writer that turns the bytes an answer really
// wrote into progress, with the serving steps both download routes share.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/net/file_serving.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "phone_bridge/files.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

// The flat entry names of a bundle: cleaned record names, "file.bin" for nothing left, and
// " (2)", " (3)", ... before the extension of a name already taken (whatever its case).
std::vector<std::string> phoneBridgeBundleEntryNames(const std::vector<std::string>& names);

// An opened source and what fstat said of it.
struct phoneBridgeOpenSource {
  UniqueFD fd;
  struct stat st {};
};

// Opens a record's file and checks it is still the file the record names: a regular file of
// the record's size, with the recorded time (and, referenced in place, the recorded
// identity). "SOURCE_CHANGED" (409) otherwise.
Result<phoneBridgeOpenSource> openPhoneBridgeSource(const PhoneBridgeFile& f);
// Whether the record's path still names the opened file (device and inode), unchanged in
// size and time; "SOURCE_CHANGED" (409) otherwise.
Status verifyPhoneBridgeSource(const struct stat& opened, const PhoneBridgeFile& f);

// True for no records, or when one of them is neither paused, cancelled, expired nor failed
// for good.
bool phoneTransferDownloadAllowed(const std::vector<phoneTransferRecordPtr>& records);
// The first byte offset of a "Content-Range" value ("bytes 500-999/1000" gives 500); 0 for
// anything else.
int64_t responseRangeStart(std::string_view header);
// Whether the error is the plain cancellation (a closing manager, a check that ended the
// answer), which records nothing as a failure.
bool isTransferCancellation(const Error& err);

// A writer that counts what passes into a shared counter (also a write that fails part way).
class phoneTransferCountingWriter {
 public:
  phoneTransferCountingWriter(std::function<Status(std::string_view)> out, int64_t* counter)
      : out_(std::move(out)), counter_(counter) {}
  Status Write(std::string_view bytes);

 private:
  std::function<Status(std::string_view)> out_;
  int64_t* counter_;
};

// Wraps an answer: a check before every body write, the body bytes counted, and the range
// start and count reported at most every 250 ms while they are file bytes.
class phoneTransferResponseWriter : public net::ResponseWriter {
 public:
  phoneTransferResponseWriter(net::ResponseWriter& inner, std::function<Status()> beforeWrite,
                              std::function<void(int64_t start, int64_t count)> update)
      : inner_(inner), beforeWrite_(std::move(beforeWrite)), update_(std::move(update)) {}

  Status Send(const net::HttpResponse& response) override;
  Status StartStream(int status, const net::Headers& headers) override;
  Status Write(std::string_view chunk) override;
  bool Closed() const override { return inner_.Closed(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return inner_.WaitClosed(timeout); }
  bool Started() const override { return inner_.Started(); }

  // A 200 or 206 answer that is not "multipart/byteranges".
  bool countsFileBytes() const;
  int status() const { return status_; }
  int64_t count() const { return count_; }
  const net::Headers& headers() const { return headers_; }
  const std::optional<Error>& writeError() const { return writeError_; }
  const std::optional<Error>& checkError() const { return checkError_; }
  // Whether every body byte the answer announced was written.
  bool complete() const { return count_ >= announced_; }

 private:
  net::ResponseWriter& inner_;
  std::function<Status()> beforeWrite_;
  std::function<void(int64_t, int64_t)> update_;
  net::Headers headers_;
  std::optional<Error> writeError_;
  std::optional<Error> checkError_;
  int status_ = 0;
  int64_t count_ = 0;
  int64_t announced_ = 0;
  int64_t start_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Serves the open content through the writer and, for a GET that wrote file bytes (or of an
// empty file), reports the final range once more.
void servePhoneTransferContent(const net::HttpRequest& req, phoneTransferResponseWriter& w,
                               const net::ServedContent& content,
                               const std::function<void(int64_t, int64_t)>& update);

}  // namespace quarnel::phone_bridge
