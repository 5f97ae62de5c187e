// A plain TCP client on a loopback port, for what an HTTP client hides: silence, partial
// requests, keep-alive, raw bytes, and bodies streamed while the answer is watched for.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::testing {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends all of `data` (blocking); false when the connection failed first.
  bool Send(std::string_view data);
  // Sends up to `total` filler bytes in pieces, stopping early once the server has answered
  // (something arrived to read) or the connection failed. Returns how many were sent; what
  // arrived is read with ReadUntil and WaitEOF as usual.
  size_t StreamUntilAnswered(size_t total, std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Reads until `marker` has arrived (true), or EOF / the wait runs out (false).
  bool ReadUntil(std::string_view marker, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // True when the server closes the connection within `wait` (a reset counts as a close).
  bool WaitEOF(std::chrono::milliseconds wait);
  // Closes the connection from this side.
  void Close();

  const std::string& received() const { return received_; }
  std::string Take();

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

}  // namespace quarnel::testing
