// Test doubles for the data handlers: a server stream that serves scripted frames and keeps what
// the handler sent, and an in-memory ZFS store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/manager/data_stores.h"
#include "internal/managerrpc/errors.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager::testing {

// RecvMsg and SendMsg take the same lock, so a handler may receive and send on different threads.
// Add, Answer and the public fields take none: script the stream before the handler runs and look
// at the results after it returns.
class ScriptedStream : public managerrpc::ServerStream {
 public:
  // Frames handed out in order; then `end` (the client's end of stream when empty).
  template <class Frame>
  ScriptedStream& Add(const Frame& f) {
    // Each frame is copied to the heap under its own type, so metadata and chunk frames of
    // different message types can share one list.
    frames_.push_back(std::make_unique<Frame>(f));
    return *this;
  }
  // Returned by every receive after the last frame, not just the first. Set it to an error to play
  // a stream that breaks off.
  core::Error end;
  std::vector<std::string> sent;  // serialized frames the handler sent
  int received = 0;               // frames the handler took

  const managerrpc::CallContext& call() const override { return call_; }
  void set_call(managerrpc::CallContext c) override { call_ = std::move(c); }
  core::Error RecvMsg(google::protobuf::Message* m) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ < frames_.size()) {
      // CopyFrom needs both messages to be of the same type, so a script must add the type the
      // handler receives into.
      m->CopyFrom(*frames_[next_++]);
      ++received;
      return core::Error();
    }
    return end ? end : managerrpc::ErrEndOfStream();
  }
  core::Error SendMsg(const google::protobuf::Message& m) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept as bytes, so answers of different types fit in one list and the handler may reuse its
    // message afterwards.
    sent.push_back(m.SerializeAsString());
    return core::Error();
  }
  // Parses the i-th sent frame as Frame. When fewer were sent it returns a default message, so a
  // test sees empty fields and not an out-of-range access.
  template <class Frame>
  Frame Answer(size_t i = 0) {
    Frame f;
    if (i < sent.size()) f.ParseFromString(sent[i]);
    return f;
  }

 private:
  std::mutex mu_;
  managerrpc::CallContext call_;
  std::vector<std::unique_ptr<google::protobuf::Message>> frames_;
  size_t next_ = 0;
};

// Datasets and snapshots as names; a receive stores its whole input as the snapshot's content.
class FakeZFS : public ZFSStore, public VMSnapshotStore {
 public:
  std::set<std::string> datasets;
  std::map<std::string, std::string> snapshots;  // "ds@snap" -> content
  // Changes and sends in the order they were made. Plain queries are not logged, and neither is a
  // receive whose input failed.
  std::vector<std::string> calls;
  core::Error receiveError;        // a receive that fails after reading its input
  std::string leaveOnFailure;      // ... leaving this snapshot behind

