/*
 * Streams ISO images, jail templates and VM snapshots to a peer manager, asks a peer to push one
 * of them to another node, lists the names a peer holds, and tunnels a VM console. A transfer
 * dials the peer, fills in the metadata and hands the opening stream, a table of error texts and
 * the data reader to SendTransfer. Push requests make one unary call over a connection of their
 * own, and an error text inside the answer is turned into an ordinary error. The console tunnel
 * instead takes over the connection it was opened on and keeps it until it is destroyed.
 */
#include "internal/manager/peer_transfer.h"

#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/manager/forward.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/transfer_sender.h"

namespace varnel::manager {

namespace api = rpc::v1;

// The texts go by position: opening, metadata, data, closing, rejection, and reading the local
// source. Each needs a "%s" for the peer's address, because WithAddress relies on finding one.
const TransferTexts kUploadTexts = {
    "opening upload stream to %s",   "sending upload metadata to %s", "sending upload data to %s",
    "closing upload stream to %s",   "%s rejected the upload",        "reading local file for upload to %s"};
const TransferTexts kJailTemplateTexts = {
    "opening jail-template stream to %s", "sending jail-template metadata to %s", "sending jail-template data to %s",
    "closing jail-template stream to %s", "%s rejected the jail template",       "reading zfs send stream for %s"};
const TransferTexts kVMSnapshotTexts = {
    "opening VM-snapshot stream to %s", "sending VM-snapshot metadata to %s", "sending VM-snapshot data to %s",
    "closing VM-snapshot stream to %s", "%s rejected the VM snapshot",       "reading zfs send stream for %s"};

namespace {

// Replaces the first "%s" by plain text substitution, so a percent sign in the address has no
// effect. A text without "%s" would make replace throw std::out_of_range.
std::string WithAddress(const char* text, const std::string& address) {
  std::string s(text);
  s.replace(s.find("%s"), 2, address);
  return s;
}

// The options of a call made for the caller being served.
managerrpc::CallOptions OptionsFor(const PeerCall& call) {
  managerrpc::CallOptions options;
  // The key is left out altogether when the call is not forwarded, so the peer sees one value or
  // none, not a false one.
  if (call.forwarded) options.metadata.emplace_back(kForwardedMetadataKey, kForwardedMetadataValue);
  return options;
}

// An in-band refusal as an error of exactly its text.
core::Error InBand(const std::string& error) { return error.empty() ? core::Error() : core::Error::New(error); }

}  // namespace

// For a failure with an error behind it: the cause is wrapped under the text rather than flattened
// into a string.
core::Error TransferError(const char* text, const std::string& address, const core::Error& cause) {
  return core::Wrap(WithAddress(text, address), cause);
}

core::Error TransferRefused(const char* text, const std::string& address, const std::string& refusal) {
  return core::Error::New(WithAddress(text, address) + ": " + refusal);
}

// --- PeerReporter's transfers ---------------------------------------------------------------

core::Error PeerReporter::UploadISO(const PeerCall& call, const std::string& address, const std::string& name,
                                    const std::string& expected_sha256, core::Reader& data,
                                    const std::vector<std::string>& comments) {
  // dialed holds the client that the stream runs on, so it must stay in scope until SendTransfer
  // returns. If dialing fails, nothing has been read from data.
  auto dialed = dialOpts(address, true);
  if (!dialed.ok()) return dialed.error();
  api::ISOUploadMetadata meta;
  meta.set_name(name);
  meta.set_expected_sha256(expected_sha256);
  // The metadata has room for one comment: the first is sent, later ones are dropped, and an empty
  // list sends an empty string.
  meta.set_comment(comments.empty() ? std::string() : comments.front());
  // The result of opening the stream is passed on unchecked; SendTransfer has the address and
  // texts needed to report a failure to open.
  return SendTransfer(dialed->client->UploadISO(call.ctx, OptionsFor(call)), address, kUploadTexts, meta, data);
}

core::Error PeerReporter::PushJailTemplate(const PeerCall& call, const std::string& address, const std::string& name,
                                           core::Reader& data) {
  auto dialed = dialOpts(address, true);
  if (!dialed.ok()) return dialed.error();
  api::JailTemplateMetadata meta;
  meta.set_name(name);
  // The call is named from the receiving side, so a push from here is the peer's
  // ReceiveJailTemplate.
  return SendTransfer(dialed->client->ReceiveJailTemplate(call.ctx, OptionsFor(call)), address, kJailTemplateTexts,
                      meta, data);
}

core::Error PeerReporter::PushVMSnapshot(const PeerCall& call, const std::string& address, const std::string& id,
                                         const std::string& physical_id, const std::string& snapshot_name,
                                         core::Reader& data) {
  auto dialed = dialOpts(address, true);
  if (!dialed.ok()) return dialed.error();
  api::VMSnapshotMetadata meta;
  meta.set_id(id);
  meta.set_snapshot_name(snapshot_name);
  meta.set_physical_id(physical_id);
  return SendTransfer(dialed->client->ReceiveVMSnapshot(call.ctx, OptionsFor(call)), address, kVMSnapshotTexts,
                      meta, data);
}

// --- Push requests and listings ---------------------------------------------------------------

namespace {

// One unary call with the own key over a connection of its own.
template <class Req, class Resp>
core::Result<Resp> OwnKeyCall(const PeerReporter& self, const PeerCall& call, const std::string& address,
                              core::Result<Resp> (managerrpc::ManagerServiceClient::*op)(
                                  const core::Context&, const Req&, const managerrpc::CallOptions&),
                              const Req& request) {
  // The connection lasts for this one call: it goes when dialed leaves scope, after the answer has
  // been returned by value.
  auto dialed = self.dialOpts(address, true);
  if (!dialed.ok()) return dialed.error();
  // unique_ptr has no ->* operator, so the client is dereferenced before the member pointer is
  // applied.
  return ((*dialed->client).*op)(call.ctx, request, OptionsFor(call));
}

// Folds two layers into one error. A failed call returns its own error; a call that succeeded is
// still checked for an error text in the answer, and an empty text means success. Resp must have
// an error() field.
template <class Resp>
core::Error ErrorOf(const core::Result<Resp>& answer) {
  return answer.ok() ? InBand(answer->error()) : answer.error();
}

}  // namespace

// address is the node asked to do the pushing. The target is only named in the request by its node
// id and is not contacted from here.
core::Error PeerReporter::RequestISOPush(const PeerCall& call, const std::string& address, const std::string& name,
                                         const std::string& target_node_id) {
  api::PushISOToRequest req;
  req.set_name(name);
  req.set_target_node_id(target_node_id);
  return ErrorOf(OwnKeyCall(*this, call, address, &managerrpc::ManagerServiceClient::PushISOTo, req));
}

core::Error PeerReporter::RequestJailTemplatePush(const PeerCall& call, const std::string& address,
                                                  const std::string& name, const std::string& target_node_id) {
  api::PushJailTemplateToRequest req;
  req.set_name(name);
  req.set_target_node_id(target_node_id);
  return ErrorOf(OwnKeyCall(*this, call, address, &managerrpc::ManagerServiceClient::PushJailTemplateTo, req));
}

core::Error PeerReporter::RequestVMSnapshotPush(const PeerCall& call, const std::string& address,
                                                const std::string& id, const std::string& snapshot_name,
                                                const std::string& target_node_id) {
  // The same request with an empty physical_id, so both forms share one path.
  return RequestVMSnapshotPushFor(call, address, id, "", snapshot_name, target_node_id);
}

core::Error PeerReporter::RequestVMSnapshotPushFor(const PeerCall& call, const std::string& address,
                                                   const std::string& id, const std::string& physical_id,
                                                   const std::string& snapshot_name,
                                                   const std::string& target_node_id) {
  api::PushVMSnapshotToRequest req;
  req.set_id(id);
  req.set_snapshot_name(snapshot_name);
  req.set_target_node_id(target_node_id);
  req.set_physical_id(physical_id);
  return ErrorOf(OwnKeyCall(*this, call, address, &managerrpc::ManagerServiceClient::PushVMSnapshotTo, req));
}

core::Result<std::vector<std::string>> PeerReporter::ListISONames(const PeerCall& call, const std::string& address) {
  auto answer = ListISOs(call, address);
  if (!answer.ok()) return answer.error();
  std::vector<std::string> names;
  // Keeps the order of the peer's answer and drops everything but the name.
  for (const auto& iso : answer->isos()) names.push_back(iso.name());
  return names;
}

core::Result<std::vector<std::string>> PeerReporter::ListJailTemplateNames(const PeerCall& call,
                                                                          const std::string& address) {
  auto answer = OwnKeyCall(*this, call, address, &managerrpc::ManagerServiceClient::ListJailTemplateNames,
                           api::ListJailTemplateNamesRequest());
  // Must come before names() is touched: it also catches a failed call, where answer holds no
  // value.
  if (core::Error err = ErrorOf(answer)) return err;
  // Copies the names out, since the answer that owns them ends with this function.
  return std::vector<std::string>(answer->names().begin(), answer->names().end());
}

core::Result<std::vector<std::string>> PeerReporter::ListVMSnapshotNames(const PeerCall& call,
                                                                        const std::string& address,
                                                                        const std::string& id) {
  auto answer = ListVMSnapshots(call, address, id);
  if (core::Error err = ErrorOf(answer)) return err;
  return std::vector<std::string>(answer->snapshot_names().begin(), answer->snapshot_names().end());
}

core::Result<std::vector<std::string>> PeerReporter::ListVMSnapshotNamesFor(const PeerCall& call,
                                                                           const std::string& address,
                                                                           const std::string& id,
                                                                           const std::string& physical_id) {
  auto answer = ListVMSnapshotsFor(call, address, id, physical_id);
  // The same two-layer check as in ListVMSnapshotNames; the only difference is that physical_id is
  // passed along.
  if (core::Error err = ErrorOf(answer)) return err;
  return std::vector<std::string>(answer->snapshot_names().begin(), answer->snapshot_names().end());
}

// --- Console tunnel ---------------------------------------------------------------------------

core::Result<std::unique_ptr<ConsoleTunnel>> PeerReporter::OpenVMConsole(const PeerCall& call,
                                                                         const std::string& address,
                                                                         const std::string& id) {
  // Checked before dialing, so a refused console opens no connection. It applies whether or not a
  // key is configured.
  if (!UseTLS) return errInsecureConsoleForward();
  auto dialed = dialOpts(address, true);
  if (!dialed.ok()) return dialed.error();
  // The tunnel's own end: Close cancels the call, which a Read or Write waiting on it then sees.
  auto [ctx, cancel] = core::WithCancel(call.ctx);
  auto opened = dialed->client->ProxyVMConsole(ctx, OptionsFor(call));
  if (!opened.ok()) {
    // Until a tunnel exists nobody else holds cancel, so each failing path from here on has to
    // call it itself.
    cancel();
    return opened.error();
  }
  api::VMConsoleTunnelFrame open;
  // The first frame names the VM, and Write later sends nothing but data frames, so this has to go
  // out before the tunnel is handed over. A successful Send does not mean the peer accepted the
  // id; a refusal shows up in the first Read.
  open.mutable_open()->set_id(id);
  if (core::Error err = (*opened)->Send(open)) {
    cancel();
    return err;
  }
  // The client moves into the tunnel together with the stream; left in dialed, it would be
  // destroyed on return while the stream still needs it.
  return std::make_unique<ConsoleTunnel>(std::move(dialed->client), std::move(*opened), cancel);
}

ConsoleTunnel::ConsoleTunnel(std::unique_ptr<managerrpc::ManagerServiceClient> conn,
                             std::unique_ptr<managerrpc::ProxyVMConsoleClient> stream, core::CancelFunc cancel)
    : conn_(std::move(conn)), stream_(std::move(stream)), cancel_(std::move(cancel)) {}

// The order matters: cancel ends the call, then the stream goes, and last the connection it runs
// on. After Close this cancels a second time.
ConsoleTunnel::~ConsoleTunnel() {
  cancel_();
  stream_.reset();
  conn_.reset();
}

// Returns up to n bytes and keeps the rest of a frame in read_. A 10-byte frame read with n = 4
// gives 4, 4 and 2 bytes without another Recv. read_ has no lock, so calls to Read must not
// overlap.
core::Result<size_t> ConsoleTunnel::Read(char* buf, size_t n) {
  // A loop because a data frame may be empty: returning 0 for it would look like the end of the
  // stream.
  while (read_.empty()) {
    core::Result<api::VMConsoleTunnelFrame> frame = stream_->Recv();
    if (!frame.ok()) {
      // The peer's normal end is reported as 0 bytes without an error.
      if (core::Is(frame.error(), managerrpc::ErrEndOfStream())) return size_t{0};
      return frame.error();
    }
    if (frame->has_data()) {
      read_ += frame->data();
      continue;
    }
    // Recv runs only when read_ is empty, so data that came before the error has already been
    // handed out. A frame with neither data nor an error, such as an open frame, is invalid from
    // this side.
    if (frame->has_error()) return core::Error::New("remote VM console: " + frame->error());
    return core::Error::New("remote VM console sent an invalid frame");
  }
  const size_t k = std::min(n, read_.size());
  std::copy_n(read_.data(), k, buf);
  read_.erase(0, k);
  return k;
}

// Sends everything as one frame whatever its size, so the result is the full length or an error,
// not a partial count.
core::Result<size_t> ConsoleTunnel::Write(std::string_view data) {
  api::VMConsoleTunnelFrame frame;
  frame.set_data(std::string(data));
  if (core::Error err = stream_->Send(frame)) return err;
  return data.size();
}

// Only cancels, without waiting for the peer, and so has no failure to report. The stream and the
// connection stay allocated until the destructor, so a Read still waiting can return.
core::Error ConsoleTunnel::Close() {
  cancel_();
  return core::Error();
}

}  // namespace varnel::manager
