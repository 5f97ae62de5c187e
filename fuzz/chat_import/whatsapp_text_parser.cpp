// A WhatsApp chat text of any bytes, read in both passes as the import reads it (date order,
// then messages) with small bounds so the limits are reached too: each pass either fails
// with a message or the chat holds at most the limit of messages, each with valid UTF-8
// fields, a time, and an attachment path only inside the extracted archive.
#include "base/strings.h"
#include "chat_import/byte_reader.h"
#include "chat_import/whatsapp_text.h"
#include "fuzz_input.h"
#include "small_limits.h"

QUARNEL_FUZZ_TARGET(whatsapp_text_parser) {
  using namespace quarnel::chat_import;
  const ChatParseLimits limits = quarnel::fuzz::SmallChatLimits();
  StringReader orderReader(input);
  auto order = inferWhatsAppDateOrder(orderReader, limits);
  if (!order) {
    if (order.error().message().empty()) quarnel::fuzz::Broken("date order failure without a message");
    return;
  }
  StringReader reader(input);
  auto chat = parseWhatsAppTextReader(reader, {"00000012-PHOTO.jpg", "Media/IMG-1.webp", "a/dup.jpg", "b/dup.jpg"},
                                      *order, limits);
  if (!chat) {
    if (chat.error().message().empty()) quarnel::fuzz::Broken("failure without a message");
    return;
  }
  if (chat->messages.size() > limits.maxMessages) quarnel::fuzz::Broken("more messages than the limit");
  for (const auto& m : chat->messages) {
    if (!quarnel::ValidUTF8(m.text) || !quarnel::ValidUTF8(m.sender)) quarnel::fuzz::Broken("invalid UTF-8");
    if (m.timeRaw.size() != 19) quarnel::fuzz::Broken("message without a time");
    if (!m.assetPath.empty() && !quarnel::HasPrefix(m.assetPath, "extracted/")) quarnel::fuzz::Broken("asset path");
  }
}
