// The settings panels: the reads and request builders they stand on, their handlers and renderers.
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <charconv>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"
#include "internal/frontend/settings_fill.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Client absence is reported as an ordinary read error: the readers below test deps_.client and
// return this text with an empty view, so a panel still renders without a client.
constexpr char kNoClient[] = "keeperd client is not configured";

// The view of an answer, or an empty view and the failure's text.
template <class View, class Answer, class Convert>
std::pair<View, std::string> viewOf(const core::Result<Answer>& answer, Convert convert) {
  // A call can fail in two layers, and their order matters. The Result must be ok before the
  // answer may be dereferenced, and only then can the answer's own error field be read. Either
  // failure yields a default-constructed View, so callers must look at the text, not the view, to
  // tell a failed read from empty settings.
  if (!answer.ok()) return {View{}, answer.error().message()};
  if (!answer->error().empty()) return {View{}, answer->error()};
  return {convert(*answer), ""};
}

}  // namespace

std::pair<nodeConfigView, std::string> Server::currentNodeConfig(httpserver::Request& r,
                                                                 const managerrpc::CallOptions& creds) {
  if (!deps_.client) return {nodeConfigView{}, kNoClient};
  auto answer = deps_.client->GetNodeConfig(r.Context(), api::GetNodeConfigRequest(), creds);
  // A lambda rather than the bare converter, as the readers below pass: this conversion also takes
  // the hostname and the current time.
  return viewOf<nodeConfigView>(answer, [&](const api::GetNodeConfigResponse& a) {
    return fromRPCNodeConfig(a, deps_.hostname(), clock().Now());
  });
}

std::pair<frontendConfigView, std::string> Server::currentFrontendConfig(httpserver::Request& r,
                                                                         const managerrpc::CallOptions& creds) {
  if (!deps_.client) return {frontendConfigView{}, kNoClient};
  auto answer = deps_.client->GetFrontendConfig(r.Context(), api::GetFrontendConfigRequest(), creds);
  return viewOf<frontendConfigView>(answer, fromRPCFrontendConfig);
}

// Read, then merge: the posted form is laid over the settings read just now. The form is not
// parsed here, so the caller runs r.ParseForm() first.
core::Result<api::UpdateNodeConfigRequest> Server::nodeConfigUpdateRequest(httpserver::Request& r,
                                                                          const managerrpc::CallOptions& creds) {
  auto [current, err] = currentNodeConfig(r, creds);
  // A failed read stops the update, since merging the form into the empty view would build a
  // request from defaults. A null client ends here too, as kNoClient, so a caller that gets an ok
  // request may use deps_.client without its own check.
  if (!err.empty()) return core::Error::New(err);
  return nodeConfigUpdateFromForm(current, r.Form());
}

// The same read and merge for the frontend's settings, with the same two guarantees: no request
// from an unreadable configuration, and none without a client.
core::Result<api::UpdateFrontendConfigRequest> Server::frontendConfigUpdateRequest(
    httpserver::Request& r, const managerrpc::CallOptions& creds) {
  auto [current, err] = currentFrontendConfig(r, creds);
  if (!err.empty()) return core::Error::New(err);
  return frontendConfigUpdateFromForm(current, r.Form());
}


std::pair<ferrydConfigView, std::string> Server::currentFerrydConfig(httpserver::Request& r) {
  if (!deps_.client) return {ferrydConfigView{}, kNoClient};
  // The call's temporary answer lives until the end of the full expression, so viewOf can take it
  // by reference; what comes back is a pair held by value.
  return viewOf<ferrydConfigView>(deps_.client->GetFerrydConfig(r.Context(), api::GetFerrydConfigRequest()),
                                  fromRPCFerrydConfig);
}

std::pair<tallydConfigView, std::string> Server::currentTallydConfig(httpserver::Request& r) {
  if (!deps_.client) return {tallydConfigView{}, kNoClient};
  return viewOf<tallydConfigView>(deps_.client->GetTallydConfig(r.Context(), api::GetTallydConfigRequest()),
                                  fromRPCTallydConfig);
}

