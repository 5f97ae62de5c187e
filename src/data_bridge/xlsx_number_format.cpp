/*
 * Formats a spreadsheet cell's number as the text its number format shows. The format code, the
 * cell's own or a built-in one, is split into sections for positive, negative and zero values, and
 * the chosen section is read into tokens. Tokens with date or time letters take the date path,
 * which first regroups them into runs; those with digit placeholders take the numeric path. Codes
 * that neither path can show, such as fractions, fall back to the plain number. Nothing is kept
 * between calls.
 */
#include "data_bridge/xlsx_number_format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// Whole numbers below 1e15 are written in full without a point, others as the shortest text that
// reads back as the same double: 0.1 gives "0.1" and 1e15 gives "1e+15".
std::string generalNumber(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, ptr) : fmt::format("{}", v);
}

// The bytes of the character at s[i] (a whole UTF-8 sequence, or one byte that starts none),
// so that an escape, a fill or a padding never takes half of a character.
size_t charSize(std::string_view s, size_t i) { return std::max<size_t>(1, DecodeRune(s.substr(i)).size); }

// The sections of a format code split at ";" outside quotes and escapes.
std::vector<std::string> splitSections(std::string_view code) {
  // Starts with one section, so the caller can read sections[0] even for an empty code. Quotes and
  // backslashes stay in the text for tokenize to interpret: "0\;0;-0" gives "0\;0" and "-0".
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '\\' && i + 1 < code.size()) {
      const size_t n = charSize(code, i + 1);
      out.back() += code.substr(i, 1 + n);
      i += n;
      continue;
    }
    if (!quoted && c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

// A format section read into literal pieces and placeholders.
struct Token {
  // The text of a kCode token is never empty, which lets the code below read text[0] unchecked; a
  // literal may be empty.
  enum Kind { kLiteral, kCode } kind;
  std::string text;
  // "[h]", "[mm]", "[s]" and the like: hours, minutes or seconds elapsed since the serial
  // day 0, not the time of day; the text is the letter run in lower case.
  bool elapsed = false;
};

// Outside quotes, escapes and brackets a character becomes a token of its own, so "yyyy" leaves
// here as four tokens that dateTokens joins again. Adjacent literals are merged into one.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  auto literal = [&](std::string_view t) {
    if (!out.empty() && out.back().kind == Token::kLiteral) {
      out.back().text += t;
    } else {
      out.push_back({Token::kLiteral, std::string(t)});
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const size_t end = s.find('"', i + 1);
      literal(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1));
      i = end == std::string_view::npos ? s.size() : end;
    } else if (c == '\\' && i + 1 < s.size()) {
      const size_t n = charSize(s, i + 1);
      literal(s.substr(i + 1, n));
      i += n;
    } else if (c == '[') {
      const size_t end = s.find(']', i);
      std::string_view inside = s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1);
      // Elapsed hours, minutes and seconds; colours, locales and conditions show nothing.
      const std::string lower = ToLower(inside);
      // "[mm]" passes because it is one letter repeated; "[magenta]" begins with m too but has
      // other letters and is dropped.
      if (!lower.empty() && (lower[0] == 'h' || lower[0] == 'm' || lower[0] == 's') &&
          lower.find_first_not_of(lower[0]) == std::string::npos) {
        out.push_back({Token::kCode, lower, true});
      }
      i = end == std::string_view::npos ? s.size() : end;
    } else if (c == '_' && i + 1 < s.size()) {
      // "_" reserves the width of the character after it, as in "_)", and becomes one space in
      // plain text.
      literal(" ");
      i += charSize(s, i + 1);
    } else if (c == '*' && i + 1 < s.size()) {
      // "*" repeats the next character to fill the column; text has no column width, so both are
      // dropped.
      i += charSize(s, i + 1);
    } else {
      const size_t n = charSize(s, i);
      out.push_back({Token::kCode, std::string(s.substr(i, n))});
      i += n - 1;
    }
  }
  return out;
}

// One such letter is enough, and quoted text does not count. This has to be asked before
// isNumericCode, which would accept "mm:ss.0" for its 0.
bool isDateCode(const std::vector<Token>& tokens) {
  for (const auto& t : tokens) {
    if (t.kind != Token::kCode) continue;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t.text[0])));
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's') return true;
  }
  return false;
}

