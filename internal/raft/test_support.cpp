/*
 * Gives the raft tests their shared helpers: temporary directories, certificates made with the
 * openssl command, a polling wait and a counter as state machine. MakePki must come before Leaf,
 * which signs with the CA files it left in the directory. CounterFsm carries its total and last
 * index through a snapshot body and back, so a test can compare the state on both sides.
 */
#include "internal/raft/test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace varnel::raft::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "raft-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
  // writable buffer.
  char* made = mkdtemp(tmpl.data());
  path_ = made != nullptr ? made : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {
void Run(const std::string& command) {
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) std::fprintf(stderr, "command failed: %s\n", command.c_str());
}
}  // namespace

Pki MakePki(const std::string& dir, const std::string& ca_name) {
  Pki pki;
  pki.dir = dir;
  pki.ca = dir + "/" + ca_name + ".pem";
  // -nodes leaves the key without a passphrase, so that openssl does not stop to ask for one. The
  // key goes beside the certificate under the same base name, where Leaf looks for it.
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + ca_name +
      " -keyout " + dir + "/" + ca_name + ".key -out " + pki.ca +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  return pki;
}

void Pki::Leaf(const std::string& name, const std::string& san, std::string* cert, std::string* key) const {
  *cert = dir + "/" + name + ".pem";
  *key = dir + "/" + name + ".key";
  std::string csr = dir + "/" + name + ".csr";
  std::string ext = dir + "/" + name + ".ext";
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + *key +
      " -out " + csr);
  // openssl x509 -req does not by default copy extensions from the request, so the subject names
  // and usages are given in a file at signing. Both usages are listed so that one certificate
  // serves either end of a mutual TLS connection.
  FILE* f = std::fopen(ext.c_str(), "w");
  std::fprintf(f, "subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\nkeyUsage=digitalSignature\n", san.c_str());
  std::fclose(f);
  // Swaps the four characters of ".pem" for ".key": "/tmp/x/ca.pem" gives "/tmp/x/ca.key".
  std::string ca_key = ca.substr(0, ca.size() - 4) + ".key";
  Run("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + ca_key + " -CAcreateserial -days 2 -extfile " +
      ext + " -out " + *cert);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts; a limit of 0 tests it exactly once.
  return done();
}

// Adds the command, a decimal number, and returns the new total: 5 with "-2" gives 3. An index
// that repeats or goes back clears ordered_, and later good entries do not set it again.
std::any CounterFsm::Apply(std::uint64_t index, std::string_view command) {
  if (index <= last_index_) ordered_ = false;
  last_index_ = index;
  value_ += std::stoll(std::string(command.empty() ? "0" : command));
  return value_.load();
}

namespace {
// Holds copies, so entries applied after the snapshot was taken do not change what Persist writes.
// The body is the total, a space and the index, such as "12 7".
class CounterSnapshot : public StateMachine::Snapshot {
 public:
  CounterSnapshot(long long value, std::uint64_t index) : value_(value), index_(index) {}
  core::Result<std::string> Persist() override { return std::to_string(value_) + " " + std::to_string(index_); }

 private:
  long long value_;
  std::uint64_t index_;
};
}  // namespace

std::unique_ptr<StateMachine::Snapshot> CounterFsm::TakeSnapshot() {
  return std::make_unique<CounterSnapshot>(value_.load(), last_index_.load());
}

// Reads back what CounterSnapshot wrote; a body without a space is refused before anything
// changes. After "12 7" the total is 12 and the last index 7, so applying entry 7 again would
// count as out of order while 8 would not.
core::Error CounterFsm::Restore(std::string_view body) {
  std::string text(body);
  auto space = text.find(' ');
  if (space == std::string::npos) return core::Error::New("bad counter snapshot");
  value_ = std::stoll(text.substr(0, space));
  last_index_ = std::stoull(text.substr(space + 1));
  restores_++;
  return core::Error();
}

}  // namespace varnel::raft::testing