namespace {

// Shared by the two certificate lists, whose answer types differ but both offer error() and
// certificates(). The converter gets one certificate and the shared reading time.
template <class Answer, class Convert>
std::pair<std::vector<originCertificateView>, std::string> certificatesOf(const core::Result<Answer>& answer,
                                                                          core::Clock& clock, Convert convert) {
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  // One reading time for every row, so two certificates of one expiry never read differently.
  const auto readAt = clock.Now();
  std::vector<originCertificateView> rows;
  for (const auto& c : answer->certificates()) rows.push_back(convert(c, readAt));
  // Moved explicitly: inside a braced pair a local vector would otherwise be copied, not moved.
  return {std::move(rows), ""};
}

}  // namespace

std::pair<std::vector<originCertificateView>, std::string> Server::currentOriginCertificates(httpserver::Request& r) {
  if (!deps_.client) return {{}, kNoClient};
  return certificatesOf(deps_.client->ListOriginCertificates(r.Context(), api::ListOriginCertificatesRequest()),
                        clock(), fromRPCOriginCertificate);
}

std::pair<std::vector<originCertificateView>, std::string> Server::currentLetsEncryptCertificates(
    httpserver::Request& r) {
  if (!deps_.client) return {{}, kNoClient};
  return certificatesOf(
      deps_.client->ListLetsEncryptCertificates(r.Context(), api::ListLetsEncryptCertificatesRequest()), clock(),
      fromRPCLetsEncryptCertificate);
}

// The VMs of one node, filtered here from the full list. The comparison is exact, and the rows
// keep the ascending id order asked for below.
std::pair<std::vector<VMView>, std::string> Server::currentMachineVMs(httpserver::Request& r,
                                                                     const std::string& nodeID) {
  auto [vms, err] = currentVMs(r.Context(), "id", "asc");
  if (!err.empty()) return {{}, err};
  std::vector<VMView> mine;
  for (auto& vm : vms)
    if (vm.NodeID == nodeID) mine.push_back(std::move(vm));
  return {std::move(mine), ""};
}

// One list call, then one preflight call for each restartable row, made in turn within the
// request: six services of which four are restartable cost five calls. A failed list returns no
// rows, but a failed preflight marks only its own row.
std::pair<std::vector<nodeServiceView>, std::string> Server::currentNodeServices(httpserver::Request& r) {
  if (!deps_.client) return {{}, kNoClient};
  auto answer = deps_.client->ListNodeServices(r.Context(), api::ListNodeServicesRequest());
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  auto rows = fromRPCNodeServices(*answer);
  // Every restartable row is asked, so a guarded service that its guardrail blocks still offers
  // the forced restart; a row without a restart control needs no answer.
  for (auto& row : rows) {
    if (!row.Restartable) continue;
    api::PreflightRestartNodeServiceRequest req;
    req.set_name(row.Name);
    auto pre = deps_.client->PreflightRestartNodeService(r.Context(), req);
    // A check that gives no answer counts as blocked, so the row never looks freely restartable on
    // missing knowledge. The text comes from whichever layer failed: the answer's own error if the
    // call went through, else the call's.
    if (!pre.ok() || !pre->error().empty()) {
      row.GuardrailBlocked = true;
      row.GuardrailDetail =
          "could not check the restart guardrail: " + (pre.ok() ? pre->error() : pre.error().message());
    } else if (pre->verdict() == "block" || pre->verdict() == "unknown") {
      // "unknown" is treated like "block". With any other verdict the row stays as the conversion
      // made it.
      row.GuardrailBlocked = true;
      // Only the first finding is shown; the fixed words stand in when a blocking verdict brings
      // no findings, where findings(0) would be out of range.
      row.GuardrailDetail = pre->findings_size() > 0 ? pre->findings(0).detail() : "restart is currently blocked";
    }
  }
  return {std::move(rows), ""};
}

// A failed call also yields false, so the text must be read before false is taken to mean that
// Cloudflare is not configured.
std::pair<bool, std::string> Server::currentCloudflareStatus(httpserver::Request& r) {
  if (!deps_.client) return {false, kNoClient};
  auto answer = deps_.client->HostStats(r.Context(), api::HostStatsRequest());
  if (!answer.ok()) return {false, answer.error().message()};
  return {answer->cloudflare_configured(), ""};
}

// ---- keeperd's own settings: eleven panels over one handler ----