// "?", "/" and "@" rule a section out even beside a placeholder: "# ?/?" is not taken for a
// decimal number, and 0.5 shows as "0.5".
bool isNumericCode(const std::vector<Token>& tokens) {
  bool placeholder = false;
  for (const auto& t : tokens) {
    if (t.kind != Token::kCode) continue;
    const char c = t.text[0];
    if (c == '0' || c == '#') placeholder = true;
    if (c == '?' || c == '/' || c == '@') return false;
  }
  return placeholder;
}

// The largest serial day number shown as a date or time: 9999-12-31.
constexpr double kLastSerialDay = 2958466;

// The calendar date and time of day of whole seconds since the serial day 0.
struct DateParts {
  int year, month, day, hour, minute, second, weekday;
};

// totalSeconds must not be negative, or the remainder would give a negative time of day;
// formatDate deals with negative values before it calls this.
DateParts serialDate(int64_t totalSeconds, bool date1904) {
  const int64_t days = totalSeconds / 86400;
  const int64_t secs = totalSeconds % 86400;
  using namespace std::chrono;
  sys_days base;
  // The 1900 system counts a 29 February 1900 that did not exist, as serial 60. Before it, serial
  // 1 is 1900-01-01; after it the base is a day earlier, so 61 is 1900-03-01 and 45292 is
  // 2024-01-01. Serial 60 itself comes out as 1900-02-28. In the 1904 system day 0 is 1904-01-01.
  if (date1904) {
    base = sys_days{year{1904} / January / 1};
  } else if (days < 60) {
    base = sys_days{year{1899} / December / 31};
  } else {
    base = sys_days{year{1899} / December / 30};
  }
  const sys_days d = base + std::chrono::days{days};
  const year_month_day ymd{d};
  const weekday wd{d};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60),
          static_cast<int>(wd.c_encoding())};
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A whole number with at least `width` digits.
std::string padded(int64_t n, size_t width) { return fmt::format("{:0{}d}", n, std::max<size_t>(width, 1)); }

// Runs of one letter become one token; AM/PM and A/P are tokens of their own; "." and up to
// three "0" after seconds are one token of the second's fraction (".0", ".00", ".000").
std::vector<Token> dateTokens(const std::vector<Token>& tokensIn) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < tokensIn.size(); ++i) {
    const Token& t = tokensIn[i];
    if (t.kind == Token::kLiteral) {
      tokens.push_back(t);
      continue;
    }
    if (t.elapsed) {
      tokens.push_back(t);
      continue;
    }
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t.text[0])));
    // Tried before the letter runs, or the M of "AM" would be read as a month or minutes.
    if (c == 'a' && i + 4 < tokensIn.size()) {
      std::string five;
      for (size_t k = i; k < i + 5 && k < tokensIn.size(); ++k) five += tokensIn[k].text;
      if (EqualFold(five, "AM/PM")) {
        tokens.push_back({Token::kCode, "AM/PM"});
        i += 4;
        continue;
      }
    }
    if (c == 'a' && i + 2 < tokensIn.size()) {
      std::string three = tokensIn[i].text + tokensIn[i + 1].text + tokensIn[i + 2].text;
      if (EqualFold(three, "A/P")) {
        tokens.push_back({Token::kCode, "A/P"});
        i += 2;
        continue;
      }
    }
    // "ss.00" gives "ss" and ".00". The fraction stops at three zeros, and a fourth one is shown
    // as a literal "0".
    if (c == '.' && !tokens.empty() && tokens.back().kind == Token::kCode && tokens.back().text[0] == 's' &&
        i + 1 < tokensIn.size() && tokensIn[i + 1].kind == Token::kCode && tokensIn[i + 1].text == "0") {
      std::string fraction = ".";
      while (fraction.size() < 4 && i + 1 < tokensIn.size() && tokensIn[i + 1].kind == Token::kCode &&
             tokensIn[i + 1].text == "0") {
        fraction += '0';
        ++i;
      }
      tokens.push_back({Token::kCode, fraction});
      continue;
    }
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's') {
      // Runs are kept in lower case, so "YYYY" and "yyyy" come out alike and later comparisons
      // need one case. An elapsed token is not extended: "[h]h" stays two tokens.
      if (!tokens.empty() && tokens.back().kind == Token::kCode && !tokens.back().elapsed &&
          std::tolower(static_cast<unsigned char>(tokens.back().text[0])) == c && tokens.back().text != "AM/PM") {
        tokens.back().text += std::string(t.text.size(), c);
      } else {
        tokens.push_back({Token::kCode, std::string(t.text.size(), c)});
      }
      continue;
    }
    tokens.push_back({Token::kLiteral, t.text});
  }
  return tokens;
}

