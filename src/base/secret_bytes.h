// Bytes that must not outlive their use: private keys and derived keys. The buffer is wiped
// with OPENSSL_cleanse when it goes or is replaced; the type can be moved but not copied by
// accident, and has no printing or formatting support.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quarnel {

void WipeBytes(std::string& bytes);

class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes the bytes over; the moved-from text is left empty.
  explicit SecretBytes(std::string bytes);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes() { WipeBytes(bytes_); }
  // Defined out of line: inlined string moves of a known length trip a false array-bounds
  // warning of g++ 12.
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // An explicit copy, for the rare holder that must keep its own.
  SecretBytes Clone() const { return SecretBytes(std::string_view(bytes_)); }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace quarnel
