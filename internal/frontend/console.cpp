// The VM console: the page that runs noVNC, and the WebSocket tunnel that carries its bytes to the
// VM's VNC endpoint, directly for a VM of this Comb or through the owner's keeperd for another's.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both ways in: the page shows it as its error text, and the tunnel handler sends it
// with status 403.
constexpr char kCleartextConsole[] =
    "this Comb's frontend is not serving TLS, so a VM console would cross the network in cleartext - the guest's "
    "screen and keyboard would be readable on the wire. Configure tls_cert and tls_key in this Comb's frontend.json "
    "and restart the frontend to enable the console.";
// Chosen when keeperd answered without an error yet reports the console as unavailable; a failed
// call keeps its own message.
constexpr char kNoConsoleYet[] =
    "this VM has no running console yet (not yet reconciled, or created before VNC support existed)";

// A connected socket; Close may come from another thread while a read or write blocks.
class tcpStream final : public httpserver::Stream {
 public:
  // Takes ownership of a connected descriptor. It must be in blocking mode, because Read and Write
  // report EAGAIN as a failure.
  explicit tcpStream(int fd) : fd_(fd) {}
  // The descriptor is released here and not in Close, so its number cannot be reused while another
  // thread is still inside recv or send. The object must therefore outlive those threads.
  ~tcpStream() override { ::close(fd_); }
  // Returns as soon as some bytes arrive, so the result may be shorter than n. Zero is not an
  // error: it means the peer finished sending or Close was called, and a reading loop has to test
  // for it.
  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return core::Error::New(std::string("read: ") + std::strerror(errno));
    }
  }
  core::Error Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the whole process. send may also accept only part: with 100 bytes
      // given and 60 taken, the loop goes round again for the other 40.
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return core::Error::New(std::string("write: ") + std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// "host:port" split at the last colon, brackets removed from the host.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:5900" gives
  // host "::1" and port "5900". With an empty port the result is false although host and port were
  // already written.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// The inverse of splitHostPort: a host with a colon gets brackets, so "::1" and 5900 become
// "[::1]:5900", which splits back unambiguously.
std::string joinHostPort(const std::string& host, uint32_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Tries the resolved addresses in turn and returns the first that connects, as a blocking stream.
// On failure the error carries the cause of the last attempt.
core::Result<std::unique_ptr<httpserver::Stream>> dialTCP(const core::Context& ctx, const std::string& address,
                                                         std::chrono::nanoseconds limit) {
  auto fail = [&](const std::string& cause) { return core::Error::New("dial tcp " + address + ": " + cause); };
  std::string host, port;
  if (!splitHostPort(address, host, port)) return fail("missing port in address");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return fail(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  // One deadline serves all the addresses. With a limit of 5 seconds, a first address that is
  // refused after 2 leaves 3 for the next.
  const auto deadline = Clock::now() + limit;
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking mode makes connect return at once with EINPROGRESS, so the wait below can watch
    // both the deadline and the context.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      for (;;) {
        if (ctx.Done()) {
          last = "operation was canceled";
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          last = "i/o timeout";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits in slices of at most 100 ms so that a cancelled context is noticed soon: with 5000
        // ms left it polls for 100, with 40 left for 40. A slice that runs out, or a signal, leads
        // back to the checks at the top of the loop.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (ready < 0 && errno != EINTR) {
          last = std::strerror(errno);
          break;
        }
        if (ready <= 0) continue;
        // A writable socket only says that the attempt has ended. SO_ERROR tells how: zero for
        // connected, otherwise the errno of the failure.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        if (soerr != 0) last = "connect: " + std::string(std::strerror(soerr));
        break;
      }
    } else if (rc < 0) {
      last = "connect: " + std::string(std::strerror(errno));
    }
    if (rc == 0) {
      // Back to blocking mode, which tcpStream relies on; otherwise the first read with no data
      // waiting would end the tunnel with an error.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return std::unique_ptr<httpserver::Stream>(std::make_unique<tcpStream>(fd));
    }
    ::close(fd);
    // The text in last also steers the loop: a timeout or cancellation would hit the remaining
    // addresses too, so it stops here, while a refused connection moves on to the next address.
    if (last == "i/o timeout" || last == "operation was canceled") break;
  }
  return fail(last);
}

// Both limits are checked and both counts raised under one lock, so two simultaneous callers
// cannot both take the last slot. A refusal changes nothing and must not be followed by release.
core::Error consoleTunnelLimiter::acquire(const std::string& caller) {
  std::lock_guard lock(mu_);
  if (total_ >= kTotal) {
    return core::Error::New("frontend: too many console connections open on this frontend (" +
                            std::to_string(total_) + "); close one and try again");
  }
  auto it = byUser_.find(caller);
  const int mine = it == byUser_.end() ? 0 : it->second;
  if (mine >= kPerCaller) {
    return core::Error::New("frontend: too many console connections already open for " + caller + " (" +
                            std::to_string(mine) + "); close one and try again");
  }
  ++total_;
  ++byUser_[caller];
  return {};
}

