// The API keys page: the Colony's keys listed, created (the key text shown once) and revoked, and
// the first key installed as this Comb's own credential before the answer goes out, since from that
// key on keeperd refuses every call that carries none.
//
// A key's text lives only in the create answer, the panel that shows it and the two configuration
// updates; nothing here logs or keeps it.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

constexpr char kProvisionRationale[] =
    "auto-provisioned: this Comb's own peer_api_key, set to the API key just created on the API Keys page (issues "
    "#75/#80)";

void fillAPIKeyPanel(ctemplate::TemplateDictionary* d, const std::vector<APIKeyView>& keys, const std::string& error,
                     const std::string& rawName, const std::string& rawValue) {
  d->SetValue("APIKEY_FORM_ERROR", error);
  if (error.empty()) d->ShowSection("NO_ERROR");
  if (!rawValue.empty()) {
    auto* s = d->AddSectionDictionary("CREATED");
    s->SetValue("APIKEY_RAW_NAME", rawName);
    s->SetValue("APIKEY_RAW_VALUE", rawValue);
  }
  for (const auto& k : keys) {
    auto* row = d->AddSectionDictionary("KEY");
    row->SetValue("ID", k.ID);
    row->SetValue("ID_PATH", httpserver::PathEscape(k.ID));
    row->SetValue("NAME", k.Name);
    row->SetValue("ROLE", k.Role);
    row->SetValue("CREATED", k.Created);
  }
  if (keys.empty()) d->ShowSection(error.empty() ? "NO_KEYS" : "KEYS_UNREADABLE");
}

}  // namespace

std::pair<std::vector<APIKeyView>, std::string> Server::currentAPIKeys(const core::Context& ctx) {
  if (!deps_.client) return {{}, "keeperd client is not configured"};
  auto answer = deps_.client->ListAPIKeys(ctx, pb::ListAPIKeysRequest());
  if (!answer.ok()) return {{}, answer.error().message()};
  if (!answer->error().empty()) return {{}, answer->error()};
  std::vector<APIKeyView> keys;
  for (const auto& k : answer->keys()) keys.push_back(fromRPCAPIKey(&k));
  return {keys, ""};
}

void Server::renderAPIKeyPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error,
                                     const std::string& rawName, const std::string& rawValue) {
  auto [keys, listError] = currentAPIKeys(r.Context());
  std::string shown = error;
  if (!listError.empty()) shown = error.empty() ? listError : error + "; additionally failed to refresh list: " + listError;
  writeFragment(w, "machine/apikey_panel.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillAPIKeyPanel(d, keys, shown, rawName, rawValue); });
}

void Server::handleAPIKeysPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [keys, error] = currentAPIKeys(r.Context());
  pageData data;
  data.ActivePage = "apikeys";
  data.Path = r.Path();
  data.Header = pageHeader("API Keys", "Cluster-wide credentials for API clients and peer operations.");
  withAuthFields(r, data);
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    if (keys.empty()) d->ShowSection("FIRST_KEY_WARNING");
    auto* panel = d->AddIncludeDictionary("APIKEY_PANEL");
    panel->SetFilename("machine/apikey_panel.tpl");
    fillAPIKeyPanel(panel, keys, error, "", "");
  };
  render(w, "machine/apikeys_page.tpl", data);
}

void Server::handleCreateAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderAPIKeyPanelResult(w, r, "invalid form: " + err.message(), "", "");
  if (!deps_.client) return renderAPIKeyPanelResult(w, r, "keeperd client is not configured", "", "");
  // keeperd judges the name and the role itself (an unknown role is stored as viewer).
  pb::CreateAPIKeyRequest req;
  req.set_name(r.FormValue("name"));
  req.set_role(r.FormValue("role"));
  auto answer = deps_.client->CreateAPIKey(r.Context(), req);
  if (!answer.ok()) return renderAPIKeyPanelResult(w, r, answer.error().message(), "", "");
  if (!answer->error().empty()) return renderAPIKeyPanelResult(w, r, answer->error(), "", "");
  // The key is shown even when installing it failed: it is never shown again.
  std::string note = provisionSelfAfterFirstKey(r, answer->raw_key(), firstKeyBuilders());
  renderAPIKeyPanelResult(w, r, note, answer->key().name(), answer->raw_key());
}

