// A RaftClient for tests: every call fails with "fake tallyd: <Method> not scripted" unless a
// test sets the method's function.
#pragma once

#include <functional>

#include "internal/manager/raft_client.h"

namespace varnel::manager::testing {

// Answers each RaftClient call from a std::function field that the test fills in: a set function
// runs and its result is returned, an empty one makes the call fail with an error naming the
// method. Two methods have no field: GetNetwork fails on each call and Close succeeds. Contexts
// are not handed to the functions, so a script sees neither cancellation nor a deadline. Nothing
// is locked, so set the fields before other tasks start calling, and keep whatever the functions
// capture alive as long as calls can come.
class FakeRaftClient : public RaftClient {
 public:
  std::function<core::Result<v1::StatusResponse>()> status;
  std::function<core::Result<v1::ValidateAPIKeyHashResponse>(const std::string&)> validate;
  // timeout arrives in nanoseconds exactly as the caller gave it, without the rounding of the real
  // client: 1500 microseconds show up as 1500000 ns, where TallydClient would send 1 ms.
  std::function<core::Result<v1::ApplyResponse>(const std::string& payload, std::chrono::nanoseconds timeout)> apply;
  std::function<core::Result<v1::ListNetworksResponse>()> listNetworks;
  // Scripting listNetworks does not serve the Local call, or the other way round, so a test can
  // tell which of the two reads the code under test made. The VM and jail lists are split in the
  // same way.
  std::function<core::Result<v1::ListNetworksResponse>()> listNetworksLocal;
  std::function<core::Result<v1::ListAPIKeysResponse>()> listAPIKeys;
  std::function<core::Result<v1::GetVMResponse>(const std::string& id)> getVM;
  std::function<core::Result<v1::ListVMsResponse>()> listVMs;
  std::function<core::Result<v1::ListVMsResponse>()> listVMsLocal;
  std::function<core::Result<v1::GetJailResponse>(const std::string& id)> getJail;
  std::function<core::Result<v1::ListJailsResponse>()> listJails;
  std::function<core::Result<v1::ListJailsResponse>()> listJailsLocal;
  // Serves GetPendingJoinRequestLocal; the error for an unscripted call gives that method name,
  // not the name of this field.
  std::function<core::Result<v1::GetPendingJoinRequestResponse>(const std::string& request_id)> getJoinRequestLocal;
  // Returns the answer already unpacked. The real client turns an in-band error into a call error,
  // so a script plays that case by returning a core::Error with the text.
  std::function<core::Result<AuthorizationUse>(const std::string& authorization_id)> authorizationUse;
  std::function<core::Result<v1::GetColonyDiskSizeResponse>()> colonyDiskSizeLocal;
  std::function<core::Result<v1::GetColonyJoinWindowResponse>()> colonyJoinWindowLocal;
  // restartLeaseState, stepAside and colonyUpdateState serve methods ending in Local, although the
  // field names do not say so.
  std::function<core::Result<v1::GetRestartLeaseStateResponse>(const std::string& service)> restartLeaseState;
  std::function<core::Result<v1::StepAsideForRestartResponse>(uint64_t timeout_ms)> stepAside;
  std::function<core::Result<v1::GetColonyUpdateStateResponse>(const std::string& operation_id)> colonyUpdateState;
  // Gets the id and the address only; the previous index and the timeout are dropped, so a test
  // cannot check them through this function.
  std::function<core::Result<v1::AddVoterResponse>(const std::string& id, const std::string& address)> addVoter;
  std::function<core::Result<v1::ListTrustedPeersResponse>()> listTrustedPeersLocal;
  std::function<core::Result<v1::ListPendingJoinRequestsResponse>()> listPendingJoinRequestsLocal;
  std::function<core::Result<v1::ListCertificateReservationsResponse>()> listCertificateReservationsLocal;

