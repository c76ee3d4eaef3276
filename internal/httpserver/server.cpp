// The listener and its connections on Boost.Beast: I/O on one thread per core, handlers on the
// bounded worker pool (or on the I/O thread for routes that never block), blocking body reads and
// writes handed to the connection's strand. Every byte a client sends goes through one parsing
// step (Pump) that holds the framing to its bounds and turns whatever the parser makes of it,
// exceptions included, into an error of that connection alone.
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/core/log.h"
#include "internal/httpserver/framing.h"
#include "internal/httpserver/request_impl.h"
#include "internal/httpserver/tls_stream.h"
#include "internal/httpserver/worker_pool.h"
#include "internal/tlscache/tlscache.h"

namespace varnel::httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kBufferedAnswer = 64 << 10;
// A declared body up to this size is read whole on the I/O threads before a worker is taken, so a
// client that sends half of one holds no worker; it must arrive within the body timeout.
constexpr size_t kReadAhead = 64 << 10;
// A chunk line (its size and extensions) longer than this is refused: nothing needs more, and the
// line is held whole until it ends.
constexpr size_t kMaxChunkLine = 4 << 10;
// What one read from a client may add to the connection's buffer: the framing the buffer holds
// stays within its bounds plus this.
constexpr size_t kMinRead = 2 << 10;
constexpr size_t kMaxRead = 16 << 10;
// What is left of a body its handler ignored is read and dropped up to this much so that the
// connection carries the next request; a longer one closes the connection instead.
constexpr uint64_t kDrainBudget = 256 << 10;
// After an answer the client may not read while it still sends (a refusal, a body left unread),
// the connection stops writing and drops what still comes for a moment before it closes: closing
// with unread bytes would reset the connection and could lose the answer in flight.
constexpr size_t kLingerBytes = 256 << 10;
constexpr auto kLingerTime = std::chrono::seconds(2);
// After this many connections have closed, memory they freed is handed back to the system, at
// most once per kTrimDelay: glibc keeps freed heap otherwise.
constexpr size_t kTrimAfterCloses = 1024;
constexpr auto kTrimDelay = std::chrono::seconds(1);
// Accept failures that concern one connection or a passing shortage, not the listener: retried
// after a pause that doubles within a burst.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);

// Why reading a request stopped, beside the parser's and the socket's own errors.
enum class ReadFault { kChunkLineTooLong = 1, kTrailerTooLarge, kMalformed, kTooSlow };

class ReadFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "httpserver.read"; }
  std::string message(int v) const override {
    switch (static_cast<ReadFault>(v)) {
      case ReadFault::kChunkLineTooLong:
        return "chunk line too long";
      case ReadFault::kTrailerTooLarge:
        return "trailer section too large";
      case ReadFault::kMalformed:
        return "malformed request";
      case ReadFault::kTooSlow:
        return "i/o timeout";
    }
    return "read fault";
  }
};

const boost::system::error_category& ReadFaults() {
  static const ReadFaultCategory category;
  return category;
}

error_code Fault(ReadFault f) { return {static_cast<int>(f), ReadFaults()}; }

// The answer a client is owed when reading its request stopped with ec, or 0 when there is nobody
// to answer (the client left, the connection failed).
int RefusalFor(const error_code& ec) {
  if (ec.category() == ReadFaults()) {
    switch (static_cast<ReadFault>(ec.value())) {
      case ReadFault::kTrailerTooLarge:
        return 431;
      case ReadFault::kTooSlow:
        return 408;
      default:
        return 400;
    }
  }
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
  return 0;
}

