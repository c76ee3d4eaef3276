/*
 * Moves raft messages and read probes between nodes as length-prefixed frames. Send queues a
 * message on one of a peer's lanes; the lane's thread dials when needed, opens the connection with
 * a hello, writes the frame and reports the outcome through the done callback. In the other
 * direction an accept thread starts one thread per connection, which reads the hello and then
 * passes decoded frames to the attached handlers. Where locks nest, `mu` is taken before a lane's
 * own mutex, and done callbacks run with neither held. After Start, Close has to stop and join
 * these threads before the object goes away.
 */
#include "internal/raft/transport.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/raft/message_codec.h"

namespace varnel::raft {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLanes = 4;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);

// Each lane has its own connection, so a long snapshot transfer does not hold up votes or appends.
// Messages keep their order within a lane but not between lanes. The result indexes Peer::lanes
// and must stay below kLanes.
int LaneOf(int message_type) {
  switch (message_type) {
    case RAFT_IO_APPEND_ENTRIES:
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      return 0;
    case RAFT_IO_INSTALL_SNAPSHOT:
      return 2;
    case kReadProbe:
    case kReadProbeAnswer:
      return 3;
    default:
      return 1;
  }
}

// Transport threads write to sockets whose peer may be gone: EPIPE is an error to report, not a
// signal that ends the process.
void BlockSigpipe() {
  // The mask belongs to the calling thread, which is why each thread function here starts with
  // this call.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string FrameHeader(size_t n) {
  std::string h(4, '\0');
  // Most significant byte first: a body of 258 bytes gives 00 00 01 02, which ReadFrames turns
  // back into 258.
  for (int i = 0; i < 4; i++) h[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  return h;
}

}  // namespace

struct Transport::Impl {
  struct Item {
    std::string body;
    // Called once per item, with 0 when the frame was written or a raft error code. Zero does not
    // mean that the peer has processed the message.
    Done done;
  };

  struct Lane {
    Impl* impl = nullptr;
    std::string address;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> queue;
    bool stop = false;
    Conn* live = nullptr;  // under mu, for Shutdown from other threads
    std::thread thread;

    // Lane thread only.
    std::unique_ptr<Conn> conn;
    // Starts at the clock's epoch, so the first message dials without waiting.
    Clock::time_point retry_at{};
    std::chrono::milliseconds backoff{0};
  };

  struct Peer {
    std::string address;
    std::array<std::unique_ptr<Lane>, kLanes> lanes;
  };

  struct InboundConn {
    std::unique_ptr<Conn> conn;
    std::thread thread;
    // Set as the last step of Serve, so Reap's join does not wait on a connection that is still
    // being read.
    std::atomic<bool> done{false};
  };

  std::unique_ptr<StreamLayer> layer;
  TransportOptions options;

  std::mutex mu;
  bool started = false;
  bool closed = false;
  // Written in Start before Send accepts anything. Lanes do not exist until then, so their threads
  // read it without a lock.
  std::string hello;
  std::map<raft_id, std::unique_ptr<Peer>> peers;
  std::vector<std::unique_ptr<Peer>> retired;
  std::list<std::unique_ptr<InboundConn>> inbound;
  std::thread accept_thread;

  std::mutex handler_mu;
  Inbound handler;
  ProbeInbound probe_handler;

  // ---- outbound ----

  static void FailAll(std::deque<Item>& items, int status) {
    for (auto& item : items) item.done(status);
    items.clear();
  }

  void StopLane(Lane& lane) {
    std::lock_guard lock(lane.mu);
    lane.stop = true;
    // `live` is cleared under the same mutex before its connection is destroyed, so the pointer is
    // valid here. Shutting the connection down breaks a write that the lane thread is blocked in.
    if (lane.live != nullptr) lane.live->Shutdown();
    lane.cv.notify_all();
  }

