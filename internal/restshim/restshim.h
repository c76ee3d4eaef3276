// The REST shim: JSON-over-HTTP routes under "/v1", each forwarded to one ManagerService call on
// keeperd with the caller's own Authorization header as the call's "authorization" metadata.
// ferryd checks and stores no key; keeperd's access control decides every call.
//
// Answers: a JSON value with Content-Type "application/json" and a final line feed. Failures that
// ferryd answers itself carry the error body {"error", "error_class", "hint", "leader_hint"} (the
// last three only when non-empty):
//   the call failed                 502, or 500 when the diagnosis says the link is misconfigured
//   keeperd refused in band         400, or 503 when it named the Colony leader (leader_hint)
//   GET of a missing VM or jail     404 "VM not found" / "jail not found"
//   a body that does not decode     400 "invalid JSON body: <decoder's message>", no call made
//   a JSON body over 1 MiB          413 "request body too large", no call made
// The router's own 404 and 405 (with Allow) are plain text.
//
// Bodies are judged before they are read. A JSON route holds its body to 1 MiB: a declared
// Content-Length past it is answered 413 at once, and a chunked body as soon as it passes it. The
// image upload is streamed with no bound of ferryd's own. A request with a body and no
// Authorization is first put to keeperd as one keyless call that changes nothing
// (RecommendCellType with an empty request): while the Colony checks keys, that call's refusal
// ("missing API key") is the answer, through the same mapping as a failed call, and the body is
// never read; while it does not, the route goes on as usual. Either refusal asks for the
// connection to close, so that no one waits for or reads the body left behind.
//
// Thread safety: nothing in a Server changes after NewServer; any number of requests may be
// served at once. Calls carry no deadline of ferryd's own: a call ends when keeperd answers or the
// client goes away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::managerrpc {
class ManagerServiceClient;
}

namespace varnel::restshim {

// What a failed call means for the link to keeperd. An empty Class is no diagnosis.
struct LinkDiagnosis {
  std::string Class;
  std::string Detail;
  bool Permanent = false;  // will not pass without a configuration change: answered 500
};
using DiagnoseFunc = std::function<LinkDiagnosis(const core::Error&)>;

class Server;
using Option = std::function<void(Server&)>;
// Turns every call failure into a diagnosis, shown as error_class and hint.
Option WithDiagnosis(DiagnoseFunc diagnose);

class Server {
 public:
  // The client is shared by all requests and must outlive the server.
  Server(managerrpc::ManagerServiceClient& client, const std::vector<Option>& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) const;
  httpserver::Handler AsHandler() const;

  struct Impl;

 private:
  friend Option WithDiagnosis(DiagnoseFunc diagnose);
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(managerrpc::ManagerServiceClient& client, std::vector<Option> options = {});

// The routes, as "METHOD /path" patterns in table order (22 of them).
const std::vector<std::string>& RoutePatterns();

}  // namespace varnel::restshim
