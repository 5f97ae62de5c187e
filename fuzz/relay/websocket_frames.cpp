// Any bytes as the WebSocket frames that follow an opening handshake, read by the program's one
// WebSocket implementation in both roles: as the server a phone's page talks to (the frames
// arrive after the upgrade request) and as the client of the relay (the frames follow the
// relay's 101 answer); every message the client reads then goes through the relay's frame
// decoder. The first byte picks the role, whether compression is agreed and the largest
// message a read accepts. Whatever the bytes: each read gives a message or fails with a
// message, the connection ends when the bytes do, and no decoded frame lacks its type.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "base/net/http.h"
#include "base/net/websocket_client.h"
#include "base/files.h"
#include "cloud/official_mcp_wire.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
namespace net = quarnel::net;
using quarnel::UniqueFD;

constexpr size_t kMaxFrames = 64 * 1024;  // far below a socket buffer: no write can block

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string acceptKey(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return quarnel::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The field's value in a request head, "" when absent (names compared without case).
std::string headField(const std::string& head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() && strncasecmp(head.data() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      size_t start = at + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

void readMessages(net::WebSocketConnection& conn) {
  for (int i = 0; i < 100000; ++i) {
    auto m = conn.Read();
    if (!m) {
      if (m.error().text().empty()) Broken("read failure without a message");
      return;
    }
    auto frame = quarnel::cloud::DecodeOfficialMCPWireFrame(m->data);
    if (frame && frame->header.Type.empty()) Broken("relay frame decoded without a type");
    if (!frame && frame.error().text().empty()) Broken("relay frame failure without a message");
  }
}

// The relay's side: answers the client's opening request, sends the frames and ends its output.
void relayPeer(int fd, bool deflate, std::string_view frames) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptKey(headField(head, "Sec-WebSocket-Key")) + "\r\n";
  if (deflate) answer += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  answer += "\r\n";
  writeAll(fd, answer);
  writeAll(fd, frames);
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void asClient(std::string_view frames, bool deflate, size_t maxMessage) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Broken("socketpair");
  UniqueFD ours(pair[0]);
  UniqueFD theirs(pair[1]);
  std::thread peer([&] { relayPeer(theirs.get(), deflate, frames); });
  net::WebSocketDialOptions options;
  options.permessage_deflate = deflate;
  options.max_message_size = maxMessage;
  options.handshake_timeout = std::chrono::seconds(30);
  int handed = ours.release();
  options.connect = [&handed](const quarnel::CancelToken&, const std::string&, const std::string&) -> quarnel::Result<int> {
    const int fd = handed;
    handed = -1;
    return fd;
  };
  auto conn = net::DialWebSocket(quarnel::CancelToken(), "ws://relay.invalid/ws", options);
  if (handed >= 0) ::close(handed);
  if (conn) {
    readMessages(**conn);
    (*conn)->Close();
  } else if (conn.error().text().empty()) {
    Broken("dial failure without a message");
  }
  ::shutdown(theirs.get(), SHUT_RDWR);
  peer.join();
}

void asServer(std::string_view frames, size_t maxMessage) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Broken("socketpair");
  UniqueFD ours(pair[0]);
  UniqueFD phone(pair[1]);
  ::shutdown(phone.get(), SHUT_WR);  // the phone has sent everything: the frames below
  net::HttpRequest req;
  req.method = "GET";
  req.target = "/api/phone-bridge/ws";
  req.headers.Set("Host", "192.168.1.2:8080");
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Connection", "Upgrade");
  req.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  req.headers.Set("Sec-WebSocket-Version", "13");
  net::TakenConnection taken{ours.get(), std::string(frames)};
  net::WebSocketAcceptOptions options;
  options.max_message_size = maxMessage;
  auto conn = net::AcceptWebSocket(req, taken, options);
  if (!conn) {
    if (conn.error().text().empty()) Broken("accept failure without a message");
    return;
  }
  net::WebSocketServeHandlers handlers;
  handlers.on_message = [](net::WebSocketMessage m) {
    if (m.binary && m.data.size() > (1u << 24)) Broken("message past any limit");
  };
  auto st = (*conn)->Serve(handlers, std::chrono::seconds(30));
  if (!st && st.error().text().empty()) Broken("serve failure without a message");
  (*conn)->Close();
}

}  // namespace

QUARNEL_FUZZ_TARGET(websocket_frames) {
  if (input.empty() || input.size() > kMaxFrames) return;
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  const unsigned char mode = static_cast<unsigned char>(input[0]);
  const std::string_view frames = std::string_view(input).substr(1);
  const size_t maxMessage = (mode & 4) ? 256 : 0;
  if (mode & 1) {
    asServer(frames, maxMessage);
  } else {
    asClient(frames, (mode & 2) != 0, maxMessage);
  }
}