  int Deliver(Lane& lane, const std::string& body) {
    if (!lane.conn) {
      // While the backoff runs, messages fail at once instead of piling up behind a dial.
      if (Clock::now() < lane.retry_at) return RAFT_NOCONNECTION;
      auto conn = layer->Dial(lane.address, options.io_timeout);
      if (conn.ok()) {
        // The hello must come before any frame, since the receiver reads it first. If writing it
        // fails, that counts as a failed dial.
        auto err = (*conn)->WriteFull(hello, options.io_timeout);
        if (!err) {
          lane.conn = std::move(*conn);
          std::lock_guard lock(lane.mu);
          lane.live = lane.conn.get();
          // StopLane may have run during the dial, when `live` was still null; shutting down here
          // makes the write below fail.
          if (lane.stop) lane.live->Shutdown();
        }
      }
      if (!lane.conn) {
        // Successive failures wait 100, 200, 400, 800 and 1600 ms, then 2 s each time. A
        // connection that gets its hello out resets this to 0.
        lane.backoff = lane.backoff.count() == 0 ? kFirstBackoff : std::min<std::chrono::milliseconds>(lane.backoff * 2, kMaxBackoff);
        lane.retry_at = Clock::now() + lane.backoff;
        return RAFT_NOCONNECTION;
      }
      lane.backoff = std::chrono::milliseconds(0);
    }
    // One write per frame: a header on its own would be a segment and a wake-up of its own.
    std::string frame = FrameHeader(body.size());
    frame.append(body);
    auto err = lane.conn->WriteFull(frame, options.io_timeout);
    if (err) {
      {
        std::lock_guard lock(lane.mu);
        // Must precede the reset below, or StopLane could reach a destroyed connection. This frame
        // is not sent again; the next message dials anew.
        lane.live = nullptr;
      }
      lane.conn.reset();
      return RAFT_NOCONNECTION;
    }
    return 0;
  }

