// The message log: messages.json, validation, pages and cursors, repeats, export, delete and
// clear, the message routes, and the live stream through a real WebSocket client.
#include <sys/stat.h>

#include <thread>

#include "base/cancel.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/messages.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::WriteFileOrDie;

class MessagesTest : public BridgeFixture {
 protected:
  std::string messagesPath() { return base.Sub("phone_bridge/messages.json"); }
  // Reads the file itself and not the service's memory, so checks on it show what was really
  // saved. A file that cannot be parsed gives null.
  json archive() {
    auto j = ParseJSON(ReadFileOrEmpty(messagesPath()));
    return j ? *j : json();
  }
  // Binds the live session as a phone that announced text messages; returns its access token.
  std::string bindWithMessages(const std::string& name = "Pixel") {
    auto [sid, token] = sidAndBindToken();
    // Counted before the bind, so that the wait below is for this bind's events and not for those
    // of an earlier one.
    const size_t before = sink.payloads("phone-bridge:connected").size();
    // The protocol version is what gives the phone access to messages. Without it the message
    // routes answer 409, as a later test shows.
    auto a = bind(sid, token, json{{"deviceName", name}, {"messageProtocolVersion", 1}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(waitForBindEvents(before));
    bindAnswer = a.j();
    return bindAnswer.value("accessToken", "");
  }
  // The session id is read at each call, so the result belongs to the session that is current then
  // and not to the one the token was made for.
  std::string cred(const std::string& access) {
    return "?sid=" + net::QueryEscape(session().sessionId) + "&accessToken=" + net::QueryEscape(access);
  }
  Answer post(const std::string& access, const json& body) {
    return http("POST", "/api/phone-bridge/messages" + cred(access), body.dump(),
                {{"Content-Type", "application/json"}});
  }
  Answer get(const std::string& access, const std::string& query = "") {
    return http("GET", "/api/phone-bridge/messages" + cred(access) + query);
  }
  std::string wsURL(const std::string& access) {
    return fmt::format("ws://127.0.0.1:{}/api/phone-bridge/messages/stream{}", port, cred(access));
  }
  size_t messageEvents() { return sink.payloads("phone-bridge:messages").size(); }
  // The sequences of a page's messages.
  static std::vector<uint64_t> sequences(const PhoneBridgeMessagePage& p) {
    std::vector<uint64_t> out;
    for (const auto& m : p.messages) out.push_back(m.sequence);
    return out;
  }
  // Both ends are included, so range(71, 120) has 50 numbers.
  static std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  // The whole bind answer is kept because tests also need its message cursor and sender id.
  json bindAnswer;
};

TEST_F(MessagesTest, AFreshFolderGetsAnEmptyLogAndFirstPage) {
  start();
  const json a = archive();
  EXPECT_EQ(a["version"], 1);
  EXPECT_TRUE(HasPrefix(a.value("deviceId", ""), "pb_device-"));
  EXPECT_TRUE(HasPrefix(a.value("epoch", ""), "pb_history-"));
  EXPECT_EQ(a["sequence"], 0);
  // An empty log is null in the file, while the page below must give an empty array.
  EXPECT_TRUE(a["messages"].is_null());
  EXPECT_FALSE(a.contains("exports"));
  EXPECT_FALSE(a.contains("deletions"));
  struct stat st;
  ASSERT_EQ(::stat(messagesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log holds private texts";

  // Zero, an empty cursor and zero mean no upper bound, no starting point and the default page
  // size.
  auto page = service->GetMessages(0, "", 0);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->messages.empty());
  EXPECT_EQ(page->total, 0);
  EXPECT_EQ(page->cursor, a.value("epoch", "") + ":0");
  EXPECT_EQ(page->deviceId, a["deviceId"]);
  // The text is compared, not the values, so the order of the keys is fixed too. No deletedIds key
  // appears when nothing was deleted.
  EXPECT_EQ(page->toJSON().dump(), ordered_json::parse(R"({"messages":[],"total":0,"deviceId":")" +
                                                       a.value("deviceId", "") + R"(","cursor":")" + page->cursor +
                                                       R"(","hasMore":false,"reset":false})")
                                       .dump());

  // The device id and epoch are read back at the next start.
  service.reset();
  start();
  // Epoch and sequence together form the revision, so a restart without changes gives readers the
  // same one.
  EXPECT_EQ(service->Snapshot().messageRevision, a.value("epoch", "") + ":0");
  EXPECT_EQ(service->GetMessages(0, "", 0)->deviceId, a["deviceId"]);
}

TEST(PhoneBridgeMessageRules, ValidationAndCursors) {
  // The limits are tried on both sides: 65536 bytes of text pass and 65537 do not, and an id may
  // have 100 characters but not 101. Dots and non-ASCII letters are refused in ids, which matters
  // because an id becomes part of an exported file's name.
  struct Case {
    std::string id, text, error;
  } cases[] = {
      {"m1", std::string(65536, 'a'), ""},
      {"m1", std::string(65537, 'a'), "文本过长，单条消息上限为 64 KiB"},
      {"m1", " \t\n ", "文本内容不能为空"},
      {"m1", "ok\xff", "文本编码无效"},
      {std::string(100, 'a'), "hi", ""},
      {std::string(101, 'a'), "hi", "消息请求 ID 无效"},
      {"a.b", "hi", "消息请求 ID 无效"},
      {"", "hi", "消息请求 ID 无效"},
      {"ü", "hi", "消息请求 ID 无效"},
      {"A-z_09", "你好", ""},
  };
  for (const auto& c : cases) {
    auto st = validatePhoneBridgeMessage(c.id, c.text);
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.id.substr(0, 8) << " / " << c.text.size();
  }
  // A cursor needs exactly one colon, a non-empty epoch without blanks, and plain digits. The last
  // text is one more than a 64-bit number can hold and must be refused, not wrapped to 0.
  for (std::string_view bad : {"a:b:c", "abc", ":1", "a:", "a:-1", "a:+1", "a b:1", "a:18446744073709551616"}) {
    auto parsed = parsePhoneBridgeMessageCursor(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(), "消息游标无效");
  }
  auto good = parsePhoneBridgeMessageCursor("pb_history-1_pb_sess-2:18446744073709551615");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->first, "pb_history-1_pb_sess-2");
  EXPECT_EQ(good->second, UINT64_MAX);
  // The scope follows the epoch after an underscore. The host's own view has no scope, so its
  // cursor is the bare epoch and the sequence.
  EXPECT_EQ(phoneBridgeMessageCursor("e", 7, ""), "e:7");
  EXPECT_EQ(phoneBridgeMessageCursor("e", 7, "s"), "e_s:7");
}