  core::Result<v1::StatusResponse> Status(const core::Context&) override {
    // The test for an empty function is needed because calling one throws std::bad_function_call.
    // The two arms differ in type, and the conditional works because a core::Error converts to the
    // Result that the other arm yields. The methods below follow the same pattern.
    return status ? status() : Unscripted("Status");
  }
  core::Result<v1::ValidateAPIKeyHashResponse> ValidateAPIKeyHash(const core::Context&,
                                                                  const std::string& hashed_key) override {
    return validate ? validate(hashed_key) : Unscripted("ValidateAPIKeyHash");
  }
  core::Result<v1::ApplyResponse> Apply(const core::Context&, const std::string& payload,
                                        std::chrono::nanoseconds timeout) override {
    // To play a follower, let the function return a response with its error field set, as tallyd
    // does; a returned core::Error plays a call that failed.
    return apply ? apply(payload, timeout) : Unscripted("Apply");
  }
  core::Result<v1::GetVMResponse> GetVM(const core::Context&, const std::string& id) override {
    return getVM ? getVM(id) : Unscripted("GetVM");
  }
  core::Result<v1::ListVMsResponse> ListVMs(const core::Context&) override {
    return listVMs ? listVMs() : Unscripted("ListVMs");
  }
  core::Result<v1::GetNetworkResponse> GetNetwork(const core::Context&, const std::string&) override {
    // Fails for any id. A test that needs an answer has to override this method in a subclass,
    // which is possible because the class is not final, or give it a field like the others.
    return Unscripted("GetNetwork");
  }
  core::Result<v1::ListNetworksResponse> ListNetworks(const core::Context&) override {
    return listNetworks ? listNetworks() : Unscripted("ListNetworks");
  }
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context&) override {
    return listVMsLocal ? listVMsLocal() : Unscripted("ListVMsLocal");
  }
  core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context&) override {
    return listNetworksLocal ? listNetworksLocal() : Unscripted("ListNetworksLocal");
  }
  core::Result<v1::GetJailResponse> GetJail(const core::Context&, const std::string& id) override {
    return getJail ? getJail(id) : Unscripted("GetJail");
  }
  core::Result<v1::ListJailsResponse> ListJails(const core::Context&) override {
    return listJails ? listJails() : Unscripted("ListJails");
  }
  core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context&) override {
    return listJailsLocal ? listJailsLocal() : Unscripted("ListJailsLocal");
  }
  core::Result<v1::ListAPIKeysResponse> ListAPIKeys(const core::Context&) override {
    return listAPIKeys ? listAPIKeys() : Unscripted("ListAPIKeys");
  }
  core::Result<v1::AddVoterResponse> AddVoter(const core::Context&, const std::string& id, const std::string& address,
                                              uint64_t, std::chrono::nanoseconds) override {
    // A script that wants to refuse the voter can decide by id or address, the two arguments it is
    // given.
    return addVoter ? addVoter(id, address) : Unscripted("AddVoter");
  }
  core::Result<v1::GetPendingJoinRequestResponse> GetPendingJoinRequestLocal(const core::Context&,
                                                                             const std::string& id) override {
    return getJoinRequestLocal ? getJoinRequestLocal(id) : Unscripted("GetPendingJoinRequestLocal");
  }
  core::Result<AuthorizationUse> GetAuthorizationUse(const core::Context&, const std::string& id) override {
    // A default-constructed AuthorizationUse returned from the script has found set to false,
    // which is a successful answer and not a failure.
    return authorizationUse ? authorizationUse(id) : Unscripted("GetAuthorizationUse");
  }
  core::Result<v1::GetRestartLeaseStateResponse> GetRestartLeaseStateLocal(const core::Context&,
                                                                           const std::string& service) override {
    return restartLeaseState ? restartLeaseState(service) : Unscripted("GetRestartLeaseStateLocal");
  }
  core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context&) override {
    return colonyDiskSizeLocal ? colonyDiskSizeLocal() : Unscripted("GetColonyDiskSizeLocal");
  }
  core::Result<v1::GetColonyJoinWindowResponse> GetColonyJoinWindowLocal(const core::Context&) override {
    return colonyJoinWindowLocal ? colonyJoinWindowLocal() : Unscripted("GetColonyJoinWindowLocal");
  }
  core::Result<v1::ListTrustedPeersResponse> ListTrustedPeersLocal(const core::Context&) override {
    return listTrustedPeersLocal ? listTrustedPeersLocal() : Unscripted("ListTrustedPeersLocal");
  }
  core::Result<v1::ListCertificateReservationsResponse> ListCertificateReservationsLocal(const core::Context&) override {
    // With the field left empty this yields "fake tallyd: ListCertificateReservationsLocal not
    // scripted", which the code under test receives like any other call error.
    return listCertificateReservationsLocal ? listCertificateReservationsLocal()
                                            : Unscripted("ListCertificateReservationsLocal");
  }
  core::Result<v1::GetColonyUpdateStateResponse> GetColonyUpdateStateLocal(const core::Context&,
                                                                           const std::string& id) override {
    return colonyUpdateState ? colonyUpdateState(id) : Unscripted("GetColonyUpdateStateLocal");
  }
  core::Result<v1::ListPendingJoinRequestsResponse> ListPendingJoinRequestsLocal(const core::Context&) override {
    return listPendingJoinRequestsLocal ? listPendingJoinRequestsLocal() : Unscripted("ListPendingJoinRequestsLocal");
  }
  core::Result<v1::StepAsideForRestartResponse> StepAsideForRestartLocal(const core::Context&,
                                                                         uint64_t timeout_ms) override {
    // The milliseconds reach the script unchanged, as they would reach the request in the real
    // client.
    return stepAside ? stepAside(timeout_ms) : Unscripted("StepAsideForRestartLocal");
  }
  // Leaves the scripts in place, so calls made after Close still succeed here, while those on the
  // real client fail. Nothing is recorded either, so a test cannot learn from the fake whether
  // Close was called.
  core::Error Close() override { return core::Error(); }

 private:
  // Returns an error instead of aborting, so a forgotten script surfaces wherever the code under
  // test reports its failures. method must be the interface's method name for the text to lead to
  // the right field. The std::string around the first literal is needed because two character
  // pointers cannot be added.
  static core::Error Unscripted(const char* method) {
    return core::Error::New(std::string("fake tallyd: ") + method + " not scripted");
  }
};

}  // namespace varnel::manager::testing