  void RunLane(Lane& lane) {
    BlockSigpipe();
    for (;;) {
      Item item;
      {
        std::unique_lock lock(lane.mu);
        lane.cv.wait(lock, [&] { return lane.stop || !lane.queue.empty(); });
        // Stopping wins over queued work: what is left in the queue is cancelled after the loop
        // instead of being sent.
        if (lane.stop) break;
        item = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      // Runs without the lane's mutex, so Send can go on queueing during a slow dial or write.
      int status = Deliver(lane, item.body);
      item.done(status);
    }
    std::deque<Item> rest;
    {
      std::lock_guard lock(lane.mu);
      rest.swap(lane.queue);
      lane.live = nullptr;
    }
    lane.conn.reset();
    FailAll(rest, RAFT_CANCELED);
  }

  std::unique_ptr<Peer> NewPeer(const std::string& address) {
    auto peer = std::make_unique<Peer>();
    peer->address = address;
    for (auto& lane : peer->lanes) {
      lane = std::make_unique<Lane>();
      lane->impl = this;
      lane->address = address;
      // The raw pointer stays valid because the lane lives on the heap and retired peers are kept
      // until their threads have been joined.
      Lane* l = lane.get();
      lane->thread = std::thread([this, l] { RunLane(*l); });
    }
    return peer;
  }

  // ---- inbound ----

  void Serve(InboundConn* in) {
    BlockSigpipe();
    Conn& conn = *in->conn;
    auto timeout = options.io_timeout;
    raft_id from = 0;
    std::string from_address;
    // Errors test true, so `!` means success here. The handshake runs on this connection's own
    // thread, so a slow peer does not delay accepting others.
    if (!layer->Handshake(conn, timeout)) {
      std::string fixed(kHelloFixed, '\0');
      if (!conn.ReadFull(fixed.data(), fixed.size(), timeout)) {
        auto n = HelloAddressLength(fixed);
        if (n.ok()) {
          // The fixed part tells how long the address is; the full hello is put together in one
          // string because DecodeHello takes it whole.
          std::string hello_msg = fixed + std::string(*n, '\0');
          if (!conn.ReadFull(hello_msg.data() + kHelloFixed, *n, timeout)) {
            if (auto hello = DecodeHello(hello_msg); hello.ok()) {
              from = hello->id;
              from_address = hello->address;
              ReadFrames(conn, from, from_address);
            }
          }
        }
      }
    }
    in->done = true;
  }

  // Frames as they arrive, read in chunks: a burst of frames costs one read, not two per frame.
  class FrameReader {
   public:
    FrameReader(Conn& conn, std::chrono::milliseconds timeout) : conn_(conn), timeout_(timeout) {}
    size_t buffered() const { return end_ - start_; }
    // Holds at least `need` unread bytes, reading more as needed.
    core::Error Fill(size_t need) {
      if (buffered() >= need) return {};
      if (start_ > 0) {
        // Unread bytes move to the front to make room: with start 100 and end 130, the 30 bytes
        // end up at 0 to 30.
        std::memmove(buf_.data(), buf_.data() + start_, buffered());
        end_ -= start_;
        start_ = 0;
      }
      if (buf_.size() < need) buf_.resize(std::max(need, kChunk));
      while (end_ < need) {
        // Asks for all the free room, not just `need`, so it may bring in the following frames as
        // well.
        auto got = conn_.ReadSome(buf_.data() + end_, buf_.size() - end_, timeout_);
        if (!got.ok()) return got.error();
        end_ += *got;
      }
      return {};
    }
    const char* data() const { return buf_.data() + start_; }
    void Consume(size_t n) {
      start_ += n;
      // Positions are reset and the buffer is shrunk only once it is empty, so no unread byte is
      // lost.
      if (start_ < end_) return;
      start_ = end_ = 0;
      if (buf_.size() > kChunk) {  // a snapshot's frame does not keep its room for good
        buf_.resize(kChunk);
        buf_.shrink_to_fit();
      }
    }

   private:
    static constexpr size_t kChunk = 64 * 1024;
    Conn& conn_;
    std::chrono::milliseconds timeout_;
    std::string buf_ = std::string(kChunk, '\0');
    size_t start_ = 0;
    size_t end_ = 0;
  };

  void ReadFrames(Conn& conn, raft_id from, const std::string& from_address) {
    FrameReader in(conn, options.io_timeout);
    for (;;) {
      // Between frames the connection may idle without limit; within one, the idle limit holds.
      if (in.buffered() == 0 && !conn.WaitReadable()) return;
      if (in.Fill(4)) return;
      const auto* h = reinterpret_cast<const unsigned char*>(in.data());
      // The bytes are read as unsigned, since a negative char would spoil the shifted sum.
      std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
      // Tested before Fill makes room for the body, so the length a peer announces cannot grow the
      // buffer past the frame limit.
      if (n == 0 || n > kMaxFrameBody) return;
      if (in.Fill(4 + size_t{n})) return;
      // Uses data() again because the second Fill may have moved the bytes, which leaves `h`
      // pointing at the wrong place.
      std::string body(in.data() + 4, n);
      in.Consume(4 + size_t{n});
      if (IsReadProbeFrame(body)) {
        auto probe = DecodeReadProbe(body);
        if (!probe.ok()) return;
        std::lock_guard lock(handler_mu);
        if (probe_handler) probe_handler(from, from_address, *probe);
        continue;
      }
      raft_message message;
      if (DecodeMessage(body, &message)) return;  // a peer that sends garbage loses its connection
      body.clear();
      body.shrink_to_fit();
      // Handlers run one at a time across all connections. They must not call Attach, AttachProbes
      // or Detach, which take this same mutex.
      std::lock_guard lock(handler_mu);
      if (handler) {
        handler(from, from_address, &message);
      } else {
        // With no handler attached, the decoded message has to be released here.
        FreeMessage(&message);
      }
    }
  }

  void Reap() {
    // The caller holds `mu`, which guards the list.
    for (auto it = inbound.begin(); it != inbound.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = inbound.erase(it);
      } else {
        ++it;
      }
    }
  }

  void RunAccept() {
    BlockSigpipe();
    for (;;) {
      auto conn = layer->Accept();
      if (!conn.ok()) return;
      std::lock_guard lock(mu);
      if (closed) return;
      Reap();
      // Finished connections were reaped just above and do not count. Going on to the next round
      // destroys `conn`.
      if (inbound.size() >= options.max_inbound) continue;  // dropped: the peer will retry
      auto in = std::make_unique<InboundConn>();
      in->conn = std::move(*conn);
      InboundConn* raw = in.get();
      in->thread = std::thread([this, raw] { Serve(raw); });
      inbound.push_back(std::move(in));
    }
  }
};

