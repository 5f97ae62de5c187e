// How a workbook shows a number: General, the built-in formats 1-4, 9-11, 14-22 (dates and
// times as ISO text) and 45-47 (mm:ss, [h]:mm:ss, mm:ss.0), and custom numeric ("0", "#",
// ",", ".", "%", "E+") and date codes (yyyy, yy, mmmm, mmm, mm, m, dddd, ddd, dd, d, hh, h,
// mm after h, ss, ".0" to ".000" after ss, AM/PM, and the elapsed [h], [m] and [s] that count
// whole hours, minutes or seconds); anything else as General. A date or time that cannot be
// shown (negative, past 9999-12-31) is shown as General, except a negative elapsed time in
// the 1904 date system, which is shown with a minus sign.
#pragma once

#include <string>

namespace quarnel::data_bridge {

struct XlsxNumberFormat {
  int id = 0;
  std::string code;  // the custom code, "" for a built-in id
};

// The displayed text of a cell's number under its format, in the workbook's date system.
std::string formatXlsxNumber(double value, const XlsxNumberFormat& format, bool date1904);

}  // namespace quarnel::data_bridge
