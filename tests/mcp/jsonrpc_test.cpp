/*
 * Checks the JSON-RPC layer in both directions, from raw text to decoded items and from messages
 * back to exact JSON. In the decode table, unreadable text and an empty batch fail as a whole,
 * while other input gives one result per item, so a bad entry leaves its neighbours usable. The
 * later tests compare encoded forms: round trips of built messages, and responses assembled from
 * members that are already text. The last one pins the protocol version rules. The tests share no
 * state and can run in any order.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "mcp/protocol.h"

namespace quarnel::mcp::jsonrpc {
namespace {

TEST(JsonRpcTest, DecodeTable) {
  struct Case {
    std::string name;
    std::string text;
    // Expected: the decode error code (0: decodes), else per item the kind or rejection code.
    int decode_error = 0;
    bool batch = false;
    std::vector<int> items;  // 1 request, 2 notification, 3 response; negative: rejected with that code
    // Id expected of the first item, decoded or rejected. A rejected message keeps an id that is
    // usable, such as 2 in the wrong version row, while the fractional 1.5 is reported as null.
    json first_id = nullptr;
  };
  const std::vector<Case> cases = {
      {"request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, false, {1}, 1},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", 0, false, {1}, "a"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, false, {2}},
      {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", 0, false, {3}, 3},
      {"error response with null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", 0, false, {3}},
      {"not JSON", R"({"jsonrpc":)", kParseError},
      {"empty batch", "[]", kInvalidRequest},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"b"},5])", 0, true, {1, 2, -32600}, 1},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", 0, false, {-32600}, 1},
      {"wrong version", R"({"jsonrpc":"1.0","id":2,"method":"ping"})", 0, false, {-32600}, 2},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 0, false, {-32600}},
      {"null id on a request", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 0, false, {-32600}},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", 0, false, {-32600}, 1},
      {"params a string", R"({"jsonrpc":"2.0","id":1,"method":"a","params":"x"})", 0, false, {-32600}, 1},
      {"result and error", R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", 0, false, {-32600}, 1},
      {"error without code", R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", 0, false, {-32600}, 1},
      {"nothing to do", R"({"jsonrpc":"2.0","id":1})", 0, false, {-32600}, 1},
      {"array of arrays", "[[]]", 0, true, {-32600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.text);
    // A failed decode yields no items, so the batch flag and item list of such a row are not
    // compared.
    if (c.decode_error != 0) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().code, c.decode_error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->batch, c.batch);
    ASSERT_EQ(d->items.size(), c.items.size());
    // In the batch row the bare 5 is not a message: item 2 must be an error with -32600 while
    // items 0 and 1 still decode as request and notification.
    for (size_t i = 0; i < c.items.size(); ++i) {
      const auto& item = d->items[i];
      if (c.items[i] < 0) {
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().error.code, c.items[i]);
        if (i == 0) {
          EXPECT_EQ(item.error().id, c.first_id);
        }
        continue;
      }
      ASSERT_TRUE(item) << item.error().error.message;
      // The table counts kinds from 1 so that a negative entry can stand for a rejection. This
      // ties it to the order of Kind: a request has value 0 and is written as 1, so reordering the
      // enum breaks these rows.
      EXPECT_EQ(static_cast<int>(item->kind) + 1, c.items[i]);
      if (i == 0) {
        EXPECT_EQ(item->id, c.first_id);
      }
    }
  }
}

// Compares JSON forms, not Message fields, so a member lost in ToJson or ParseMessage shows up
// only if the two outputs differ. The exact comparisons after the loop pin the wire form itself,
// including that a notification without params has no params member.
TEST(JsonRpcTest, MessagesEncodeAndDecodeAlike) {
  std::vector<Message> messages = {MakeRequest(1, "tools/call", {{"name", "x"}}), MakeRequest("s", "ping"),
                                   MakeNotification("notifications/initialized")};
  Message resp;
  resp.kind = Kind::kResponse;
  resp.id = 4;
  resp.error = RpcError{kMethodNotFound, "Method not found", {{"method", "x"}}};
  messages.push_back(resp);
  for (const auto& m : messages) {
    auto back = ParseMessage(m.ToJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ToJson(), m.ToJson());
  }
  EXPECT_EQ(MakeNotification("a").ToJson(), (json{{"jsonrpc", "2.0"}, {"method", "a"}}));
  EXPECT_EQ(ErrorResponse(nullptr, kParseError, "Parse error"),
            (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}));
  // The number 1 and the string "1" are different ids, so their keys must differ or two pending
  // requests could be confused.
  EXPECT_NE(IdKey(1), IdKey("1"));
}

// A response written with its structured content (and its content) given as text is, byte for
// byte, the response that holds the values: each text lands in its place among the result's
// keys.
TEST(JsonRpcTest, StructuredContentWrittenFromItsText) {
  // Quotes, markup, a newline and U+2028 are characters that encoders may escape differently, so
  // they would expose a text that was encoded again or altered on insertion.
  const json structured = {{"content", "<p>\"a & b\"</p>\n\u2028"}, {"size", 900}, {"nested", {{"z", 1}, {"a", {1, 2}}}}};
  const json results[] = {
      {{"content", json::array({{{"type", "text"}, {"text", "hello <b>"}}})}},
      {{"content", json::array()}, {"isError", true}, {"_meta", {{"k", "v"}}}},
      {{"content", json::array()}, {"structured", 1}, {"structuredContentZ", 2}, {"zeta", nullptr}},
      json::object(),
  };
  const json ids[] = {json(7), json("call-1"), json(nullptr)};
  for (const auto& id : ids) {
    for (const auto& result : results) {
      json whole = result;
      whole["structuredContent"] = structured;
      const std::string encoded = EncodeJSON(structured, -1);
      EXPECT_EQ(EncodeResponseWithEncodedMembers(ResultResponse(id, result), {{"structuredContent", encoded}}),
                EncodeJSON(ResultResponse(id, whole), -1))
          << EncodeJSON(result, -1);
      // The content array given as text too: it takes the place of the result's own.
      const json content = json::array({{{"type", "text"}, {"text", "<b>\"x\"</b>\n"}}});
      const std::string contentText = EncodeJSON(content, -1);
      whole["content"] = content;
      // Both orders of the members must give the same bytes: the place of a text is decided by its
      // key, not by its position in the list.
      for (const auto& members : {std::vector<EncodedMember>{{"content", contentText}, {"structuredContent", encoded}},
                                  std::vector<EncodedMember>{{"structuredContent", encoded}, {"content", contentText}}}) {
        EXPECT_EQ(EncodeResponseWithEncodedMembers(ResultResponse(id, result), members),
                  EncodeJSON(ResultResponse(id, whole), -1))
            << EncodeJSON(result, -1);
      }
    }
  }
}

// A known version is answered with itself; an unknown or empty one gets 2025-11-25. Of the
// versions tried, batches are allowed up to 2025-03-26 and refused from 2025-06-18 on.
TEST(ProtocolVersionTest, NegotiationAndBatches) {
  EXPECT_EQ(NegotiateProtocolVersion("2025-03-26"), "2025-03-26");
  EXPECT_EQ(NegotiateProtocolVersion("2024-10-07"), "2025-11-25");
  EXPECT_EQ(NegotiateProtocolVersion(""), "2025-11-25");
  EXPECT_TRUE(ProtocolAllowsBatches("2024-11-05"));
  EXPECT_TRUE(ProtocolAllowsBatches("2025-03-26"));
  EXPECT_FALSE(ProtocolAllowsBatches("2025-06-18"));
  EXPECT_FALSE(ProtocolAllowsBatches("2025-11-25"));
}

}  // namespace
}  // namespace quarnel::mcp::jsonrpc
