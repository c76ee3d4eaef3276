// A raw client for the server's tests, so each test controls exactly what goes over the wire, and
// a server started on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpserver/httpserver.h"

namespace varnel::httpserver::testing {

// Gives a test one blocking TCP connection that sends its bytes exactly as written and cuts what
// comes back into answers. Received bytes pass through Fill into buf_, and Read takes one head and
// body off its front, so bytes of a later answer stay there for the next Read or for TakeBuffered.
// Only the port of the given address is used. A test that sends HEAD has to call ExpectHead before
// Read.
class Client {
 public:
  explicit Client(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool chunked = false;
  };
  // One answer; status 0 when the connection closed first. Waits at most 60 s.
  Answer Read() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return a;
    // The last header line keeps its CRLF and the blank line goes: end + 2 closes the head, end +
    // 4 is where the body starts.
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the three status digits start at index 9.
    a.status = std::stoi(a.head.substr(9, 3));
    // An interim 100 has no body, so its head is dropped and the final answer is read instead.
    if (a.status == 100) return Read();
    std::string lower = a.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      a.chunked = true;
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!Fill()) return a;
        size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Waits for the size line, the data and the CRLF after it: for "5\r\nhello\r\n" eol is 1,
        // so 1 + 2 + 5 + 2 = 10 bytes.
        while (buf_.size() < eol + 2 + n + 2)
          if (!Fill()) return a;
        a.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) return a;
      }
    }
    size_t cl = lower.find("content-length: ");
    size_t n = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16));
    // An answer to HEAD may state the length of a body it does not carry; waiting for those bytes
    // would run into the timeout.
    if (head_) n = 0;
    while (buf_.size() < n)
      if (!Fill()) return a;
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return a;
  }
  // True when the server closed the connection within 60 s.
  bool Closed() {
    while (Fill()) {
    }
    return eof_;
  }
  void ExpectHead(bool h) { head_ = h; }
  // Bytes read past the last answer.
  std::string TakeBuffered() { return std::exchange(buf_, std::string()); }
  int fd() const { return fd_; }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves eof_ false, which is how Closed tells a silent connection from an ended
    // one.
    if (::poll(&p, 1, 60000) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, size_t(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool head_ = false;
};

inline std::unique_ptr<Server> Start(Handler h, Options o = {}) {
  // Port 0 has the system pick an unused port.
  auto s = Server::Listen("127.0.0.1:0", std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().message();
  (*s)->Start(std::move(h));
  return std::move(*s);
}

}  // namespace varnel::httpserver::testing
