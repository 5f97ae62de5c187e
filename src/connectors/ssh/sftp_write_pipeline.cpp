#include "connectors/ssh/sftp_write_pipeline.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quarnel::connectors {

namespace {

constexpr uint8_t kFxpWrite = 6;
constexpr uint8_t kFxpStatus = 101;
// An answer larger than this is no status of a write: the stream is out of step.
constexpr uint32_t kMaxAnswer = 64 * 1024;

void putU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void putU64(std::string& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}

uint32_t getU32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

sftpWritePipeline::sftpWritePipeline(sftp_session session, sftp_file file, std::function<Error()> error)
    : session_(session), file_(file), error_(std::move(error)) {}

sftpWritePipeline::~sftpWritePipeline() { (void)Finish(); }

Status sftpWritePipeline::fail(Error e) {
  if (!failure_) failure_ = std::move(e);
  return Fail(*failure_);
}

Status sftpWritePipeline::Write(const char* data, size_t n) {
  if (failure_) return Fail(*failure_);
  const ssh_string handle = file_->handle;
  const size_t handleLen = ssh_string_len(handle);
  while (n > 0) {
    while (inFlight_.size() >= kInFlight) {
      if (auto st = readAnswer(); !st) return st;
    }
    const size_t piece = std::min(n, kPiece);
    // The request ids come from the session's own counter, so none is reused by a later
    // request libssh makes.
    const uint32_t id = ++session_->id_counter;
    packet_.clear();
    putU32(packet_, static_cast<uint32_t>(1 + 4 + 4 + handleLen + 8 + 4 + piece));
    packet_.push_back(static_cast<char>(kFxpWrite));
    putU32(packet_, id);
    putU32(packet_, static_cast<uint32_t>(handleLen));
    packet_.append(static_cast<const char*>(ssh_string_data(handle)), handleLen);
    putU64(packet_, file_->offset);
    putU32(packet_, static_cast<uint32_t>(piece));
    packet_.append(data, piece);
    const int sent = ssh_channel_write(session_->channel, packet_.data(), static_cast<uint32_t>(packet_.size()));
    if (sent != static_cast<int>(packet_.size())) {
      broken_ = true;
      return fail(error_());
    }
    inFlight_.push_back(id);
    file_->offset += piece;
    data += piece;
    n -= piece;
  }
  return Ok();
}

Status sftpWritePipeline::Finish() {
  while (!inFlight_.empty() && !broken_) {
    // Every answer is read even after a refusal, so the channel stays in step.
    (void)readAnswer();
  }
  inFlight_.clear();
  if (failure_) return Fail(*failure_);
  return Ok();
}

Status sftpWritePipeline::readAnswer() {
  auto readFull = [&](unsigned char* into, uint32_t want) -> bool {
    uint32_t got = 0;
    while (got < want) {
      const int k = ssh_channel_read(session_->channel, into + got, want - got, 0);
      if (k <= 0) return false;
      got += static_cast<uint32_t>(k);
    }
    return true;
  };
  unsigned char head[4];
  if (!readFull(head, 4)) {
    broken_ = true;
    return fail(error_());
  }
  const uint32_t len = getU32(head);
  if (len < 9 || len > kMaxAnswer) {
    broken_ = true;
    return fail(Error("sftp: bad message"));
  }
  std::string body(len, '\0');
  auto* p = reinterpret_cast<unsigned char*>(body.data());
  if (!readFull(p, len)) {
    broken_ = true;
    return fail(error_());
  }
  // A server may answer out of order: the answer names its request.
  auto pending = p[0] == kFxpStatus ? std::find(inFlight_.begin(), inFlight_.end(), getU32(p + 1)) : inFlight_.end();
  if (pending == inFlight_.end()) {
    broken_ = true;
    return fail(Error("sftp: bad message"));
  }
  inFlight_.erase(pending);
  const uint32_t code = getU32(p + 5);
  if (code == SSH_FX_OK) return Ok();
  // The session keeps the refusal as libssh does for its own requests, so the caller's
  // error text reads alike.
  session_->errnum = static_cast<int>(code);
  Error e = error_();
  return fail(std::move(e));
}

}  // namespace quarnel::connectors