// Call once for each successful acquire. A caller's entry is erased when its count falls from 1 to
// 0, so the map does not keep growing with callers who have left.
void consoleTunnelLimiter::release(const std::string& caller) {
  std::lock_guard lock(mu_);
  if (total_ > 0) --total_;
  auto it = byUser_.find(caller);
  if (it != byUser_.end() && --it->second < 1) byUser_.erase(it);
}

int consoleTunnelLimiter::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int consoleTunnelLimiter::of(const std::string& caller) const {
  std::lock_guard lock(mu_);
  auto it = byUser_.find(caller);
  return it == byUser_.end() ? 0 : it->second;
}

bool consoleOriginAllowed(std::string_view origin, std::string_view host, bool tls) {
  if (origin.empty()) return true;
  // A URL's text holds no blank, control byte or stray '%'.
  for (size_t i = 0; i < origin.size(); ++i) {
    // The unsigned cast matters: with a signed char, bytes above 0x7f would be negative and count
    // as control characters, and isxdigit requires a non-negative value.
    const auto c = static_cast<unsigned char>(origin[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    // Two hex digits must follow a '%'. "a%4" fails because i + 2 is 3, equal to the size; "a%41"
    // passes.
    if (c == '%' && (i + 2 >= origin.size() || !std::isxdigit(static_cast<unsigned char>(origin[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(origin[i + 2]))))
      return false;
  }
  // A page of this front end over plain HTTP, or on another port, is another origin: a tunnel
  // opened from it would carry the console outside the session's own origin.
  return namesOrigin(origin, host, tls);
}

// Runs one tunnel and returns only when both copying directions have ended. Either side's end
// closes both streams, which is what frees the other copier from its blocking read.
void proxyConsole(httpserver::WebSocket& ws, httpserver::Stream& vnc, const consoleTunnelTimes& times) {
  ws.SetReadLimit(kConsoleMessageLimit);
  ws.SetReadDeadline(Clock::now() + times.readDeadline);
  // Each pong moves the read deadline forward, and in this function nothing else does. pingEvery
  // therefore has to be shorter than readDeadline, or a quiet but healthy browser would be cut
  // off.
  ws.SetPongHandler([&ws, d = times.readDeadline]() { ws.SetReadDeadline(Clock::now() + d); });
  auto closeBoth = [&]() {
    ws.Close();
    vnc.Close();
  };
  core::TaskGroup tasks("frontend: console tunnel");
  std::mutex mu;
  std::condition_variable_any cv;
  int copiersLeft = 2;
  bool over = false;
  // Closing comes before the count is lowered, so once the count reaches zero both streams have
  // been closed.
  auto copierDone = [&]() {
    closeBoth();
    std::lock_guard lock(mu);
    --copiersLeft;
    cv.notify_all();
  };
  auto toBrowser = [&](std::stop_token) {
    std::string buf(kConsoleBufferBytes, '\0');
    for (;;) {
      auto got = vnc.Read(buf.data(), buf.size());
      if (!got.ok() || *got == 0) break;
      if (ws.WriteMessage(httpserver::WebSocket::MessageType::binary, std::string_view(buf.data(), *got))) break;
    }
    copierDone();
  };
  auto toVNC = [&](std::stop_token) {
    for (;;) {
      auto m = ws.ReadMessage();
      if (!m.ok()) break;
      // Messages of other types are skipped without ending the tunnel; only binary ones carry VNC
      // bytes.
      if (m->type != httpserver::WebSocket::MessageType::binary) continue;
      if (!m->data.empty() && vnc.Write(m->data)) break;
    }
    copierDone();
  };
  auto keepAlive = [&](std::stop_token token) {
    std::unique_lock lock(mu);
    for (;;) {
      if (cv.wait_for(lock, token, times.pingEvery, [&] { return over; })) return;
      // The lock is dropped for the ping, since a slow write would otherwise keep the copiers from
      // reporting their end.
      lock.unlock();
      core::Error err = ws.Ping(Clock::now() + times.pingWrite);
      lock.lock();
      if (err) return;
    }
  };
  // Go returns an error when the task could not start. If only the second copier fails, its share
  // of the count is removed here and closing the streams ends the first; if the first fails, no
  // copier runs and the count becomes zero.
  bool started = !tasks.Go("console to browser", toBrowser);
  if (started) {
    if (tasks.Go("browser to console", toVNC)) {
      std::lock_guard lock(mu);
      --copiersLeft;
      closeBoth();
    }
  } else {
    closeBoth();
    copiersLeft = 0;
  }
  (void)tasks.Go("console keep-alive", keepAlive);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return copiersLeft <= 0; });
    over = true;
    cv.notify_all();
  }
  // The tasks capture this function's locals by reference, so the group is stopped while they
  // still exist.
  tasks.Stop();
  ws.SetPongHandler({});
}

// ---- Server

std::string Server::consoleTunnelCaller(httpserver::Request& r) {
  // The key for the per-caller limit: the signed-in username, or else the remote host. The port is
  // cut off because it differs between connections; otherwise two tunnels from one host would
  // count as two callers.
  auto [session, ok] = currentSession(r);
  if (ok && !session.username.empty()) return session.username;
  const std::string& remote = r.RemoteAddr();
  std::string host, port;
  if (splitHostPort(remote, host, port)) return host;
  return remote;
}

bool Server::checkConsoleOrigin(const httpserver::Request& r) {
  return consoleOriginAllowed(r.Header().Get("Origin"), r.Host(), r.TLS());
}

std::pair<std::string, bool> Server::consoleOwner(const core::Context& ctx, const std::string& id) {
  // An empty owner address means the VM is handled by this Comb's own keeperd, and false is
  // returned. Otherwise the result is the owner's node ID, which callers turn into an address with
  // peerAddr.
  vmOwner owner = lookupVMOwner(ctx, id);
  if (owner.address.empty()) return {"", false};
  return {owner.nodeID, true};
}

core::Result<api::GetVMConsoleResponse> Server::consoleInfoForVM(const core::Context& ctx, const std::string& id) {
  auto [node, remote] = consoleOwner(ctx, id);
  if (remote) return deps_.vmPeers->GetVMConsole(ctx, peerAddr(node), id);
  if (!deps_.client) return core::Error::New("keeperd client is not configured");
  api::GetVMConsoleRequest req;
  req.set_id(id);
  return deps_.client->GetVMConsole(ctx, req);
}

std::pair<api::GetVMConsoleResponse, std::string> Server::resolveConsole(const core::Context& ctx,
                                                                         const std::string& id) {
  // Success is an empty second value. The failed call is tested first, then the error inside the
  // answer, then availability, so the most specific reason is the one shown.
  auto answer = consoleInfoForVM(ctx, id);
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  if (!answer->available()) return {{}, kNoConsoleYet};
  return {*answer, ""};
}

void Server::handleConsolePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  std::string name;
  // The name only improves the heading. If the lookup fails, the page is still rendered with the
  // id alone.
  if (deps_.client) {
    api::GetVMRequest req;
    req.set_id(id);
    auto vm = deps_.client->GetVM(r.Context(), req);
    if (vm.ok() && vm->found()) name = vm->vm().name();
  }
  std::string consoleError = resolveConsole(r.Context(), id).second;
  if (consoleError.empty() && !deps_.tlsEnabled) consoleError = kCleartextConsole;
  pageData data;
  data.ActivePage = "vms";
  withAuthFields(r, data);
  data.Header = pageHeader(name.empty() ? "Console: " + id : "Console: " + name + " (" + id + ")", "",
                           {{"<a class=\"btn btn-secondary\" href=\"/vms/" + pathSegment(id) + "\">Back to VM</a>"}});
  const std::string wsPath = "/vms/" + pathSegment(id) + "/console/ws";
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    d->SetValue("VM_ID", id);
    if (!consoleError.empty()) {
      d->SetValueAndShowSection("CONSOLE_ERROR", consoleError, "ERROR");
    } else {
      d->SetValueAndShowSection("WS_PATH", wsPath, "CONSOLE");
    }
  };
  render(w, "vmdetail/console_page.tpl", data);
}