  core::Error CreateSnapshot(const core::Context&, std::string_view s) override {
    calls.push_back("snapshot " + std::string(s));
    // Replaces the content of a snapshot that already has this name; a duplicate is no error here.
    snapshots[std::string(s)] = "";
    return core::Error();
  }
  core::Result<bool> DatasetExists(const core::Context&, std::string_view n) override {
    return datasets.count(std::string(n)) > 0;
  }
  core::Error DestroyDataset(const core::Context&, std::string_view n) override {
    // Datasets and snapshots log the same word, and the "@" in the name tells them apart.
    // Destroying a dataset leaves its entries in `snapshots`.
    calls.push_back("destroy " + std::string(n));
    datasets.erase(std::string(n));
    return core::Error();
  }
  core::Error DestroySnapshot(const core::Context&, std::string_view s) override {
    calls.push_back("destroy " + std::string(s));
    snapshots.erase(std::string(s));
    return core::Error();
  }
  core::Result<std::string> GetProperty(const core::Context&, std::string_view, std::string_view) override {
    // The same value for every dataset and property.
    return std::string("1.5G");
  }
  core::Result<std::vector<std::string>> ListDatasets(const core::Context&) override {
    return std::vector<std::string>(datasets.begin(), datasets.end());
  }
  core::Result<std::vector<std::string>> ListSnapshots(const core::Context&, std::string_view n) override {
    std::vector<std::string> out;
    // The "@" belongs to the prefix so that "vm1" does not also match "vm10@daily". What follows
    // it is returned: "vm1@daily" gives "daily".
    const std::string prefix = std::string(n) + "@";
    for (const auto& [k, v] : snapshots) {
      if (k.rfind(prefix, 0) == 0) out.push_back(k.substr(prefix.size()));
    }
    return out;
  }
  core::Result<std::vector<std::string>> ListTemplateNames(const core::Context&) override {
    return std::vector<std::string>{};
  }
  core::Error Receive(const core::Context& ctx, std::string_view n, core::Reader& in) override {
    return Store(ctx, n, in, "receive ");
  }
  core::Error RollbackSnapshot(const core::Context&, std::string_view s) override {
    calls.push_back("rollback " + std::string(s));
    return core::Error();
  }
  // Defined below StringStream, since its body needs that type complete.
  core::Result<std::unique_ptr<zfs::Stream>> Send(const core::Context&, std::string_view s) override;
  core::Error SetProperty(const core::Context&, std::string_view n, std::string_view p, std::string_view v) override {
    calls.push_back("set " + std::string(p) + "=" + std::string(v) + " " + std::string(n));
    return core::Error();
  }
  core::Error ReceiveForce(const core::Context& ctx, std::string_view n, core::Reader& in) override {
    return Store(ctx, n, in, "receive -F ");
  }
  core::Result<bool> SnapshotExists(const core::Context&, std::string_view s) override {
    return snapshots.count(std::string(s)) > 0;
  }

  // The name and content of the last receive.
  std::string received;

 private:
  // Shared by both receives, which differ only in the logged text. The input is read to its end
  // before anything is recorded, so a read error leaves `calls`, `received` and `datasets` as they
  // were.
  core::Error Store(const core::Context&, std::string_view n, core::Reader& in, const std::string& what) {
    std::string all;
    char buf[4096];
    for (;;) {
      auto k = in.Read(buf, sizeof buf);
      if (!k.ok()) return k.error();
      // A read of zero bytes is the end of the input.
      if (*k == 0) break;
      all.append(buf, *k);
    }
    calls.push_back(what + std::string(n));
    // Set before receiveError is looked at, so a test can check what was read even when the
    // receive fails.
    received = std::string(n) + ":" + all;
    if (receiveError) {
      // Plays a receive that fails but leaves a partial result, which the caller may have to clean
      // up. The dataset itself is not added on this path.
      if (!leaveOnFailure.empty()) snapshots[leaveOnFailure] = all;
      return receiveError;
    }
    datasets.insert(std::string(n));
    return core::Error();
  }
};

// A send stream over a string in memory. Close only raises the flag, and reading does not depend
// on it.
class StringStream : public zfs::Stream {
 public:
  // *closed (when given) is set by Close, and outlives the stream.
  explicit StringStream(std::string s, bool* closed = nullptr) : r_(std::move(s)), closed_(closed) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  core::Error Close() override {
    if (closed_ != nullptr) *closed_ = true;
    return core::Error();
  }

 private:
  core::StringReader r_;
  bool* closed_;
};

inline core::Result<std::unique_ptr<zfs::Stream>> FakeZFS::Send(const core::Context&, std::string_view s) {
  calls.push_back("send " + std::string(s));
  // The lookup with [] adds a missing snapshot with empty content. Sending an unknown name
  // therefore yields an empty stream, and SnapshotExists reports that name from then on.
  return std::unique_ptr<zfs::Stream>(std::make_unique<StringStream>(snapshots[std::string(s)]));
}

}  // namespace varnel::manager::testing