std::optional<std::string> formatDate(double v, const std::vector<Token>& tokensIn, bool date1904) {
  const std::vector<Token> tokens = dateTokens(tokensIn);
  // The tokens are scanned once ahead because a later one can change an earlier one: in "h:mm
  // AM/PM" the hour must be on the 12-hour clock before the marker is reached.
  bool twelve = false, elapsed = false;
  size_t fractionDigits = 0;
  for (const auto& t : tokens) {
    if (t.kind != Token::kCode) continue;
    if (t.text == "AM/PM" || t.text == "A/P") twelve = true;
    if (t.elapsed) elapsed = true;
    if (t.text[0] == '.') fractionDigits = std::max(fractionDigits, t.text.size() - 1);
  }
  // The bound also keeps the product below in range: counted in thousandths of a second it is at
  // most about 2.6e14, well within int64_t.
  if (!std::isfinite(v) || std::fabs(v) > kLastSerialDay) return std::nullopt;
  if (v < 0) {
    // A negative duration shows with its sign in the 1904 date system; in the 1900 system the
    // spreadsheet cannot show it (nor a negative date in either), and the number stays.
    if (!elapsed || !date1904) return std::nullopt;
    // -0.5 under "[h]:mm" gives "-12:00". The value passed on is positive, so the call recurses
    // once.
    auto text = formatDate(-v, tokensIn, date1904);
    if (!text) return std::nullopt;
    return "-" + *text;
  }
  // The time is rounded to the shown fraction of a second, whole seconds without one.
  int64_t unit = 1;
  for (size_t i = 0; i < fractionDigits; ++i) unit *= 10;
  // Rounding comes before the split into days and clock, so a carry passes through all parts:
  // 59.96 seconds under "mm:ss.0" are 599.6 tenths, which round to 600 and show as "01:00.0", not
  // "00:60.0".
  const int64_t units = std::llround(v * 86400.0 * static_cast<double>(unit));
  const int64_t totalSeconds = units / unit;
  const int64_t fraction = units % unit;
  const DateParts parts = serialDate(totalSeconds, date1904);
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kLiteral) {
      out += t.text;
      continue;
    }
    const char c = t.text[0];
    const size_t n = t.text.size();
    if (t.elapsed) {
      // The whole count, padded to the letters' number ("[hh]" at least two digits).
      const int64_t whole = c == 'h' ? totalSeconds / 3600 : c == 'm' ? totalSeconds / 60 : totalSeconds;
      // 1.5 under "[h]:mm" gives "36:00": the hours run on past a day, while the minutes come from
      // the time of day.
      out += padded(whole, n);
    } else if (c == '.') {
      const std::string digits = fmt::format("{:0{}d}", fraction, fractionDigits);
      out += "." + digits.substr(0, n - 1);
    } else if (t.text == "AM/PM") {
      out += parts.hour < 12 ? "AM" : "PM";
    } else if (t.text == "A/P") {
      out += parts.hour < 12 ? "A" : "P";
    } else if (c == 'y') {
      out += n <= 2 ? fmt::format("{:02d}", parts.year % 100) : fmt::format("{:04d}", parts.year);
    } else if (c == 'm') {
      // Minutes after an hour or before seconds; a month otherwise.
      bool minutes = false;
      // Literals are skipped, so the nearest code token decides. In "yyyy-mm-dd hh:mm:ss" the
      // first "mm" stands between y and d and is the month, the second follows h and is the
      // minutes.
      for (size_t k = i; k-- > 0;) {
        if (tokens[k].kind != Token::kCode) continue;
        minutes = tokens[k].text[0] == 'h';
        break;
      }
      for (size_t k = i + 1; !minutes && k < tokens.size(); ++k) {
        if (tokens[k].kind != Token::kCode) continue;
        minutes = tokens[k].text[0] == 's';
        break;
      }
      if (minutes && n <= 2) {
        out += padded(parts.minute, n);  // n is 1 or 2 here
      } else if (n == 1) {
        out += std::to_string(parts.month);
      } else if (n == 2) {
        out += fmt::format("{:02d}", parts.month);
      } else if (n == 3) {
        out += std::string(kMonths[parts.month - 1]).substr(0, 3);
      } else if (n == 5) {
        // Five letters give the initial, "J" for June; four, or more than five, give the full
        // name.
        out += std::string(kMonths[parts.month - 1]).substr(0, 1);
      } else {
        out += kMonths[parts.month - 1];
      }
    } else if (c == 'd') {
      if (n == 1) {
        out += std::to_string(parts.day);
      } else if (n == 2) {
        out += fmt::format("{:02d}", parts.day);
      } else if (n == 3) {
        out += std::string(kDays[parts.weekday]).substr(0, 3);
      } else {
        out += kDays[parts.weekday];
      }
    } else if (c == 'h') {
      int h = parts.hour;
      if (twelve) {
        h %= 12;
        if (h == 0) h = 12;
      }
      out += padded(h, std::min<size_t>(n, 2));
    } else if (c == 's') {
      out += padded(parts.second, std::min<size_t>(n, 2));
    }
  }
  return out;
}