std::string StatusText(int status) {
  return std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// The text of a refusal for ec: the status line's words, with the cause for a malformed request.
std::string RefusalText(int status, const error_code& ec) {
  if (status == 400) return StatusText(status) + ": " + ec.message();
  return StatusText(status);
}

bool TransientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string SniffType(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  std::string_view start = i == std::string_view::npos ? std::string_view() : body.substr(i, 14);
  auto lower = std::string(start);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html; charset=utf-8";
  if (lower.starts_with("{") || lower.starts_with("[")) return "text/plain; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// The header lines of fields ("Name: value\r\n" each). A value never carries a line break: it would
// start a field or answer of its own, so such a field is left out.
std::string FieldLines(const Headers& fields) {
  std::string out;
  for (const auto& f : fields.Fields()) {
    if (f.value.find_first_of("\r\n") != std::string::npos || f.name.find_first_of("\r\n: ") != std::string::npos)
      continue;
    out += f.name + ": " + f.value + "\r\n";
  }
  return out;
}

// Puts the server's configured fields into h, in place of any of the same names.
void AddOwnHeaders(const Headers& own, Headers& h) {
  for (const auto& f : own.Fields()) h.Del(f.name);
  for (const auto& f : own.Fields()) h.Add(f.name, f.value);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses; they are IPv4 clients.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Whether a comma-separated header (every field of name) lists token, compared without case.
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& value : h.Values(name)) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (beast::iequals(piece, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Runs fn on the strand and waits for the value it hands to the completion.
template <class T, class Start>
T Await(asio::strand<asio::io_context::executor_type>& strand, Start start) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::post(strand, [&]() { start([&](T v) { done.set_value(std::move(v)); }); });
  return fut.get();
}

// Where bytes nobody will read go (a drained body, a lingering close's input): one buffer per I/O
// thread, since a connection's reads all run on its own loop's thread.
std::array<char, 16384>& Discard() {
  thread_local std::array<char, 16384> bytes;
  return bytes;
}

}  // namespace

class ConnectionBase;

int IOThreads(const Options& o) {
  if (o.ioThreads > 0) return o.ioThreads;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// One event loop per I/O thread, each connection on one of them: the threads share no queue, so
// their count may follow the cores without contending on it.
std::vector<std::unique_ptr<asio::io_context>> Loops(int n) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

struct SSLContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct Server::Impl {
  Options options;
  std::vector<std::unique_ptr<asio::io_context>> loops = Loops(IOThreads(options));
  asio::io_context& ioc = *loops.front();  // the listener's
  size_t nextLoop = 0;                      // accept loop only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<SSL_CTX, SSLContextFree> ssl;
  std::vector<std::thread> ioThreads;
  Handler handler;
  InlineFilter runsInline;
  WorkerPool pool;
  std::string address;  // as bound, for the listener's error

  // The accept loop's pause after a failure of one connection, and whether this burst was logged.
  asio::steady_timer acceptPause{ioc};
  std::chrono::milliseconds pause{0};

  // Handing freed memory back after a burst of closes (on the listener's loop).
  std::atomic<size_t> closedSinceTrim = 0;
  std::atomic<bool> trimPending = false;
  asio::steady_timer trimTimer{ioc};
  // An exception out of the I/O loop is logged once; the loop goes on.
  std::atomic<bool> loopFaultLogged = false;

  std::mutex mu;
  std::condition_variable changed;
  // Counted on every request by every I/O thread and worker: atomics, so that no lock is shared by
  // all of them; Shutdown's wait is woken under mu once shutting is set.
  std::atomic<size_t> active = 0;
  std::atomic<bool> shutting = false;
  std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>> conns;
  std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>> taken;
  bool stopped = false;
  bool listenerEnded = false;
  core::Error listenerErr;

  explicit Impl(Options o)
      : options(std::move(o)),
        pool(options.name, {.maxWorkers = options.maxWorkers,
                            .maxQueued = options.maxQueued,
                            .maxDetached = options.maxStreams,
                            .idle = std::chrono::seconds(30)}) {}

  void Accept();
  void Accepted(asio::io_context& loop, tcp::socket socket);
  void RequestEnded() {
    if (--active == 0 && shutting) {
      { std::lock_guard lock(mu); }
      changed.notify_all();
    }
  }
  void ConnectionClosed();
  void RunLoop(asio::io_context& loop);
  void AcceptFailed(const error_code& ec);
  void EndListener(core::Error err);
  void CloseConnections(bool idleOnly);
  static void CloseAll(std::mutex& mu, std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>>& set, bool idleOnly);
};

class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  virtual void Begin() = 0;
  // Closes the socket, on the strand; idleOnly spares a connection with a request in hand.
  virtual void Close(bool idleOnly) = 0;
};

namespace {

template <class Stream>
class Connection final : public ConnectionBase, public BodySource, public ResponseWriter {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  // loop is the event loop the socket was made on.
  Connection(Server::Impl& server, asio::io_context& loop, Stream stream)
      : server_(server),
        strand_(asio::make_strand(loop)),
        timer_(strand_),
        stream_(std::move(stream)) {
    error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    remote_ = ec ? "" : EndpointText(ep);
  }

  void Begin() override {
    asio::dispatch(strand_, [self = Self()]() { self->Handshake(); });
  }

  void Close(bool idleOnly) override {
    asio::dispatch(strand_, [self = Self(), idleOnly]() {
      if (idleOnly && self->inRequest_) {
        self->closeAfter_ = true;
        return;
      }
      self->Shut();
    });
  }

  // ---- BodySource, on the handler's thread
  core::Result<size_t> ReadSome(char* buf, size_t n) override {
    if (tookOver_) return core::Error::New("connection taken over");
    if (inline_) return core::Error::New("no body reads on the I/O thread");
    if (prefetched_) {
      size_t k = std::min(n, prefetch_.size() - prefetchAt_);
      std::memcpy(buf, prefetch_.data() + prefetchAt_, k);
      prefetchAt_ += k;
      return k;
    }
    if (bodyBroken_) return core::Error::New("http: request body already failed");
    for (;;) {
      Piece piece = ReadPiece(buf, n, streaming_);
      if (piece.err) return piece.err;
      if (!piece.wouldWait) return piece.n;  // 0 only at the body's end
      // A body that comes over the network may take as long as its client keeps its pace (an
      // upload): its worker leaves the pool's count so that it holds no place of the short
      // requests, within the bound on long-lived work.
      if (!server_.pool.Detach()) return RefuseStream();
      streaming_ = true;
      MaybeContinue();
    }
  }

  // ---- ResponseWriter, on the handler's thread
  Headers& Header() override { return answerHeader_; }
  bool HeaderSent() const override { return headerSent_; }
  int Status() const override { return status_ == 0 ? 200 : status_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  core::Error Write(std::string_view data) override {
    if (tookOver_) return core::Error::New("http: connection taken over");
    WriteHeader(200);
    if (!BodyAllowed()) {
      headWritten_ += data.size();
      return {};
    }
    if (!writeErr_ && answerHeader_.Get("Content-Type").empty() && !headerSent_ && pending_.empty())
      answerHeader_.Set("Content-Type", SniffType(data));
    if (!headerSent_) {
      pending_.append(data);
      if (pending_.size() < kBufferedAnswer) return {};
      return Flush();
    }
    return Send(chunked_ ? Chunk(data) : std::string(data));
  }

  core::Error Flush() override {
    if (tookOver_) return {};
    WriteHeader(200);
    if (!headerSent_) {
      if (!answerHeader_.Has("Content-Length") && BodyAllowed()) {
        chunked_ = true;
        answerHeader_.Set("Transfer-Encoding", "chunked");
      }
      std::string head = HeadText();
      headerSent_ = true;
      std::string body = std::move(pending_);
      pending_.clear();
      if (chunked_ && !body.empty()) body = Chunk(body);
      return Send(head + body);
    }
    return {};
  }

  core::Result<std::unique_ptr<httpserver::Stream>> TakeOver() override;
  core::Result<std::unique_ptr<httpserver::WebSocket>> UpgradeWebSocket(Request& r,
                                                                        const WebSocketOptions& options) override;

 private:
  enum class Goal { kHeader, kBody };
  // One body read for the handler: bytes (0 at the end), an error, or the news that it would have
  // to wait for the client.
  struct Piece {
    core::Error err;
    size_t n = 0;
    bool wouldWait = false;
  };

  // Leaves HTTP behind: the read-ahead is stopped and the connection is no longer counted or
  // closed by the server's shutdown.
  void Detach();

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void Arm(std::chrono::nanoseconds d) {
    ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = Self(), gen = timerGen_](error_code ec) {
      if (!ec && gen == self->timerGen_) self->Shut();
    });
  }
  void Disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void Shut() {
    if (closed_) return;
    closed_ = true;
    {
      // A closed connection is nothing for the shutdown to close; its entry would keep its
      // memory (one allocation with the count) until then. A taken-over one likewise.
      std::lock_guard lock(server_.mu);
      server_.conns.erase(this);
      server_.taken.erase(this);
    }
    Disarm();
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).close(ec);
    PeerGone();
    server_.ConnectionClosed();
  }

  void PeerGone() {
    peerGone_ = true;
    if (inRequest_) cancel_();
  }

  // Ends a connection whose client may still be sending once the answer is written (see
  // kLingerBytes): no more is written, and what still comes is dropped until the client closes,
  // kLingerBytes have come or kLingerTime has passed.
  void LingerClose() {
    if (closed_) return;
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    lingerLeft_ = kLingerBytes;
    Arm(kLingerTime);
    LingerRead();
  }

  void LingerRead() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(Discard()), asio::bind_executor(strand_, [self = Self()](error_code ec, size_t n) {
          if (ec || n >= self->lingerLeft_) return self->Shut();
          self->lingerLeft_ -= n;
          self->LingerRead();
        }));
  }

  void Handshake() {
    Arm(server_.options.headerTimeout);
    if constexpr (kTLS) {
      stream_.async_handshake(asio::bind_executor(strand_, [self = Self()](error_code ec, size_t) {
        if (ec) return self->Shut();
        self->ReadHeader();
      }));
    } else {
      ReadHeader();
    }
  }

  // Completes once the client has sent something (or left), reading nothing and holding no buffer.
  template <class Handler>
  void WaitData(Handler handler) {
    if constexpr (kTLS) {
      stream_.async_wait_data(asio::bind_executor(strand_, std::move(handler)));
    } else {
      AsyncWaitData(stream_, asio::bind_executor(strand_, std::move(handler)));
    }
  }

  // Between requests a connection keeps neither its parser (the last header) nor a read buffer:
  // thousands of idle keep-alive connections cost little more than their sockets.
  void ReleaseIdle() {
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
  }

  // Waits (idle) for the first byte of the next request, then reads its header under the header
  // timeout.
  void NextRequest() {
    if (closed_) return;
    if (closeAfter_ || ServerShutting()) return Shut();
    if (buffer_.size() == 0 && !nextReady_) {
      ReleaseIdle();
      Arm(server_.options.idleTimeout);
      WaitData([self = Self()](error_code ec, size_t) {
        if (ec) return self->Shut();
        self->Arm(self->server_.options.headerTimeout);
        self->ReadHeader();
      });
      return;
    }
    Arm(server_.options.headerTimeout);
    ReadHeader();
  }

  void ReadHeader() {
    nextReady_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(onChunkHeader_);
    chunkLeft_ = 0;
    starvedAt_ = 0;
    Pump(Goal::kHeader, true, [self = Self()](error_code ec) { self->OnHeader(ec); });
  }

  // Parses what is buffered, and reads more while it is not enough, until goal is met: the header
  // whole, or some body bytes in the parser's body buffer, or the body's end. Completes on the
  // strand, with the error that stopped it: the parser's (an exception of it included), a read's
  // (the end of the stream: http::error::end_of_stream before any byte, partial_message after), a
  // framing bound passed, a body too slow, or asio::error::would_block when it would have to wait
  // for the client and mayWait is false. What the buffer holds stays within the framing's bounds
  // plus one read.
  template <class Done>
  void Pump(Goal goal, bool mayWait, Done done) {
    for (;;) {
      if (goal == Goal::kBody && (parser_->is_done() || parser_->get().body().size == 0)) return done(error_code());
      // After the parser asked for more, it must not be given the same bytes again: it keeps its
      // place in them, and some of its states take a second look without new bytes for a broken
      // message (a trailer section put again unchanged fails its assertions).
      if (buffer_.size() > starvedAt_) {
        if (goal == Goal::kBody && parser_->chunked() && chunkLeft_ == 0) {
          if (error_code bound = ChunkBound()) return done(bound);
        }
        const size_t room = goal == Goal::kBody ? parser_->get().body().size : 0;
        error_code ec;
        size_t used = 0;
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::exception&) {
          // The parser's message refused what it was given (a field past its size).
          ec = Fault(ReadFault::kMalformed);
        }
        buffer_.consume(used);
        starvedAt_ = ec == http::error::need_more ? buffer_.size() : 0;
        if (goal == Goal::kBody) {
          const size_t got = room - parser_->get().body().size;
          chunkLeft_ -= std::min<uint64_t>(got, chunkLeft_);
          rateBytes_ += got;
          if (ec == http::error::need_buffer) ec = {};
          if (!ec && (got > 0 || parser_->is_done())) return done(error_code());
        } else if (!ec && parser_->is_header_done()) {
          return done(error_code());
        }
        if (ec && ec != http::error::need_more) return done(ec);
        if (!ec && used > 0) continue;
      }
      if (!mayWait) return done(asio::error::would_block);
      return ReadMore(goal, std::move(done));
    }
  }

  // At a chunk boundary: whether the buffered chunk line or trailer section has passed its bound.
  error_code ChunkBound() {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    switch (JudgeChunkFraming(pending, kMaxChunkLine, server_.options.maxHeaderBytes)) {
      case ChunkFraming::kLineTooLong:
        return Fault(ReadFault::kChunkLineTooLong);
      case ChunkFraming::kTrailerTooLarge:
        return Fault(ReadFault::kTrailerTooLarge);
      case ChunkFraming::kWithinBounds:
        break;
    }
    return {};
  }

  template <class Done>
  void ReadMore(Goal goal, Done done) {
    const size_t room = buffer_.capacity() - buffer_.size();
    const size_t want = std::clamp(room, kMinRead, kMaxRead);
    if (goal == Goal::kBody) StartBodyWait();
    stream_.async_read_some(
        buffer_.prepare(want),
        asio::bind_executor(strand_, [self = Self(), goal, done = std::move(done)](error_code ec, size_t n) mutable {
          if (goal == Goal::kBody) self->EndBodyWait();
          self->buffer_.commit(n);
          if (ec && goal == Goal::kBody && self->bodyTimedOut_) {
            ec = Fault(ReadFault::kTooSlow);
          } else if (ec == asio::error::eof) {
            ec = self->parser_->got_some() || self->buffer_.size() > 0 ? http::error::partial_message
                                                                        : http::error::end_of_stream;
          }
          if (ec) return done(ec);
          self->Pump(goal, true, std::move(done));
        }));
  }

  // The pace of a body, counted only while a read waits for the client (time its handler spends
  // elsewhere is not the client's): a read that gets nothing for bodyTimeout fails, and after the
  // first bodyTimeout of waiting each further one must bring minBodyBytes. A small body read ahead
  // has a deadline for the whole instead.
  void StartBodyWait() {
    bodyTimedOut_ = false;
    waitStart_ = markAt_ = Clock::now();
    ArmBodyWait();
  }

  void ArmBodyWait() {
    ++timerGen_;
    const auto timeout = std::chrono::duration_cast<Clock::duration>(server_.options.bodyTimeout);
    timer_.expires_at(bodyDeadline_ ? *bodyDeadline_ : std::min(waitStart_ + timeout, markAt_ + (timeout - rateWaited_)));
    timer_.async_wait([self = Self(), gen = timerGen_](error_code ec) {
      if (ec || gen != self->timerGen_) return;
      if (!self->BodyTooSlow()) return self->ArmBodyWait();
      self->bodyTimedOut_ = true;
      error_code ignored;
      beast::get_lowest_layer(self->stream_).cancel(ignored);
    });
  }

  bool BodyTooSlow() {
    const auto now = Clock::now();
    if (bodyDeadline_) return now >= *bodyDeadline_;
    rateWaited_ += now - markAt_;
    markAt_ = now;
    if (now - waitStart_ >= server_.options.bodyTimeout) return true;
    return !CloseRateWindows();
  }

  void EndBodyWait() {
    Disarm();
    if (!bodyDeadline_) rateWaited_ += Clock::now() - markAt_;
  }

  // Judges every whole window of waiting; false when one brought too little.
  bool CloseRateWindows() {
    const auto window = std::chrono::duration_cast<Clock::duration>(server_.options.bodyTimeout);
    while (rateWaited_ >= window) {
      if (!rateFirst_ && rateBytes_ < server_.options.minBodyBytes) return false;
      rateFirst_ = false;
      rateWaited_ -= window;
      rateBytes_ = 0;
    }
    return true;
  }

  void OnHeader(error_code ec) {
    Disarm();
    if (closed_) return Shut();
    if (ec) return RefuseOrShut(ec);
    auto& msg = parser_->get();
    req_ = std::make_unique<Request::Impl>();
    req_->method = std::string(msg.method_string());
    req_->target = std::string(msg.target());
    for (const auto& f : msg) req_->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_->host = req_->headers.Get("Host");
    req_->remoteAddr = remote_;
    req_->tls = kTLS;
    if (auto err = ParseTarget(req_->target, *req_)) return Refuse(400, StatusText(400) + ": " + err.message());
    // The parser's view, which takes every Connection field into account, not the first alone.
    keepAlive_ = parser_->keep_alive();
    if (RefusedFraming(msg.version())) return;
    if (!parser_->chunked()) req_->contentLength = parser_->content_length().value_or(0);
    req_->body = this;
    expectContinue_ = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
    prefetched_ = false;
    prefetch_.clear();
    prefetchAt_ = 0;
    rateWaited_ = {};
    rateBytes_ = 0;
    rateFirst_ = true;
    bodyDeadline_.reset();
    if (parser_->is_done()) {
      Watch();
      if (server_.runsInline) {
        Request r(req_.get());
        if (server_.runsInline(r)) return RunInline();
      }
      return Dispatch();
    }
    auto declared = parser_->content_length();
    if (declared && *declared <= kReadAhead && !expectContinue_) return ReadAhead(*declared);
    Dispatch();
  }

  // A request whose body's length cannot be known, or is framed by a coding the server does not
  // implement, is refused before a byte of it is read: read as no body, its body would be taken
  // for the next request. True when refused.
  bool RefusedFraming(unsigned version) {
    auto codings = req_->headers.Values("Transfer-Encoding");
    if (codings.empty()) return false;
    if (req_->headers.Has("Content-Length")) {
      Refuse(400, StatusText(400) + ": Transfer-Encoding beside Content-Length");
      return true;
    }
    switch (JudgeTransferEncoding(codings)) {
      case TransferCoding::kChunked:
        break;
      case TransferCoding::kUnframed:
        Refuse(400, StatusText(400) + ": chunked must be the final and only transfer coding");
        return true;
      case TransferCoding::kUnsupported:
        Refuse(501, StatusText(501) + ": unsupported transfer coding");
        return true;
    }
    // An HTTP/1.0 client has no chunked framing: the connection ends with this request.
    if (version < 11) keepAlive_ = false;
    return false;
  }

  // Reads a small declared body whole before the request takes a worker; it must arrive within the
  // body timeout of the header's end, or the client is answered 408 and the connection closes.
  void ReadAhead(uint64_t size) {
    prefetch_.resize(size);
    parser_->get().body().data = prefetch_.data();
    parser_->get().body().size = size;
    bodyDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(server_.options.bodyTimeout);
    ReadAheadMore();
  }

  void ReadAheadMore() {
    Pump(Goal::kBody, true, [self = Self()](error_code ec) {
      if (ec) return self->RefuseOrShut(ec);
      if (!self->parser_->is_done()) return self->ReadAheadMore();
      self->bodyDeadline_.reset();
      self->prefetch_.resize(self->prefetch_.size() - self->parser_->get().body().size);
      self->parser_->get().body().data = nullptr;
      self->parser_->get().body().size = 0;
      self->prefetched_ = true;
      self->Watch();
      self->Dispatch();
    });
  }

  // One body read for the handler, on the strand: some bytes, the end, or (mayWait false) the news
  // that the client must be waited for.
  Piece ReadPiece(char* buf, size_t n, bool mayWait) {
    return Await<Piece>(strand_, [this, buf, n, mayWait](auto done) {
      if (closed_) return done(Piece{core::Error::New("http: connection closed")});
      if (parser_->is_done()) return done(Piece{});
      parser_->get().body().data = buf;
      parser_->get().body().size = n;
      Pump(Goal::kBody, mayWait, [this, n, done](error_code ec) {
        const size_t got = n - parser_->get().body().size;
        // The handler's buffer is the parser's for this read only.
        parser_->get().body().data = nullptr;
        parser_->get().body().size = 0;
        if (ec == asio::error::would_block) return done(Piece{{}, 0, true});
        if (ec) return done(Piece{BodyFailed(ec)});
        if (parser_->is_done()) Watch();
        done(Piece{{}, got, false});
      });
    });
  }

  // On the strand: a body read failed. A client owed an answer (a malformed body, one too slow) is
  // told at once, since the handler's answer would come too late or for a request that cannot be
  // read; the handler's writes fail from here on.
  core::Error BodyFailed(const error_code& ec) {
    bodyBroken_ = true;
    core::Error err = core::Error::New(ec.message());
    if (int status = RefusalFor(ec)) {
      if (!headerSent_) {
        headerSent_ = true;
        writeErr_ = core::Error::New("http: request body: " + ec.message());
        Refuse(status, RefusalText(status, ec));
      } else {
        Shut();
      }
    }
    return err;
  }

  // On the handler's thread: a body that would go past the bound on long-lived work is refused at
  // once rather than left waiting for a place.
  core::Error RefuseStream() {
    bodyBroken_ = true;
    core::Error err = core::Error::New("server busy");
    if (!headerSent_) {
      headerSent_ = true;
      writeErr_ = err;
      asio::post(strand_, [self = Self()]() { self->Busy(); });
    }
    return err;
  }

  // A request the server answers itself (before any handler, or in its place), then closes: a
  // plain text with the fields the program asks for on every answer of the server's own.
  void Refuse(int status, std::string text, const Headers& extra = {}) {
    answeredByServer_ = true;
    Headers h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    AddOwnHeaders(server_.options.ownAnswerHeaders, h);
    for (const auto& f : extra.Fields()) h.Set(f.name, f.value);
    h.Set("Connection", "close");
    text += "\n";
    h.Set("Content-Length", std::to_string(text.size()));
    auto out = std::make_shared<std::string>("HTTP/1.1 " + StatusText(status) + "\r\n" + FieldLines(h) + "\r\n" + text);
    asio::async_write(stream_, asio::buffer(*out), asio::bind_executor(strand_, [self = Self(), out](error_code ec, size_t) {
                        if (ec) return self->Shut();
                        self->LingerClose();
                      }));
  }

  // Reading a request stopped with ec before any handler ran: the client is given the answer it is
  // owed, or, when nobody is there to read one, the connection just ends.
  void RefuseOrShut(const error_code& ec) {
    if (int status = RefusalFor(ec)) return Refuse(status, RefusalText(status, ec));
    Shut();
  }

  // Past the pool and its queue, or the bound on long-lived work: answered at once, without
  // reading the body.
  void Busy() {
    Headers retry;
    retry.Set("Retry-After", "1");
    Refuse(503, "server busy", retry);
  }

  // Watches the connection once the body is consumed: its end means the client left, so the
  // handler's context ends; bytes are the next request's, left where they are for it.
  void Watch() {
    // Bytes already buffered are the next request's: the client is there.
    if (watching_ || closed_ || buffer_.size() > 0 || nextReady_) return;
    watching_ = true;
    WaitData([self = Self()](error_code ec, size_t) {
      self->watching_ = false;
      // Cancelled by a take-over: the connection lives on with its new owner.
      if (ec == asio::error::operation_aborted && self->tookOver_) return;
      if (ec) {
        self->PeerGone();
        if (self->awaitingNext_) self->Shut();
        return;
      }
      self->nextReady_ = true;
      if (self->awaitingNext_) {
        self->awaitingNext_ = false;
        self->Arm(self->server_.options.headerTimeout);
        self->ReadHeader();
      }
    });
  }

  bool ServerShutting() { return server_.shutting; }

  // Counts the request in and gives it its context; on the strand.
  void BeginRequest() {
    inRequest_ = true;
    // Not a child of a server-wide context: registering with one would take its lock on every
    // request. A shutdown past its deadline ends the request through its connection (PeerGone).
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    req_->ctx = ctx;
    cancel_ = cancel;
    if (peerGone_) cancel_();
    ++server_.active;
  }

  void EndRequest() {
    if (counted_) server_.RequestEnded();
  }

  void Dispatch() {
    BeginRequest();
    counted_ = true;
    if (server_.pool.Submit([self = Self()]() { self->RunHandler(); })) return;
    cancel_();
    req_.reset();
    EndRequest();
    inRequest_ = false;
    Busy();
  }

  // On a worker.
  void RunHandler() {
    bool reuse = false;
    if (peerGone_) {
      // Its client left while it waited for a worker: there is nobody to answer.
      cancel_();
      req_.reset();
    } else {
      reuse = Answer();
    }
    EndRequest();
    if (tookOver_) return;
    asio::post(strand_, [self = Self(), reuse]() { self->AfterRequest(reuse); });
  }

  // A request whose handler never blocks, run on the I/O thread that read it: the answer is
  // gathered whole and written without a worker.
  void RunInline() {
    BeginRequest();
    counted_ = true;
    inline_ = true;
    bool reuse = Answer();
    inline_ = false;
    EndRequest();
    auto out = std::make_shared<std::array<std::string, 2>>();
    (*out)[0] = std::move(inlineHead_);
    (*out)[1] = std::move(inlineOut_);
    inlineHead_ = std::string();
    inlineOut_ = std::string();
    if (((*out)[0].empty() && (*out)[1].empty()) || closed_) return AfterRequest(reuse && !closed_);
    std::array<asio::const_buffer, 2> pieces{asio::buffer((*out)[0]), asio::buffer((*out)[1])};
    asio::async_write(stream_, pieces,
                      asio::bind_executor(strand_, [self = Self(), out, reuse](error_code ec, size_t) {
                        if (ec) {
                          self->PeerGone();
                          return self->Shut();
                        }
                        self->AfterRequest(reuse);
                      }));
  }

  // Runs the handler and sends its answer; whether the connection may carry another request.
  bool Answer() {
    status_ = 0;
    headerSent_ = chunked_ = false;
    headWritten_ = 0;
    pending_.clear();
    answerHeader_ = Headers();
    writeErr_ = {};
    continueSent_ = false;
    streaming_ = false;
    {
      Request r(req_.get());
      try {
        server_.handler(*this, r);
      } catch (const std::exception& e) {
        core::Log(server_.options.name + ": handler for " + req_->method + " " + req_->target + ": " + e.what());
        if (!headerSent_ && !tookOver_) {
          pending_.clear();
          status_ = 0;
          answerHeader_ = Headers();
          AddOwnHeaders(server_.options.ownAnswerHeaders, answerHeader_);
          WriteText(*this, 500, "500 Internal Server Error");
        }
      }
      if (!tookOver_) Finish();
    }
    cancel_();
    // The body is whole by the time an inline handler runs; asking the strand would wait on itself.
    bool consumed = tookOver_ || inline_;
    bool drainable = false;
    if (!consumed && !bodyBroken_) {
      auto left = BodyLeft();
      consumed = left.done;
      drainable = left.drainable;
    }
    // A body never asked for with "100-continue" is not invited now: the connection closes instead.
    drain_ = !consumed && drainable && !bodyBroken_ && !(expectContinue_ && !continueSent_);
    unreadBody_ = !consumed;
    bool reuse = !tookOver_ && keepAlive_ && !peerGone_ && !bodyBroken_ && !writeErr_ && (consumed || drain_) &&
                 !beast::iequals(answerHeader_.Get("Connection"), "close");
    req_.reset();
    // An idle connection keeps no copy of its last answer or body.
    std::string().swap(pending_);
    std::string().swap(prefetch_);
    answerHeader_ = Headers();
    return reuse;
  }

  // On the strand, once the answer is out.
  void AfterRequest(bool reuse) {
    inRequest_ = false;
    // The server's own answer (a body that stopped coming) closes the connection when written.
    if (answeredByServer_) return;
    if (!reuse) return unreadBody_ ? LingerClose() : Shut();
    if (closeAfter_ || ServerShutting()) return Shut();
    if (drain_) {
      drain_ = false;
      drainLeft_ = kDrainBudget;
      return Drain();
    }
    if (watching_) {
      awaitingNext_ = true;
      ReleaseIdle();
      Arm(server_.options.idleTimeout);
      return;
    }
    NextRequest();
  }

  // Whether the request's body was read to its end, and if not, whether what is left may be
  // drained: a declared rest beyond the drain budget closes the connection instead.
  struct Left {
    bool done = false;
    bool drainable = false;
  };
  Left BodyLeft() {
    return Await<Left>(strand_, [this](auto fin) {
      if (parser_->is_done()) return fin(Left{true, false});
      auto rest = parser_->content_length_remaining();
      fin(Left{false, !rest || *rest <= kDrainBudget});
    });
  }

  // Reads and drops what is left of a body its handler ignored, on the strand (no thread waits for
  // a slow client), so that the connection carries the next request: at most kDrainBudget bytes,
  // at the body's pace; past either the connection closes.
  void Drain() {
    if (closed_) return;
    if (parser_->is_done()) return AfterRequest(true);
    if (drainLeft_ == 0) return LingerClose();
    auto& scratch = Discard();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(scratch.size(), drainLeft_));
    parser_->get().body().data = scratch.data();
    parser_->get().body().size = room;
    Pump(Goal::kBody, true, [self = Self(), room](error_code ec) {
      const size_t got = room - self->parser_->get().body().size;
      self->parser_->get().body().data = nullptr;
      self->parser_->get().body().size = 0;
      if (ec) return self->Shut();
      self->drainLeft_ -= std::min<uint64_t>(got, self->drainLeft_);
      self->Drain();
    });
  }

  void Finish() {
    WriteHeader(200);
    if (!headerSent_) {
      if (!answerHeader_.Has("Content-Length") && status_ >= 200 && status_ != 204 && status_ != 304) {
        size_t n = BodyAllowed() ? pending_.size() : headWritten_;
        answerHeader_.Set("Content-Length", std::to_string(n));
      }
      headerSent_ = true;
      if (inline_ && inlineOut_.empty() && !closed_) {
        // Sent as two pieces: the body is not copied behind its header.
        inlineHead_ = HeadText();
        inlineOut_ = std::move(pending_);
        pending_ = std::string();
        return;
      }
      std::string out = HeadText() + pending_;
      pending_.clear();
      (void)Send(std::move(out));
      return;
    }
    if (chunked_) (void)Send("0\r\n\r\n");
  }

  bool BodyAllowed() const {
    int s = Status();
    return req_->method != "HEAD" && s >= 200 && s != 204 && s != 304;
  }

  std::string HeadText() {
    if (!answerHeader_.Has("Date")) answerHeader_.Set("Date", HTTPDate());
    if (!keepAlive_ || ServerShutting()) answerHeader_.Set("Connection", "close");
    return "HTTP/1.1 " + StatusText(Status()) + "\r\n" + FieldLines(answerHeader_) + "\r\n";
  }

  static std::string Chunk(std::string_view data) {
    if (data.empty()) return "";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }

  void MaybeContinue() {
    if (!expectContinue_ || continueSent_ || headerSent_) return;
    continueSent_ = true;
    (void)Send("HTTP/1.1 100 Continue\r\n\r\n");
  }

  core::Error Send(std::string data) {
    if (writeErr_) return writeErr_;
    if (inline_) {
      inlineOut_.append(data);
      return {};
    }
    auto err = Await<core::Error>(strand_, [this, &data](auto done) {
      if (closed_) return done(core::Error::New("http: connection closed"));
      asio::async_write(stream_, asio::buffer(data), asio::bind_executor(strand_, [this, done](error_code ec, size_t) {
                          if (ec) {
                            PeerGone();
                            return done(core::Error::New("http: writing answer: " + ec.message()));
                          }
                          done(core::Error());
                        }));
    });
    if (err) writeErr_ = err;
    return err;
  }

  Server::Impl& server_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string remote_;

  // strand state
  bool closed_ = false;
  bool watching_ = false;
  bool awaitingNext_ = false;
  bool nextReady_ = false;  // the client has sent bytes of its next request (still in the socket)
  bool closeAfter_ = false;
  bool answeredByServer_ = false;
  bool drain_ = false;  // what is left of the body is read and dropped before the next request
  bool unreadBody_ = false;
  uint64_t drainLeft_ = 0;
  size_t lingerLeft_ = 0;
  uint64_t chunkLeft_ = 0;  // data bytes left in the current chunk; 0 at a chunk line
  size_t starvedAt_ = 0;     // what the buffer held when the parser last asked for more
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunkHeader_ =
      [this](std::uint64_t size, beast::string_view, error_code&) { chunkLeft_ = size; };
  // The body's pace (see StartBodyWait).
  std::atomic<bool> bodyTimedOut_ = false;
  Clock::time_point waitStart_, markAt_;
  Clock::duration rateWaited_{};
  uint64_t rateBytes_ = 0;
  bool rateFirst_ = true;
  std::optional<Clock::time_point> bodyDeadline_;
  std::atomic<bool> inRequest_ = false;
  std::atomic<bool> peerGone_ = false;
  core::CancelFunc cancel_;

  // handler-thread state
  std::unique_ptr<Request::Impl> req_;
  bool keepAlive_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool streaming_ = false;  // the handler's body reads wait for the network (its worker is detached)
  std::atomic<bool> bodyBroken_ = false;
  int status_ = 0;
  bool headerSent_ = false;
  bool chunked_ = false;
  size_t headWritten_ = 0;
  std::string pending_;
  Headers answerHeader_;
  core::Error writeErr_;
  std::atomic<bool> tookOver_ = false;
  bool counted_ = true;
  bool inline_ = false;  // the handler runs on the strand itself
  std::string inlineHead_;  // an answer sent whole: its header, kept apart from the body
  std::string inlineOut_;
  bool prefetched_ = false;
  std::string prefetch_;
  size_t prefetchAt_ = 0;

 public:
  // A taken-over connection: the same strand-bound operations, without HTTP framing.
  class Taken final : public httpserver::Stream {
   public:
    explicit Taken(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    ~Taken() override { Close(); }
    core::Result<size_t> Read(char* buf, size_t n) override {
      return Await<core::Result<size_t>>(c_->strand_, [this, buf, n](auto done) {
        auto& b = c_->buffer_;
        if (b.size() > 0) {
          size_t k = std::min(n, b.size());
          asio::buffer_copy(asio::buffer(buf, k), b.data());
          b.consume(k);
          return done(k);
        }
        if (c_->closed_) return done(size_t{0});
        c_->stream_.async_read_some(asio::buffer(buf, n), asio::bind_executor(c_->strand_, [done](error_code ec, size_t got) {
                                      if (ec == asio::error::eof)
                                        return done(size_t{0});
                                      if (ec) return done(core::Error::New(ec.message()));
                                      done(got);
                                    }));
      });
    }
    core::Error Write(std::string_view data) override {
      c_->writeErr_ = {};
      std::string copy(data);
      return Await<core::Error>(c_->strand_, [this, &copy](auto done) {
        if (c_->closed_) return done(core::Error::New("http: connection closed"));
        asio::async_write(c_->stream_, asio::buffer(copy), asio::bind_executor(c_->strand_, [done](error_code ec, size_t) {
                            done(ec ? core::Error::New(ec.message()) : core::Error());
                          }));
      });
    }
    void Close() override {
      asio::dispatch(c_->strand_, [c = c_]() { c->Shut(); });
    }

   private:
    std::shared_ptr<Connection> c_;
  };

  // An upgraded connection's WebSocket state, touched on the connection's strand only; every
  // completion holds it, so it outlives the handle that the handler drops.
  struct WSState : std::enable_shared_from_this<WSState> {
    explicit WSState(std::shared_ptr<Connection> conn)
        : c(std::move(conn)), ws(c->stream_), readTimer(c->strand_), pingTimer(c->strand_) {}

    void Start(const WebSocketOptions& options) {
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.erase(http::field::server); }));
      ws.write_buffer_bytes(std::max<size_t>(8, options.writeBufferBytes));
      ws.read_message_max(0);
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong && onPong) onPong();
      });
    }
    void ArmRead(std::chrono::steady_clock::time_point deadline) {
      const uint64_t gen = ++readGen;
      readTimer.expires_at(deadline);
      readTimer.async_wait([st = this->shared_from_this(), gen](error_code ec) {
        if (ec || gen != st->readGen) return;
        st->expired = true;
        st->c->Shut();
      });
    }
    void End() {
      c->Shut();
      ++readGen;
      ++pingGen;
      readTimer.cancel();
      pingTimer.cancel();
    }
    core::Error Failed(const char* what, error_code ec) const {
      if (expired) return core::Error::New("websocket: read deadline passed");
      if (ec == websocket::error::message_too_big) return core::Error::New("websocket: message too big");
      return core::Error::New(std::string("websocket: ") + what + ": " + ec.message());
    }

    std::shared_ptr<Connection> c;
    websocket::stream<Stream&> ws;
    asio::steady_timer readTimer;
    asio::steady_timer pingTimer;
    uint64_t readGen = 0, pingGen = 0;
    bool expired = false;
    std::function<void()> onPong;
  };

  class WSHandle final : public httpserver::WebSocket {
   public:
    explicit WSHandle(std::shared_ptr<WSState> st) : st_(std::move(st)) {}
    ~WSHandle() override { Close(); }

    core::Result<Message> ReadMessage() override {
      beast::flat_buffer buf;
      return Await<core::Result<Message>>(st_->c->strand_, [this, &buf](auto done) {
        auto st = st_;
        if (st->c->closed_) return done(st->Failed("reading", asio::error::not_connected));
        st->ws.async_read(buf, asio::bind_executor(st->c->strand_, [st, &buf, done](error_code ec, size_t) {
                            if (ec) {
                              // A refused message ends the connection (after the close frame the
                              // protocol asks for); so does every other failure.
                              core::Error err = st->Failed("reading", ec);
                              st->End();
                              return done(err);
                            }
                            Message m;
                            m.type = st->ws.got_binary() ? MessageType::binary : MessageType::text;
                            m.data = beast::buffers_to_string(buf.data());
                            done(std::move(m));
                          }));
      });
    }
    core::Error WriteMessage(MessageType type, std::string_view data) override {
      return Await<core::Error>(st_->c->strand_, [this, type, data](auto done) {
        auto st = st_;
        if (st->c->closed_) return done(st->Failed("writing", asio::error::not_connected));
        st->ws.binary(type == MessageType::binary);
        st->ws.async_write(asio::buffer(data.data(), data.size()),
                           asio::bind_executor(st->c->strand_, [st, done](error_code ec, size_t) {
                             done(ec ? st->Failed("writing", ec) : core::Error());
                           }));
      });
    }
    core::Error Ping(std::chrono::steady_clock::time_point deadline) override {
      return Await<core::Error>(st_->c->strand_, [this, deadline](auto done) {
        auto st = st_;
        if (st->c->closed_) return done(st->Failed("ping", asio::error::not_connected));
        const uint64_t gen = ++st->pingGen;
        st->pingTimer.expires_at(deadline);
        st->pingTimer.async_wait([st, gen](error_code ec) {
          if (!ec && gen == st->pingGen) st->c->Shut();
        });
        st->ws.async_ping({}, asio::bind_executor(st->c->strand_, [st, done](error_code ec) {
                            ++st->pingGen;
                            st->pingTimer.cancel();
                            done(ec ? st->Failed("ping", ec) : core::Error());
                          }));
      });
    }
    void SetReadLimit(uint64_t bytes) override {
      asio::dispatch(st_->c->strand_, [st = st_, bytes]() { st->ws.read_message_max(bytes); });
    }
    void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
      asio::dispatch(st_->c->strand_, [st = st_, deadline]() { st->ArmRead(deadline); });
    }
    void SetPongHandler(std::function<void()> onPong) override {
      asio::dispatch(st_->c->strand_, [st = st_, fn = std::move(onPong)]() mutable { st->onPong = std::move(fn); });
    }
    void Close() override {
      asio::dispatch(st_->c->strand_, [st = st_]() { st->End(); });
    }

   private:
    std::shared_ptr<WSState> st_;
  };
};

