#include "chat_import/chat_import_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_write.h"
#include "base/dir_handle.h"
#include "base/json.h"
#include "base/json_string.h"
#include "base/paths.h"
#include "base/spool_file.h"
#include "base/strings.h"
#include "chat_import/asset_matcher.h"
#include "chat_import/byte_reader.h"
#include "chat_import/chat_merge.h"

namespace quarnel::chat_import {

namespace {

constexpr const char* kMergedTextName = "merged-chat.txt";

// The size of the pieces the streamed files are handed to the disk in.
constexpr size_t kWritePiece = 1u << 20;

bool detailIsTrue(const json& details, const char* key) {
  if (!details.is_object()) return false;
  auto it = details.find(key);
  return it != details.end() && it->is_boolean() && it->get<bool>();
}

bool missesAttachment(const WeChatMessage& m) {
  return detailIsTrue(m.details, "mediaOmitted") || detailIsTrue(m.details, "attachmentMissing");
}

// The summary of one text, message by message in the text's order.
class SummaryBuilder {
 public:
  explicit SummaryBuilder(ChatPlatform platform) : platform_(platform) {}

  void Add(const WeChatMessage& m) {
    ++summary_.messages;
    if (missesAttachment(m)) ++summary_.missingAttachments;
    order_.Add(m);
    // WhatsApp lists no system messages and no empty senders; most messages come from the
    // sender just listed, which needs no look-up.
    if (platform_ == ChatPlatform::kWhatsApp && (m.type == "system" || m.sender.empty())) return;
    if (!summary_.participants.empty() && summary_.participants.back() == m.sender) return;
    if (senders_.insert(m.sender).second) summary_.participants.push_back(m.sender);
  }

  // `group`: a WhatsApp system message spoke of a group.
  ChatTextSummary Finish(bool group) {
    summary_.inOrder = order_.InOrder();
    if (platform_ == ChatPlatform::kWhatsApp) {
      summary_.conversationType = group || summary_.participants.size() > 2 ? "group" : "direct";
    }
    return std::move(summary_);
  }

 private:
  ChatPlatform platform_;
  ChatTextSummary summary_;
  std::unordered_set<std::string> senders_;
  ChatOrderCheck order_;
};

Error textChanged() { return Error("聊天记录 TXT 在导入过程中发生了变化"); }

}  // namespace

WeChatMetadata firstImportMetadata(ChatPlatform platform, const std::string& originalFileName,
                                   const std::string& sha256, const std::string& importedAt, int64_t messageCount,
                                   int64_t missingAttachments) {
  WeChatMetadata m = firstImportWeChatMetadata();
  m.source = chatPlatformWords(platform).metadataSource;
  m.originalFileName = originalFileName;
  m.sourceSha256 = sha256;
  m.importedAt = importedAt;
  m.chatTextPath = kMergedTextName;
  m.messageCount = messageCount;
  m.archives = {WeChatArchiveSource{originalFileName, sha256, importedAt}};
  m.missingAttachments = missingAttachments;
  return m;
}

int64_t countMissingAttachments(const std::vector<WeChatMessage>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += missesAttachment(m) ? 1 : 0;
  return n;
}

Status writeChatImportFiles(const std::string& dir, ChatPlatform platform, const WeChatChat& chat,
                            const WeChatMetadata& metadata) {
  const ChatPlatformWords& words = chatPlatformWords(platform);
  if (auto st = writeWeChatBytesAtomic(path::Join({dir, kMergedTextName}), formatChatCanvasMergedText(platform, chat));
      !st) {
    return st;
  }
  if (auto st = writeWeChatMetadataFile(path::Join({dir, words.metadataFile}), metadata); !st) return st;
  return writeWeChatChatFile(path::Join({dir, "chat.json"}), chat);
}

// ---- the text read as a stream ----

struct ChatTextStream::Source {
  UniqueFD fd;
  std::string path;  // names the text in errors
  ChatParseLimits limits;
  std::shared_ptr<const WeChatAssetMatcher> matcher;  // WeChat
  std::shared_ptr<const WhatsAppAssetIndex> assets;   // WhatsApp
  WhatsAppDateOrder order = WhatsAppDateOrder::kDMY;