TEST(PhoneBridgeMessageRules, AFullStreamQueueDropsWithoutWaiting) {
  phoneBridgeMessageStream stream("s");
  // The queue holds 32 notices, so the last 8 of 40 are refused at once. This keeps a slow reader
  // from holding up whoever writes to the log.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(stream.queue({"changed", "", std::nullopt}), i < 32) << i;
  EXPECT_EQ(stream.queued(), 32u);
  phoneBridgeMessageEvent out;
  // The deadline has already come, but a waiting notice is still handed out.
  EXPECT_EQ(stream.wait(std::chrono::steady_clock::now(), out), phoneBridgeMessageStream::Wake::kNotice);
  stream.raiseDone();
  // 31 notices are left at this point, and the end is still reported first and without using up
  // the 60 seconds.
  EXPECT_EQ(stream.wait(std::chrono::steady_clock::now() + std::chrono::seconds(60), out),
            phoneBridgeMessageStream::Wake::kDone)
      << "the done signal wins over queued notices";
}

TEST_F(MessagesTest, PagesCursorsAndDeletionsOfTheHostScope) {
  start();
  // No bridge is enabled and no session named: the host can write to its own log without a phone.
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(service->SendMessage("", fmt::format("m{}", i), fmt::format("t{}", i)));
  const std::string epoch = archive().value("epoch", "");
  const std::string current = epoch + ":120";

  auto newest = service->GetMessages(0, "", 0);
  ASSERT_TRUE(newest);
  // The default page is the newest 50 of 120, and they come in rising order.
  EXPECT_EQ(sequences(*newest), range(71, 120));
  EXPECT_TRUE(newest->hasMore);
  EXPECT_EQ(newest->cursor, current);
  EXPECT_EQ(newest->total, 120);
  EXPECT_EQ(newest->messages.front().senderId, newest->deviceId);
  EXPECT_EQ(newest->messages.front().senderDeviceType, "desktop");
  EXPECT_EQ(newest->messages.front().sessionId, "");

  auto older = service->GetMessages(71, "", 0);
  EXPECT_EQ(sequences(*older), range(21, 70));
  EXPECT_EQ(older->cursor, current) << "loading older messages still answers the current cursor";

  std::string cursor = epoch + ":0";
  // Each answer's cursor feeds the next request: from 0 to 50, then to 100, then to 120. While
  // more is left, the cursor stops at the last message given. If it went straight to the newest
  // sequence, the messages in between would be skipped.
  for (auto [from, to, more] : {std::tuple{1, 50, true}, {51, 100, true}, {101, 120, false}}) {
    auto p = service->GetMessages(0, cursor, 0);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(sequences(*p), range(from, to));
    EXPECT_EQ(p->hasMore, more);
    EXPECT_EQ(p->cursor, more ? fmt::format("{}:{}", epoch, to) : current);
    cursor = p->cursor;
  }
  // A negative limit counts as none and gives the default of 50, and one that is too large is cut
  // to 100; neither is an error.
  EXPECT_EQ(service->GetMessages(0, "", -3)->messages.size(), 50u);
  EXPECT_EQ(service->GetMessages(0, "", 500)->messages.size(), 100u);
  for (std::string bad : {"a:b:c", "abc"}) {
    auto p = service->GetMessages(0, bad, 0);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "消息游标无效");
  }
  // Both cursors are well formed but do not fit this log: one has a foreign epoch, the other is
  // ahead of sequence 120. The reader gets the newest page with reset set, telling it to drop what
  // it holds.
  for (std::string stale : {std::string("pb_history-old:3"), epoch + ":121"}) {
    auto p = service->GetMessages(0, stale, 0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->reset) << stale;
    EXPECT_EQ(sequences(*p), range(71, 120));
    EXPECT_TRUE(p->deletedIds.empty());
  }

  // A deletion takes a sequence of its own and shows to a reader whose cursor is older.
  ASSERT_TRUE(service->DeleteMessage("m5"));
  ASSERT_TRUE(service->DeleteMessage("m5")) << "deleting a deleted id again changes nothing";
  auto missing = service->DeleteMessage("never");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "未找到对应消息");
  auto after = service->GetMessages(0, current, 0);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->messages.empty());
  // Message 5 is far older than the cursor, but its deletion has sequence 121, which is after 120,
  // so this reader learns of it.
  EXPECT_EQ(after->deletedIds, std::vector<std::string>{"m5"});
  EXPECT_EQ(after->cursor, epoch + ":121");
  EXPECT_EQ(after->total, 119);
  EXPECT_EQ(service->Snapshot().messageCount, 119);
  EXPECT_EQ(service->Snapshot().messageRevision, epoch + ":121");
  // The repeated deletion left the sequence at 121. A second number would have told readers of a
  // change that did not happen.
  EXPECT_EQ(archive()["deletions"], (json{{"m5", {{"sequence", 121}}}}));

  // A clear keeps the sequence and the deletions and starts a new epoch.
  ASSERT_TRUE(service->ClearMessages());
  const json cleared = archive();
  // The sequence stays at 121 after a clear, so only the new epoch lets an old cursor be
  // recognised as outdated.
  EXPECT_NE(cleared["epoch"], epoch);
  EXPECT_EQ(cleared["sequence"], 121);
  EXPECT_TRUE(cleared["messages"].is_null());
  EXPECT_TRUE(cleared.contains("deletions"));
  auto reset = service->GetMessages(0, current, 0);
  EXPECT_TRUE(reset->reset);
  EXPECT_TRUE(reset->messages.empty());
  EXPECT_EQ(reset->cursor, cleared.value("epoch", "") + ":121");
  for (const char* id : {"m5", "m6"}) {
    // An id stays used after its message is deleted and the log cleared. Otherwise a late repeat
    // of the request would bring the deleted text back.
    auto again = service->SendMessage("", "m5", "t5");
    ASSERT_FALSE(again) << id;
    EXPECT_EQ(again.error().text(), "消息记录已删除");
    EXPECT_EQ(again.error().code(), kMessageDeletedCode);
    (void)service->SendMessage("", "m6", "t6");
    ASSERT_TRUE(service->DeleteMessage("m6"));
  }

  const auto events = sink.payloads("phone-bridge:messages");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "changed");
  EXPECT_EQ(events[0]["kind"], "message");
  // False marks a message written on this side; one posted by the phone has true.
  EXPECT_EQ(events[0]["received"], false);
  EXPECT_EQ(events[0]["message"]["id"], "m1");
  EXPECT_EQ(events[0]["revision"], epoch + ":1");
}

TEST_F(MessagesTest, SendRulesAndRepeats) {
  start();
  auto first = service->SendMessage("", "r1", "hello");
  ASSERT_TRUE(first);
  const size_t events = messageEvents();
  auto repeat = service->SendMessage("", "r1", "hello");
  ASSERT_TRUE(repeat);
  // The same id with the same text returns the stored message, so a sender that lost the answer
  // can ask again without making a second entry.
  EXPECT_EQ(repeat->sequence, first->sequence);
  EXPECT_EQ(repeat->createdAt, first->createdAt);
  EXPECT_EQ(messageEvents(), events) << "a repeated request is not announced";
  // The same id with another text is an error. The stored text is neither replaced nor returned as
  // if it were the new one.
  auto other = service->SendMessage("", "r1", "other text");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "消息请求 ID 已被使用");
  // An empty session id means the host's own log, but a named one must be the current session, so
  // a text meant for an earlier phone does not reach the next.
  auto wrong = service->SendMessage("pb_sess-nope", "r2", "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "会话已变更，请重新发送");
  auto invalid = service->SendMessage("", "r.3", "x");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "消息请求 ID 无效");
  auto cleared = service->ClearMessages();
  ASSERT_TRUE(cleared);
  // A clear is announced as a reset, not as the plain change that a deletion sends, because
  // readers must drop everything they hold.
  EXPECT_EQ(sink.payloads("phone-bridge:messages").back()["kind"], "reset");
  EXPECT_EQ(sink.names().back(), "phone-bridge:state") << "a fresh snapshot follows every change";
}

TEST_F(MessagesTest, ABrokenLogRefusesEverythingAndStaysAsItWas) {
  // Together the rows give the rules of the file: version 1, no two messages with the same
  // sequence or id, no sequence above the file's own, no id both present and deleted, and deletion
  // sequences above 0. One broken rule refuses the whole log, not just the entry at fault.
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"equal sequences",
       R"({"version":1,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":3,"messages":[)"
       R"({"id":"a","text":"x","senderId":"s","sequence":2},{"id":"b","text":"y","senderId":"s","sequence":2}]})",
       "消息记录格式不正确"},
      {"sequence above the file's",
       R"({"version":1,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":1,"messages":[)"
       R"({"id":"a","text":"x","senderId":"s","sequence":2}]})",
       "消息记录格式不正确"},
      {"repeated id",
       R"({"version":1,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":3,"messages":[)"
       R"({"id":"a","text":"x","senderId":"s","sequence":1},{"id":"a","text":"y","senderId":"s","sequence":2}]})",
       "消息记录存在重复 ID"},
      {"deleted id still there",
       R"({"version":1,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":3,"messages":[)"
       R"({"id":"a","text":"x","senderId":"s","sequence":1}],"deletions":{"a":{"sequence":2}}})",
       "已删除消息仍存在于记录中"},
      {"deletion sequence 0",
       R"({"version":1,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":3,"messages":null,)"
       R"("deletions":{"a":{"sequence":0}}})",
       "消息删除记录格式不正确"},
      {"version 2", R"({"version":2,"deviceId":"pb_device-a","epoch":"pb_history-b","sequence":0})",
       "消息记录格式不正确"},
      {"not JSON", "{", "消息记录读取失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running service is ended before the file is replaced, so it cannot write its own log
    // over it, and the next start reads the new one.
    service.reset();
    WriteFileOrDie(messagesPath(), c.file);
    start();
    auto page = service->GetMessages(0, "", 0);
    ASSERT_FALSE(page);
    // Just the start is compared, because a parse error adds the parser's own text after it.
    EXPECT_TRUE(HasPrefix(page.error().text(), c.error)) << page.error().text();
    auto sent = service->SendMessage("", "n1", "new");
    ASSERT_FALSE(sent);
    EXPECT_TRUE(HasPrefix(sent.error().text(), c.error));
    // Several of the files do hold a message "a", but no operation works on part of a broken log.
    EXPECT_FALSE(service->DeleteMessage("a"));
    EXPECT_FALSE(service->ClearMessages());
    EXPECT_FALSE(service->ExportMessage("a"));
    EXPECT_EQ(service->Snapshot().messageCount, 0);
    EXPECT_EQ(ReadFileOrEmpty(messagesPath()), c.file) << "the file is never rewritten";
  }
}

