// A PeerForwarder for tests: every operation fails with "fake peer: <Operation> not scripted";
// a test derives and overrides the operations it needs.
#pragma once

#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder.h"

namespace varnel::manager::testing {

// Scripting is by inheritance: a test that overrides only GetVM gets its own answer there, while a
// call to Status still ends in the error naming Status. Call, address and request go unread, so
// the default failure is the same for whatever arguments the code under test passes.
class UnscriptedPeerForwarder : public PeerForwarder {
 public:
// The method name is also the stem of its request and response types, so one argument yields the
// whole signature, and #Name puts the same spelling in the error text.
#define VARNEL_PEER_FAKE(Name)                                                                     \
  core::Result<rpc::v1::Name##Response> Name(const PeerCall&, const std::string&,                  \
                                             const rpc::v1::Name##Request&) override {             \
    return Unscripted(#Name);                                                                      \
  }
// For operations whose name differs from the RPC they use: Method picks the message types, while
// the error names Op, the function the test really called.
#define VARNEL_PEER_FAKE_RENAMED(Op, Method)                                                       \
  core::Result<rpc::v1::Method##Response> Op(const PeerCall&, const std::string&,                  \
                                             const rpc::v1::Method##Request&) override {           \
    return Unscripted(#Op);                                                                        \
  }
  // PeerReporter expands these same lists, so an operation added to one of them appears in both
  // classes without an edit here.
  VARNEL_PEER_OWN_KEY_CALLS(VARNEL_PEER_FAKE)
  VARNEL_PEER_CALLER_KEY_CALLS(VARNEL_PEER_FAKE)
  VARNEL_PEER_GUARDRAIL_CALLS(VARNEL_PEER_FAKE)
  VARNEL_PEER_UNAUTHENTICATED_CALLS(VARNEL_PEER_FAKE_RENAMED)
#undef VARNEL_PEER_FAKE
#undef VARNEL_PEER_FAKE_RENAMED

#define VARNEL_PEER_FAKE_EMPTY(Name)                                                                   \
  core::Result<rpc::v1::Name##Response> Name(const PeerCall&, const std::string&) override {           \
    return Unscripted(#Name);                                                                          \
  }
  VARNEL_PEER_FAKE_EMPTY(ListVMs)
  VARNEL_PEER_FAKE_EMPTY(ListJails)
  VARNEL_PEER_FAKE_EMPTY(ListNetworks)
  VARNEL_PEER_FAKE_EMPTY(ListISOs)
  VARNEL_PEER_FAKE_EMPTY(HostStats)
  VARNEL_PEER_FAKE_EMPTY(Status)
  VARNEL_PEER_FAKE_EMPTY(ListAPIKeys)
#undef VARNEL_PEER_FAKE_EMPTY

#define VARNEL_PEER_FAKE_BY(Name)                                                                         \
  core::Result<rpc::v1::Name##Response> Name(const PeerCall&, const std::string&, const std::string&) override { \
    return Unscripted(#Name);                                                                             \
  }
  VARNEL_PEER_FAKE_BY(GetVM)
  VARNEL_PEER_FAKE_BY(GetJail)
  VARNEL_PEER_FAKE_BY(GetVMConsole)
  VARNEL_PEER_FAKE_BY(GetLocalHASTResourceStatus)
  VARNEL_PEER_FAKE_BY(GetLocalNetworkBridgeStatus)
  VARNEL_PEER_FAKE_BY(GetJoinRequestStatus)
#undef VARNEL_PEER_FAKE_BY

  core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticated(
      const PeerCall&, const std::string&, const std::string&, const std::string&) override {
    // Written out because it takes three strings after the call, a shape that none of the macros
    // above produces.
    return Unscripted("GetJoinRequestStatusUnauthenticated");
  }

 protected:
  // Protected so that a derived test can return the same error itself, for example for the second
  // call to an operation it scripts only once.
  static core::Error Unscripted(const char* op) {
    return core::Error::New(std::string("fake peer: ") + op + " not scripted");
  }
};

}  // namespace varnel::manager::testing