template <class Stream>
core::Result<std::unique_ptr<httpserver::Stream>> Connection<Stream>::TakeOver() {
  if (headerSent_ || tookOver_) return core::Error::New("http: connection already answered");
  if (inline_) return core::Error::New("http: this writer cannot upgrade");
  if (!server_.pool.Detach()) return core::Error::New("server busy");
  Detach();
  return std::unique_ptr<httpserver::Stream>(std::make_unique<Taken>(Self()));
}

template <class Stream>
void Connection<Stream>::Detach() {
  tookOver_ = true;
  // The read-ahead may hold the connection's next bytes: stop it and let its completion put what it
  // read into the buffer before the new owner reads, so no byte is lost or reordered.
  Await<bool>(strand_, [this](auto done) {
    Disarm();
    if (watching_) {
      error_code ec;
      beast::get_lowest_layer(stream_).cancel(ec);
    }
    done(true);
  });
  while (Await<bool>(strand_, [this](auto done) { done(watching_); })) std::this_thread::yield();
  {
    // No longer the server's to wait for or to close at shutdown; only its destruction ends it.
    std::lock_guard lock(server_.mu);
    server_.conns.erase(this);
    server_.taken[this] = Self();
    counted_ = false;
  }
  server_.RequestEnded();
}

template <class Stream>
core::Result<std::unique_ptr<httpserver::WebSocket>> Connection<Stream>::UpgradeWebSocket(
    Request& r, const WebSocketOptions& options) {
  if (headerSent_ || tookOver_) return core::Error::New("http: connection already answered");
  if (inline_) return core::Error::New("http: this writer cannot upgrade");
  auto refuse = [&](int status, const std::string& text) {
    WriteText(*this, status, text);
    return core::Error::New(text);
  };
  const Headers& h = r.Header();
  if (r.Method() != "GET") {
    answerHeader_.Set("Allow", "GET");
    return refuse(405, "websocket: the request method is not GET");
  }
  if (!HasToken(h, "Connection", "upgrade"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                       "'Connection' header");
  if (!HasToken(h, "Upgrade", "websocket"))
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
                       "'Upgrade' header");
  if (h.Get("Sec-WebSocket-Version") != "13") {
    answerHeader_.Set("Sec-WebSocket-Version", "13");
    return refuse(426, "websocket: unsupported version: 13 not found in 'Sec-WebSocket-Version' header");
  }
  if (options.checkOrigin && !options.checkOrigin(r)) return refuse(403, "websocket: request origin not allowed");
  std::string key = h.Get("Sec-WebSocket-Key");
  if (key.find_first_not_of(" \t") == std::string::npos)
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  if (!IsWebSocketKey(key))
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is not 16 bytes in base64");
  // A tunnel lives long: it leaves the pool's count, within a bound of its own.
  if (!server_.pool.Detach()) {
    answerHeader_.Set("Retry-After", "1");
    return refuse(503, "server busy");
  }
  Detach();
  auto state = std::make_shared<WSState>(Self());
  core::Error err = Await<core::Error>(strand_, [&](auto done) {
    // A client waits for the answer before it sends frames; bytes already here would be lost to
    // the WebSocket layer, so such a client is not served.
    if (buffer_.size() > 0 || nextReady_ || closed_) {
      Shut();
      return done(core::Error::New("websocket: client sent data before handshake is complete"));
    }
    state->Start(options);
    http::request<http::empty_body> req{http::verb::get, r.Target(), 11};
    for (const auto& f : h.Fields()) req.insert(f.name, f.value);
    state->ws.async_accept(req, asio::bind_executor(strand_, [this, done](error_code ec) {
                             if (ec) {
                               Shut();
                               return done(core::Error::New("websocket: handshake: " + ec.message()));
                             }
                             done(core::Error());
                           }));
  });
  if (err) return err;
  return std::unique_ptr<httpserver::WebSocket>(std::make_unique<WSHandle>(std::move(state)));
}

}  // namespace

