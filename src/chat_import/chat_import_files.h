// The files a first import writes into a chat canvas: merged-chat.txt, the metadata file and
// chat.json. They are written from a whole chat, or from the export's text read again message
// by message, so that a large export is never held whole: a first pass over the text finds
// what the files' heads and the metadata need (count, participants, missing attachments,
// whether the merge's sort would move anything), later passes write the files. Both ways give
// the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/files.h"
#include "chat_import/chat_records.h"
#include "chat_import/export_errors.h"
#include "chat_import/wechat_text.h"
#include "chat_import/whatsapp_text.h"

namespace quarnel::chat_import {

// The metadata of a first import (schemaVersion 2, parser version 1): the platform's source,
// the archive's name, digest and time as its one archive, merged-chat.txt as the text, the
// message count and the messages missing their attachment.
WeChatMetadata firstImportMetadata(ChatPlatform platform, const std::string& originalFileName,
                                   const std::string& sha256, const std::string& importedAt, int64_t messageCount,
                                   int64_t missingAttachments);

// The messages whose details mark their attachment as omitted or missing.
int64_t countMissingAttachments(const std::vector<WeChatMessage>& messages);

// merged-chat.txt (mode 0644), the metadata file and chat.json (0600) of a whole chat, in that
// order, each written atomically into `dir`.
Status writeChatImportFiles(const std::string& dir, ChatPlatform platform, const WeChatChat& chat,
                            const WeChatMetadata& metadata);

// What the first pass over a chat text found.
struct ChatTextSummary {
  size_t messages = 0;
  std::vector<std::string> participants;  // as the merge lists them for the platform
  int64_t missingAttachments = 0;
  std::string conversationType;  // WhatsApp: "group" or "direct"; WeChat: none
  bool inOrder = true;           // the merge's stable sort by time leaves every message in place
};

// The text of an extracted export that the detection of its platform chooses, held open and
// read again from its start on each scan.
class ChatTextStream {
 public:
  ChatTextStream(ChatTextStream&&) noexcept;
  ChatTextStream& operator=(ChatTextStream&&) noexcept;
  ~ChatTextStream();

  ChatPlatform platform() const { return platform_; }
  // The text's path relative to the extracted folder.
  const std::string& relPath() const { return rel_; }
  const ChatTextSummary& summary() const { return summary_; }
  // Reads the text again, handing each message to `sink` in the text's order as the parse makes
  // it; answers the number of messages.
  Result<size_t> Scan(const CancelToken& ctx, const WeChatMessageSink& sink) const;

 private:
  friend Result<std::optional<ChatTextStream>> openChatTextStream(const CancelToken&, ChatPlatform,
                                                                  const std::string&, const ChatParseLimits&);
  struct Source;
  ChatTextStream(ChatPlatform platform, std::unique_ptr<Source> source);

  ChatPlatform platform_;
  std::unique_ptr<Source> source_;  // the open text and what its parse needs
  std::string rel_;
  ChatTextSummary summary_;
};

// The text of an extracted folder as detectAndParseWeChatChatContext or
// detectAndParseWhatsAppChat chooses it (the same candidates, refusals and errors), with its
// summary; nothing when the folder holds a WeChat conversation export, which is read whole by
// its own decoder.
Result<std::optional<ChatTextStream>> openChatTextStream(const CancelToken& ctx, ChatPlatform platform,
                                                         const std::string& extractedDir,
                                                         const ChatParseLimits& limits = {});

// writeChatImportFiles for the chat a first import makes of the text (the text's messages
// merged into nothing, named `conversationName` for WhatsApp, its text path merged-chat.txt),
// without holding the chat: a text in order (summary().inOrder) is scanned again for each file
// and written one message at a time; any other text is scanned once into an unnamed temporary
// file of message pieces in `dir`, which are written in the merge's order (what is held is a
// few words per message). A text that no longer gives the summary's messages fails the write.
Status writeChatImportFilesStreamed(const CancelToken& ctx, const std::string& dir, const ChatTextStream& text,
                                    const std::string& conversationName, const WeChatMetadata& metadata);

}  // namespace quarnel::chat_import
