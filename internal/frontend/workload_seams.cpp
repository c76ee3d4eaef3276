// Where the workload pages meet an area of the front end that is built apart: the guided creation
// checks of the create endpoints.
#include "internal/frontend/server.h"

namespace varnel::frontend {

core::Error Server::guidedCreateVMRefusal(httpserver::Request& r) { return validateGuidedCreateVM(r); }

core::Error Server::guidedCreateJailRefusal(httpserver::Request& r) { return validateGuidedCreateJail(r); }

}  // namespace varnel::frontend
