#include "data_bridge/xlsx_reader.h"

#include <expat.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <optional>

#include <fmt/core.h>
#include <pugixml.hpp>

#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/zip_archive.h"

namespace quarnel::data_bridge {

namespace {

constexpr int kMaxColumns = 16384;
constexpr size_t kChunk = 64 * 1024;

std::string_view localName(std::string_view name) {
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view localName(const char* name) { return localName(std::string_view(name)); }

// A relationship's target as an entry name: relative to the folder of the part that holds
// the relationships, or from the archive's root when it starts with "/".
std::string resolveTarget(std::string_view sourceDir, std::string_view target) {
  if (!target.empty() && target.front() == '/') return path::Clean(target.substr(1));
  const std::string joined = sourceDir.empty() ? std::string(target) : path::Join({sourceDir, target});
  std::string clean = path::Clean(joined);
  while (HasPrefix(clean, "../")) clean.erase(0, 3);
  return clean;
}

struct Relationship {
  std::string type;  // the last segment of the type URI ("officeDocument", "worksheet")
  std::string target;
};

// The relationships of a .rels part by id; outside targets are left out.
std::map<std::string, Relationship> parseRelationships(const std::string& xml, std::string_view sourceDir) {
  std::map<std::string, Relationship> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return out;
  for (pugi::xml_node rel : doc.document_element().children()) {
    if (localName(rel.name()) != "Relationship") continue;
    if (EqualFold(rel.attribute("TargetMode").value(), "External")) continue;
    std::string type = rel.attribute("Type").value();
    if (const size_t slash = type.rfind('/'); slash != std::string::npos) type = type.substr(slash + 1);
    out[rel.attribute("Id").value()] = Relationship{type, resolveTarget(sourceDir, rel.attribute("Target").value())};
  }
  return out;
}

std::string relsPartOf(const std::string& part) {
  const std::string dir = path::Dir(part);
  return (dir == "." ? std::string() : dir + "/") + "_rels/" + path::Base(part) + ".rels";
}

std::string dirOf(const std::string& part) {
  const std::string dir = path::Dir(part);
  return dir == "." ? std::string() : dir;
}

// Column number (from 1) of a cell reference such as "AB12"; 0 when it has no letters.
int columnOf(std::string_view ref) {
  int col = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
    if (col > kMaxColumns) return kMaxColumns + 1;
  }
  return col;
}

// ---- number display ----

std::string generalNumber(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, ptr) : fmt::format("{}", v);
}

// The sections of a format code split at ";" outside quotes and escapes.
std::vector<std::string> splitSections(std::string_view code) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '\\' && i + 1 < code.size()) {
      out.back() += code.substr(i, 2);
      ++i;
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
  enum Kind { kLiteral, kCode } kind;
  std::string text;
};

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
      literal(s.substr(i + 1, 1));
      ++i;
    } else if (c == '[') {
      const size_t end = s.find(']', i);
      std::string_view inside = s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1);
      // Elapsed hours, minutes and seconds read as their plain tokens; colours, locales and
      // conditions show nothing.
      if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' ||
                              inside[0] == 's' || inside[0] == 'S') &&
          inside.find_first_not_of(inside[0]) == std::string_view::npos) {
        out.push_back({Token::kCode, std::string(inside)});
      }
      i = end == std::string_view::npos ? s.size() : end;
    } else if (c == '_' && i + 1 < s.size()) {
      literal(" ");
      ++i;
    } else if (c == '*' && i + 1 < s.size()) {
      ++i;
    } else {
      out.push_back({Token::kCode, std::string(1, c)});
    }
  }
  return out;
}

bool isDateCode(const std::vector<Token>& tokens) {
  for (const auto& t : tokens) {
    if (t.kind != Token::kCode) continue;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t.text[0])));
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's') return true;
  }
  return false;
}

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

// The calendar date and seconds of the day of a serial day number.
struct DateParts {
  int year, month, day, hour, minute, second, weekday;
};