TEST_F(MessagesTest, ExportKeepsOneRecordWhileTheFileHoldsTheText) {
  start();
  ASSERT_TRUE(service->SendMessage("", "e1", "line one\n第二行"));
  // Exporting needs an enabled bridge, although the message itself could be written while it was
  // off.
  auto off = service->ExportMessage("e1");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "Phone Bridge 尚未启用");
  enable();
  auto first = service->ExportMessage("e1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name, "message-e1.txt");
  EXPECT_EQ(first->mimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(ReadFileOrEmpty(first->realPath), "line one\n第二行");
  // The log keeps the id of the exported file under the message's id, which is how the next export
  // finds the same record again.
  EXPECT_EQ(archive()["exports"], (json{{"e1", first->id}}));
  auto second = service->ExportMessage("e1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);

  // The record still exists, but its file no longer holds the message, so it cannot be given out
  // as the export. A new file is made and the edited one is left alone.
  WriteFileOrDie(first->realPath, "edited");
  auto third = service->ExportMessage("e1");
  ASSERT_TRUE(third);
  EXPECT_NE(third->id, first->id);
  EXPECT_NE(third->realPath, first->realPath) << "the receive folder gives the new file a unique name";
  EXPECT_EQ(ReadFileOrEmpty(third->realPath), "line one\n第二行");
  auto none = service->ExportMessage("nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未找到对应消息");
}

TEST_F(MessagesTest, RoutesServeTheSessionScopeOnly) {
  enable();
  // A message written while no phone is bound stays in the host's log only.
  ASSERT_TRUE(service->SendMessage("", "before", "no phone yet"));
  const std::string access = bindWithMessages();
  const std::string sid = session().sessionId;
  // The phone's first cursor stands at the log's present sequence, 1, with the session as its
  // scope. What was written before the bind is therefore behind it.
  EXPECT_EQ(bindAnswer["messageCursor"], archive().value("epoch", "") + "_" + sid + ":1");

  auto posted = post(access, {{"sessionId", sid}, {"requestId", "p1"}, {"text", "from the phone"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The sender is filled in from the binding; the posted body has only the session, the request id
  // and the text.
  EXPECT_EQ(posted.j()["senderId"], bindAnswer["messageSenderId"]);
  EXPECT_EQ(posted.j()["senderName"], "Pixel");
  EXPECT_EQ(posted.j()["senderDeviceType"], "phone");
  EXPECT_EQ(posted.j()["sessionId"], sid);
  // All scopes share one sequence: "before" took 1, this message takes 2, the desktop's reply 3
  // and the deletion 4.
  EXPECT_EQ(posted.j()["sequence"], 2);
  EXPECT_EQ(sink.payloads("phone-bridge:messages").back()["received"], true);
  auto desktop = service->SendMessage(sid, "d1", "from the desktop");
  ASSERT_TRUE(desktop) << desktop.error().text();
  EXPECT_EQ(desktop->sessionId, sid);
  ASSERT_TRUE(service->DeleteMessage("before"));

  auto page = get(access, "&afterCursor=" + net::QueryEscape(bindAnswer.value("messageCursor", "")));
  ASSERT_EQ(page.status, 200) << page.body;
  const json p = page.j();
  ASSERT_EQ(p["messages"].size(), 2u);
  EXPECT_EQ(p["messages"][0]["id"], "p1");
  EXPECT_EQ(p["messages"][1]["id"], "d1");
  EXPECT_FALSE(p.contains("deletedIds")) << "another scope's deletion stays out of this session's pages";
  EXPECT_EQ(p["total"], 2);
  // The cursor moves to 4 although the deletion with that number is not shown. If it stayed at 3,
  // the reader would look past the same hidden entry at each request.
  EXPECT_EQ(p["cursor"], archive().value("epoch", "") + "_" + sid + ":4");
  // A limit that is not a number falls back to the default, unlike a bad position below, which is
  // refused: guessing a position could lose messages.
  EXPECT_EQ(get(access, "&limit=abc").j()["messages"].size(), 2u);

  // Repeats, reuse and deleted ids.
  const size_t events = messageEvents();
  // The second post gets the stored message and its old sequence, and no new event is sent.
  auto again = post(access, {{"sessionId", sid}, {"requestId", "p1"}, {"text", "from the phone"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.j()["sequence"], 2);
  EXPECT_EQ(messageEvents(), events);
  // A request that conflicts with the present state gets 409, and a malformed one gets 400. The id
  // "before" was used and deleted in the host's scope, yet it is refused here too, so ids are
  // shared by all scopes.
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"sessionId", sid}, {"requestId", "p1"}, {"text", "changed"}}, 409, "消息请求 ID 已被使用"},
      {{{"sessionId", sid}, {"requestId", "before"}, {"text", "x"}}, 409, "消息记录已删除"},
      {{{"sessionId", "pb_sess-other"}, {"requestId", "p2"}, {"text", "x"}}, 409, "会话不存在或已失效"},
      {{{"sessionId", sid}, {"requestId", "p.2"}, {"text", "x"}}, 400, "消息请求 ID 无效"},
      {{{"sessionId", sid}, {"requestId", "p2"}, {"text", "   "}}, 400, "文本内容不能为空"},
  };
  for (const auto& c : cases) {
    auto a = post(access, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.j()["error"], c.error) << c.body.dump();
  }
  auto badBefore = get(access, "&before=x1");
  EXPECT_EQ(badBefore.status, 400);
  EXPECT_EQ(badBefore.j()["error"], "消息游标无效");
  auto badCursor = get(access, "&afterCursor=abc");
  EXPECT_EQ(badCursor.status, 400);
  EXPECT_EQ(badCursor.j()["error"], "消息游标无效");
  auto put = http("PUT", "/api/phone-bridge/messages" + cred(access));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed\n");

  // The desktop interface sees every scope, the empty session included.
  auto host = service->GetMessages(0, "", 0);
  ASSERT_TRUE(host);
  // The three messages less the deleted "before" leave the two of this session.
  EXPECT_EQ(host->total, 2);
  EXPECT_EQ(service->Snapshot().messageCount, 2);
}

TEST_F(MessagesTest, APhoneWithoutMessageSupportGets409OnBothRoutes) {
  enable();
  // This helper binds without announcing text messages. The token itself is valid, so the answers
  // below are 409 and not 401.
  const std::string access = bindLive();
  auto g = get(access);
  EXPECT_EQ(g.status, 409);
  EXPECT_EQ(g.j()["error"], "对端暂不支持文本消息，请重新连接");
  auto s = http("GET", "/api/phone-bridge/messages/stream" + cred(access));
  EXPECT_EQ(s.status, 409);
  EXPECT_EQ(s.j()["error"], "对端暂不支持文本消息");
  // The desktop is held to the same rule, so no text is stored for a phone that could not read it.
  auto sent = service->SendMessage(session().sessionId, "x1", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "对端暂不支持文本消息，请更新对端或重新扫码打开手机页面");
}

// A stream client on its own thread: collects the notices it reads until the stream ends.
struct StreamClient {
  std::unique_ptr<net::WebSocketConnection> conn;
  // Guards notices and ended, which the reader thread writes while the test waits on them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> notices;
  bool ended = false;
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      for (;;) {
        // The read blocks, so it happens before the lock is taken. Holding the lock here would
        // keep the waiting test from looking at the notices.
        auto m = conn->Read();
        std::lock_guard lock(mu);
        // A failed read of whatever kind counts as the end, be it an orderly close or a broken
        // connection.
        if (!m) {
          ended = true;
          cv.notify_all();
          return;
        }
        auto j = ParseJSON(m->data);
        // Text that is not JSON is stored as null, so the number of notices still matches the
        // number of messages read.
        notices.push_back(j ? *j : json());
        cv.notify_all();
      }
    });
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // An ended stream stops the wait early, since nothing more can come. The count is then tested
    // again, so an end before the n-th notice gives false.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return notices.size() >= n || ended; }) &&
           notices.size() >= n;
  }
  bool waitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
  }
  ~StreamClient() {
    // Closing comes first because it makes a pending read return; joining first could wait for
    // ever. A reader that was never started is not joinable and is passed over.
    if (conn) conn->Close();
    if (reader.joinable()) reader.join();
  }
};