  // One scan from the start of the text; the number of messages and, for WhatsApp, whether a
  // system message spoke of a group.
  Result<std::pair<size_t, bool>> Scan(ChatPlatform platform, const CancelToken& ctx,
                                       const WeChatMessageSink& sink) const {
    FDReader file(fd.get(), path);
    weChatContextReader reader(ctx, file);
    if (platform == ChatPlatform::kWhatsApp) {
      auto scan = scanWhatsAppTextReader(reader, *assets, order, limits, sink);
      if (!scan) return Fail(scan.error());
      return std::pair<size_t, bool>{scan->messages, scan->group};
    }
    auto scan = scanWeChatTextReader(reader, *matcher, limits, sink);
    if (!scan) return Fail(scan.error());
    return std::pair<size_t, bool>{scan->messages, false};
  }
};

ChatTextStream::ChatTextStream(ChatPlatform platform, std::unique_ptr<Source> source)
    : platform_(platform), source_(std::move(source)) {}
ChatTextStream::ChatTextStream(ChatTextStream&&) noexcept = default;
ChatTextStream& ChatTextStream::operator=(ChatTextStream&&) noexcept = default;
ChatTextStream::~ChatTextStream() = default;

Result<size_t> ChatTextStream::Scan(const CancelToken& ctx, const WeChatMessageSink& sink) const {
  auto scan = source_->Scan(platform_, ctx, sink);
  if (!scan) return Fail(scan.error());
  return scan->first;
}

Result<std::optional<ChatTextStream>> openChatTextStream(const CancelToken& ctx, ChatPlatform platform,
                                                         const std::string& extractedDir,
                                                         const ChatParseLimits& limits) {
  // The first pass of a text: its scan, summarised.
  auto summarise = [&](ChatTextStream::Source& source) -> Result<ChatTextSummary> {
    SummaryBuilder builder(platform);
    auto scan = source.Scan(platform, ctx, [&](WeChatMessage&& m) {
      builder.Add(m);
      return Ok();
    });
    if (!scan) return Fail(scan.error());
    return builder.Finish(scan->second);
  };

  if (platform == ChatPlatform::kWhatsApp) {
    // As detectAndParseWhatsAppChat: the first text with a message wins; any error ends the search.
    auto found = findWhatsAppTextCandidates(ctx, extractedDir);
    if (!found) return Fail(found.error());
    UniqueFD root(::open(extractedDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return Fail(Error::System("open", extractedDir, errno));
    auto assets = std::make_shared<const WhatsAppAssetIndex>(indexWhatsAppAssets(found->files));
    for (const auto& rel : found->texts) {
      auto source = std::make_unique<ChatTextStream::Source>();
      source->path = path::Join({extractedDir, rel});
      source->limits = limits;
      // Opened beneath the folder: a link swapped in since the walk cannot lead out.
      source->fd = UniqueFD(openBeneath(root.get(), rel));
      if (!source->fd.ok()) return Fail(Error::System("open", source->path, errno));
      FDReader orderFile(source->fd.get(), source->path);
      weChatContextReader orderReader(ctx, orderFile);
      auto order = inferWhatsAppDateOrder(orderReader, limits);
      if (!order) return Fail(order.error());
      source->order = *order;
      source->assets = assets;
      auto summary = summarise(*source);
      if (!summary) return Fail(summary.error());
      if (summary->messages == 0) continue;
      ChatTextStream stream(platform, std::move(source));
      stream.rel_ = rel;
      stream.summary_ = std::move(*summary);
      return std::optional<ChatTextStream>(std::move(stream));
    }
    return Fail(Error(kNoWhatsAppChat));
  }

  // As detectAndParseWeChatChatContext: the text with the most messages wins, the first of
  // equals; a text that cannot be read or holds no chat is passed over.
  if (holdsWeChatConversationExport(extractedDir)) return std::optional<ChatTextStream>();
  auto found = findWeChatTextCandidates(extractedDir);
  if (!found) return Fail(found.error());
  if (found->texts.empty()) return Fail(Error(kNoChatText));
  auto matcher = std::make_shared<const WeChatAssetMatcher>(found->assets);
  std::optional<ChatTextStream> best;
  for (const auto& rel : found->texts) {
    auto source = std::make_unique<ChatTextStream::Source>();
    source->limits = limits;
    auto summary = [&]() -> Result<ChatTextSummary> {
      auto full = safeJoin(extractedDir, {rel});
      if (!full) return Fail(full.error());
      source->path = *full;
      source->fd = UniqueFD(::open(full->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!source->fd.ok()) return Fail(Error::System("open", *full, errno));
      source->matcher = matcher;
      return summarise(*source);
    }();
    if (!summary) {
      if (endsWeChatTextDetection(ctx, summary.error())) return Fail(summary.error());
      continue;
    }
    if (summary->messages == 0 || (best && summary->messages <= best->summary_.messages)) continue;
    best.emplace(ChatTextStream(platform, std::move(source)));
    best->rel_ = rel;
    best->summary_ = std::move(*summary);
  }
  if (!best) return Fail(Error(kNoChatHeader));
  return best;
}

namespace {

// Writes the file at `path` atomically from `head`, the pieces `add` appends for each message
// of a scan of the text, and `tail`; the scan must give the summary's messages.
Status writeFromScan(const CancelToken& ctx, const std::string& path, unsigned mode, const ChatTextStream& text,
                     std::string head, const std::function<Status(std::string&, const WeChatMessage&)>& add,
                     std::string_view tail) {
  return WriteFileAtomicStreamed(
      path,
      [&](const std::function<Status(std::string_view)>& write) -> Status {
        std::string out = std::move(head);
        auto scanned = text.Scan(ctx, [&](WeChatMessage&& m) -> Status {
          if (auto st = add(out, m); !st) return st;
          if (out.size() < kWritePiece) return Ok();
          Status st = write(out);
          out.clear();
          return st;
        });
        if (!scanned) return Fail(scanned.error());
        if (*scanned != text.summary().messages) return Fail(textChanged());
        out += tail;
        return write(out);
      },
      mode);
}

}  // namespace

namespace {

// chat.json up to its message list, which always comes last: the document of the chat without
// messages, cut before its empty list.
Result<std::string> chatHead(ChatPlatform platform, const std::string& conversationName,
                             const ChatTextSummary& summary, const std::vector<std::string>& participants) {
  WeChatChat head;
  head.schemaVersion = 2;
  if (platform == ChatPlatform::kWhatsApp) head.conversationName = conversationName;
  head.conversationType = summary.conversationType;
  head.sourceTextPath = kMergedTextName;
  head.participants = participants;
  auto encoded = TryEncodeJSON(toJSON(head), 2);
  if (!encoded) return Fail(encoded.error());
  constexpr std::string_view kEmptyList = "[]\n}";
  if (!HasSuffix(*encoded, kEmptyList)) return Fail("chat.json: the message list does not come last");
  encoded->resize(encoded->size() - kEmptyList.size());
  return encoded;
}

// The start of a message in chat.json, two levels deep, up to the value of its index.
std::string messageEntryStart(const std::string& id, int64_t index) {
  std::string out = "{\n      \"id\": ";
  AppendJSONString(out, id);
  out += ",\n      \"index\": ";
  out += std::to_string(index);
  return out;
}

// A message's chat.json entry as it stands two levels deep.
Result<std::string> messageEntry(const WeChatMessage& m) { return TryEncodeJSONNested(toJSON(m), 2, 2); }

constexpr std::string_view kListEnd = "\n  ]\n}";

// The files of a text whose messages stand in the merge's order: each scan writes one file.
Status writeInOrder(const CancelToken& ctx, const std::string& dir, const ChatTextStream& text,
                    const std::string& conversationName, const WeChatMetadata& metadata) {
  const ChatPlatform platform = text.platform();
  const ChatTextSummary& summary = text.summary();
  if (auto st = writeFromScan(
          ctx, path::Join({dir, kMergedTextName}), 0644, text, "",
          [platform](std::string& out, const WeChatMessage& m) {
            appendChatCanvasMergedText(out, platform, m);
            return Ok();
          },
          "");
      !st) {
    return st;
  }
  if (auto st = writeWeChatMetadataFile(path::Join({dir, chatPlatformWords(platform).metadataFile}), metadata); !st) {
    return st;
  }
  auto head = chatHead(platform, conversationName, summary, summary.participants);
  if (!head) return Fail(head.error());
  const std::string chatPath = path::Join({dir, "chat.json"});
  if (summary.messages == 0) return WriteFileAtomic(chatPath, *head + "[]\n}", 0600);
  *head += '[';
  bool first = true;
  return writeFromScan(
      ctx, chatPath, 0600, text, std::move(*head),
      [&first](std::string& out, const WeChatMessage& m) -> Status {
        auto entry = messageEntry(m);
        if (!entry) return Fail(entry.error());
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += *entry;
        return Ok();
      },
      kListEnd);
}

// A message of a text out of order, kept in the spill file until the files are written in the
// merge's order: its chat.json entry after the index value, then its merged-chat.txt block.
struct spilledMessage {
  uint64_t offset = 0;
  uint64_t entrySize = 0;
  uint64_t textSize = 0;
  uint32_t sender = 0;  // in the sender table; kUnlisted when the participants leave it out
};
constexpr uint32_t kUnlisted = UINT32_MAX;

// The files of a text the merge's sort reorders. One scan puts each message's pieces into an
// unnamed temporary file in `dir` and keeps only its place, sender and sort key; the merge's
// order is found from the keys, and the files are written from the pieces in that order.
Status writeSpilled(const CancelToken& ctx, const std::string& dir, const ChatTextStream& text,
                    const std::string& conversationName, const WeChatMetadata& metadata) {
  const ChatPlatform platform = text.platform();
  // Beside the files it becomes, so that it takes room on their disk rather than in TMPDIR.
  auto spill = OpenSpoolFileIn(dir, ".chat-import-spill");
  if (!spill) return Fail(spill.error());
  const int fd = spill->get();
  const std::string shown = "chat import spill";
  std::vector<spilledMessage> messages;
  messages.reserve(text.summary().messages);
  std::vector<std::string> sortable;
  std::vector<int64_t> timestamps;
  std::vector<std::string> senders;  // each listed sender once
  std::unordered_map<std::string, uint32_t> senderIndex;
  std::string pending;
  uint64_t spilled = 0;
  auto scanned = text.Scan(ctx, [&](WeChatMessage&& m) -> Status {
    auto entry = messageEntry(m);
    if (!entry) return Fail(entry.error());
    const std::string start = messageEntryStart(m.id, m.index);
    if (!HasPrefix(*entry, start)) return Fail("chat.json: a message does not begin with its id and index");
    spilledMessage placed;
    placed.offset = spilled;
    placed.entrySize = entry->size() - start.size();
    pending.append(*entry, start.size());
    const size_t before = pending.size();
    appendChatCanvasMergedText(pending, platform, m);
    placed.textSize = pending.size() - before;
    spilled += placed.entrySize + placed.textSize;
    placed.sender = kUnlisted;
    if (platform != ChatPlatform::kWhatsApp || (m.type != "system" && !m.sender.empty())) {
      auto [it, added] = senderIndex.emplace(m.sender, static_cast<uint32_t>(senders.size()));
      if (added) senders.push_back(m.sender);
      placed.sender = it->second;
    }
    messages.push_back(placed);
    sortable.push_back(weChatSortableTime(m.timeRaw));
    timestamps.push_back(m.timestamp);
    if (pending.size() < kWritePiece) return Ok();
    Status st = WriteAllFD(fd, pending, shown);
    pending.clear();
    return st;
  });
  if (!scanned) return Fail(scanned.error());
  if (*scanned != text.summary().messages) return Fail(textChanged());
  if (auto st = WriteAllFD(fd, pending, shown); !st) return st;
  pending = std::string();
  senderIndex = {};

  const std::vector<size_t> order = chatMergeOrder(sortable, timestamps);
  sortable = {};
  timestamps = {};
  std::vector<std::string> participants;
  std::vector<bool> listed(senders.size(), false);
  for (size_t i : order) {
    const uint32_t sender = messages[i].sender;
    if (sender == kUnlisted || listed[sender]) continue;
    listed[sender] = true;
    participants.push_back(std::move(senders[sender]));
  }
  senders = {};

  // Writes `head`, then for each message in the merge's order what `add` makes of its place and
  // its pieces read back, then `tail`.
  auto writeInMergeOrder = [&](const std::string& path, unsigned mode, std::string head,
                               const std::function<void(std::string&, size_t position, const spilledMessage&,
                                                        std::string_view entry, std::string_view block)>& add,
                               std::string_view tail) {
    return WriteFileAtomicStreamed(
        path,
        [&](const std::function<Status(std::string_view)>& write) -> Status {
          std::string out = std::move(head);
          for (size_t position = 0; position < order.size(); ++position) {
            if (ctx.Done()) return Fail(ctx.Err());
            const spilledMessage& m = messages[order[position]];
            const std::string piece = readFileRange(fd, static_cast<int64_t>(m.offset),
                                                    static_cast<int64_t>(m.entrySize + m.textSize));
            if (piece.size() != m.entrySize + m.textSize) return Fail(Error::System("read", shown, EIO));
            const std::string_view bytes = piece;
            add(out, position, m, bytes.substr(0, m.entrySize), bytes.substr(m.entrySize));
            if (out.size() < kWritePiece) continue;
            if (auto st = write(out); !st) return st;
            out.clear();
          }
          out += tail;
          return write(out);
        },
        mode);
  };

  if (auto st = writeInMergeOrder(
          path::Join({dir, kMergedTextName}), 0644, "",
          [](std::string& out, size_t, const spilledMessage&, std::string_view, std::string_view block) {
            out += block;
          },
          "");
      !st) {
    return st;
  }
  if (auto st = writeWeChatMetadataFile(path::Join({dir, chatPlatformWords(platform).metadataFile}), metadata); !st) {
    return st;
  }
  auto head = chatHead(platform, conversationName, text.summary(), participants);
  if (!head) return Fail(head.error());
  const std::string chatPath = path::Join({dir, "chat.json"});
  if (order.empty()) return WriteFileAtomic(chatPath, *head + "[]\n}", 0600);
  *head += '[';
  std::string id;
  return writeInMergeOrder(
      chatPath, 0600, std::move(*head),
      [&id](std::string& out, size_t position, const spilledMessage&, std::string_view entry, std::string_view) {
        const auto index = static_cast<int64_t>(position) + 1;
        setWeChatMessageId(id, index);
        out += position == 0 ? "\n    " : ",\n    ";
        out += messageEntryStart(id, index);
        out += entry;
      },
      kListEnd);
}

}  // namespace

Status writeChatImportFilesStreamed(const CancelToken& ctx, const std::string& dir, const ChatTextStream& text,
                                    const std::string& conversationName, const WeChatMetadata& metadata) {
  if (text.summary().inOrder) return writeInOrder(ctx, dir, text, conversationName, metadata);
  return writeSpilled(ctx, dir, text, conversationName, metadata);
}

}  // namespace quarnel::chat_import
