// Converting this standalone Comb into a joiner: the Machine page's form, its outcome redirect and
// the reading of that outcome back from the Machine page's query.
#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

void Server::redirectAfterConvertToJoiner(httpserver::ResponseWriter& w, httpserver::Request&,
                                          const std::string& error, const convertJoinerResultView* result) {
  if (!error.empty() || !result)
    return httpserver::Redirect(w, "/machine?convert_joiner_error=" + httpserver::QueryEscape(error), 302);
  httpserver::Redirect(w,
                       "/machine?convert_joiner_backup_dir=" + httpserver::QueryEscape(result->BackupDataDir) +
                           "&convert_joiner_request_id=" + httpserver::QueryEscape(result->JoinRequestID) +
                           "&convert_joiner_request_code=" + httpserver::QueryEscape(result->JoinRequestCode),
                       302);
}

void Server::handleConvertStandaloneToJoiner(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return redirectAfterConvertToJoiner(w, r, err.message(), nullptr);
  api::ConvertStandaloneToJoinerRequest req;
  req.set_target_keeperd_address(withFixedPort(r.FormValue("target_keeperd_host"), "17700"));
  req.set_raft_bind(withFixedPort(r.FormValue("raft_bind_host"), "17600"));
  req.set_confirm_phrase(r.FormValue("confirm_phrase"));  // as typed: keeperd compares it exactly
  if (!deps_.client) return redirectAfterConvertToJoiner(w, r, "keeperd client is not configured", nullptr);
  // keeperd stops tallyd, moves its state aside and starts it again in this one call: a browser
  // that goes away must not cut it short between the move and the start, so the call runs on a
  // context of its own.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), convertJoinerTimeout);
  auto answer = deps_.client->ConvertStandaloneToJoiner(ctx, req);
  cancel();
  if (!answer.ok()) return redirectAfterConvertToJoiner(w, r, answer.error().message(), nullptr);
  if (!answer->error().empty()) return redirectAfterConvertToJoiner(w, r, answer->error(), nullptr);
  const convertJoinerResultView result{answer->backup_data_dir(), answer->join_request_id(),
                                       answer->join_request_code()};
  redirectAfterConvertToJoiner(w, r, "", &result);
}

std::pair<std::optional<convertJoinerResultView>, std::string> Server::currentConvertJoinerResult(
    httpserver::Request& r) {
  const auto& q = r.Query();
  if (const std::string error = q.Get("convert_joiner_error"); !error.empty())
    return {std::nullopt, tallydRestartingNotice(error)};
  if (q.Get("convert_joiner_request_id").empty()) return {std::nullopt, ""};
  return {convertJoinerResultView{q.Get("convert_joiner_backup_dir"), q.Get("convert_joiner_request_id"),
                                  q.Get("convert_joiner_request_code")},
          ""};
}

}  // namespace varnel::frontend
