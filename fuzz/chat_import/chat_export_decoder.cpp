// The strict streaming decoder of an export's chat.json, over any bytes and with
// small bounds: it fails with a message or returns a chat within the bounds.
#include "chat_import/byte_reader.h"
#include "chat_import/conversation_export.h"
#include "fuzz_input.h"
#include "small_limits.h"

QUARNEL_FUZZ_TARGET(chat_export_decoder) {
  using namespace quarnel::chat_import;
  StringReader reader(input);
  const ChatParseLimits limits = quarnel::fuzz::SmallChatLimits();
  auto chat = decodeBoundedWeChatChat(reader, limits);
  if (!chat) {
    if (chat.error().message().empty()) quarnel::fuzz::Broken("failure without a message");
    return;
  }
  if (chat->messages.size() > limits.maxMessages) quarnel::fuzz::Broken("more messages than the limit");
}