void Server::renderMachineConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& panel,
                                      const std::string& error) {
  // Settings are read again for every answer, so after a save the panel shows what keeperd reports
  // and not what the form posted. When this read fails the panel is still drawn, from an empty
  // view with the error line set.
  auto [nc, readErr] = currentNodeConfig(r);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile(panel), [&](ctemplate::TemplateDictionary* d) {
    // Both failures share one line. An action error "E" and a read error "R" give "E; additionally
    // failed to refresh: R". The closing true is canAdmin, so the panel is drawn in its admin
    // form.
    fillNodeConfigPanel(d, nc, withSettingsRefreshError(error, readErr), true);
  });
}

// The panel name chooses only the template of the answer. The request is built and sent the same
// way for every panel, since they all edit the one node configuration.
void Server::handleUpdateMachineConfig(httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const std::string& panel) {
  if (auto err = r.ParseForm()) return renderMachineConfigPanel(w, r, panel, "invalid form: " + err.message());
  auto req = nodeConfigUpdateRequest(r);
  // This return also covers a null client, because nodeConfigUpdateRequest has already turned it
  // into an error; the dereference below depends on that.
  if (!req.ok()) return renderMachineConfigPanel(w, r, panel, req.error().message());
  // The update runs while the arguments are evaluated, so it has finished before the renderer
  // reads the settings back. An empty text from actionError means success.
  renderMachineConfigPanel(w, r, panel, actionError(deps_.client->UpdateNodeConfig(r.Context(), *req)));
}

// Each of these wrappers binds a route's handler to a template name, which settingsPanelFile turns
// into a path: "nodeconfig_panel" becomes "settings/nodeconfig_panel.tpl". A renamed template
// needs its string changed here.
void Server::handleUpdateNodeConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "nodeconfig_panel");
}
void Server::handleUpdatePulsekite(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "pulsekite_panel");
}
void Server::handleUpdateJailProvisioning(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "jail_provisioning_panel");
}
void Server::handleUpdateResourceScope(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "resource_scope_panel");
}
void Server::handleUpdateBhyveConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "bhyve_config_panel");
}
void Server::handleUpdateHASTProvisioning(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "hast_panel");
}
void Server::handleUpdatePeerForwarding(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "peer_forwarding_panel");
}
void Server::handleUpdateTLSConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "tls_panel");
}
void Server::handleUpdateCloudflareConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "cloudflare_config_panel");
}
void Server::handleUpdateAssumptionTuning(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "assumption_tuning_panel");
}
void Server::handleUpdateInternalSecurity(httpserver::ResponseWriter& w, httpserver::Request& r) {
  handleUpdateMachineConfig(w, r, "internal_security_panel");
}

// ---- the other daemons ----

namespace {

// The port in this text is written out separately from the one handleUpdateKeeperdBindAddress
// passes to withFixedPort, so the two must change together.
constexpr char kRPCHostRequired[] =
    "rpc_host is required: keeperd's bind address must name a host, on the fixed port 17700 - 127.0.0.1 for this "
    "node alone, 0.0.0.0 to listen on every interface, or this Comb's own name (its certificate carries a DNS SAN "
    "for that name, and none for its LAN address)";
constexpr char kBindSaved[] =
    "Saved. This does not take effect until varnel_keeperd restarts, and that cannot be done from this UI "
    "(ADR-0142): restarting keeperd from inside keeperd's own request kills the process that was about to start it "
    "again. From a root shell on this Comb, run `service varnel_keeperd restart` (keeperd alone), or "
    "`/usr/local/sbin/varnelctl force-restart` (keeperd then tallyd, bypassing the restart lease and quorum "
    "preflight).";

// The first of several read errors fills an empty line; a line that already says something keeps it.
void firstError(std::string& line, const std::string& err) {
  // Writes into the caller's line, so the order of the calls sets which error wins.
  if (line.empty()) line = err;
}

// The joiner appears only between two texts. Line "a" and error "b" give "a", the joiner, "b"; an
// empty line gives "b" alone, and an empty error leaves the line as it was.
std::string chained(const std::string& line, const char* joiner, const std::string& err) {
  if (err.empty()) return line;
  return line.empty() ? err : line + joiner + err;
}

}  // namespace