void Server::Impl::Accept() {
  asio::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop, [this, &loop](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      bool closedByUs;
      {
        std::lock_guard lock(mu);
        closedByUs = shutting;
      }
      if (!closedByUs) EndListener(core::Error::New("accept tcp " + address + ": use of closed network connection"));
      return;
    }
    if (ec) return AcceptFailed(ec);
    pause = std::chrono::milliseconds(0);  // a burst of failures ends with a connection
    Accepted(loop, std::move(socket));
    Accept();
  });
}

void Server::Impl::Accepted(asio::io_context& loop, tcp::socket socket) {
  std::shared_ptr<ConnectionBase> conn;
  error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  if (ssl) {
    conn = std::make_shared<Connection<TLSStream>>(*this, loop, TLSStream(std::move(socket), ssl.get()));
  } else {
    conn = std::make_shared<Connection<tcp::socket>>(*this, loop, std::move(socket));
  }
  {
    std::lock_guard lock(mu);
    if (shutting) return;
    conns[conn.get()] = conn;
  }
  conn->Begin();
}

// A failure of one connection (aborted before it was taken, descriptors short for a moment) is
// retried after a pause, logged once for the burst; any other ends the listener.
void Server::Impl::AcceptFailed(const error_code& ec) {
  if (!TransientAcceptError(ec)) return EndListener(core::Error::New("accept tcp " + address + ": " + ec.message()));
  if (pause.count() == 0) {
    core::Log(options.name + ": accept: " + ec.message() + "; retrying");
    pause = kAcceptPauseFirst;
  } else {
    pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptPauseMax);
  }
  acceptPause.expires_after(pause);
  acceptPause.async_wait([this](error_code waited) {
    if (waited || !acceptor.is_open()) return;
    Accept();
  });
}