void Server::handleConsoleWS(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.tlsEnabled) return httpserver::WriteText(w, 403, kCleartextConsole);
  const std::string caller = consoleTunnelCaller(r);
  if (auto refused = consoleTunnels_.acquire(caller)) return httpserver::WriteText(w, 429, refused.message());
  // Declared after a successful acquire, so a refused request never gives back a slot it did not
  // take, while every later return does release its own.
  struct releaseOnExit {
    consoleTunnelLimiter& limiter;
    const std::string& caller;
    ~releaseOnExit() { limiter.release(caller); }
  } slot{consoleTunnels_, caller};
  const std::string id = r.PathValue("id");
  auto [console, consoleError] = resolveConsole(r.Context(), id);
  if (!consoleError.empty()) return httpserver::WriteText(w, 503, consoleError);
  // The VNC side is dialed before the upgrade, while a failure can still be answered with an HTTP
  // status such as 502.
  core::Result<std::unique_ptr<httpserver::Stream>> vnc = core::Error::New("no console");
  if (auto [node, remote] = consoleOwner(r.Context(), id); remote) {
    vnc = deps_.vmPeers->OpenVMConsole(r.Context(), peerAddr(node), id);
  } else {
    const std::string address = joinHostPort(console.host(), console.port());
    vnc = deps_.consoleDial ? deps_.consoleDial(r.Context(), address, std::chrono::seconds(5))
                            : dialTCP(r.Context(), address, std::chrono::seconds(5));
  }
  if (!vnc.ok()) return httpserver::WriteText(w, 502, "dialing VM console: " + vnc.error().message());
  httpserver::WebSocketOptions options;
  options.writeBufferBytes = kConsoleBufferBytes;
  options.checkOrigin = [this](httpserver::Request& q) { return checkConsoleOrigin(q); };
  auto ws = w.UpgradeWebSocket(r, options);
  if (!ws.ok()) {
    (*vnc)->Close();
    return;
  }
  proxyConsole(**ws, **vnc, deps_.consoleTimes);
  (*ws)->Close();
  (*vnc)->Close();
}

}  // namespace varnel::frontend