Transport::Transport(std::unique_ptr<StreamLayer> layer, TransportOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->layer = std::move(layer);
  impl_->options = options;
}

// Close joins the threads; destroying a std::thread that is still joinable would end the process.
Transport::~Transport() { Close(); }

std::string Transport::Addr() const { return impl_->layer->Addr(); }

void Transport::Start(raft_id self_id, std::string self_address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->closed) return;
  impl_->started = true;
  impl_->hello = EncodeHello(self_id, self_address);
  impl_->accept_thread = std::thread([this] { impl_->RunAccept(); });
}

void Transport::Attach(Inbound handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->handler = std::move(handler);
}

void Transport::AttachProbes(ProbeInbound handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->probe_handler = std::move(handler);
}

void Transport::Detach() {
  {
    std::lock_guard lock(impl_->handler_mu);
    // Taking the mutex waits for a running handler, so the old one is not called after this block.
    impl_->handler = nullptr;
  }
  std::vector<std::deque<Impl::Item>> failed;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, peer] : impl_->peers) {
      for (auto& lane : peer->lanes) {
        std::lock_guard lane_lock(lane->mu);
        failed.emplace_back();
        // Takes just what is still queued. An item that a lane thread has already removed gets its
        // done call from that thread.
        failed.back().swap(lane->queue);
      }
    }
  }
  for (auto& items : failed) Impl::FailAll(items, RAFT_CANCELED);
}

void Transport::Send(raft_id to, const std::string& dial_address, int message_type, std::string body, Done done) {
  std::deque<Impl::Item> evicted;
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed || !impl_->started) {
      // Released first, so the callback may call Send again without locking itself out.
      lock.unlock();
      done(RAFT_CANCELED);
      return;
    }
    auto& peer = impl_->peers[to];
    if (peer && peer->address != dial_address) {
      // The member moved: retire the old lanes (joined at Close) and start afresh.
      for (auto& lane : peer->lanes) impl_->StopLane(*lane);
      // The move leaves the map entry null, which makes the next statement create a new peer for
      // the new address.
      impl_->retired.push_back(std::move(peer));
    }
    if (!peer) peer = impl_->NewPeer(dial_address);
    auto& lane = *peer->lanes[static_cast<size_t>(LaneOf(message_type))];
    std::lock_guard lane_lock(lane.mu);
    lane.queue.push_back(Impl::Item{std::move(body), std::move(done)});
    // The oldest items go first: with a limit of 3, a fourth message pushes out the front one,
    // which fails with RAFT_NOCONNECTION once the locks are released.
    while (lane.queue.size() > impl_->options.max_queued) {
      evicted.push_back(std::move(lane.queue.front()));
      lane.queue.pop_front();
    }
    lane.cv.notify_one();
  }
  Impl::FailAll(evicted, RAFT_NOCONNECTION);
}

// Must not be called from a handler or a done callback running on one of these threads, because
// the thread would then join itself.
void Transport::Close() {
  std::vector<Impl::Lane*> lanes;
  std::list<std::unique_ptr<Impl::InboundConn>> inbound;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // Makes the blocked Accept return, so that the join below can finish.
    impl_->layer->Close();
    for (auto& [id, peer] : impl_->peers) {
      for (auto& lane : peer->lanes) lanes.push_back(lane.get());
    }
    for (auto& peer : impl_->retired) {
      for (auto& lane : peer->lanes) lanes.push_back(lane.get());
    }
    for (auto& in : impl_->inbound) in->conn->Shutdown();
  }
  // Joined without holding `mu`, because RunAccept takes it after each accepted connection.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  // All lanes are told to stop before the first join, so they wind down together. Their pointers
  // stay valid, since Send adds or retires no peer once `closed` is set.
  for (auto* lane : lanes) impl_->StopLane(*lane);
  for (auto* lane : lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  {
    std::lock_guard lock(impl_->mu);
    inbound.swap(impl_->inbound);
  }
  for (auto& in : inbound) {
    in->conn->Shutdown();
    if (in->thread.joinable()) in->thread.join();
  }
}

}  // namespace varnel::raft
