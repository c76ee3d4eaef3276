// Byte streams between peers: a connection with per-operation timeouts, and a stream layer that
// listens, accepts and dials. The plain TCP layer is here; the mutual-TLS layer is in
// tls_transport.h. Both use non-blocking sockets and poll, so every read and write is bounded by
// its timeout and another thread can end a blocked call with Shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/error.h"

namespace varnel::raft {

// Refuses a bind address that peers could not dial back: an empty or unspecified host
// ("0.0.0.0", "::"). Error text: "local bind address is not advertisable".
core::Error CheckAdvertisable(std::string_view bind_address);

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what has arrived, between 1 and `max` bytes, waiting at most `timeout` for the first.
  virtual core::Result<size_t> ReadSome(void* buf, size_t max, std::chrono::milliseconds timeout) = 0;
  // Reads exactly `n` bytes. The timeout is an idle limit: it starts again whenever bytes arrive.
  core::Error ReadFull(void* buf, size_t n, std::chrono::milliseconds timeout);
  // Writes all of `data`, with the same idle limit.
  virtual core::Error WriteFull(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Waits without limit until bytes are readable or the connection ends; false when it ended.
  virtual bool WaitReadable() = 0;
  // Ends the connection under any blocked call; safe from another thread.
  virtual void Shutdown() = 0;
  // The peer's address, for messages.
  virtual std::string RemoteAddr() const = 0;
};

class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // The next inbound connection, already usable (a TLS layer completes its handshake later, in
  // Handshake, on the connection's own thread). Fails once Close was called.
  virtual core::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Completes whatever an accepted connection still needs (the server handshake); bounded by timeout.
  virtual core::Error Handshake(Conn& conn, std::chrono::milliseconds timeout) = 0;
  // A connection to `address` ("host:port"); the timeout covers connect and any handshake.
  virtual core::Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds timeout) = 0;
  // The listener's own address, which is advertised to peers.
  virtual std::string Addr() const = 0;
  // Closes the listener; a blocked Accept returns with an error.
  virtual void Close() = 0;
};

// Plain TCP on `bind_address`.
core::Result<std::unique_ptr<StreamLayer>> NewTcpStreamLayer(const std::string& bind_address);

// Internals shared with the TLS layer.
namespace stream_internal {
// A listening socket (non-blocking) and its bound address.
core::Result<int> Listen(const std::string& bind_address, std::string* bound);
// accept() with a wake-up pipe: returns the new fd, or an error once `wake_fd` is readable.
core::Result<int> AcceptOn(int listen_fd, int wake_fd);
// A connected non-blocking socket to address within the deadline.
core::Result<int> DialTcp(const std::string& address, std::chrono::steady_clock::time_point deadline);
// poll for `events` until the deadline (or forever with a max time_point); false on timeout.
core::Result<bool> PollFd(int fd, short events, std::chrono::steady_clock::time_point deadline);
std::string PeerName(int fd);
}  // namespace stream_internal

}  // namespace varnel::raft