// Four configurations are read because the filler takes all four views. None of the reads is
// fatal: a failed one hands the filler an empty view and, at most, adds to the error line.
void Server::renderKeeperdBindPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                    const std::string& notice) {
  auto [nc, ncErr] = currentNodeConfig(r);
  auto [fe, feErr] = currentFrontendConfig(r);
  auto [fy, fyErr] = currentFerrydConfig(r);
  auto [td, tdErr] = currentTallydConfig(r);
  std::string line = withSettingsRefreshError(error, ncErr);
  // The list order is the priority. The node configuration's error has already been chained in, so
  // these three show only when the line is still empty: with fyErr "x" and tdErr "y" alone, the
  // panel says "x". Pointers keep the strings from being copied into the list.
  for (const auto* err : {&feErr, &fyErr, &tdErr}) firstError(line, *err);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("keeperd_bind_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillKeeperdBindPanel(d, nc, fe, fy, td, line, notice, true);
  });
}

void Server::handleUpdateKeeperdBindAddress(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderKeeperdBindPanel(w, r, "invalid form: " + err.message(), "");
  // The form supplies only a host, as the port is fixed. An empty result is taken as a missing
  // host and answered before any request is sent.
  std::string addr = withFixedPort(r.FormValue("rpc_host"), "17700");
  if (addr.empty()) return renderKeeperdBindPanel(w, r, kRPCHostRequired, "");
  if (!deps_.client) return renderKeeperdBindPanel(w, r, kNoClient, "");
  api::UpdateKeeperdBindAddressRequest req;
  req.set_rpc_addr(addr);
  req.set_change_origin(r.FormValue("change_origin"));
  // Rationale and evidence are free text and go out trimmed, so an entry of blanks alone arrives
  // as empty. The origin above is passed on exactly as posted.
  req.set_change_rationale(std::string(core::TrimSpace(r.FormValue("change_rationale"))));
  req.set_change_evidence(std::string(core::TrimSpace(r.FormValue("change_evidence"))));
  std::string err = actionError(deps_.client->UpdateKeeperdBindAddress(r.Context(), req));
  // The notice stands on every success, also when the address did not change: the saved value is
  // what keeperd takes at its next start, whatever it serves on now.
  renderKeeperdBindPanel(w, r, err, err.empty() ? kBindSaved : "");
}

// Two reads with different weight: the frontend settings are the panel's content, while the node
// configuration feeds only its local endpoint suggestions, which is why their failures are worded
// differently.
void Server::renderFrontendConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r,
                                       const std::string& error) {
  auto [fe, feErr] = currentFrontendConfig(r);
  std::string line = withSettingsRefreshError(error, feErr);
  auto [nc, ncErr] = currentNodeConfig(r);
  // Up to three texts can end up in the line, in the order action, refresh, suggestions: "E", "F"
  // and "N" read "E; additionally failed to refresh: F; additionally failed to load local endpoint
  // suggestions: N".
  line = chained(line, "; additionally failed to load local endpoint suggestions: ", ncErr);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("frontend_config_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillFrontendConfigPanel(d, fe, nc, line, true);
  });
}

// The ferryd counterpart of renderFrontendConfigPanel, with the same order of reads and the same
// chaining, so a change to the error wording belongs in both.
void Server::renderFerrydConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error) {
  auto [fy, fyErr] = currentFerrydConfig(r);
  std::string line = withSettingsRefreshError(error, fyErr);
  auto [nc, ncErr] = currentNodeConfig(r);
  line = chained(line, "; additionally failed to load local endpoint suggestions: ", ncErr);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("ferryd_config_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillFerrydConfigPanel(d, fy, nc, line, true);
  });
}

// The flag picks both the panel that answers and the way a failed read is handled: the frontend
// update is refused when its current settings cannot be read, while the ferryd update goes ahead.
void Server::updateDaemonConfig(httpserver::ResponseWriter& w, httpserver::Request& r, bool frontend) {
  auto answer = [&](const std::string& error) {
    return frontend ? renderFrontendConfigPanel(w, r, error) : renderFerrydConfigPanel(w, r, error);
  };
  if (auto err = r.ParseForm()) return answer("invalid form: " + err.message());
  // Needed for the ferryd branch, which drops the error of currentFerrydConfig and then uses the
  // client directly; without this check a null client would be dereferenced there.
  if (!deps_.client) return answer(kNoClient);
  if (frontend) {
    auto req = frontendConfigUpdateRequest(r);
    if (!req.ok()) return answer(req.error().message());
    return answer(actionError(deps_.client->UpdateFrontendConfig(r.Context(), *req)));
  }
  // A ferryd file that keeperd cannot read is replaced whole from the panel, which always carries
  // every key; its read error shows in the refresh.
  auto req = ferrydConfigUpdateFromForm(currentFerrydConfig(r).first, r.Form());
  // As in the other handlers, the update completes before answer() re-reads the settings, so the
  // panel shows the state after the save.
  answer(actionError(deps_.client->UpdateFerrydConfig(r.Context(), req)));
}

