// A scriptable keeperd for the image, host package and palette tests: answers set as values,
// every call counted, the frames of each upload recorded.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/images.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/errors.h"

namespace varnel::frontend::testing {

namespace pb = rpc::v1;

// One shared error for the scripted failures of both fakes, so a test can expect the same text
// whichever call fails.
inline core::Error unavailable() { return core::Error::New("rpc error: code = Unavailable desc = connection refused"); }

// One upload as it arrived: frames in the order sent, and closed turned true only by CloseAndRecv,
// so false marks an upload that was given up or is still running.
struct uploadRecord {
  std::vector<pb::UploadISORequest> frames;
  bool closed = false;
};

// Tests fill the public fields with answers, run the code under test, then read back the counts
// and recorded requests. Each override takes mu and counts its call before looking at a failure
// flag, so failed calls are counted too. RPCs not overridden here keep the base class's behaviour.
class fakeKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  using UnimplementedManagerServiceClient::UnimplementedManagerServiceClient;

  core::Result<pb::StatusResponse> Status(const core::Context&, const pb::StatusRequest&,
                                          const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["Status"];
    if (statusFails) return unavailable();
    return status;
  }
  core::Result<pb::ListISOsResponse> ListISOs(const core::Context&, const pb::ListISOsRequest&,
                                              const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["ListISOs"];
    if (listISOsFails) return unavailable();
    return isos;
  }
  core::Result<pb::SetISODefaultSizeMBResponse> SetISODefaultSizeMB(const core::Context&,
                                                                    const pb::SetISODefaultSizeMBRequest& req,
                                                                    const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["SetISODefaultSizeMB"];
    lastDefaultSize = req;
    pb::SetISODefaultSizeMBResponse out;
    // The refusal travels inside a successful response, so this exercises the caller's handling of
    // an in-band error; an empty defaultSizeError means the change was accepted.
    out.set_error(defaultSizeError);
    return out;
  }
  core::Result<pb::UpdateISOCommentResponse> UpdateISOComment(const core::Context&,
                                                              const pb::UpdateISOCommentRequest& req,
                                                              const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["UpdateISOComment"];
    lastComment = req;
    return pb::UpdateISOCommentResponse();
  }
  core::Result<pb::DeleteISOResponse> DeleteISO(const core::Context&, const pb::DeleteISORequest& req,
                                                const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["DeleteISO"];
    lastDelete = req.name();
    return pb::DeleteISOResponse();
  }
  core::Result<pb::ListVMsResponse> ListVMs(const core::Context&, const pb::ListVMsRequest&,
                                            const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["ListVMs"];
    // listsFail fails ListVMs, ListJails and ListNetworks together, whereas ListISOs has its own
    // flag, so images can still be listed while the rest is down.
    if (listsFail) return unavailable();
    return vms;
  }
  core::Result<pb::ListJailsResponse> ListJails(const core::Context&, const pb::ListJailsRequest&,
                                                const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["ListJails"];
    if (listsFail) return unavailable();
    return jails;
  }
  core::Result<pb::ListNetworksResponse> ListNetworks(const core::Context&, const pb::ListNetworksRequest&,
                                                      const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["ListNetworks"];
    if (listsFail) return unavailable();
    return networks;
  }
  core::Result<pb::HostPackagesResponse> HostPackages(const core::Context&, const pb::HostPackagesRequest&,
                                                      const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["HostPackages"];
    return packages;
  }

  // Each upload answers with `uploadAnswer` (its name the metadata's) unless `uploadAnswers`
  // scripts the n-th one.
  class stream : public managerrpc::UploadISOClient {
   public:
    // Keeps the record's index rather than its address, because a later UploadISO call may grow
    // the uploads vector and move its elements. The fake must outlive the stream, which holds a
    // plain pointer to it.
    stream(fakeKeeperd* k, size_t index) : k_(k), index_(index) {}
    core::Error Send(const pb::UploadISORequest& frame) override {
      std::lock_guard lock(k_->mu);
      auto& rec = k_->uploads[index_];
      // keeperd ending the call early: every later frame finds the stream closed.
      if (k_->endAfterFrames > 0 && rec.frames.size() >= size_t(k_->endAfterFrames)) return managerrpc::ErrEndOfStream();
      // Only accepted frames get here: with endAfterFrames at 2, the first two are recorded and
      // the third gets the end-of-stream error and leaves no trace.
      rec.frames.push_back(frame);
      return {};
    }
    core::Result<pb::UploadISOResponse> CloseAndRecv() override {
      std::lock_guard lock(k_->mu);
      auto& rec = k_->uploads[index_];
      // Set even when the stream ended early, so a test can tell that the caller still came to
      // collect the answer.
      rec.closed = true;
      pb::UploadISOResponse out;
      // Uploads past the end of uploadAnswers start from a default response, so a test need script
      // only the first few.
      if (index_ < k_->uploadAnswers.size()) out = k_->uploadAnswers[index_];
      // A scripted name wins; otherwise the name comes from the first frame, the one expected to
      // carry the metadata. An upload that sent no frames keeps an empty name.
      if (out.name().empty() && !rec.frames.empty()) out.set_name(rec.frames.front().metadata().name());
      return out;
    }
    managerrpc::Metadata Header() override { return {}; }
    managerrpc::Metadata Trailer() override { return {}; }

