// An immutable text shared by every copy of the record that holds it. A workspace keeps the
// text of each file the editor knows; a project is copied whenever its next snapshot is built,
// and copying this value copies a pointer, not the text. A text never changes once made:
// assigning a new text replaces the pointer, so a holder of an older copy keeps seeing the
// text it had. It reads as the string it holds (size, comparisons, conversions to
// `const std::string&` and `std::string_view`) and is written to JSON as that string.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quarnel::canvas {

class canvasSharedText {
 public:
  canvasSharedText() = default;
  // Takes the text over; a moved-in string is not copied.
  canvasSharedText(std::string text)  // NOLINT(google-explicit-constructor)
      : p_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  canvasSharedText(const char* text) : canvasSharedText(std::string(text)) {}  // NOLINT
  explicit canvasSharedText(std::string_view text) : canvasSharedText(std::string(text)) {}

  const std::string& str() const { return p_ ? *p_ : empty_(); }
  std::string_view view() const { return str(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return str(); }    // NOLINT(google-explicit-constructor)

  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }

  // The text object itself (null for the empty text), for a writer that keeps it alive.
  const std::shared_ptr<const std::string>& shared() const { return p_; }

  // True when both hold the same text object (or are both empty): equal without a look at
  // the bytes.
  bool sameObject(const canvasSharedText& other) const { return p_ == other.p_; }

  friend bool operator==(const canvasSharedText& a, const canvasSharedText& b) {
    return a.p_ == b.p_ || a.view() == b.view();
  }
  template <class T>
    requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, canvasSharedText>)
  friend bool operator==(const canvasSharedText& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const canvasSharedText& t) { return os << t.view(); }

 private:
  static const std::string& empty_() {
    static const std::string none;
    return none;
  }

  std::shared_ptr<const std::string> p_;  // null for the empty text
};

inline std::string operator+(const canvasSharedText& a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a.view()).append(b);
  return out;
}
inline std::string operator+(std::string_view a, const canvasSharedText& b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b.view());
  return out;
}

inline void to_json(json& j, const canvasSharedText& v) { j = v.str(); }
inline void to_json(ordered_json& j, const canvasSharedText& v) { j = v.str(); }
inline void from_json(const json& j, canvasSharedText& v) { v = canvasSharedText(j.get<std::string>()); }
inline void from_json(const ordered_json& j, canvasSharedText& v) { v = canvasSharedText(j.get<std::string>()); }

// The workspace's texts by relative path.
using canvasTextMap = std::map<std::string, canvasSharedText>;

}  // namespace quarnel::canvas