void Server::handleRevokeAPIKey(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.client) return renderAPIKeyPanelResult(w, r, "keeperd client is not configured", "", "");
  pb::RevokeAPIKeyRequest req;
  req.set_id(r.PathValue("id"));
  auto answer = deps_.client->RevokeAPIKey(r.Context(), req);
  if (!answer.ok()) return renderAPIKeyPanelResult(w, r, answer.error().message(), "", "");
  renderAPIKeyPanelResult(w, r, answer->error(), "", "");
}

// The settings area's read-modify-write rules, so the first key's updates keep every setting as read.
Server::firstKeyConfigBuilders Server::firstKeyBuilders() {
  firstKeyConfigBuilders b;
  b.nodeConfig = [this](httpserver::Request& r, const managerrpc::CallOptions& o) {
    return nodeConfigUpdateRequest(r, o);
  };
  b.frontendConfig = [this](httpserver::Request& r, const managerrpc::CallOptions& o) {
    return frontendConfigUpdateRequest(r, o);
  };
  return b;
}

std::string Server::provisionSelfAfterFirstKey(httpserver::Request& r, const std::string& key,
                                               const firstKeyConfigBuilders& builders) {
  if (key.empty() || !deps_.client) return "";
  // Every call carries the new key: once the first key exists keeperd refuses calls without one,
  // and this front end's own configured key is what is missing.
  managerrpc::CallOptions withKey;
  withKey.metadata = managerrpc::BearerMetadata(key);

  auto frontend = deps_.client->GetFrontendConfig(r.Context(), pb::GetFrontendConfigRequest(), withKey);
  if (!frontend.ok() || frontend->manager_api_key_set()) return "";

  std::vector<std::string> items;
  auto node = deps_.client->GetNodeConfig(r.Context(), pb::GetNodeConfigRequest(), withKey);
  if (node.ok() && node->error().empty() && !node->peer_api_key_set()) {
    const std::string item = "this Comb's own keeperd.json peer_api_key (";
    auto req = builders.nodeConfig ? builders.nodeConfig(r, withKey)
                                   : core::Result<pb::UpdateNodeConfigRequest>(core::Error::New("no builder"));
    if (!req.ok()) {
      items.push_back(item + req.error().message() + ")");
    } else {
      req->set_peer_api_key(key);
      req->set_change_origin("automation");
      req->set_change_rationale(kProvisionRationale);
      auto sent = deps_.client->UpdateNodeConfig(r.Context(), *req, withKey);
      if (!sent.ok()) items.push_back(item + sent.error().message() + ")");
      else if (!sent->error().empty()) items.push_back(item + sent->error() + ")");
    }
  }

  const std::string item = "this Comb's own frontend.json manager_api_key (";
  auto req = builders.frontendConfig ? builders.frontendConfig(r, withKey)
                                     : core::Result<pb::UpdateFrontendConfigRequest>(core::Error::New("no builder"));
  if (!req.ok()) {
    items.push_back(item + req.error().message() + ")");
  } else {
    req->set_manager_api_key(key);
    auto sent = deps_.client->UpdateFrontendConfig(r.Context(), *req, withKey);
    if (!sent.ok()) items.push_back(item + sent.error().message() + ")");
    else if (!sent->error().empty()) items.push_back(item + sent->error() + ")");
  }

  if (items.empty()) return "";
  return "the key was created, but could not be installed automatically for: " + core::Join(items, "; ") +
         " - install it in the file(s) named above and restart the affected service(s); existing members may still "
         "need the root-only varnelctl peer-credential-backfill command";
}

}  // namespace varnel::frontend
