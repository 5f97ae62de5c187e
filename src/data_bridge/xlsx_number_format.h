// How a workbook shows a number: General, the built-in formats 1-4, 9-11 and 14-22 (dates
// and times as ISO text), and custom numeric ("0", "#", ",", ".", "%", "E+") and date codes
// (yyyy, yy, mmmm, mmm, mm, m, dddd, ddd, dd, d, hh, h, mm after h, ss, AM/PM); anything
// else as General.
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