void Server::handleUpdateFrontendConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  updateDaemonConfig(w, r, true);
}

void Server::handleUpdateFerrydConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  updateDaemonConfig(w, r, false);
}

void Server::renderTallydConfigPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                     const std::string& notice) {
  auto [td, tdErr] = currentTallydConfig(r);
  // Not chained, unlike the frontend and ferryd panels: a read error shows only when the action
  // left no error of its own.
  std::string line = error;
  firstError(line, tdErr);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("tallyd_config_panel"), [&](ctemplate::TemplateDictionary* d) {
    // The empty argument is formError. Everything this renderer reports, a failed read included,
    // goes to the voter form's error and success lines.
    fillTallydConfigPanel(d, td, "", line, notice, true);
  });
}

void Server::handleUpdateVoterAddress(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderTallydConfigPanel(w, r, "invalid form: " + err.message(), "");
  if (!deps_.client) return renderTallydConfigPanel(w, r, kNoClient, "");
  api::UpdateVoterAddressRequest req;
  req.set_node_id(r.FormValue("node_id"));
  req.set_new_raft_bind_address(r.FormValue("new_raft_bind_address"));
  // The answer is taken apart by hand instead of through actionError, because a refusal may carry
  // a leader hint that belongs in the message.
  auto answer = deps_.client->UpdateVoterAddress(r.Context(), req);
  if (!answer.ok()) return renderTallydConfigPanel(w, r, answer.error().message(), "");
  if (!answer->error().empty()) {
    std::string err = answer->error();
    // With error "not leader" and hint "comb2" the line reads "not leader (leader: comb2)";
    // without a hint the error stands alone.
    if (!answer->leader_hint().empty()) err += " (leader: " + answer->leader_hint() + ")";
    return renderTallydConfigPanel(w, r, err, "");
  }
  // The notice quotes the request's own fields, so it names exactly what was sent.
  renderTallydConfigPanel(w, r, "",
                          "Voter address for " + req.node_id() + " updated to " + req.new_raft_bind_address() + ".");
}

// ---- Origin CA and ACME ----

void Server::renderOriginCAPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                 const std::string& notice) {
  auto [certs, listErr] = currentOriginCertificates(r);
  auto [nc, ncErr] = currentNodeConfig(r);
  std::string line = error;
  // The certificate list's error comes before the node configuration's, and both give way to an
  // error from the action. Only one of the three is ever shown.
  for (const auto* err : {&listErr, &ncErr}) firstError(line, *err);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("origin_ca_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillCertificatePanel(d, nc, certs, line, notice, true);
  });
}

// Differs from renderOriginCAPanel only in the list it reads and the template it names; both use
// fillCertificatePanel, so a change to that filler reaches both panels.
void Server::renderACMEPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                             const std::string& notice) {
  auto [certs, listErr] = currentLetsEncryptCertificates(r);
  auto [nc, ncErr] = currentNodeConfig(r);
  std::string line = error;
  for (const auto* err : {&listErr, &ncErr}) firstError(line, *err);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("acme_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillCertificatePanel(d, nc, certs, line, notice, true);
  });
}

// Both certificate panels save through the node configuration, by the same read and merge as the
// machine panels. The flag decides only which panel answers and how its success notice is worded.
void Server::updateCertificateConfig(httpserver::ResponseWriter& w, httpserver::Request& r, bool acme) {
  auto answer = [&](const std::string& error, const std::string& notice) {
    return acme ? renderACMEPanel(w, r, error, notice) : renderOriginCAPanel(w, r, error, notice);
  };
  if (auto err = r.ParseForm()) return answer("invalid form: " + err.message(), "");
  // Doubles as the client check: with no client this returns an error, so the UpdateNodeConfig
  // call below is reached only with one.
  auto req = nodeConfigUpdateRequest(r);
  if (!req.ok()) return answer(req.error().message(), "");
  std::string err = actionError(deps_.client->UpdateNodeConfig(r.Context(), *req));
  if (!err.empty()) return answer(err, "");
  answer("", acme ? "Let's Encrypt configuration saved." : "Origin CA configuration saved.");
}