// Takes bare digits without a sign. A comma follows a digit when the digits left are a multiple of
// three: in "1234567" six are left after the 1.
std::string groupThousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    if (i + 1 < n && (n - i - 1) % 3 == 0) out += ',';
  }
  return out;
}

// Finds the range of the placeholders, counts what they ask for, then scales, rounds and builds
// the digits. The sign of v is ignored; negative alone decides on the minus.
std::optional<std::string> formatNumeric(double v, const std::vector<Token>& tokens, bool negative) {
  // The number's place: literals before the first and after the last placeholder stay.
  size_t first = tokens.size(), last = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kCode) continue;
    const char c = tokens[i].text[0];
    if (c == '0' || c == '#' || c == '.' || c == ',' || c == 'E' || c == 'e' || c == '+' || c == '-') {
      // A sign belongs to the number only right after the E; the "-" in "-0" is prefix text.
      if (c == '+' || c == '-') {
        if (i == 0 || (tokens[i - 1].text != "E" && tokens[i - 1].text != "e")) continue;
      }
      if (first == tokens.size()) first = i;
      last = i;
    }
  }
  if (first == tokens.size()) return std::nullopt;
  std::string prefix, suffix;
  int percents = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i >= first && i <= last) continue;
    // A "%" scales the value and also stays in the text, so 0.25 under "0%" gives "25%".
    if (tokens[i].kind == Token::kCode && tokens[i].text == "%") ++percents;
    (i < first ? prefix : suffix) += tokens[i].text;
  }
  int intZeros = 0, intPlaces = 0, decZeros = 0, decPlaces = 0, expZeros = 0, scaleCommas = 0;
  bool point = false, grouping = false, exponent = false, expPlus = false;
  int pendingCommas = 0;
  // What a comma before the point means depends on what follows, so it waits in pendingCommas. A
  // digit placeholder next makes it grouping; the point or the end of the number makes it a
  // division by 1000. "#,##0," has both and shows 1234567 as "1,235".
  for (size_t i = first; i <= last; ++i) {
    const std::string& t = tokens[i].text;
    if (tokens[i].kind == Token::kLiteral) continue;
    const char c = t[0];
    if (c == '%') {
      ++percents;
    } else if (exponent) {
      if (c == '0' || c == '#') ++expZeros;
      if (c == '+') expPlus = true;
    } else if (c == 'E' || c == 'e') {
      exponent = true;
    } else if (c == '.') {
      point = true;
      if (pendingCommas > 0) scaleCommas += pendingCommas;
      pendingCommas = 0;
    } else if (c == ',') {
      if (!point) ++pendingCommas;
    } else if (c == '0' || c == '#') {
      if (point) {
        ++decPlaces;
        // Keeps the position of the last 0, the fewest decimals shown: "0.0#" has 2 places and 1
        // fixed, so 1.5 gives "1.5" and 2 gives "2.0".
        if (c == '0') decZeros = decPlaces;
      } else {
        if (pendingCommas > 0) grouping = true;
        pendingCommas = 0;
        ++intPlaces;
        if (c == '0') ++intZeros;
      }
    }
  }
  if (!point && !exponent) scaleCommas += pendingCommas;
  double x = std::fabs(v);
  for (int i = 0; i < percents; ++i) x *= 100;
  for (int i = 0; i < scaleCommas; ++i) x /= 1000;
  std::string number;
  if (exponent) {
    // Zero is set apart because its logarithm is minus infinity. Under "0.00E+00", 12345 has the
    // exponent 4 and the mantissa 1.23 and shows as "1.23E+04".
    int e = x == 0 ? 0 : static_cast<int>(std::floor(std::log10(x)));
    const int lead = std::max(intPlaces, 1);
    e -= lead - 1;
    const double scale = std::pow(10.0, decPlaces);
    auto mantissa = [&](int exp) { return fmt::format("{:.{}f}", std::round(x / std::pow(10.0, exp) * scale) / scale, decPlaces); };
    std::string m = mantissa(e);
    // Rounding can add a digit to the mantissa: 9.999 under "0.00E+00" first gives "10.00", so the
    // exponent goes up by one and the result is "1.00E+01".
    if (std::stod(m) >= std::pow(10.0, lead)) m = mantissa(++e);
    const std::string digits = fmt::format("{:0{}d}", std::abs(e), std::max(expZeros, 1));
    number = m + "E" + (e < 0 ? "-" : (expPlus ? "+" : "")) + digits;
  } else {
    // Halves round away from zero, as the spreadsheet shows them.
    const double scale = std::pow(10.0, decPlaces);
    // Formatting alone sends ties to the even digit and would show 2.5 under "0" as "2"; rounding
    // first gives "3".
    std::string fixed = fmt::format("{:.{}f}", std::round(x * scale) / scale, decPlaces);
    std::string intPart = fixed, decPart;
    if (const size_t dot = fixed.find('.'); dot != std::string::npos) {
      intPart = fixed.substr(0, dot);
      decPart = fixed.substr(dot + 1);
    }
    while (static_cast<int>(decPart.size()) > decZeros && !decPart.empty() && decPart.back() == '0') decPart.pop_back();
    // Without a 0 before the point a lone zero there is left out: 0.5 under "#.##" gives ".5".
    if (intPart == "0" && intZeros == 0) intPart.clear();
    while (static_cast<int>(intPart.size()) < intZeros) intPart.insert(intPart.begin(), '0');
    // Grouped after the zero padding, so 5 under "0,000" gives "0,005".
    if (grouping) intPart = groupThousands(intPart);
    number = intPart;
    if (point) number += "." + decPart;
    if (number.empty()) number.push_back('0');
  }
  // A value that rounds to zero loses its minus: -0.001 under "0.00" gives "0.00". The minus goes
  // before the prefix, so -5 under "$0" gives "-$5".
  bool allZero = number.find_first_of("123456789") == std::string::npos;
  return (negative && !allZero ? "-" : "") + prefix + number + suffix;
}