TEST_F(MessagesTest, StreamNoticesAndItsEnds) {
  enable();
  const std::string access = bindWithMessages();
  const std::string sid = session().sessionId;

  // Another site's page is refused before any upgrade.
  net::WebSocketDialOptions foreign;
  foreign.headers.Set("Origin", "http://other.example");
  // Receives the HTTP answer of a failed handshake, which shows that the 403 came in place of an
  // upgrade.
  net::WebSocketHandshakeAnswer refused;
  auto bad = net::DialWebSocket(CancelToken(), wsURL(access), foreign, &refused);
  ASSERT_FALSE(bad);
  EXPECT_EQ(refused.status, 403);
  net::WebSocketDialOptions same;
  // The scheme is in capitals on purpose: the origin is compared without regard to case.
  same.headers.Set("Origin", fmt::format("HTTP://127.0.0.1:{}", port));

  StreamClient client;
  auto dialed = net::DialWebSocket(CancelToken(), wsURL(access), same);
  ASSERT_TRUE(dialed) << dialed.error().text();
  client.conn = std::move(*dialed);
  client.start();
  // The server sends a notice as soon as the stream opens, so a client can compare cursors at once
  // and fetch what it missed before connecting.
  ASSERT_TRUE(client.waitFor(1));
  const std::string opening = archive().value("epoch", "") + "_" + sid + ":0";
  EXPECT_EQ(client.notices[0], (json{{"kind", "changed"}, {"cursor", opening}}));

  // A message of the session: a notice whose cursor is where the next page ends.
  ASSERT_EQ(post(access, {{"sessionId", sid}, {"requestId", "s1"}, {"text", "hi"}}).status, 200);
  ASSERT_TRUE(client.waitFor(2));
  EXPECT_EQ(client.notices[1]["kind"], "message");
  EXPECT_EQ(client.notices[1]["message"]["id"], "s1");
  // The notice and the page must agree. A client may keep the cursor from either, and a notice
  // that ran ahead would make it skip messages.
  auto next = get(access, "&afterCursor=" + net::QueryEscape(opening));
  EXPECT_EQ(client.notices[1]["cursor"], next.j()["cursor"]);

  // The desktop's message in the session is announced too; so are a deletion and a clear.
  ASSERT_TRUE(service->SendMessage(sid, "s2", "desktop"));
  ASSERT_TRUE(client.waitFor(3));
  ASSERT_TRUE(service->DeleteMessage("s2"));
  ASSERT_TRUE(client.waitFor(4));
  // The two messages took 1 and 2, so the deletion has 3. The notice names no message; the client
  // learns the deleted id from its next page.
  EXPECT_EQ(client.notices[3], (json{{"kind", "changed"}, {"cursor", archive().value("epoch", "") + "_" + sid + ":3"}}));
  ASSERT_TRUE(service->ClearMessages());
  ASSERT_TRUE(client.waitFor(5));
  EXPECT_EQ(client.notices[4]["kind"], "reset");

  // A new pairing session ends the stream.
  ASSERT_TRUE(service->CreateSession({}));
  // The stream belongs to the session it was opened for, so the server ends it without the client
  // doing anything.
  EXPECT_TRUE(client.waitEnded());
}