void Server::handleUpdateOriginCAConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  updateCertificateConfig(w, r, false);
}

void Server::handleUpdateACMEConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  updateCertificateConfig(w, r, true);
}

namespace {

// Blank parts are dropped, while order and duplicates are kept: "a.example, ,b.example," gives
// "a.example" and "b.example". Text of only commas and blanks gives an empty list, which is left
// for keeperd to judge.
std::vector<std::string> splitHostnames(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& part : core::Split(text, ","))
    if (auto t = core::TrimSpace(part); !t.empty()) names.emplace_back(t);
  return names;
}

// The issuance answer's outcome: the failure, else keeperd's own words on what it installed.
template <class Answer>
std::pair<std::string, std::string> issued(const core::Result<Answer>& answer) {
  // The pair is (error, notice), the order in which issueCertificate hands it to its renderer. At
  // most one side is filled, and both are empty when keeperd succeeds with nothing to say.
  if (!answer.ok()) return {answer.error().message(), ""};
  if (!answer->error().empty()) return {answer->error(), ""};
  return {"", answer->restart_required_msg()};
}

}  // namespace

// Shared front half for both issuers: the names, the hostnames and the renewal flag are read
// alike, then the paths part. Only the origin path has a validity, so validity_days is neither
// read nor checked for ACME.
void Server::issueCertificate(httpserver::ResponseWriter& w, httpserver::Request& r, bool acme) {
  auto answer = [&](const std::string& error, const std::string& notice) {
    return acme ? renderACMEPanel(w, r, error, notice) : renderOriginCAPanel(w, r, error, notice);
  };
  if (auto err = r.ParseForm()) return answer(err.message(), "");
  auto hostnames = splitHostnames(r.FormValue("hostnames"));
  std::string name(core::TrimSpace(r.FormValue("name")));
  // The key's presence counts, not its value, which suits a checkbox: a browser posts nothing for
  // an unchecked one. By the same rule "auto_renew=false" would switch renewal on.
  bool autoRenew = r.Form().Has("auto_renew");
  if (!deps_.client) return answer(kNoClient, "");
  if (acme) {
    api::IssueLetsEncryptCertificateRequest req;
    req.set_name(name);
    for (auto& h : hostnames) req.add_hostnames(std::move(h));
    req.set_auto_renew(autoRenew);
    auto [err, notice] = issued(deps_.client->IssueLetsEncryptCertificate(r.Context(), req));
    return answer(err, notice);
  }
  std::string validity = r.FormValue("validity_days");
  int days = 0;
  // std::from_chars skips no blanks and stops at the first character that is not part of the
  // number, so the end pointer has to be checked as well. "90" passes; "90d" stops at the "d" and
  // is refused, " 90" fails to parse, and a number too large for int sets ec.
  auto [end, ec] = std::from_chars(validity.data(), validity.data() + validity.size(), days);
  if (validity.empty() || ec != std::errc() || end != validity.data() + validity.size())
    return answer("validity must be a whole number of days", "");
  // The second gate, for whole numbers that parsed: 60 and -7 both get this far and are refused.
  // The error text below repeats the list, so a new term must be added in both places.
  constexpr int allowed[] = {7, 30, 90, 365, 730, 1095, 5475};
  if (std::find(std::begin(allowed), std::end(allowed), days) == std::end(allowed))
    return answer("validity must be one of 7, 30, 90, 365, 730, 1095, or 5475 days", "");
  api::IssueOriginCertificateRequest req;
  req.set_name(name);
  for (auto& h : hostnames) req.add_hostnames(std::move(h));
  req.set_validity_days(days);
  req.set_auto_renew(autoRenew);
  // A failed issuance and a successful one take the same way out: the panel is rendered with one
  // of the two texts, and its certificate list is read again after the call.
  auto [err, notice] = issued(deps_.client->IssueOriginCertificate(r.Context(), req));
  answer(err, notice);
}

void Server::handleIssueOriginCertificate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  issueCertificate(w, r, false);
}