std::optional<DateParts> serialDate(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return std::nullopt;
  const int64_t totalSeconds = std::llround(serial * 86400.0);
  int64_t days = totalSeconds / 86400;
  const int64_t secs = totalSeconds % 86400;
  using namespace std::chrono;
  sys_days base;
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
  return DateParts{static_cast<int>(ymd.year()),     static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                   static_cast<int>(wd.c_encoding())};
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::optional<std::string> formatDate(double v, const std::vector<Token>& tokensIn, bool date1904) {
  auto parts = serialDate(v, date1904);
  if (!parts) return std::nullopt;
  // Runs of one letter become one token; AM/PM and A/P are tokens of their own.
  std::vector<Token> tokens;
  for (size_t i = 0; i < tokensIn.size(); ++i) {
    const Token& t = tokensIn[i];
    if (t.kind == Token::kLiteral) {
      tokens.push_back(t);
      continue;
    }
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t.text[0])));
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
    if (c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's') {
      if (!tokens.empty() && tokens.back().kind == Token::kCode &&
          std::tolower(static_cast<unsigned char>(tokens.back().text[0])) == c && tokens.back().text != "AM/PM") {
        tokens.back().text += std::string(t.text.size(), c);
      } else {
        tokens.push_back({Token::kCode, std::string(t.text.size(), c)});
      }
      continue;
    }
    tokens.push_back({Token::kLiteral, t.text});
  }
  bool twelve = false;
  for (const auto& t : tokens) {
    if (t.kind == Token::kCode && (t.text == "AM/PM" || t.text == "A/P")) twelve = true;
  }
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::kLiteral) {
      out += t.text;
      continue;
    }
    const char c = t.text[0];
    const size_t n = t.text.size();
    if (t.text == "AM/PM") {
      out += parts->hour < 12 ? "AM" : "PM";
    } else if (t.text == "A/P") {
      out += parts->hour < 12 ? "A" : "P";
    } else if (c == 'y') {
      out += n <= 2 ? fmt::format("{:02d}", parts->year % 100) : fmt::format("{:04d}", parts->year);
    } else if (c == 'm') {
      // Minutes after an hour or before seconds; a month otherwise.
      bool minutes = false;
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
        out += n == 2 ? fmt::format("{:02d}", parts->minute) : std::to_string(parts->minute);
      } else if (n == 1) {
        out += std::to_string(parts->month);
      } else if (n == 2) {
        out += fmt::format("{:02d}", parts->month);
      } else if (n == 3) {
        out += std::string(kMonths[parts->month - 1]).substr(0, 3);
      } else if (n == 5) {
        out += std::string(kMonths[parts->month - 1]).substr(0, 1);
      } else {
        out += kMonths[parts->month - 1];
      }
    } else if (c == 'd') {
      if (n == 1) {
        out += std::to_string(parts->day);
      } else if (n == 2) {
        out += fmt::format("{:02d}", parts->day);
      } else if (n == 3) {
        out += std::string(kDays[parts->weekday]).substr(0, 3);
      } else {
        out += kDays[parts->weekday];
      }
    } else if (c == 'h') {
      int h = parts->hour;
      if (twelve) {
        h %= 12;
        if (h == 0) h = 12;
      }
      out += n >= 2 ? fmt::format("{:02d}", h) : std::to_string(h);
    } else if (c == 's') {
      out += n >= 2 ? fmt::format("{:02d}", parts->second) : std::to_string(parts->second);
    }
  }
  return out;
}

std::string groupThousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    if (i + 1 < n && (n - i - 1) % 3 == 0) out += ',';
  }
  return out;
}

