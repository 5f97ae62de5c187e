// An incremental SHA-256: bytes fed in pieces as they stream past (a copy that
// hashes what it writes in the same pass), the digest taken once at the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quarnel {

class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(std::string_view bytes);
  void Update(const void* data, size_t size) { Update(std::string_view(static_cast<const char*>(data), size)); }
  // The digest of everything fed so far as 64 lower-case hexadecimal digits;
  // the hasher then starts over empty.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarnel
