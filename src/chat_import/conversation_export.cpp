/*
 * Reads an exported conversation from a folder and accepts it only when its manifest, its
 * chat.json and its attachments agree. The manifest comes first, so a wrong format, an incomplete
 * history or too high a count ends the work before the chat is opened. chat.json then flows
 * through a source that bounds token lengths into a SAX handler that fills the chat event by
 * event, so no JSON tree of the whole file is held. An error of the source takes precedence over
 * one of the handler. The decoded messages are checked last, against the files on disk where they
 * name an attachment.
 */
#include "chat_import/conversation_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/json_source_iterator.h"
#include "base/paths.h"
#include "base/strings.h"
#include "chat_import/archive_intake.h"

namespace quarnel::chat_import {
namespace {

// Feeds the JSON parser from a ByteReader through a buffer, watching the token
// lengths as the bytes pass: a string (or any run of non-structural bytes, a
// number) longer than the line bound stops the input with
// "EXPORT_LIMIT_EXCEEDED" before the parser has to hold it. A read error also
// stops the input; the parser then sees an early end, and the recorded error
// wins.
class BoundedJSONSource {
 public:
  // Both arguments are held by reference and must outlive the source.
  BoundedJSONSource(ByteReader& reader, const ChatParseLimits& limits) : reader_(reader), limits_(limits) {}

  // Next byte, or -1 at the end (or when stopped).
  int next() {
    if (pos_ == len_) {
      // Once stopped, the reader is not called again and every further call answers -1.
      if (stopped_) return -1;
      auto n = reader_.Read(buf_, sizeof buf_);
      if (!n) {
        stop(n.error());
        return -1;
      }
      if (*n == 0) {
        stopped_ = true;
        return -1;
      }
      pos_ = 0;
      len_ = *n;
    }
    const unsigned char c = static_cast<unsigned char>(buf_[pos_++]);
    // The byte that crosses a bound is not handed over; the parser gets the end of input in its
    // place.
    if (!watch(c)) return -1;
    return c;
  }

  const Error& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  void stop(Error e) {
    // The first error is kept. Emptying the buffer makes the next call reach the stopped test
    // instead of handing out bytes already read.
    if (error_.empty()) error_ = std::move(e);
    stopped_ = true;
    pos_ = len_ = 0;
  }

 private:
  bool watch(unsigned char c) {
    if (inString_) {
      // The byte after a backslash is taken as plain content, so an escaped quote does not end the
      // string and an escaped backslash does not start another escape.
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        return true;
      }
      ++run_;
      ++total_;
    } else if (c == '"') {
      inString_ = true;
      run_ = 0;
      return true;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == ' ' || c == '\t' ||
               c == '\n' || c == '\r') {
      run_ = 0;
      return true;
    } else {
      ++run_;
    }
    if (run_ > limits_.maxLineBytes || total_ > limits_.maxTotalBytes) {
      stop(exportError(kExportLimitExceeded));
      return false;
    }
    return true;
  }

  ByteReader& reader_;
  const ChatParseLimits& limits_;
  char buf_[65536];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool stopped_ = false;
  Error error_;
  bool inString_ = false;
  bool escape_ = false;
  uint64_t run_ = 0;
  // String bytes of the whole input, keys and skipped values included; unlike run_ it is never
  // reset.
  uint64_t total_ = 0;
};

using SourceIterator = JSONSourceIterator<BoundedJSONSource>;

// The event handler that builds the chat. Any refusal records its word and
// stops the parse.
class ChatSax {
 public:
  ChatSax(WeChatChat& chat, const ChatParseLimits& limits) : chat_(chat), limits_(limits) {}

  Error error;
  // Tells an empty "messages" array, which is accepted, from a missing one, which end_object
  // refuses.
  bool sawMessages = false;

  bool null() { return scalar(Value::kNull, nullptr, 0, 0, false); }
  bool boolean(bool v) { return scalar(Value::kBool, nullptr, 0, 0, v); }
  bool number_integer(json::number_integer_t v) { return scalar(Value::kInt, nullptr, v, 0, false); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser reports non-negative integers as unsigned. One above INT64_MAX, such as
    // 9223372036854775808, goes on as a float: integer fields then refuse it, while details keep
    // it as a double.
    if (v > static_cast<uint64_t>(INT64_MAX)) return scalar(Value::kFloat, nullptr, 0, static_cast<double>(v), false);
    return scalar(Value::kInt, nullptr, static_cast<int64_t>(v), 0, false);
  }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(Value::kFloat, nullptr, 0, v, false); }
  bool string(std::string& v) { return scalar(Value::kString, &v, 0, 0, false); }
  bool binary(json::binary_t&) { return invalid(); }

  bool start_object(std::size_t) {
    switch (where_) {
      case Where::kStart:
        where_ = Where::kTop;
        return true;
      case Where::kMessages:
        // Tested before the message is added, so exactly maxMessages are accepted and the next one
        // fails.
        if (chat_.messages.size() >= limits_.maxMessages) return fail(kExportMessageLimitExceeded);
        chat_.messages.emplace_back();
        msgKey_.clear();
        where_ = Where::kMessage;
        return true;
      case Where::kMessage:
        // An object under "details" is built as JSON; under another key it is walked to its end
        // without being stored.
        if (msgKey_ == "details") return openDetails(json::object());
        return startSkip();
      default:
        return openNested(json::object());
    }
  }

  bool end_object() {
    switch (where_) {
      case Where::kTop:
        if (!sawMessages) return invalid();
        where_ = Where::kDone;
        return true;
      case Where::kMessage:
        where_ = Where::kMessages;
        return true;
      default:
        return closeNested();
    }
  }

  bool start_array(std::size_t) {
    switch (where_) {
      case Where::kTop:
        if (topKey_ == "participants") {
          where_ = Where::kParticipants;
          chat_.participants.clear();
          return true;
        }
        if (topKey_ == "messages") {
          where_ = Where::kMessages;
          sawMessages = true;
          return true;
        }
        return invalid();
      case Where::kMessage:
        if (msgKey_ == "details") return invalid();
        return startSkip();
      default:
        return openNested(json::array());
    }
  }

  bool end_array() {
    switch (where_) {
      case Where::kParticipants:
      case Where::kMessages:
        where_ = Where::kTop;
        topKey_.clear();
        return true;
      default:
        return closeNested();
    }
  }

  bool key(std::string& k) {
    switch (where_) {
      case Where::kTop:
        // The top level is strict where a message is lenient: an unknown key here refuses the
        // whole chat.
        if (k != "schemaVersion" && k != "sourceTextPath" && k != "participants" && k != "messages") return invalid();
        // Without this test a second "messages" array would append to the first.
        if (!topSeen_.insert(k).second) return invalid();
        topKey_ = k;
        return true;
      case Where::kMessage:
        msgKey_ = k;
        return true;
      case Where::kDetails:
        detailsKey_ = k;
        // Keys inside details are held in memory as well, so they are charged like values.
        return charge(k.size());
      case Where::kSkip:
        return true;
      default:
        return invalid();
    }
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Reached on a syntax error; a word recorded by an earlier refusal stays.
    if (error.empty()) error = exportError(kExportMessageInvalid);
    return false;
  }

 private:
  // The place in the document: kStart leads to kTop, from there into kParticipants or kMessages
  // and back, and from a kMessage into kDetails or kSkip and back. Closing the top object gives
  // kDone, where further events are invalid.
  enum class Where { kStart, kTop, kParticipants, kMessages, kMessage, kDetails, kSkip, kDone };
  enum class Value { kNull, kBool, kInt, kFloat, kString };

  bool fail(const char* word) {
    if (error.empty()) error = exportError(word);
    return false;
  }
  bool invalid() { return fail(kExportMessageInvalid); }

  // Held bytes of message content count against the total bound; each stored
  // value costs a little beyond its text so that a flood of empty values is
  // bounded too.
  bool charge(uint64_t bytes) {
    // Details of {"a":"xyz"} cost 16 for the object, 17 for the key and 19 for the string, 52 in
    // all.
    held_ += bytes + 16;
    if (held_ > limits_.maxTotalBytes) return fail(kExportLimitExceeded);
    return true;
  }

  // The scalar events all end here, and only the argument that matches `kind` has a meaning. `s`
  // is null unless kind is kString, so the kind must be tested before it is read.
  bool scalar(Value kind, std::string* s, int64_t i, double f, bool b) {
    switch (where_) {
      case Where::kTop: {
        const std::string k = std::move(topKey_);
        // A moved-from string has unspecified contents, hence the explicit clear.
        topKey_.clear();
        // A null leaves the field at its default, but "messages" has to be a real array.
        if (kind == Value::kNull) return k != "messages" ? true : invalid();
        if (k == "schemaVersion") {
          if (kind != Value::kInt) return invalid();
          chat_.schemaVersion = i;
          return true;
        }
        if (k == "sourceTextPath") {
          if (kind != Value::kString) return invalid();
          chat_.sourceTextPath = std::move(*s);
          return true;
        }
        return invalid();  // participants and messages must be arrays
      }
      case Where::kParticipants:
        if (kind != Value::kString) return invalid();
        if (!charge(s->size())) return false;
        chat_.participants.push_back(std::move(*s));
        return true;
      case Where::kMessage:
        return messageField(kind, s, i);
      case Where::kDetails: {
        json v;
        switch (kind) {
          case Value::kNull:
            v = nullptr;
            break;
          case Value::kBool:
            v = b;
            break;
          case Value::kInt:
            v = i;
            break;
          case Value::kFloat:
            v = f;
            break;
          case Value::kString:
            // Strings are charged here, while their size is still known; addDetail charges the
            // other kinds.
            if (!charge(s->size())) return false;
            v = std::move(*s);
            break;
        }
        return addDetail(std::move(v));
      }
      case Where::kSkip:
        return true;
      default:
        return invalid();
    }
  }

  // Fills the message opened last. A null keeps the value already there, and a repeated key
  // overwrites the earlier one.
  bool messageField(Value kind, std::string* s, int64_t i) {
    WeChatMessage& m = chat_.messages.back();
    const std::string k = std::move(msgKey_);
    msgKey_.clear();
    std::string* field = nullptr;
    if (k == "id")
      field = &m.id;
    else if (k == "sender")
      field = &m.sender;
    else if (k == "timeRaw")
      field = &m.timeRaw;
    else if (k == "type")
      field = &m.type;
    else if (k == "text")
      field = &m.text;
    else if (k == "assetPath")
      field = &m.assetPath;
    else if (k == "sourceId")
      field = &m.sourceId;
    if (field != nullptr) {
      if (kind == Value::kNull) return true;
      if (kind != Value::kString) return invalid();
      if (!charge(s->size())) return false;
      *field = std::move(*s);
      return true;
    }
    if (k == "index" || k == "timestamp") {
      if (kind == Value::kNull) return true;
      // Only integers pass: 12.0 arrives as kFloat and is refused.
      if (kind != Value::kInt) return invalid();
      (k == "index" ? m.index : m.timestamp) = i;
      return true;
    }
    if (k == "details") return kind == Value::kNull ? true : invalid();
    return true;  // keys a message does not know are ignored
  }

  // The tree is built aside in detailsRoot_ and moved into the message once its outermost object
  // closes.
  bool openDetails(json root) {
    details_.clear();
    detailsRoot_ = std::move(root);
    details_.push_back(&detailsRoot_);
    where_ = Where::kDetails;
    return charge(0);
  }

  bool pushDetails(json container) {
    // The root counts as the first level: with maxDetailsDepth 2, {"a":{}} passes and
    // {"a":{"b":{}}} is refused.
    if (static_cast<int>(details_.size()) >= limits_.maxDetailsDepth) return invalid();
    if (!charge(0)) return false;
    json* parent = details_.back();
    json* child = nullptr;
    if (parent->is_object()) {
      child = &((*parent)[detailsKey_] = std::move(container));
    } else {
      parent->push_back(std::move(container));
      child = &parent->back();
    }
    // The pointer stays valid because the parent gets no further element until this child is
    // popped.
    details_.push_back(child);
    return true;
  }

  bool addDetail(json v) {
    if (!v.is_string() && !charge(0)) return false;
    json* parent = details_.back();
    if (parent->is_object()) {
      (*parent)[detailsKey_] = std::move(v);
    } else {
      parent->push_back(std::move(v));
    }
    return true;
  }

  bool popDetails() {
    details_.pop_back();
    if (details_.empty()) {
      // The stack is empty here, so no pointer into detailsRoot_ is left when it is moved away.
      chat_.messages.back().details = std::move(detailsRoot_);
      detailsRoot_ = json();
      msgKey_.clear();
      where_ = Where::kMessage;
    }
    return true;
  }

  // An object or array opened or closed where the event has no case of its own: within details
  // it is built, within a skipped value only its depth counts, anywhere else it is invalid.
  bool openNested(json container) {
    if (where_ == Where::kDetails) return pushDetails(std::move(container));
    if (where_ == Where::kSkip) {
      ++skipDepth_;
      return true;
    }
    return invalid();
  }
  bool closeNested() {
    if (where_ == Where::kDetails) return popDetails();
    if (where_ == Where::kSkip) return endSkip();
    return invalid();
  }

  bool startSkip() {
    skipDepth_ = 1;
    where_ = Where::kSkip;
    return true;
  }
  bool endSkip() {
    // For an ignored key holding [{}] the depth goes 1, 2, 1, 0, and the zero returns to the
    // message.
    if (--skipDepth_ == 0) {
      msgKey_.clear();
      where_ = Where::kMessage;
    }
    return true;
  }

  WeChatChat& chat_;
  const ChatParseLimits& limits_;
  Where where_ = Where::kStart;
  std::set<std::string> topSeen_;
  std::string topKey_;
  std::string msgKey_;
  // One key serves all depths: after a nested container closes, the enclosing object continues
  // with a new key or ends.
  std::string detailsKey_;
  json detailsRoot_;
  // The open containers from the root to the innermost, pointing into detailsRoot_.
  std::vector<json*> details_;
  int skipDepth_ = 0;
  uint64_t held_ = 0;
};

// A JSON value of the manifest read into its field; a value of another type
// fails.
bool manifestString(const json& v, const char* key, std::string& out) {
  auto it = v.find(key);
  // A missing or null key succeeds and leaves `out` as it was.
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool manifestInt(const json& v, const char* key, int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // Converting a larger unsigned value to int64_t would change it, so it is refused first.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<WeChatChat> decodeBoundedWeChatChat(ByteReader& reader, const ChatParseLimits& limits) {
  WeChatChat chat;
  BoundedJSONSource source(reader, limits);
  ChatSax sax(chat, limits);
  bool ok = false;
  try {
    // The last argument makes the parse strict: anything but whitespace after the top object
    // fails.
    ok = json::sax_parse(SourceIterator(&source), SourceIterator(), &sax, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // Asked first, because a stopped source looks to the parser like a truncated file, which would
  // be reported as an invalid message.
  if (source.failed()) return Fail(source.error());
  if (!ok) return Fail(sax.error.empty() ? exportError(kExportMessageInvalid) : sax.error);
  return chat;
}

Result<WeChatConversationManifest> readWeChatConversationManifest(const std::string& folder) {
  const Error incomplete = exportError(kExportHistoryIncomplete);
  const std::string p = path::Join({folder, kConversationManifestName});
  // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO.
  UniqueFD fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Fail(incomplete);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) return Fail(incomplete);
  // The read has its own cap, so a file that grows after fstat cannot fill memory.
  std::string text = readFileRange(fd.get(), 0, static_cast<int64_t>(kMaxManifestBytes) + 1);
  fd.reset();
  // One JSON value is decoded; what follows it is not read.
  json v;
  // With exceptions off, the DOM builder records a parse error, which is_errored answers below.
  nlohmann::detail::json_sax_dom_parser<json> dom(v, false);
  bool ok = false;
  try {
    ok = json::sax_parse(text, &dom, json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || dom.is_errored() || !v.is_object()) return Fail(incomplete);
  WeChatConversationManifest m;
  auto it = v.find("historyComplete");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(incomplete);
    m.historyComplete = it->get<bool>();
  }
  if (!manifestString(v, "format", m.format) || !manifestInt(v, "messageCount", m.messageCount) ||
      !manifestString(v, "conversationName", m.conversationName) || !manifestString(v, "identity", m.identity) ||
      !manifestInt(v, "missingAttachments", m.missingAttachments) ||
      !manifestInt(v, "omittedMessages", m.omittedMessages) ||
      !manifestInt(v, "omittedAttachments", m.omittedAttachments)) {
    return Fail(incomplete);
  }
  return m;
}

Result<std::pair<WeChatChat, std::string>> parseWeChatConversationArchiveContext(const CancelToken& ctx,
                                                                                 const std::string& folder,
                                                                                 const ChatParseLimits& limits) {
  auto manifest = readWeChatConversationManifest(folder);
  if (!manifest) return Fail(manifest.error());
  if (manifest->format != kConversationExportFormat || !manifest->historyComplete) {
    return Fail(exportError(kExportHistoryIncomplete));
  }
  // Judged by the claimed count alone, before chat.json is touched; the claim itself is compared
  // with the decoded messages further down.
  if (manifest->messageCount > static_cast<int64_t>(kMaxChatMessages)) {
    return Fail(exportError(kExportMessageLimitExceeded));
  }
  const std::string chatPath = path::Join({folder, "chat.json"});
  struct stat st {};
  if (::stat(chatPath.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxExportChatBytes) {
    return Fail(exportError(kExportLimitExceeded));
  }
  UniqueFD fd(::open(chatPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // The type is taken from the opened descriptor, so it describes the very file that is read, even
  // if the path has changed since stat.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(exportError(kExportMessageInvalid));
  FDReader file(fd.get(), chatPath);
  // Bounds the bytes read even when the file grows after its size was checked.
  LimitReader limited(file, kMaxExportChatBytes + 1);
  weChatContextReader reader(ctx, limited);
  auto chat = decodeBoundedWeChatChat(reader, limits);
  // The reader works on the raw descriptor, so it may be closed only once decoding is over.
  fd.reset();
  if (!chat) {
    // When the token is done, its error replaces whatever the decoder reported.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(chat.error());
  }
  // A chat without a schemaVersion still holds 0 here and is refused too.
  if (static_cast<int64_t>(chat->messages.size()) != manifest->messageCount || chat->schemaVersion != 3) {
    return Fail(exportError(kExportMessageInvalid));
  }
  for (const auto& m : chat->messages) {
    // A timestamp of 0 passes, as it stands for an omitted time.
    if (TrimSpace(m.sender).empty() || m.timestamp < 0 || m.sourceId.empty()) {
      return Fail(exportError(kExportMessageInvalid));
    }
    if (m.assetPath.empty()) continue;
    auto norm = normalizeWeChatArchiveEntry(m.assetPath);
    // The path is stored as written, so one that normalising would alter is refused, not
    // corrected.
    if (!norm || *norm != m.assetPath || !HasPrefix(m.assetPath, "extracted/attachments/")) {
      return Fail(exportError(kExportMessageInvalid));
    }
    // The folder already holds the extracted files, so the prefix is dropped:
    // "extracted/attachments/a.jpg" is looked up as "attachments/a.jpg" below it.
    auto file = safeJoin(folder, {std::string_view(m.assetPath).substr(std::string_view("extracted/").size())});
    if (!file) return Fail(file.error());
    // Extraction refuses links, so a link here was not made by the import: not
    // a regular file.
    struct stat ast {};
    if (::lstat(file->c_str(), &ast) != 0 || !S_ISREG(ast.st_mode)) return Fail(exportError(kExportMessageInvalid));
  }
  return std::make_pair(std::move(*chat), std::string("chat.json"));
}

}  // namespace quarnel::chat_import
