// Moving data to another Comb's keeperd: the senders of the three client streams (an image, a jail
// template's zfs send stream, a VM snapshot's zfs send stream) and the client end of a VM console
// tunnel. PeerReporter implements the transfer interfaces; the Server finds them on its peer client
// and refuses a push when they are not there.
//
// A transfer (SendTransfer, transfer_sender.h): the metadata frame, then one chunk frame per read
// of the source into one read buffer of kTransferReadSize bytes (each chunk a copy of exactly the
// bytes that read returned), then the sending side closed and the receiver's one answer read. A
// non-empty `error` in that answer is the receiver's refusal, also when the receiver answered
// before the data was through. A source that fails abandons the call without closing the sending
// side, so the receiver sees a broken stream rather than a short complete one. The source is read
// to its end and not closed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/managerrpc/client.h"

namespace varnel::manager {

inline constexpr std::size_t kTransferReadSize = 262144;

// The texts of one kind of transfer, each given the peer address first.
struct TransferTexts {
  const char* open;      // "opening upload stream to %s"
  const char* metadata;  // "sending upload metadata to %s"
  const char* data;      // "sending upload data to %s"
  const char* close;     // "closing upload stream to %s"
  const char* rejected;  // "%s rejected the upload"
  const char* read;      // "reading local file for upload to %s"
};

extern const TransferTexts kUploadTexts;
extern const TransferTexts kJailTemplateTexts;
extern const TransferTexts kVMSnapshotTexts;

// "<text with the address>: <cause>", the cause kept.
core::Error TransferError(const char* text, const std::string& address, const core::Error& cause);
// "<address> rejected the ...: <refusal>".
core::Error TransferRefused(const char* text, const std::string& address, const std::string& refusal);

// The image and template senders of the peer client.
class PeerTransfers {
 public:
  virtual ~PeerTransfers() = default;
  // Only the first comment is sent; none sends an empty one.
  virtual core::Error UploadISO(const PeerCall& call, const std::string& address, const std::string& name,
                                const std::string& expected_sha256, core::Reader& data,
                                const std::vector<std::string>& comments = {}) = 0;
  virtual core::Error PushJailTemplate(const PeerCall& call, const std::string& address, const std::string& name,
                                       core::Reader& data) = 0;
};

// The VM snapshot sender of the peer client.
class VMSnapshotTransfer {
 public:
  virtual ~VMSnapshotTransfer() = default;
  virtual core::Error PushVMSnapshot(const PeerCall& call, const std::string& address, const std::string& id,
                                     const std::string& physical_id, const std::string& snapshot_name,
                                     core::Reader& data) = 0;
};

// A byte stream to a VM's console on another Comb, over its keeperd's ProxyVMConsole. One task may
// Read while another Writes; Close, from either, makes both fail from then on. The tunnel lasts
// while the context it was opened under does.
class ConsoleTunnel {
 public:
  ConsoleTunnel(std::unique_ptr<managerrpc::ManagerServiceClient> conn,
                std::unique_ptr<managerrpc::ProxyVMConsoleClient> stream, core::CancelFunc cancel);
  ~ConsoleTunnel();
  ConsoleTunnel(const ConsoleTunnel&) = delete;
  ConsoleTunnel& operator=(const ConsoleTunnel&) = delete;

  // Bytes already received first; then the next data frame. 0 once the peer ended the call
  // successfully; its failure otherwise; "remote VM console: <text>" for an error frame and
  // "remote VM console sent an invalid frame" for anything else.
  core::Result<size_t> Read(char* buf, size_t n);
  // One data frame with exactly these bytes (callers pass non-empty runs).
  core::Result<size_t> Write(std::string_view data);
  core::Error Close();

 private:
  std::unique_ptr<managerrpc::ManagerServiceClient> conn_;
  std::unique_ptr<managerrpc::ProxyVMConsoleClient> stream_;
  core::CancelFunc cancel_;
  std::string read_;  // received, not yet read; touched by Read alone
};

}  // namespace varnel::manager
