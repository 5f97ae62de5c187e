#include "data_bridge/xlsx_shared_strings.h"

#include <expat.h>

#include <limits>
#include <memory>

#include <fmt/core.h>

#include "data_bridge/xlsx_reader.h"
#include "data_bridge/xlsx_xml.h"

namespace quarnel::data_bridge {

namespace {

constexpr size_t kStringsChunk = 64 * 1024;

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

// The expat callbacks' state: where in the part the parser is, and the entries so far.
struct XlsxSharedStringsReader {
  XML_Parser xml = nullptr;
  XlsxSharedStrings out;
  Error error;
  int depth = 0;          // of the element being parsed: 1 for the root, 2 for an <si>
  bool inEntry = false;   // inside an <si>
  bool inRun = false;     // inside an <r> of the <si>
  int textDepth = 0;      // depth of the <t> whose text is the entry's, 0 outside one

  // The entries' text is part of the part's text: one reservation holds it, and pages of it
  // never written are never resident.
  void reserve(uint64_t partBytes) { out.text_.reserve(static_cast<size_t>(partBytes)); }
  // Gives back what the markup took of the reservation when that is most of it.
  XlsxSharedStrings take() {
    if (out.text_.capacity() / 2 > out.text_.size()) out.text_.shrink_to_fit();
    return std::move(out);
  }

  void fail(Error e) {
    if (error.empty()) error = std::move(e);
    XML_StopParser(xml, XML_FALSE);
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* r = static_cast<XlsxSharedStringsReader*>(data);
    const int d = ++r->depth;
    const std::string_view n = xmlLocalName(name);
    if (d == 2) {
      r->inEntry = n == "si";
    } else if (r->inEntry && d == 3) {
      r->inRun = n == "r";
      if (n == "t") r->textDepth = d;
    } else if (r->inEntry && r->inRun && d == 4 && n == "t") {
      r->textDepth = d;
    }
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* r = static_cast<XlsxSharedStringsReader*>(data);
    const int d = r->depth--;
    if (d == r->textDepth) r->textDepth = 0;
    if (d == 3) r->inRun = false;
    if (d == 2 && r->inEntry) {
      r->inEntry = false;
      if (r->out.text_.size() > std::numeric_limits<uint32_t>::max()) {
        r->fail(Error(kXlsxTooLarge));
        return;
      }
      r->out.ends_.push_back(static_cast<uint32_t>(r->out.text_.size()));
    }
  }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<XlsxSharedStringsReader*>(data);
    if (r->textDepth != 0 && r->depth == r->textDepth) r->out.text_.append(s, static_cast<size_t>(len));
  }

  static void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XlsxSharedStringsReader*>(data)->fail(Error(kXlsxSharedStringsDoctype));
  }
};

Result<XlsxSharedStrings> readXlsxSharedStrings(const std::function<Result<size_t>(char*, size_t)>& read,
                                                uint64_t partBytes) {
  if (partBytes > std::numeric_limits<uint32_t>::max()) return Fail(kXlsxTooLarge);
  std::unique_ptr<XML_ParserStruct, ParserFree> xml(XML_ParserCreate(nullptr));
  if (!xml) return Fail("Excel 共享字符串解析器无法创建");
  XlsxSharedStringsReader r;
  r.xml = xml.get();
  r.reserve(partBytes);
  XML_SetUserData(r.xml, &r);
  XML_SetElementHandler(r.xml, &XlsxSharedStringsReader::onStart, &XlsxSharedStringsReader::onEnd);
  XML_SetCharacterDataHandler(r.xml, &XlsxSharedStringsReader::onText);
  XML_SetStartDoctypeDeclHandler(r.xml, &XlsxSharedStringsReader::onDoctype);
  auto buf = std::make_unique<char[]>(kStringsChunk);
  for (;;) {
    auto n = read(buf.get(), kStringsChunk);
    if (!n) return Fail(n.error());
    const bool last = *n == 0;
    if (XML_Parse(r.xml, buf.get(), static_cast<int>(*n), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
      if (!r.error.empty()) return Fail(r.error);
      return Fail(fmt::format("Excel 共享字符串无法解析: 第 {} 行: {}", XML_GetCurrentLineNumber(r.xml),
                              XML_ErrorString(XML_GetErrorCode(r.xml))));
    }
    if (!r.error.empty()) return Fail(r.error);
    if (last) break;
  }
  return r.take();
}

}  // namespace quarnel::data_bridge