std::optional<std::string> formatNumeric(double v, const std::vector<Token>& tokens, bool negative) {
  // The number's place: literals before the first and after the last placeholder stay.
  size_t first = tokens.size(), last = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kCode) continue;
    const char c = tokens[i].text[0];
    if (c == '0' || c == '#' || c == '.' || c == ',' || c == 'E' || c == 'e' || c == '+' || c == '-') {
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
    if (tokens[i].kind == Token::kCode && tokens[i].text == "%") ++percents;
    (i < first ? prefix : suffix) += tokens[i].text;
  }
  int intZeros = 0, intPlaces = 0, decZeros = 0, decPlaces = 0, expZeros = 0, scaleCommas = 0;
  bool point = false, grouping = false, exponent = false, expPlus = false;
  int pendingCommas = 0;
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
    int e = x == 0 ? 0 : static_cast<int>(std::floor(std::log10(x)));
    const int lead = std::max(intPlaces, 1);
    e -= lead - 1;
    const double scale = std::pow(10.0, decPlaces);
    auto mantissa = [&](int exp) { return fmt::format("{:.{}f}", std::round(x / std::pow(10.0, exp) * scale) / scale, decPlaces); };
    std::string m = mantissa(e);
    if (std::stod(m) >= std::pow(10.0, lead)) m = mantissa(++e);
    const std::string digits = fmt::format("{:0{}d}", std::abs(e), std::max(expZeros, 1));
    number = m + "E" + (e < 0 ? "-" : (expPlus ? "+" : "")) + digits;
  } else {
    // Halves round away from zero, as the spreadsheet shows them.
    const double scale = std::pow(10.0, decPlaces);
    std::string fixed = fmt::format("{:.{}f}", std::round(x * scale) / scale, decPlaces);
    std::string intPart = fixed, decPart;
    if (const size_t dot = fixed.find('.'); dot != std::string::npos) {
      intPart = fixed.substr(0, dot);
      decPart = fixed.substr(dot + 1);
    }
    while (static_cast<int>(decPart.size()) > decZeros && !decPart.empty() && decPart.back() == '0') decPart.pop_back();
    if (intPart == "0" && intZeros == 0) intPart.clear();
    while (static_cast<int>(intPart.size()) < intZeros) intPart.insert(intPart.begin(), '0');
    if (grouping) intPart = groupThousands(intPart);
    number = intPart;
    if (point) number += "." + decPart;
    if (number.empty()) number = "0";
  }
  bool allZero = number.find_first_of("123456789") == std::string::npos;
  return (negative && !allZero ? "-" : "") + prefix + number + suffix;
}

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
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
    section = sections[1];
    v = -value;
    negative = false;
  } else if (value == 0 && sections.size() >= 3 && !sections[2].empty()) {
    section = sections[2];
  }
  const std::vector<Token> tokens = tokenize(section);
  if (isDateCode(tokens)) {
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

// ---- the workbook ----

XlsxWorkbook::~XlsxWorkbook() = default;

Result<std::string> XlsxWorkbook::readPart(const std::string& name, uint64_t limit) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return Fail("Excel 缺少部件: " + name);
  const packages::ZipEntry& entry = zip_->entries()[it->second];
  if (entry.size > limit || (entry.compressedSize > 0 && entry.size / entry.compressedSize > kXlsxMaxRatio) ||
      (entry.compressedSize == 0 && entry.size > 0)) {
    return Fail(kXlsxTooLarge);
  }
  auto reader = zip_->Open(entry);
  if (!reader) return Fail(reader.error());
  std::string out;
  out.reserve(static_cast<size_t>(entry.size));
  char buf[kChunk];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > entry.size) return Fail(kXlsxTooLarge);
    out.append(buf, *n);
  }
  return out;
}

Result<std::unique_ptr<XlsxWorkbook>> XlsxWorkbook::Open(const std::string& path) {
  auto zip = packages::ZipArchive::OpenFile(path);
  if (!zip) return Fail(zip.error());
  std::unique_ptr<XlsxWorkbook> wb(new XlsxWorkbook());
  wb->zip_ = std::move(*zip);
  const auto& entries = wb->zip_->entries();
  for (size_t i = 0; i < entries.size(); ++i) wb->entries_.emplace(entries[i].name, i);

  // The workbook part: the package's office document, else the usual place.
  std::string workbookPart = "xl/workbook.xml";
  if (wb->entries_.count("_rels/.rels")) {
    auto rels = wb->readPart("_rels/.rels", kXlsxPartLimit);
    if (!rels) return Fail(rels.error());
    for (const auto& [id, rel] : parseRelationships(*rels, "")) {
      if (rel.type == "officeDocument" && wb->entries_.count(rel.target)) workbookPart = rel.target;
    }
  }
  auto workbookXML = wb->readPart(workbookPart, kXlsxPartLimit);
  if (!workbookXML) return Fail(workbookXML.error());
  std::map<std::string, Relationship> rels;
  const std::string relsPart = relsPartOf(workbookPart);
  if (wb->entries_.count(relsPart)) {
    auto text = wb->readPart(relsPart, kXlsxPartLimit);
    if (!text) return Fail(text.error());
    rels = parseRelationships(*text, dirOf(workbookPart));
  }
  pugi::xml_document doc;
  if (auto r = doc.load_buffer(workbookXML->data(), workbookXML->size(), pugi::parse_default); !r) {
    return Fail(fmt::format("Excel 工作簿无法解析: {}", r.description()));
  }
  for (pugi::xml_node n : doc.document_element().children()) {
    const std::string_view name = localName(n.name());
    if (name == "workbookPr") {
      const std::string d = n.attribute("date1904").value();
      wb->date1904_ = d == "1" || EqualFold(d, "true");
    } else if (name == "sheets") {
      for (pugi::xml_node s : n.children()) {
        if (localName(s.name()) != "sheet") continue;
        std::string rid;
        for (pugi::xml_attribute a : s.attributes()) {
          if (std::string_view(a.name()) != "id" && localName(a.name()) == "id") rid = a.value();
        }
        auto rel = rels.find(rid);
        const std::string part = rel != rels.end() ? rel->second.target : std::string();
        wb->sheets_.push_back(Sheet{s.attribute("name").value(), part});
      }
    }
  }
  std::string stylesPart, stringsPart;
  for (const auto& [id, rel] : rels) {
    if (rel.type == "styles") stylesPart = rel.target;
    if (rel.type == "sharedStrings") stringsPart = rel.target;
  }
  if (stylesPart.empty() && wb->entries_.count("xl/styles.xml")) stylesPart = "xl/styles.xml";
  if (stringsPart.empty() && wb->entries_.count("xl/sharedStrings.xml")) stringsPart = "xl/sharedStrings.xml";

  if (!stylesPart.empty() && wb->entries_.count(stylesPart)) {
    auto text = wb->readPart(stylesPart, kXlsxPartLimit);
    if (!text) return Fail(text.error());
    pugi::xml_document styles;
    if (styles.load_buffer(text->data(), text->size(), pugi::parse_default)) {
      for (pugi::xml_node n : styles.document_element().children()) {
        const std::string_view name = localName(n.name());
        if (name == "numFmts") {
          for (pugi::xml_node f : n.children()) {
            if (localName(f.name()) == "numFmt") {
              wb->customFormats_[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
            }
          }
        } else if (name == "cellXfs") {
          for (pugi::xml_node xf : n.children()) {
            if (localName(xf.name()) == "xf") wb->xfNumFmt_.push_back(xf.attribute("numFmtId").as_int());
          }
        }
      }
    }
  }
  if (!stringsPart.empty() && wb->entries_.count(stringsPart)) {
    auto text = wb->readPart(stringsPart, kXlsxSharedStringsLimit);
    if (!text) return Fail(text.error());
    pugi::xml_document sst;
    if (auto r = sst.load_buffer(text->data(), text->size(), pugi::parse_default | pugi::parse_ws_pcdata_single); !r) {
      return Fail(fmt::format("Excel 共享字符串无法解析: {}", r.description()));
    }
    text->clear();
    text->shrink_to_fit();
    for (pugi::xml_node si : sst.document_element().children()) {
      if (localName(si.name()) != "si") continue;
      std::string value;
      for (pugi::xml_node part : si.children()) {
        const std::string_view name = localName(part.name());
        if (name == "t") {
          value += part.text().get();
        } else if (name == "r") {
          for (pugi::xml_node t : part.children()) {
            if (localName(t.name()) == "t") value += t.text().get();
          }
        }
      }
      wb->sharedStrings_.push_back(std::move(value));
    }
  }
  return wb;
}

std::vector<std::string> XlsxWorkbook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : sheets_) names.push_back(s.name);
  return names;
}

std::string XlsxWorkbook::displayNumber(double v, int style) const {
  XlsxNumberFormat format;
  if (style >= 0 && static_cast<size_t>(style) < xfNumFmt_.size()) {
    format.id = xfNumFmt_[static_cast<size_t>(style)];
    if (auto it = customFormats_.find(format.id); it != customFormats_.end()) format.code = it->second;
  }
  return formatXlsxNumber(v, format, date1904_);
}

// ---- sheet rows ----

struct XlsxRows::Parser {
  const XlsxWorkbook* wb = nullptr;
  std::optional<packages::ZipEntryReader> reader;
  XML_Parser xml = nullptr;
  uint64_t declaredSize = 0;
  uint64_t readBytes = 0;
  bool finished = false;
  Error error;

  struct Row {
    int64_t number;
    std::vector<std::string> cells;
  };
  std::deque<Row> rows;
  int64_t lastRow = 0;  // the number of the last row parsed

  // The row and cell being parsed.
  bool inRow = false;
  int64_t rowNumber = 0;
  std::vector<std::string> cells;
  int nextColumn = 1;
  bool inCell = false;
  int cellColumn = 0;
  std::string cellType;
  int cellStyle = -1;
  std::string value;       // text of <v>
  std::string inlineText;  // text of <is>
  int depthV = 0, depthIs = 0, depthT = 0, depthPh = 0;

  ~Parser() {
    if (xml != nullptr) XML_ParserFree(xml);
  }

  void fail(Error e) {
    if (error.empty()) error = std::move(e);
    XML_StopParser(xml, XML_FALSE);
  }

  std::string cellText() {
    if (cellType == "s") {
      int64_t idx = -1;
      const std::string v = TrimSpace(value);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
      if (ec != std::errc() || idx < 0 || static_cast<size_t>(idx) >= wb->sharedStrings_.size()) return "";
      return wb->sharedStrings_[static_cast<size_t>(idx)];
    }
    if (cellType == "inlineStr") return inlineText;
    if (cellType == "b") {
      const std::string v = TrimSpace(value);
      if (v == "1") return "TRUE";
      if (v == "0") return "FALSE";
      return value;
    }
    if (cellType == "str" || cellType == "e" || cellType == "d") return value;
    const std::string v = TrimSpace(value);
    if (v.empty()) return "";
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size()) return value;
    return wb->displayNumber(d, cellStyle);
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* p = static_cast<Parser*>(data);
    const std::string_view n = localName(name);
    auto attr = [&](std::string_view want) -> const char* {
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (localName(attrs[i]) == want) return attrs[i + 1];
      }
      return nullptr;
    };
    if (n == "row") {
      p->inRow = true;
      p->cells.clear();
      p->nextColumn = 1;
      int64_t r = 0;
      if (const char* rv = attr("r")) std::from_chars(rv, rv + std::strlen(rv), r);
      p->rowNumber = r > p->lastRow ? r : p->lastRow + 1;
      if (p->rowNumber > 1048576) p->fail(Error(kXlsxTooLarge));
    } else if (n == "c" && p->inRow) {
      p->inCell = true;
      const char* ref = attr("r");
      p->cellColumn = ref != nullptr ? columnOf(ref) : 0;
      if (p->cellColumn == 0) p->cellColumn = p->nextColumn;
      if (p->cellColumn > kMaxColumns) p->fail(Error(kXlsxTooLarge));
      const char* t = attr("t");
      p->cellType = t != nullptr ? t : "n";
      const char* s = attr("s");
      p->cellStyle = s != nullptr ? std::atoi(s) : -1;
      p->value.clear();
      p->inlineText.clear();
    } else if (p->inCell) {
      if (n == "v") ++p->depthV;
      if (n == "is") ++p->depthIs;
      if (n == "rPh") ++p->depthPh;
      if (n == "t") ++p->depthT;
    }
  }

  static void onEnd(void* data, const XML_Char* name) {
    auto* p = static_cast<Parser*>(data);
    const std::string_view n = localName(name);
    if (n == "c" && p->inCell) {
      p->inCell = false;
      p->depthV = p->depthIs = p->depthT = p->depthPh = 0;
      std::string text = p->cellText();
      const size_t col = static_cast<size_t>(p->cellColumn);
      if (p->cells.size() < col) p->cells.resize(col);
      p->cells[col - 1] = std::move(text);
      p->nextColumn = p->cellColumn + 1;
    } else if (n == "row" && p->inRow) {
      p->inRow = false;
      while (!p->cells.empty() && p->cells.back().empty()) p->cells.pop_back();
      p->rows.push_back(Row{p->rowNumber, std::move(p->cells)});
      p->cells = {};
      p->lastRow = p->rowNumber;
    } else if (p->inCell) {
      if (n == "v" && p->depthV > 0) --p->depthV;
      if (n == "is" && p->depthIs > 0) --p->depthIs;
      if (n == "rPh" && p->depthPh > 0) --p->depthPh;
      if (n == "t" && p->depthT > 0) --p->depthT;
    }
  }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* p = static_cast<Parser*>(data);
    if (!p->inCell) return;
    if (p->depthV > 0) {
      p->value.append(s, static_cast<size_t>(len));
    } else if (p->depthIs > 0 && p->depthT > 0 && p->depthPh == 0) {
      p->inlineText.append(s, static_cast<size_t>(len));
    }
  }

  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Parser*>(data)->fail(Error("Excel 工作表包含不支持的文档类型声明"));
  }
};

