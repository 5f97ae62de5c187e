// The shared strings of a workbook, read as the part is inflated and kept as one text with
// the end of each entry: an entry costs its own bytes and four more, so a workbook's strings
// take less memory than its shared-strings part, however many entries it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::data_bridge {

inline constexpr const char* kXlsxSharedStringsDoctype = "Excel 共享字符串包含不支持的文档类型声明";

class XlsxSharedStrings {
 public:
  size_t size() const { return ends_.size(); }
  // The text of entry i, for i < size(); valid while this object lives.
  std::string_view at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  friend struct XlsxSharedStringsReader;
  std::string text_;           // every entry's text, one after the other
  std::vector<uint32_t> ends_;  // entry i ends at ends_[i] of text_
};

// Reads the entries of a shared-strings part: each <si>'s text is its <t>, or the <t> of its
// runs (<r>) one after the other; phonetic readings (<rPh>) are left out. `read` gives the
// part's next inflated bytes (0 at its end) and enforces the caller's bounds; `partBytes` is
// the part's inflated size, below 4 GiB, by which the text is reserved once. A document type
// declaration is refused (kXlsxSharedStringsDoctype) and never followed; a part that is not
// well formed fails with "Excel 共享字符串无法解析: ...".
Result<XlsxSharedStrings> readXlsxSharedStrings(const std::function<Result<size_t>(char*, size_t)>& read,
                                                uint64_t partBytes);

}  // namespace quarnel::data_bridge