void Server::Impl::EndListener(core::Error err) {
  error_code ignored;
  acceptor.close(ignored);
  {
    std::lock_guard lock(mu);
    if (listenerEnded) return;
    listenerEnded = true;
    listenerErr = std::move(err);
  }
  changed.notify_all();
}

// Nothing one connection does ends the loop that serves it and the others: an exception out of a
// completion (none is expected; every parse runs under a catch) costs that connection alone.
void Server::Impl::RunLoop(asio::io_context& loop) {
  for (;;) {
    std::string what;
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    if (!loopFaultLogged.exchange(true)) core::Log(options.name + ": I/O loop: " + what + "; its connection is dropped");
  }
}

// glibc keeps the heap that closed connections freed (thousands of them leave tens of MiB behind):
// once a burst of closes has passed, it is handed back, at most once per kTrimDelay.
void Server::Impl::ConnectionClosed() {
#if defined(__GLIBC__)
  if (++closedSinceTrim < kTrimAfterCloses || trimPending.exchange(true)) return;
  asio::post(ioc, [this]() {
    trimTimer.expires_after(kTrimDelay);
    trimTimer.async_wait([this](error_code ec) {
      closedSinceTrim = 0;
      trimPending = false;
      if (!ec) ::malloc_trim(0);
    });
  });
#endif
}

