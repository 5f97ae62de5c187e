// Any bytes as a workbook cell's number and its format: 8 bytes of the double, a byte for
// the date system and the built-in id, the rest the custom format code. Whatever the bytes:
// the shown text is never longer than the code allows, and valid UTF-8 whenever the code is
// (an empty text is fine: the code may be an empty literal).
#include <cstring>

#include "base/strings.h"
#include "data_bridge/xlsx_number_format.h"
#include "fuzz_input.h"

QUARNEL_FUZZ_TARGET(xlsx_number_format) {
  using quarnel::fuzz::Broken;
  namespace db = quarnel::data_bridge;
  if (input.size() < 9) return;
  double value = 0;
  std::memcpy(&value, input.data(), sizeof value);
  const unsigned char flags = static_cast<unsigned char>(input[8]);
  db::XlsxNumberFormat format;
  format.code = input.substr(9);
  format.id = format.code.empty() ? (flags & 0x7f) : 164 + (flags & 0x0f);
  const std::string shown = db::formatXlsxNumber(value, format, (flags & 0x80) != 0);
  if (shown.size() > 4096 + 64 * format.code.size()) Broken("text far longer than its format");
  if (quarnel::ValidUTF8(format.code) && !quarnel::ValidUTF8(shown)) Broken("invalid UTF-8 from a valid code");
}
