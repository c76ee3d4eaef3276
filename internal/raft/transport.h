// The peer transport: carries libraft's messages between nodes over a StreamLayer (plain TCP or
// mutual TLS).
//
// Outbound, each peer has a pool of at most 4 connections, one per lane: the replication stream
// (append entries and their results), elections (votes, timeout-now), bulk snapshot installs and
// leadership probes, so that a large snapshot never holds up heartbeats or votes, each lane keeps
// its messages in order, and a peer that does not know the probes drops only their connection. A lane dials on demand, backs off after a failed dial and fails the messages it cannot
// deliver with RAFT_NOCONNECTION. Inbound, each accepted connection has a reader that decodes
// frames and hands them to the handler. Every network operation is limited to the I/O timeout.
//
// Threads: Send and Close may be called from any thread; completion callbacks and the inbound
// handler run on transport threads, so their users post onward to their own loop.
#pragma once

#include "internal/raft/libraft.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/error.h"
#include "internal/raft/message_codec.h"
#include "internal/raft/stream.h"

namespace varnel::raft {

struct TransportOptions {
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
  // Queued messages per lane beyond which the oldest are failed.
  size_t max_queued = 256;
  // Most inbound connections served at once.
  size_t max_inbound = 64;
};

class Transport {
 public:
  // A decoded inbound message; the handler owns its libraft-heap memory (FreeMessage when unused).
  using Inbound = std::function<void(raft_id from, const std::string& from_address, raft_message* message)>;
  using Done = std::function<void(int status)>;
  // A decoded leadership probe or answer (message_codec.h).
  using ProbeInbound = std::function<void(raft_id from, const std::string& from_address, const ReadProbe& probe)>;

  Transport(std::unique_ptr<StreamLayer> layer, TransportOptions options = {});
  ~Transport();  // Close()

  // The address peers reach us at (the listener's).
  std::string Addr() const;

  // Starts accepting. `self_id` and `self_address` (libraft's address text) go into the hello of
  // every outbound connection. Messages received while no handler is attached are dropped.
  void Start(raft_id self_id, std::string self_address);
  void Attach(Inbound handler);
  // Where inbound leadership probes and answers go; an empty handler drops them. Once this
  // returns, the handler it replaced runs no more.
  void AttachProbes(ProbeInbound handler);
  // Stops delivering inbound messages and fails every queued outbound one with RAFT_CANCELED;
  // connections stay up for a later Attach.
  void Detach();

  // Queues a frame body for peer `to` at `dial_address` ("host:port"). `done` runs exactly once.
  void Send(raft_id to, const std::string& dial_address, int message_type, std::string body, Done done);

  // Stops everything; queued messages fail with RAFT_CANCELED. Idempotent.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::raft
