/*
 * Turns a join credential bundle into JSON text and back. MarshalBundle writes the version and
 * four top-level strings, then the integration and colony_ca sections when they are set;
 * ParseBundle reads the same members back through the lenient helpers. The version is worked out
 * from the sections present at writing time, and parsing does not look at it. Members come out in
 * the order they are assigned, because the writers build an ordered_json.
 */
#include <nlohmann/json.hpp>

#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/lenient.h"

namespace varnel::joincredential {
namespace {

using Ordered = nlohmann::ordered_json;

void PutIfSet(Ordered& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

Ordered IntegrationJSON(const Integration& in) {
  Ordered j = Ordered::object();
  PutIfSet(j, "cloudflare_token", in.cloudflare_token);
  PutIfSet(j, "cloudflare_zone_id", in.cloudflare_zone_id);
  PutIfSet(j, "cloudflare_zone_name", in.cloudflare_zone_name);
  PutIfSet(j, "allowed_suffix", in.allowed_suffix);
  PutIfSet(j, "acme_directory", in.acme_directory);
  PutIfSet(j, "acme_account_key_file", in.acme_account_key_file);
  PutIfSet(j, "acme_directory_url", in.acme_directory_url);
  PutIfSet(j, "acme_email", in.acme_email);
  return j;
}

// The certificate and fingerprint are written even when empty, so the section has both keys
// whatever the CA holds; the other two appear only when set.
Ordered ColonyCAJSON(const ColonyCA& ca) {
  Ordered j = Ordered::object();
  j["certificate_pem"] = ca.certificate_pem;
  j["fingerprint"] = ca.fingerprint;
  PutIfSet(j, "sealed_leaf", ca.sealed_leaf);
  PutIfSet(j, "pinned_fingerprint", ca.pinned_fingerprint);
  return j;
}

// Reads each (name, field) pair of a section; the first failure wins.
core::Error ReadStrings(const nlohmann::json& j, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [name, field] : fields) {
    if (core::Error err = LenientString(j, name, field)) return err;
  }
  return core::Error();
}

}  // namespace

// The newest section present decides: colony_ca gives 3 with or without integration, so it has to
// be tested first.
int Bundle::Version() const {
  if (colony_ca) return 3;
  if (integration) return 2;
  return 1;
}

core::Result<std::string> MarshalBundle(const Bundle& b) {
  Ordered j;
  j["version"] = b.Version();
  j["request_id"] = b.request_id;
  j["node_id"] = b.node_id;
  j["peer_api_key"] = b.peer_api_key;
  j["restart_guardrail_token"] = b.restart_guardrail_token;
  if (b.integration) j["integration"] = IntegrationJSON(*b.integration);
  if (b.colony_ca) j["colony_ca"] = ColonyCAJSON(*b.colony_ca);
  // dump() throws on a string that is not valid UTF-8; the catch turns that into an error result.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(e.what());
  }
}

core::Result<Bundle> ParseBundle(std::string_view json) {
  core::Result<nlohmann::json> j = ParseObject(json, "joincredential: decoding bundle");
  if (!j.ok()) return j.error();
  Bundle b;
  core::Error err = ReadStrings(*j, {{"request_id", &b.request_id},
                                     {"node_id", &b.node_id},
                                     {"peer_api_key", &b.peer_api_key},
                                     {"restart_guardrail_token", &b.restart_guardrail_token}});
  // A section that is not an object, such as a string or an array, is skipped without error and
  // stays unset. An empty object {} does set the section, so Version() then gives 2 or more. The
  // !err test keeps an earlier error from being overwritten.
  if (const nlohmann::json* in = LenientMember(*j, "integration"); !err && in != nullptr && in->is_object()) {
    Integration i;
    err = ReadStrings(*in, {{"cloudflare_token", &i.cloudflare_token},
                            {"cloudflare_zone_id", &i.cloudflare_zone_id},
                            {"cloudflare_zone_name", &i.cloudflare_zone_name},
                            {"allowed_suffix", &i.allowed_suffix},
                            {"acme_directory", &i.acme_directory},
                            {"acme_account_key_file", &i.acme_account_key_file},
                            {"acme_directory_url", &i.acme_directory_url},
                            {"acme_email", &i.acme_email}});
    b.integration = i;
  }
  if (const nlohmann::json* ca = LenientMember(*j, "colony_ca"); !err && ca != nullptr && ca->is_object()) {
    ColonyCA c;
    err = ReadStrings(*ca, {{"certificate_pem", &c.certificate_pem},
                            {"fingerprint", &c.fingerprint},
                            {"sealed_leaf", &c.sealed_leaf},
                            {"pinned_fingerprint", &c.pinned_fingerprint}});
    b.colony_ca = c;
  }
  if (err) return core::Wrap("joincredential: decoding bundle", err);
  return b;
}

}  // namespace varnel::joincredential