TEST_F(MessagesTest, StreamsEndOnOversizedFramesMissingPongsAndDisabling) {
  // Set before enable(), because the options are used when the service is made. The short times
  // let a missing pong show within seconds.
  tuneOptions = [](PhoneBridgeOptions& o) {
    o.streamPingInterval = std::chrono::milliseconds(200);
    o.streamPongTimeout = std::chrono::milliseconds(1500);
  };
  enable();
  const std::string access = bindWithMessages();

  // A client frame over 1024 bytes.
  {
    // No Origin header is sent here, and that is accepted: the origin check refuses a foreign
    // origin, not a missing one.
    auto dialed = net::DialWebSocket(CancelToken(), wsURL(access), {});
    ASSERT_TRUE(dialed) << dialed.error().text();
    auto& conn = **dialed;
    ASSERT_TRUE(conn.Read());  // the opening notice
    ASSERT_TRUE(conn.WriteText(std::string(1024, 'x'))) << "1024 bytes are allowed";
    ASSERT_TRUE(conn.WriteText(std::string(1025, 'x')));
    Result<net::WebSocketMessage> m = Fail("none");
    // Notices that are still on their way are read and dropped. The loop ends on a failed read,
    // which is the result wanted here.
    while ((m = conn.Read())) {
    }
    SUCCEED() << m.error().text();
  }
  // A client that never reads never answers a ping: its stream ends after the pong
  // deadline, while the log's writers go on unhindered.
  {
    auto dialed = net::DialWebSocket(CancelToken(), wsURL(access), {});
    ASSERT_TRUE(dialed) << dialed.error().text();
    // 100 notices are more than the 32 a stream can queue, and nobody reads them. Each call must
    // still succeed, so the surplus is dropped and not waited for.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(service->SendMessage(session().sessionId, fmt::format("q{}", i), "x"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      // The end is watched from the server's side, because a read by the client would answer the
      // pings and keep the stream open.
      gone = service->messageStreamCount() == 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the stream without pongs was ended";
  }
  // A client that answers pings (Beast's reader answers them) keeps its stream past the
  // pong deadline, until the bridge is disabled.
  StreamClient client;
  auto dialed = net::DialWebSocket(CancelToken(), wsURL(access), {});
  ASSERT_TRUE(dialed);
  client.conn = std::move(*dialed);
  client.start();
  ASSERT_TRUE(client.waitFor(1));
  // 2.5 seconds is longer than the pong timeout of 1.5 and covers several pings. After a shorter
  // wait an unanswered ping would not have ended the stream yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  {
    std::lock_guard lock(client.mu);
    EXPECT_FALSE(client.ended) << "pongs keep the stream open";
  }
  PhoneBridgeConfig c = service->Snapshot().config;
  c.enabled = false;
  ASSERT_TRUE(service->SaveConfig(c).second);
  // The client has not closed its side, so the end it sees here comes from disabling the bridge.
  EXPECT_TRUE(client.waitEnded());
}

}  // namespace
}  // namespace quarnel::phone_bridge
