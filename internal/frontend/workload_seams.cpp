// Where the workload pages meet areas of the front end that are built apart: the guided creation
// checks of the create endpoints and the replica freshness card of a Cell's detail page. Until
// the freshness area arrives, the card says that no freshness is read.
#include <ctemplate/template_dictionary.h>

#include "internal/frontend/server.h"

namespace varnel::frontend {

core::Error Server::guidedCreateVMRefusal(httpserver::Request& r) { return validateGuidedCreateVM(r); }

core::Error Server::guidedCreateJailRefusal(httpserver::Request& r) { return validateGuidedCreateJail(r); }

void Server::fillReplicaFreshnessPanel(ctemplate::TemplateDictionary* dict, const char* include,
                                       const core::Context& /*ctx*/, std::string_view kind,
                                       const std::string& /*cellID*/, const std::string& /*ownerNodeID*/,
                                       const std::string& replicaNodeID) {
  auto* d = dict->AddIncludeDictionary(include);
  d->SetFilename("workloads/replica_freshness_unconfigured.tpl");
  d->SetValue("KIND_WORD", kind == "vm" ? "VM" : "jail");
  if (replicaNodeID.empty()) {
    d->ShowSection("NO_REPLICA");
  } else {
    d->SetValueAndShowSection("REPLICA_NODE", replicaNodeID, "HAS_REPLICA");
  }
}

}  // namespace varnel::frontend