   private:
    fakeKeeperd* k_;
    size_t index_;
  };
  core::Result<std::unique_ptr<managerrpc::UploadISOClient>> UploadISO(const core::Context&,
                                                                       const managerrpc::CallOptions&) override {
    std::lock_guard lock(mu);
    ++calls["UploadISO"];
    // The record is added under the same lock that yields its index, so uploads opened at once get
    // separate records, numbered in the order they were opened.
    uploads.emplace_back();
    return std::unique_ptr<managerrpc::UploadISOClient>(new stream(this, uploads.size() - 1));
  }

  // Gives 0 for a method never called, since the map lookup inserts a zero entry. It takes mu
  // itself, so a caller already holding mu would deadlock.
  int count(const std::string& method) {
    std::lock_guard lock(mu);
    return calls[method];
  }

  // Guards the fields below against request threads; a test that touches them while calls may be
  // running must hold it.
  std::mutex mu;
  std::map<std::string, int> calls;
  pb::StatusResponse status;
  bool statusFails = false;
  pb::ListISOsResponse isos;
  bool listISOsFails = false;
  bool listsFail = false;
  pb::ListVMsResponse vms;
  pb::ListJailsResponse jails;
  pb::ListNetworksResponse networks;
  pb::HostPackagesResponse packages;
  std::string defaultSizeError;
  pb::SetISODefaultSizeMBRequest lastDefaultSize;
  pb::UpdateISOCommentRequest lastComment;
  std::string lastDelete;
  // Shares its index with uploadAnswers: uploads[1] records the upload that uploadAnswers[1]
  // answers.
  std::vector<uploadRecord> uploads;
  std::vector<pb::UploadISOResponse> uploadAnswers;
  int endAfterFrames = 0;  // > 0: the stream takes that many frames, then ends
};

// Other Combs' keeperds by address: each answers its own image list and package inventory.
class fakePeers : public peerISOClient, public peerHostPkgClient {
 public:
  core::Result<pb::ListISOsResponse> ListISOs(const core::Context&, const std::string& address) override {
    std::lock_guard lock(mu);
    ++calls[address];
    auto it = isos.find(address);
    // An address with no entry acts as an unreachable Comb, so a test takes a peer down by leaving
    // it out; an entry holding an empty response is a Comb that answers with no images.
    if (it == isos.end()) return unavailable();
    return it->second;
  }
  core::Result<pb::HostPackagesResponse> HostPackages(const core::Context&, const std::string& address) override {
    std::lock_guard lock(mu);
    // Shares the per-address counter with ListISOs, so calls[address] is the sum of both RPCs.
    ++calls[address];
    auto it = packages.find(address);
    if (it == packages.end()) return unavailable();
    return it->second;
  }
  // Counts calls to every address, failed ones included, so 0 proves that no peer was asked at
  // all.
  int total() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [k, v] : calls) n += v;
    return n;
  }
  std::mutex mu;
  std::map<std::string, int> calls;
  std::map<std::string, pb::ListISOsResponse> isos;
  std::map<std::string, pb::HostPackagesResponse> packages;
};

inline pb::ISOInfo iso(const std::string& name, const std::string& sha, uint64_t size = 1024) {
  pb::ISOInfo i;
  i.set_name(name);
  i.set_sha256(sha);
  i.set_size_bytes(size);
  return i;
}

// HTML text as the browser would show it.
inline std::string unescaped(std::string s) {
  // "&amp;" must stay last: "&amp;lt;" then becomes "&lt;", the text a browser shows. Decoded
  // first, it would turn into "<" in two steps.
  const std::pair<std::string, std::string> entities[] = {
      {"&quot;", "\""}, {"&#34;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes after the replacement, so "&amp;amp;" gives "&amp;" and is not decoded a
    // second time.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace varnel::frontend::testing
