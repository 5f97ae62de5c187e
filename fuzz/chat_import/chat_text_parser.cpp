// A text chat record of any bytes (UTF-8 or UTF-16 with a byte-order mark), with
// small bounds so the limits are reached too: the parse either fails with a
// message or yields messages whose fields are valid UTF-8.
#include "base/strings.h"
#include "chat_import/byte_reader.h"
#include "chat_import/wechat_text.h"
#include "fuzz_input.h"
#include "small_limits.h"

QUARNEL_FUZZ_TARGET(chat_text_parser) {
  using namespace quarnel::chat_import;
  StringReader reader(input);
  const ChatParseLimits limits = quarnel::fuzz::SmallChatLimits();
  auto chat = parseWeChatTextReader(reader, std::vector<std::string>{"images/a.jpg", "files/报告.pdf"}, limits);
  if (!chat) {
    if (chat.error().message().empty()) quarnel::fuzz::Broken("failure without a message");
    return;
  }
  if (chat->messages.size() > limits.maxMessages) quarnel::fuzz::Broken("more messages than the limit");
  for (const auto& m : chat->messages) {
    if (!quarnel::ValidUTF8(m.text) || !quarnel::ValidUTF8(m.sender))
      quarnel::fuzz::Broken("message with invalid UTF-8");
  }
}
