// A scripted ManagerService client for the shim's tests: the calls they need record what they
// were sent and answer what the test set.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerrpc/client.h"
#include "internal/restshim/restshim.h"

namespace varnel::restshim::testing {

namespace pb = rpc::v1;

// The plan for one upload stream. A default one accepts every chunk and answers with an empty
// response.
struct UploadScript {
  pb::UploadISOResponse answer;
  core::Error closeErr;  // CloseAndRecv's error
  // Counts accepted chunks, not frames: the metadata frame is left out, and 0 refuses the very
  // first chunk.
  int failAfterChunks = -1;  // Send fails from this chunk on (-1: never)
};

// What one stream received. chunks keeps the size of each accepted chunk and data their joined
// bytes, so a test can check the splitting and the content separately.
struct UploadRecord {
  pb::ISOUploadMetadata meta;
  std::vector<size_t> chunks;
  std::string data;
  bool closed = false;
};

// Each override counts the call and keeps its options before answering, which lets a test check
// the authorization passed along. Methods not overridden fall to the base class. Nothing is
// locked, so calls must not overlap.
class FakeClient : public managerrpc::UnimplementedManagerServiceClient {
 public:
  managerrpc::CallOptions lastOptions;
  int calls = 0;

  pb::CreateVMRequest createVM;
  // A Result, so a test can assign either a response or an error; the default is an empty success.
  core::Result<pb::CreateVMResponse> createVMAnswer = pb::CreateVMResponse();
  core::Result<pb::CreateVMResponse> CreateVM(const core::Context&, const pb::CreateVMRequest& req,
                                              const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o, createVM = req;
    return createVMAnswer;
  }
  pb::UpdateVMRequest updateVM;
  core::Result<pb::UpdateVMResponse> UpdateVM(const core::Context&, const pb::UpdateVMRequest& req,
                                              const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o, updateVM = req;
    // No scripted answer here: the VM sent comes straight back, so the reply shows what the
    // request carried.
    pb::UpdateVMResponse resp;
    *resp.mutable_vm() = req.vm();
    return resp;
  }
  core::Result<pb::GetVMResponse> getVMAnswer = pb::GetVMResponse();
  core::Result<pb::GetVMResponse> GetVM(const core::Context&, const pb::GetVMRequest&,
                                        const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o;
    return getVMAnswer;
  }
  core::Result<pb::ListVMsResponse> listVMsAnswer = pb::ListVMsResponse();
  core::Result<pb::ListVMsResponse> ListVMs(const core::Context&, const pb::ListVMsRequest&,
                                            const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o;
    return listVMsAnswer;
  }
  core::Result<pb::StatusResponse> statusAnswer = pb::StatusResponse();
  core::Result<pb::StatusResponse> Status(const core::Context&, const pb::StatusRequest&,
                                          const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o;
    return statusAnswer;
  }
  pb::CreateCellRequest createCell;
  core::Result<pb::CreateCellResponse> CreateCell(const core::Context&, const pb::CreateCellRequest& req,
                                                  const managerrpc::CallOptions& o) override {
    ++calls, lastOptions = o, createCell = req;
    return pb::CreateCellResponse();
  }

  // Also the keyless call ferryd makes before it reads a body sent without a key; counted apart
  // from the route calls above. The default answer is that of a Colony that checks no keys.
  core::Result<pb::RecommendCellTypeResponse> recommendAnswer = pb::RecommendCellTypeResponse();
  int recommendCalls = 0;
  core::Result<pb::RecommendCellTypeResponse> RecommendCellType(const core::Context&,
                                                                const pb::RecommendCellTypeRequest&,
                                                                const managerrpc::CallOptions& o) override {
    // Replaces lastOptions like the other calls, so options from an earlier call must be checked
    // before this one runs.
    ++recommendCalls, lastOptions = o;
    return recommendAnswer;
  }

  // Used from the front, one script per stream opened; uploaded gains one record per stream in the
  // same order.
  std::deque<UploadScript> uploads;
  std::vector<UploadRecord> uploaded;
  core::Result<std::unique_ptr<managerrpc::UploadISOClient>> UploadISO(const core::Context&,
                                                                        const managerrpc::CallOptions& o) override;
};

class FakeUploadStream : public managerrpc::UploadISOClient {
 public:
  // rec is borrowed from the client's uploaded list, so the client must outlive the stream.
  FakeUploadStream(UploadScript script, UploadRecord* rec) : script_(std::move(script)), rec_(rec) {}
  core::Error Send(const pb::UploadISORequest& frame) override {
    if (frame.has_metadata()) {
      rec_->meta = frame.metadata();
      return {};
    }
    // Checked before anything is recorded, so a refused chunk leaves no trace. With
    // failAfterChunks at 2, two chunks are stored and the third and later ones fail.
    if (script_.failAfterChunks >= 0 && static_cast<int>(rec_->chunks.size()) >= script_.failAfterChunks) {
      // Says only that the stream has ended; a test puts the actual cause in closeErr, which
      // CloseAndRecv returns.
      return core::Error::New("EOF");
    }
    rec_->chunks.push_back(frame.chunk().size());
    rec_->data += frame.chunk();
    return {};
  }
  core::Result<pb::UploadISOResponse> CloseAndRecv() override {
    // Set before the error is considered, so a failing close still counts as closed.
    rec_->closed = true;
    if (script_.closeErr) return script_.closeErr;
    return script_.answer;
  }
  managerrpc::Metadata Header() override { return {}; }
  managerrpc::Metadata Trailer() override { return {}; }

 private:
  UploadScript script_;
  UploadRecord* rec_;
};

// Defined down here because it creates a FakeUploadStream, which must be a complete type by then.
inline core::Result<std::unique_ptr<managerrpc::UploadISOClient>> FakeClient::UploadISO(
    const core::Context&, const managerrpc::CallOptions& o) {
  ++calls, lastOptions = o;
  UploadScript script;
  if (!uploads.empty()) {
    script = uploads.front();
    uploads.pop_front();
  }
  // Streams hold pointers into this vector. Reserving ahead keeps the first sixteen records at
  // fixed addresses while more are added.
  uploaded.reserve(16);
  uploaded.emplace_back();
  return std::unique_ptr<managerrpc::UploadISOClient>(new FakeUploadStream(script, &uploaded.back()));
}

// Runs one request through the server's handler and returns what was recorded. An empty
// contentType or auth sends no such header at all, which is how a test makes a call without a key.
inline httpserver::Recorder Do(const Server& s, const std::string& method, const std::string& target,
                               const std::string& body = "", const std::string& contentType = "",
                               const std::string& auth = "") {
  httpserver::TestRequest req(method, target, body);
  if (!contentType.empty()) req.Set("Content-Type", contentType);
  if (!auth.empty()) req.Set("Authorization", auth);
  return httpserver::Serve(s.AsHandler(), req);
}

}  // namespace varnel::restshim::testing