void Server::handleIssueLetsEncryptCertificate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  issueCertificate(w, r, true);
}

// ---- services, VM firewall and dataset quota ----

void Server::renderNodeServicesPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                     const std::string& notice) {
  // This read also repeats the preflight checks, so after a restart the rows show the guardrail's
  // present verdict and not the one the user acted on.
  auto [services, listErr] = currentNodeServices(r);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("node_services_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillNodeServicesPanel(d, services, withSettingsRefreshError(error, listErr), notice, true);
  });
}

void Server::handleRestartNodeService(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string name = r.PathValue("name");
  (void)r.ParseForm();  // a body that does not parse carries no force; the path names the service
  if (!deps_.client) return renderNodeServicesPanel(w, r, kNoClient, "");
  api::RestartNodeServiceRequest req;
  req.set_name(name);
  // Force is asked for by the key's presence alone, whatever its value. Whether the guardrail was
  // in fact overridden is taken from the answer below, not from this flag.
  req.set_force(r.Form().Has("force"));
  auto answer = deps_.client->RestartNodeService(r.Context(), req);
  // Must come before the answer is dereferenced: scheduled() and guardrail_overridden() are read
  // only once this text is empty.
  std::string err = actionError(answer);
  if (!err.empty()) return renderNodeServicesPanel(w, r, err, "");
  // For a service "sshd" the notice is "sshd restart scheduled" or "sshd restarted"; a forced
  // restart past the guardrail reads "sshd restarted (restart guardrail overridden by force)".
  std::string notice = name + (answer->scheduled() ? " restart scheduled" : " restarted");
  if (answer->guardrail_overridden()) notice += " (restart guardrail overridden by force)";
  renderNodeServicesPanel(w, r, "", notice);
}

void Server::renderMachineVMsPanel(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error) {
  // The list is narrowed to the local node's VMs, so the panel does not show those of other nodes.
  auto [vms, listErr] = currentMachineVMs(r, currentLocalNodeID(r.Context()));
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("machine_vms_panel"), [&](ctemplate::TemplateDictionary* d) {
    fillMachineVMsPanel(d, vms, withRefreshError(error, listErr));
  });
}

namespace {

// The boolean words a "paused" field may carry, and the parser's text for any other.
core::Result<bool> parseBoolWord(const std::string& text) {
  // Matching is exact and case-sensitive. "tRUE", "on" and empty text are errors, never false, so
  // an unclear form cannot quietly unpause a firewall.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return core::Error::New(core::Quote(text) + " is not one of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False");
}

}  // namespace

void Server::handleSetVMFirewallPaused(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderMachineVMsPanel(w, r, "invalid form: " + err.message());
  // Parsed before the client is looked at: a bad word is reported as such even without a client,
  // and no request is sent for it.
  auto paused = parseBoolWord(r.FormValue("paused"));
  if (!paused.ok()) return renderMachineVMsPanel(w, r, "invalid paused value: " + paused.error().message());
  if (!deps_.client) return renderMachineVMsPanel(w, r, kNoClient);
  api::SetVMFirewallPausedRequest req;
  req.set_id(r.PathValue("id"));
  req.set_paused(*paused);
  renderMachineVMsPanel(w, r, actionError(deps_.client->SetVMFirewallPaused(r.Context(), req)));
}

void Server::handleSetDatasetQuota(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // At most one of the two is set, as success is written only after the action's error proved
  // empty. This panel reads nothing back, so there is no refresh error to join.
  std::string error, success;
  if (auto err = r.ParseForm()) {
    error = "invalid form: " + err.message();
  } else if (!deps_.client) {
    error = kNoClient;
  } else {
    api::SetDatasetQuotaRequest req;
    req.set_dataset_name(r.FormValue("dataset_name"));
    req.set_quota(r.FormValue("quota"));
    error = actionError(deps_.client->SetDatasetQuota(r.Context(), req));
    // Built from the request's own fields: quota "10G" on dataset "zroot/data" reads "set 10G on
    // zroot/data".
    if (error.empty()) success = "set " + req.quota() + " on " + req.dataset_name();
  }
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, settingsPanelFile("quota_panel"),
                [&](ctemplate::TemplateDictionary* d) { fillQuotaPanel(d, error, success); });
}

}  // namespace varnel::frontend
