// Test support for the restart self-confirmation: a keeperd that answers ConfirmRestartCompleted.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/rpc/manager.grpc.pb.h"

namespace varnel::tallyd::testing {

// keeperd's side of a confirmation, as tallyd relies on it: the bearer value against its own
// restart-guardrail token, then scripted in-band answers.
class FakeKeeperd final : public rpc::v1::ManagerService::Service {
 public:
  // Listens on host:0 (a loopback address), in plaintext unless credentials are given.
  explicit FakeKeeperd(std::string token, const std::string& host = "127.0.0.1",
                       std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials())
      : token_(std::move(token)), host_(host) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(host + ":0", creds, &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakeKeeperd() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  std::string addr() const { return host_ + ":" + std::to_string(port_); }

  // The in-band errors of the first calls; later calls succeed.
  void RefuseFirst(std::vector<std::string> errors) {
    std::lock_guard lock(mu_);
    refusals_ = std::move(errors);
  }
  std::vector<rpc::v1::ConfirmRestartCompletedRequest> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  grpc::Status ConfirmRestartCompleted(grpc::ServerContext* ctx, const rpc::v1::ConfirmRestartCompletedRequest* request,
                                       rpc::v1::ConfirmRestartCompletedResponse* response) override {
    std::lock_guard lock(mu_);
    calls_.push_back(*request);
    auto auth = ctx->client_metadata().find("authorization");
    std::string bearer = auth == ctx->client_metadata().end() ? "" : std::string(auth->second.data(), auth->second.size());
    if (token_.empty() || bearer != "Bearer " + token_) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid or missing restart-guardrail token");
    }
    if (!refusals_.empty()) {
      response->set_error(refusals_.front());
      response->set_leader_hint("10.0.0.1:17600");
      refusals_.erase(refusals_.begin());
    }
    return grpc::Status::OK;
  }

 private:
  std::string token_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<std::string> refusals_;
  std::vector<rpc::v1::ConfirmRestartCompletedRequest> calls_;
};

}  // namespace varnel::tallyd::testing