// An id that is not listed gives "", which formatXlsxNumber shows as the plain number. Ids 14 to
// 17 share one year-first date, and 18 to 21 one 24-hour time.
std::string builtinCode(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 14:
    case 15:
    case 16:
    case 17: return "yyyy-mm-dd";
    case 18:
    case 19:
    case 20:
    case 21: return "hh:mm:ss";
    case 22: return "yyyy-mm-dd hh:mm:ss";
    // Minutes and seconds of the time of day, hours elapsed, and minutes and seconds with
    // tenths (the spreadsheet shows 47 with a colon).
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    default: return "";
  }
}

}  // namespace

std::string formatXlsxNumber(double value, const XlsxNumberFormat& format, bool date1904) {
  const std::string code = format.code.empty() ? builtinCode(format.id) : format.code;
  if (code.empty() || EqualFold(code, "General") || code == "@") return generalNumber(value);
  const std::vector<std::string> sections = splitSections(code);
  std::string section = sections[0];
  bool negative = value < 0;
  double v = value;
  // The negative section brings its own sign or brackets, so it gets the magnitude and no minus:
  // -5 under "0;(0)" gives "(5)". When that section is absent or empty, the first one is used and
  // the minus is added.
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
    section = sections[1];
    v = -value;
    negative = false;
  } else if (value == 0 && sections.size() >= 3 && !sections[2].empty()) {
    section = sections[2];
  }
  const std::vector<Token> tokens = tokenize(section);
  if (isDateCode(tokens)) {
    // Passes value, not v: formatDate decides on negatives itself, and a serial it cannot show
    // comes out as the plain number.
    if (auto text = formatDate(value, tokens, date1904)) return *text;
    return generalNumber(value);
  }
  if (isNumericCode(tokens)) {
    if (auto text = formatNumeric(v, tokens, negative)) return *text;
  } else if (!tokens.empty()) {
    // A section of text alone ("zero", "-") shows that text.
    std::string text;
    for (const auto& t : tokens) {
      if (t.kind == Token::kCode && (t.text == "?" || t.text == "/" || t.text == "@")) return generalNumber(value);
      text += t.text;
    }
    return text;
  }
  return generalNumber(value);
}

}  // namespace quarnel::data_bridge
