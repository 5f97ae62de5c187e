// SHA-256 over bytes that arrive in pieces (a file assembled from parts, a streamed body).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quarnel {

class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hexadecimal digits; ends the
  // stream (further updates are ignored, the same digest is answered again).
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarnel
