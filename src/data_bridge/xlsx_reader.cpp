/*
 * Turns an XLSX archive into rows of displayed text, pulling a sheet through the parser one chunk
 * at a time. Opening a workbook follows the relationships from the package to the workbook part
 * and on to its styles, shared strings and sheets, and keeps what cells later need to be shown.
 * Iterating a sheet is pull-driven: Next asks feed for bytes only while no parsed row is waiting,
 * and the expat handlers turn those bytes into queued rows. The rows keep a plain pointer to the
 * workbook for shared strings, styles and the date system, so the workbook must outlive them.
 * Sizes are checked against the archive's listing before inflating, and the bytes are counted
 * again while inflating.
 */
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
#include "data_bridge/xlsx_xml.h"
#include "packages/archive/zip_archive.h"

namespace quarnel::data_bridge {

namespace {

// The last column of a sheet, "XFD": ((24 * 26) + 6) * 26 + 4 = 16384.
constexpr int kMaxColumns = 16384;
constexpr size_t kChunk = 64 * 1024;

// A relationship's target as an entry name: relative to the folder of the part that holds
// the relationships, or from the archive's root when it starts with "/".
std::string resolveTarget(std::string_view sourceDir, std::string_view target) {
  if (!target.empty() && target.front() == '/') return path::Clean(target.substr(1));
  const std::string joined = sourceDir.empty() ? std::string(target) : path::Join({sourceDir, target});
  // "../" steps left at the front after cleaning point above the archive's root and are dropped,
  // so "../../a.xml" from "xl" becomes "a.xml".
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
  // XML that does not parse gives an empty map rather than an error, which leaves Open with its
  // default part names and the sheets without a part.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return out;
  for (pugi::xml_node rel : doc.document_element().children()) {
    if (xmlLocalName(rel.name()) != "Relationship") continue;
    if (EqualFold(rel.attribute("TargetMode").value(), "External")) continue;
    std::string type = rel.attribute("Type").value();
    // Only the last segment is kept, so the transitional and strict forms of the type URI, which
    // differ in what comes before it, compare equal.
    if (const size_t slash = type.rfind('/'); slash != std::string::npos) type = type.substr(slash + 1);
    // A repeated Id replaces the earlier relationship.
    out[rel.attribute("Id").value()] = Relationship{type, resolveTarget(sourceDir, rel.attribute("Target").value())};
  }
  return out;
}

// The .rels part that belongs to a part: "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and
// "workbook.xml" at the root gives "_rels/workbook.xml.rels".
std::string relsPartOf(const std::string& part) {
  const std::string dir = path::Dir(part);
  return (dir == "." ? std::string() : dir + "/") + "_rels/" + path::Base(part) + ".rels";
}

// The folder of a part, with "" for the root, which resolveTarget takes as nothing to join.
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
    // Letters are base-26 digits from 1 to 26: "AB12" gives 1, then 1 * 26 + 2 = 28, and the digit
    // "1" ends the loop.
    col = col * 26 + (c - 'A' + 1);
    // Stopping at the first value past the limit keeps a long run of letters from overflowing the
    // int, while the result still fails the caller's column check.
    if (col > kMaxColumns) return kMaxColumns + 1;
  }
  return col;
}

}  // namespace

// ---- the workbook ----

XlsxWorkbook::~XlsxWorkbook() = default;

// The pointer refers into the archive's own entry list, so it is good only while the workbook
// holds zip_.
Result<const packages::ZipEntry*> XlsxWorkbook::boundedEntry(const std::string& name, uint64_t limit) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return static_cast<const packages::ZipEntry*>(nullptr);
  const packages::ZipEntry& entry = zip_->entries()[it->second];
  // The division drops the remainder: 20100 bytes from 100 stored gives 201 and is refused, 20099
  // gives 200 and passes. An entry with no stored bytes skips the division and is refused if it
  // claims any content.
  if (entry.size > limit || (entry.compressedSize > 0 && entry.size / entry.compressedSize > kXlsxMaxRatio) ||
      (entry.compressedSize == 0 && entry.size > 0)) {
    return Fail(kXlsxTooLarge);
  }
  return &entry;
}

Result<std::string> XlsxWorkbook::readPart(const std::string& name, uint64_t limit) const {
  auto bounded = boundedEntry(name, limit);
  if (!bounded) return Fail(bounded.error());
  if (*bounded == nullptr) return Fail("Excel 缺少部件: " + name);
  const packages::ZipEntry& entry = **bounded;
  auto reader = zip_->Open(entry);
  if (!reader) return Fail(reader.error());
  std::string out;
  // The declared size has passed the limit by now, so reserving it up front is bounded.
  out.reserve(static_cast<size_t>(entry.size));
  char buf[kChunk];
  for (;;) {
    auto n = reader->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // The limit was checked against the declared size only, so the inflated bytes must not exceed
    // that size or the limit would not hold.
    if (out.size() + *n > entry.size) return Fail(kXlsxTooLarge);
    out.append(buf, *n);
  }
  return out;
}

// The steps depend on their order: the entry index comes first because every part lookup goes
// through it, and the workbook's relationships must be known before its sheets can be given parts.
Result<std::unique_ptr<XlsxWorkbook>> XlsxWorkbook::Open(const std::string& path) {
  auto zip = packages::ZipArchive::OpenFile(path);
  if (!zip) return Fail(zip.error());
  std::unique_ptr<XlsxWorkbook> wb(new XlsxWorkbook());
  wb->zip_ = std::move(*zip);
  const auto& entries = wb->zip_->entries();
  // emplace keeps the first of several entries with the same name.
  for (size_t i = 0; i < entries.size(); ++i) wb->entries_.emplace(entries[i].name, i);

  // The workbook part: the package's office document, else the usual place.
  std::string workbookPart = "xl/workbook.xml";
  if (wb->entries_.count("_rels/.rels")) {
    auto rels = wb->readPart("_rels/.rels", kXlsxPartLimit);
    if (!rels) return Fail(rels.error());
    for (const auto& [id, rel] : parseRelationships(*rels, "")) {
      // A target the archive does not have is ignored and the default stays; of several that
      // exist, the last in id order wins.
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
    const std::string_view name = xmlLocalName(n.name());
    if (name == "workbookPr") {
      // A missing attribute reads as "", which leaves the 1900 date system.
      const std::string d = n.attribute("date1904").value();
      wb->date1904_ = d == "1" || EqualFold(d, "true");
    } else if (name == "sheets") {
      for (pugi::xml_node s : n.children()) {
        if (xmlLocalName(s.name()) != "sheet") continue;
        std::string rid;
        for (pugi::xml_attribute a : s.attributes()) {
          // The relationship id is the namespaced attribute, usually "r:id", whatever its prefix;
          // a bare "id" is passed over.
          if (std::string_view(a.name()) != "id" && xmlLocalName(a.name()) == "id") rid = a.value();
        }
        auto rel = rels.find(rid);
        // A sheet whose relationship is unknown is still listed, with an empty part, and fails
        // only when its rows are asked for.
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
    // Styles that cannot be parsed do not stop the workbook from opening; its numbers are then
    // shown without their formats.
    if (styles.load_buffer(text->data(), text->size(), pugi::parse_default)) {
      for (pugi::xml_node n : styles.document_element().children()) {
        const std::string_view name = xmlLocalName(n.name());
        if (name == "numFmts") {
          for (pugi::xml_node f : n.children()) {
            if (xmlLocalName(f.name()) == "numFmt") {
              wb->customFormats_[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
            }
          }
        } else if (name == "cellXfs") {
          for (pugi::xml_node xf : n.children()) {
            // A cell's style is a position in this list, so each xf is pushed, even one without
            // numFmtId, which reads as 0; skipping one would shift the styles after it.
            if (xmlLocalName(xf.name()) == "xf") wb->xfNumFmt_.push_back(xf.attribute("numFmtId").as_int());
          }
        }
      }
    }
  }
  if (!stringsPart.empty() && wb->entries_.count(stringsPart)) {
    auto bounded = wb->boundedEntry(stringsPart, kXlsxSharedStringsLimit);
    if (!bounded) return Fail(bounded.error());
    // The entry was found in entries_ just above, so the pointer is not null here.
    const packages::ZipEntry& entry = **bounded;
    auto reader = wb->zip_->Open(entry);
    if (!reader) return Fail(reader.error());
    uint64_t readBytes = 0;
    // The shared strings are inflated through this callback instead of readPart, so the XML is
    // never held whole; the callback keeps the same check against the declared size.
    auto strings = readXlsxSharedStrings(
        [&](char* buf, size_t n) -> Result<size_t> {
          auto got = reader->Read(buf, n);
          if (!got) return Fail(got.error());
          readBytes += *got;
          if (readBytes > entry.size) return Fail(kXlsxTooLarge);
          return *got;
        },
        entry.size);
    if (!strings) return Fail(strings.error());
    wb->sharedStrings_ = std::move(*strings);
  }
  return wb;
}

std::vector<std::string> XlsxWorkbook::SheetNames() const {
  std::vector<std::string> names;
  for (const auto& s : sheets_) names.push_back(s.name);
  return names;
}

// A style of -1 (the cell has none) or one past the list leaves id 0 and no code, which is
// General.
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
  // Not owned; read each time a cell's text is made.
  const XlsxWorkbook* wb = nullptr;
  std::optional<packages::ZipEntryReader> reader;
  XML_Parser xml = nullptr;
  uint64_t declaredSize = 0;
  uint64_t readBytes = 0;
  bool finished = false;
  // The first failure raised inside a handler. Handlers cannot return a result to expat, so feed
  // picks it up from here.
  Error error;

  // A parsed row waiting for Next. Numbers strictly increase along the queue, because onStart
  // gives each row a number above lastRow.
  struct Row {
    int64_t number;
    std::vector<std::string> cells;
  };
  // One chunk may complete many rows or none, so rows queue here until Next takes them.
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
  // How many <v>, <is>, <t> and <rPh> elements are open within the cell; onText uses them to
  // decide where text belongs.
  int depthV = 0, depthIs = 0, depthT = 0, depthPh = 0;

  ~Parser() {
    if (xml != nullptr) XML_ParserFree(xml);
  }

  // Keeps the first error, since expat may still call a handler after being stopped, and makes the
  // stop final so that XML_Parse reports an error.
  void fail(Error e) {
    if (error.empty()) error = std::move(e);
    XML_StopParser(xml, XML_FALSE);
  }

  // Runs at the end of the cell, when its value is complete, and picks the text by the cell's
  // type.
  std::string cellText() {
    if (cellType == "s") {
      int64_t idx = -1;
      // from_chars does not skip leading spaces, so the index is trimmed first. One that is
      // unreadable or outside the table gives an empty text.
      const std::string v = TrimSpace(value);
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
      if (ec != std::errc() || idx < 0 || static_cast<size_t>(idx) >= wb->sharedStrings_.size()) return "";
      return std::string(wb->sharedStrings_.at(static_cast<size_t>(idx)));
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
    // Only a value that is a number to its last character is formatted; "12x" is returned as it
    // stands.
    if (end != v.c_str() + v.size()) return value;
    return wb->displayNumber(d, cellStyle);
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* p = static_cast<Parser*>(data);
    const std::string_view n = xmlLocalName(name);
    auto attr = [&](std::string_view want) -> const char* {
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (xmlLocalName(attrs[i]) == want) return attrs[i + 1];
      }
      return nullptr;
    };
    if (n == "row") {
      p->inRow = true;
      p->cells.clear();
      p->nextColumn = 1;
      int64_t r = 0;
      if (const char* rv = attr("r")) std::from_chars(rv, rv + std::strlen(rv), r);
      // A number that is missing, unreadable or not above the last row is replaced by the next
      // one: after row 5, a row marked 3 becomes 6. Next depends on this, as it could never reach
      // a row whose number had already passed.
      p->rowNumber = r > p->lastRow ? r : p->lastRow + 1;
      // Next yields an empty row for each gap, so without this limit one huge row number would
      // mean a near endless run of them.
      if (p->rowNumber > 1048576) p->fail(Error(kXlsxTooLarge));
    } else if (n == "c" && p->inRow) {
      p->inCell = true;
      const char* ref = attr("r");
      p->cellColumn = ref != nullptr ? columnOf(ref) : 0;
      // A cell without a usable reference follows the one before it, so after "C1" it lands in
      // column 4.
      if (p->cellColumn == 0) p->cellColumn = p->nextColumn;
      if (p->cellColumn > kMaxColumns) p->fail(Error(kXlsxTooLarge));
      const char* t = attr("t");
      p->cellType = t != nullptr ? t : "n";
      const char* s = attr("s");
      p->cellStyle = s != nullptr ? std::atoi(s) : -1;
      p->value.clear();
      p->inlineText.clear();
    } else if (p->inCell) {
      // Formula text in <f> raises no counter, so onText leaves it out.
      if (n == "v") ++p->depthV;
      if (n == "is") ++p->depthIs;
      if (n == "rPh") ++p->depthPh;
      if (n == "t") ++p->depthT;
    }
  }

  static void onEnd(void* data, const XML_Char* name) {
    auto* p = static_cast<Parser*>(data);
    const std::string_view n = xmlLocalName(name);
    if (n == "c" && p->inCell) {
      p->inCell = false;
      p->depthV = p->depthIs = p->depthT = p->depthPh = 0;
      std::string text = p->cellText();
      const size_t col = static_cast<size_t>(p->cellColumn);
      // Grows only, so cells may come in any order: columns skipped stay empty, and a second cell
      // for the same column replaces the first.
      if (p->cells.size() < col) p->cells.resize(col);
      p->cells[col - 1] = std::move(text);
      p->nextColumn = p->cellColumn + 1;
    } else if (n == "row" && p->inRow) {
      p->inRow = false;
      while (!p->cells.empty() && p->cells.back().empty()) p->cells.pop_back();
      // Trailing empty texts are already gone, so a row of cells that carry only styles is queued
      // with none.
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

  // Expat may deliver one text in several pieces, so each is appended. The runs of a rich inline
  // string join into one text, while phonetic hints under <rPh> are left out.
  static void onText(void* data, const XML_Char* s, int len) {
    auto* p = static_cast<Parser*>(data);
    if (!p->inCell) return;
    if (p->depthV > 0) {
      p->value.append(s, static_cast<size_t>(len));
    } else if (p->depthIs > 0 && p->depthT > 0 && p->depthPh == 0) {
      p->inlineText.append(s, static_cast<size_t>(len));
    }
  }

  // Expat calls this before it reads the declarations inside the document type, so stopping here
  // means no entity gets defined.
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
  // Looks up and checks the sheet's entry before anything is inflated; where names repeat, the
  // first sheet has been taken.
  auto bounded = boundedEntry(found->part, kXlsxPartLimit);
  if (!bounded) return Fail(bounded.error());
  if (found->part.empty() || *bounded == nullptr) return Fail(fmt::format("Excel 工作表缺少数据: {}", sheet));
  const packages::ZipEntry& entry = **bounded;
  auto reader = zip_->Open(entry);
  if (!reader) return Fail(reader.error());
  std::unique_ptr<XlsxRows> rows(new XlsxRows());
  rows->parser_ = std::make_unique<XlsxRows::Parser>();
  // The parser state lives on the heap, so the address given to expat as user data stays the same
  // when the rows object is handed to the caller.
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

// Defined here because the header only declares Parser, and unique_ptr needs the complete type to
// delete it.
XlsxRows::~XlsxRows() = default;

// Inflates one chunk and passes it to expat, whose handlers append the completed rows to the
// queue.
Status XlsxRows::feed() {
  Parser& p = *parser_;
  char buf[kChunk];
  auto n = p.reader->Read(buf, sizeof buf);
  if (!n) return Fail(n.error());
  p.readBytes += *n;
  if (p.readBytes > p.declaredSize || p.readBytes > kXlsxPartLimit) return Fail(kXlsxTooLarge);
  // An empty read marks the end. It is still passed on as the final piece, so that expat reports a
  // sheet cut off in the middle of an element.
  const bool last = *n == 0;
  if (XML_Parse(p.xml, buf, static_cast<int>(*n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
    // A handler's own error comes first, as expat would only say that parsing was aborted.
    if (!p.error.empty()) return Fail(p.error);
    return Fail(fmt::format("Excel 工作表无法解析: 第 {} 行: {}", XML_GetCurrentLineNumber(p.xml),
                            XML_ErrorString(XML_GetErrorCode(p.xml))));
  }
  if (!p.error.empty()) return Fail(p.error);
  if (last) p.finished = true;
  return Ok();
}

// Row numbers advance by one whatever the file holds. With rows 1 and 4 in the file, the calls
// give 1, then 2 and 3 without cells while row 4 stays at the front of the queue, then 4.
Result<bool> XlsxRows::Next() {
  if (!parser_) return false;
  Parser& p = *parser_;
  const int64_t want = current_ + 1;
  while (p.rows.empty() && !p.finished) {
    if (auto st = feed(); !st) return Fail(st.error());
  }
  // At the end the number and cells of the last row stay as they were.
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
  // Frees the expat parser and the archive reader; Next returns false from then on, and the
  // current row stays readable.
  parser_.reset();
  return Ok();
}

}  // namespace quarnel::data_bridge