Result<std::unique_ptr<XlsxRows>> XlsxWorkbook::Rows(std::string_view sheet) {
  const Sheet* found = nullptr;
  for (const auto& s : sheets_) {
    if (s.name == sheet) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Fail(fmt::format("Excel 工作表不存在: {}", sheet));
  auto it = entries_.find(found->part);
  if (found->part.empty() || it == entries_.end()) return Fail(fmt::format("Excel 工作表缺少数据: {}", sheet));
  const packages::ZipEntry& entry = zip_->entries()[it->second];
  if (entry.size > kXlsxPartLimit || (entry.compressedSize > 0 && entry.size / entry.compressedSize > kXlsxMaxRatio) ||
      (entry.compressedSize == 0 && entry.size > 0)) {
    return Fail(kXlsxTooLarge);
  }
  auto reader = zip_->Open(entry);
  if (!reader) return Fail(reader.error());
  std::unique_ptr<XlsxRows> rows(new XlsxRows());
  rows->parser_ = std::make_unique<XlsxRows::Parser>();
  XlsxRows::Parser& p = *rows->parser_;
  p.wb = this;
  p.reader.emplace(std::move(*reader));
  p.declaredSize = entry.size;
  p.xml = XML_ParserCreate(nullptr);
  if (p.xml == nullptr) return Fail("Excel 工作表解析器无法创建");
  XML_SetUserData(p.xml, &p);
  XML_SetElementHandler(p.xml, &XlsxRows::Parser::onStart, &XlsxRows::Parser::onEnd);
  XML_SetCharacterDataHandler(p.xml, &XlsxRows::Parser::onText);
  XML_SetStartDoctypeDeclHandler(p.xml, &XlsxRows::Parser::onDoctype);
  return rows;
}

XlsxRows::~XlsxRows() = default;

Status XlsxRows::feed() {
  Parser& p = *parser_;
  char buf[kChunk];
  auto n = p.reader->Read(buf, sizeof buf);
  if (!n) return Fail(n.error());
  p.readBytes += *n;
  if (p.readBytes > p.declaredSize || p.readBytes > kXlsxPartLimit) return Fail(kXlsxTooLarge);
  const bool last = *n == 0;
  if (XML_Parse(p.xml, buf, static_cast<int>(*n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
    if (!p.error.empty()) return Fail(p.error);
    return Fail(fmt::format("Excel 工作表无法解析: 第 {} 行: {}", XML_GetCurrentLineNumber(p.xml),
                            XML_ErrorString(XML_GetErrorCode(p.xml))));
  }
  if (!p.error.empty()) return Fail(p.error);
  if (last) p.finished = true;
  return Ok();
}

Result<bool> XlsxRows::Next() {
  if (!parser_) return false;
  Parser& p = *parser_;
  const int64_t want = current_ + 1;
  while (p.rows.empty() && !p.finished) {
    if (auto st = feed(); !st) return Fail(st.error());
  }
  if (p.rows.empty()) return false;
  current_ = want;
  if (p.rows.front().number == want) {
    cells_ = std::move(p.rows.front().cells);
    p.rows.pop_front();
  } else {
    cells_.clear();  // a row missing from the file
  }
  return true;
}

Status XlsxRows::Close() {
  parser_.reset();
  return Ok();
}

}  // namespace quarnel::data_bridge
