// Where the first key's provisioning meets the settings area: the two read-modify-write builders
// of keeperd's and the front end's settings. Until the settings area provides them, each answers
// an error, so the provisioning writes nothing and names both files for the admin to edit by hand.
#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

Server::firstKeyConfigBuilders Server::firstKeyBuilders() {
  firstKeyConfigBuilders b;
  b.nodeConfig = [](httpserver::Request&, const managerrpc::CallOptions&) -> core::Result<rpc::v1::UpdateNodeConfigRequest> {
    return core::Error::New("this front end cannot build a settings update yet");
  };
  b.frontendConfig = [](httpserver::Request&,
                        const managerrpc::CallOptions&) -> core::Result<rpc::v1::UpdateFrontendConfigRequest> {
    return core::Error::New("this front end cannot build a settings update yet");
  };
  return b;
}

}  // namespace varnel::frontend
