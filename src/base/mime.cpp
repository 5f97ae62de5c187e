/*
 * Guesses MIME types from file extensions and leading bytes, and maps types back to extensions.
 * mimeFromPathAndData asks MimeTypeByExtension first, which searches the two fixed tables, and
 * calls DetectContentType only when the extension gives no answer and there are bytes. The sniffer
 * is an ordered chain of signature tests in which the first match wins; the text test comes last
 * because several signatures consist of text bytes themselves. ResultDataURL builds on the same
 * guess.
 */
#include "base/mime.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The staged-file store's own table; it decides first.
constexpr std::array<Pair, 13> kStoreTypes = {{
    {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},     {".png", "image/png"},
    {".gif", "image/gif"},    {".webp", "image/webp"},     {".svg", "image/svg+xml"},
    {".mp3", "audio/mpeg"},   {".wav", "audio/wav"},       {".m4a", "audio/mp4"},
    {".mp4", "video/mp4"},    {".m4v", "video/mp4"},       {".mov", "video/quicktime"},
    {".webm", "video/webm"},
}};

// The wider built-in table, fixed so the answer does not depend on the machine.
constexpr std::array<Pair, 64> kBuiltinTypes = {{
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jar", "application/java-archive"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonl", "application/jsonl"},
    {".key", "application/vnd.apple.keynote"},
    {".log", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".numbers", "application/vnd.apple.numbers"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/opus"},
    {".otf", "font/otf"},
    {".pages", "application/vnd.apple.pages"},
    {".pdf", "application/pdf"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".weba", "audio/webm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

// Compares exactly, and the keys are lower case with their dot, so callers must lower the
// extension first. The view returned points into the constant table and stays valid; an empty one
// means not found.
std::string_view Lookup(const auto& table, std::string_view ext) {
  for (const auto& [e, type] : table) {
    if (e == ext) return type;
  }
  return {};
}

// ---- Content sniffing: the WHATWG signature table, in its order. ----

constexpr size_t kSniffLen = 512;

bool IsWS(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(uint8_t b) { return b == ' ' || b == '>'; }  // tag-terminating byte

// Returns d.size() when there is nothing but whitespace, which substr still accepts and turns into
// an empty view.
size_t FirstNonWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<uint8_t>(d[i]))) ++i;
  return i;
}

// An HTML tag opening, compared case-insensitively and followed by a space or ">".
bool MatchHTML(std::string_view data, std::string_view sig) {
  data = data.substr(FirstNonWS(data));
  // The extra byte is the terminator read after the loop.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(sig[i]);
    uint8_t db = static_cast<uint8_t>(data[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the signature has
    // a letter, so "<", "!" and "1" must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // The terminator keeps "<B" from matching "<BLINK>", whose next byte is "L".
  return IsTT(static_cast<uint8_t>(data[sig.size()]));
}

// Each data byte is ANDed with its mask byte and compared with the pattern. A mask byte of 0
// ignores the data, and then the pattern byte must be 0 too or nothing could match. The data must
// be as long as the whole pattern, ignored bytes included.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pat, bool skipWS) {
  if (skipWS) data = data.substr(FirstNonWS(data));
  if (pat.size() != mask.size() || data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<uint8_t>(data[i]) & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchExact(std::string_view data, std::string_view sig) { return HasPrefix(data, sig); }

bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Going through uint8_t first keeps a byte such as 0x80 from being sign-extended where char is
  // signed.
  const auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  const uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The whole box must lie within the data, which DetectContentType has already cut to 512 bytes.
  // This also keeps every read in the loop below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Steps through the four-byte brands: a box size of 24 looks at offsets 8, 16 and 20. Three
  // bytes are compared, so "mp41" and "mp42" both count, and a file whose first brand is "isom"
  // still matches through a later one.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// An EBML (Matroska family) header whose DocType element, found within the first 38 bytes,
// names "webm"; other Matroska documents are not WebM.
bool MatchWebM(std::string_view data) {
  const size_t length = data.size();
  if (length < 4 || data.substr(0, 4) != std::string_view("\x1A\x45\xDF\xA3", 4)) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  size_t iter = 4;
  while (iter < length && iter < 38) {
    // The two bytes 0x42 0x82 are the DocType element's id. The first pair found settles the
    // answer; the search does not go on after it.
    if (iter + 1 < length && byte(iter) == 0x42 && byte(iter + 1) == 0x82) {
      iter += 2;
      if (iter >= length) break;
      // The element size is a variable-length integer; its length is the position of the
      // first set bit of its first byte (at most 8).
      size_t numberSize = 1;
      uint8_t mask = 0x80;
      // A first byte of 0x84 has its top bit set, so the size takes one byte; 0x40 has its first
      // set bit second, so it takes two. The size's value is not used, only its length, to step
      // over it to the name.
      while (numberSize < 8 && numberSize < length - iter && (byte(iter) & mask) == 0) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (length < 4 || iter >= length - 4) break;
      while (iter < length && byte(iter) == 0) ++iter;  // padding
      return iter + 4 <= length && data.substr(iter, 4) == "webm";
    }
    ++iter;
  }
  return false;
}

// Tab, newline, form feed, carriage return and escape (0x1B) are left out, so they count as text.
// So do all bytes from 0x20 up, which lets UTF-8 and other 8-bit text through.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Empty or all-whitespace data has no binary byte and so counts as text.
bool MatchText(std::string_view data) {
  for (size_t i = FirstNonWS(data); i < data.size(); ++i) {
    if (IsBinaryByte(static_cast<uint8_t>(data[i]))) return false;
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHTML) {
    if (MatchHTML(data, sig)) return "text/html; charset=utf-8";
  }
  // Whitespace may come before the declaration, but unlike the HTML tags its letters must be in
  // lower case.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  if (MatchExact(data, "%PDF-")) return "application/pdf";
  if (MatchExact(data, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16be";
  // Only the first two bytes are compared, but the pattern is four long, so shorter data does not
  // match here.
  if (MatchMasked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false)) return "text/plain; charset=utf-16le";
  if (MatchMasked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false)) return "text/plain; charset=utf-8";

  // Images.
  if (MatchExact(data, "\x00\x00\x01\x00"sv) || MatchExact(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (MatchExact(data, "BM")) return "image/bmp";
  if (MatchExact(data, "GIF87a") || MatchExact(data, "GIF89a")) return "image/gif";
  // RIFF is a container shared by WebP, AVI and WAVE. The four bytes after "RIFF" hold a size that
  // differs from file to file, so they are masked out and the form name at offset 8 decides.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  "RIFF\x00\x00\x00\x00WEBPVP"sv, false)) {
    return "image/webp";
  }
  if (MatchExact(data, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (MatchExact(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  // Audio and video.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv,
                  false)) {
    return "audio/aiff";
  }
  if (MatchMasked(data, "\xFF\xFF\xFF"sv, "ID3"sv, false)) return "audio/mpeg";
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false)) return "application/ogg";
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false)) return "audio/midi";
  // The pattern is split before "AVI " because a hex escape takes in every hex digit that follows,
  // and "A" is one.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv,
                  false)) {
    return "video/avi";
  }
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
                  false)) {
    return "audio/wave";
  }
  if (MatchMP4(data)) return "video/mp4";
  if (MatchWebM(data)) return "video/webm";

  // Fonts.
  {
    // The signature is "LP" at offset 34; the 34 zero mask bytes before it let anything pass. Data
    // shorter than 36 bytes cannot match.
    static const std::string kEOTMask = std::string(34, '\x00') + "\xFF\xFF";
    static const std::string kEOTPat = std::string(34, '\x00') + "LP";
    if (MatchMasked(data, kEOTMask, kEOTPat, false)) return "application/vnd.ms-fontobject";
  }
  // The sv suffix keeps the zero bytes. Converted from a plain literal, the view would stop at the
  // first zero and be empty.
  if (MatchExact(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (MatchExact(data, "OTTO")) return "font/otf";
  if (MatchExact(data, "ttcf")) return "font/collection";
  if (MatchExact(data, "wOFF")) return "font/woff";
  if (MatchExact(data, "wOF2")) return "font/woff2";

  // Archives.
  if (MatchExact(data, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  // Formats packed as zip, such as .docx and .epub, begin with the same bytes, so only their
  // extension tells them apart.
  if (MatchExact(data, "PK\x03\x04"sv)) return "application/zip";
  if (MatchExact(data, "Rar!\x1A\x07\x00"sv) || MatchExact(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  if (MatchExact(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  if (MatchText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Lowers the extension itself, so ".PNG" gives "image/png". An empty or unknown extension matches
// no key and gives "".
std::string MimeTypeByExtension(std::string_view ext) {
  const std::string lower = ToLower(ext);
  if (auto t = Lookup(kStoreTypes, lower); !t.empty()) return std::string(t);
  return std::string(Lookup(kBuiltinTypes, lower));
}

// Works from type to extension: " IMAGE/JPEG; q=1" is cut at the semicolon, trimmed and lowered to
// "image/jpeg", which gives ".jpg".
std::string PreferredExtensionForMimeType(std::string_view type) {
  // The bare type: parameters after ";" go, case does not count.
  std::string_view bare = type.substr(0, type.find(';'));
  const std::string want = ToLower(TrimSpace(bare));
  if (want.empty()) return "";
  // Types that several extensions share get their usual one; the rest take the first
  // extension the tables list for them.
  constexpr std::array<Pair, 9> kPreferred = {{
      {"image/jpeg", ".jpg"}, {"text/html", ".html"}, {"video/mp4", ".mp4"},
      {"image/tiff", ".tiff"}, {"video/mpeg", ".mpeg"}, {"audio/midi", ".mid"},
      {"application/gzip", ".gz"}, {"text/javascript", ".js"}, {"audio/ogg", ".ogg"},
  }};
  // This must come before the tables: there ".htm" stands ahead of ".html", so "text/html" would
  // otherwise give ".htm".
  for (const auto& [t, ext] : kPreferred) {
    if (t == want) return std::string(ext);
  }
  // Table entries can carry parameters too. "text/css; charset=utf-8" has to be cut to "text/css"
  // before it can equal the bare type wanted.
  const auto bareOf = [](std::string_view t) { return ToLower(TrimSpace(t.substr(0, t.find(';')))); };
  for (const auto& [ext, t] : kStoreTypes) {
    if (bareOf(t) == want) return std::string(ext);
  }
  for (const auto& [ext, t] : kBuiltinTypes) {
    if (bareOf(t) == want) return std::string(ext);
  }
  return "";
}

std::string mimeFromPathAndData(std::string_view p, std::optional<std::string_view> data) {
  // The extension of the last element: a name without a dot has none.
  const std::string ext = path::Ext(path::Base(p));
  // A known extension wins over the contents: "a.png" holding PDF bytes is still "image/png". An
  // unknown one falls through to the bytes.
  if (!ext.empty()) {
    if (auto t = MimeTypeByExtension(ext); !t.empty()) return t;
  }
  // Empty data is kept from the sniffer, which would call it plain text; here it ends as
  // "application/octet-stream".
  if (data && !data->empty()) return DetectContentType(*data);
  return "application/octet-stream";
}

std::string mimeFromDataURL(std::string_view text) {
  constexpr std::string_view kPrefix = "data:";
  if (!HasPrefix(text, kPrefix)) return "";
  const size_t semi = text.find(';');
  // In "data:image/png;base64,AAAA" the semicolon is at 14, so 9 characters are taken from offset
  // 5. In "data:;base64," it is at 5, right after the prefix, and the type is empty.
  if (semi == std::string_view::npos || semi <= kPrefix.size()) return "";
  return TrimSpace(text.substr(kPrefix.size(), semi - kPrefix.size()));
}

// Holds the whole file and its Base64 form, about a third larger, in memory at once. The type may
// bring its own parameter, as in "data:text/css; charset=utf-8;base64,"; mimeFromDataURL cuts at
// the first semicolon and reads "text/css" back.
Result<std::string> ResultDataURL(const std::string& p) {
  auto bytes = ReadFile(p);
  if (!bytes) return Fail(bytes.error());
  return "data:" + mimeFromPathAndData(p, std::string_view(*bytes)) + ";base64," + Base64Encode(*bytes);
}

}  // namespace quarnel