void Server::Impl::CloseConnections(bool idleOnly) { CloseAll(mu, conns, idleOnly); }

void Server::Impl::CloseAll(std::mutex& mu, std::map<ConnectionBase*, std::weak_ptr<ConnectionBase>>& conns,
                            bool idleOnly) {
  std::vector<std::shared_ptr<ConnectionBase>> live;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (auto c = it->second.lock()) {
        live.push_back(c);
        ++it;
      } else {
        it = conns.erase(it);
      }
    }
  }
  for (auto& c : live) c->Close(idleOnly);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  auto fail = [&](const std::string& cause) {
    return core::Error::New("listen tcp " + std::string(address) + ": " + cause);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  auto impl = std::make_unique<Impl>(std::move(options));
  error_code ec;
  tcp::endpoint ep;
  try {
    unsigned long p = std::stoul(port);
    if (p > 65535) return fail("invalid port");
    auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      addr = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(addr, static_cast<unsigned short>(p));
  } catch (const std::exception&) {
    return fail("invalid port \"" + port + "\"");
  }
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  if (auto bound = impl->acceptor.local_endpoint(ec); !ec) {
    impl->address = EndpointText(bound);
  } else {
    impl->address = std::string(address);
  }
  if (impl->options.tls != nullptr) {
    impl->ssl.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl->ssl) return fail("making the TLS context");
    SSL_CTX* ctx = impl->ssl.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A client that closes without a close_notify has ended the stream, as with a plain socket.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    // An idle connection keeps no record buffers; writes go out as far as the socket takes them.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    impl->options.tls->InstallOn(ctx);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Impl& s = *impl_;
  (void)Shutdown(core::Context::Clock::now());
  // Taken-over connections end with the server: their streams fail from here on.
  Impl::CloseAll(s.mu, s.taken, false);
  s.pool.Stop();
  s.work.clear();
  for (auto& loop : s.loops) loop->stop();
  for (auto& t : s.ioThreads) t.join();
}

