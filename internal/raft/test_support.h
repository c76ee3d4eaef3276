// Helpers for this package's tests: scratch directories, certificates made with the openssl
// command line, a counter state machine and bounded waits.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/raft/consensus.h"

namespace varnel::raft::testing {

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA and leaf certificates signed by it, valid for server and client authentication.
struct Pki {
  std::string dir;
  std::string ca;  // CA certificate file
  // Makes "<name>.pem" and "<name>.key" for the subject alternative names (e.g. "IP:127.0.0.1").
  void Leaf(const std::string& name, const std::string& san, std::string* cert, std::string* key) const;
};
Pki MakePki(const std::string& dir, const std::string& ca_name);

// Polls `done` every 10 ms until it holds or `limit` passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The sum of every applied command (a decimal number), with the indexes it saw.
class CounterFsm : public StateMachine {
 public:
  std::any Apply(std::uint64_t index, std::string_view command) override;
  std::unique_ptr<Snapshot> TakeSnapshot() override;
  core::Error Restore(std::string_view body) override;

  long long value() const { return value_.load(); }
  std::uint64_t last_index() const { return last_index_.load(); }
  int restores() const { return restores_.load(); }
  // Every index applied was larger than the one before.
  bool ordered() const { return ordered_.load(); }

 private:
  std::atomic<long long> value_{0};
  std::atomic<std::uint64_t> last_index_{0};
  std::atomic<int> restores_{0};
  std::atomic<bool> ordered_{true};
};

}  // namespace varnel::raft::testing