std::string Server::Addr() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
  if (addr.is_v6() && addr.to_v6().is_unspecified()) return "[::]:" + std::to_string(ep.port());
  return EndpointText(tcp::endpoint(addr, ep.port()));
}

void Server::Start(Handler handler, InlineFilter runsInline) {
  impl_->handler = std::move(handler);
  impl_->runsInline = std::move(runsInline);
  for (auto& loop : impl_->loops) impl_->work.push_back(asio::make_work_guard(*loop));
  impl_->Accept();
  for (auto& loop : impl_->loops)
    impl_->ioThreads.emplace_back([impl = impl_.get(), l = loop.get()]() { impl->RunLoop(*l); });
}

core::Error Server::Wait(const core::Context& ctx) {
  Impl& s = *impl_;
  auto hook = ctx.OnDone([&s]() {
    { std::lock_guard lock(s.mu); }
    s.changed.notify_all();
  });
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.listenerEnded || ctx.Done(); });
  return s.listenerErr;
}

size_t Server::Active() const { return impl_->active; }

core::Error Server::Shutdown(core::Context::Clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return {};
    s.stopped = s.shutting = true;
    s.listenerEnded = true;
  }
  s.changed.notify_all();
  if (s.ioThreads.empty()) {
    error_code ec;
    s.acceptor.close(ec);
    return {};
  }
  asio::post(s.ioc, [&s]() {
    error_code ec;
    s.acceptor.close(ec);
  });
  s.CloseConnections(true);
  core::Error result;
  std::unique_lock lock(s.mu);
  if (!s.changed.wait_until(lock, deadline, [&] { return s.active == 0; })) {
    result = core::Error::New("httpserver: shutdown deadline passed with " + std::to_string(s.active.load()) +
                              " requests running");
    lock.unlock();
    // Past the deadline the connections close, which ends their requests' contexts, so the
    // handlers' calls and writes fail and they return.
    s.CloseConnections(false);
    lock.lock();
    s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.active == 0; });
  }
  return result;
}

}  // namespace varnel::httpserver
