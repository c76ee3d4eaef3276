// The peer trust page: the Colony's pinned certificates as this Comb's replica holds them, and the
// three acts that move a Comb to a new certificate (stage, activate, abandon). A staged certificate
// is read from a file on this host and must pass the same gate a pin passes before keeperd is asked.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "api/rpc/manager.pb.h"
#include "internal/certmgr/certmgr.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/server.h"
#include "internal/hostcert/evaluate.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;
using namespace std::chrono_literals;

// Bounds one ListTrustedPeers call. It is taken from the request's own context, so time spent on
// an act does not shorten the list read that follows.
constexpr auto kTrustListLimit = 10s;
constexpr auto kTrustActLimit = 15s;
// Both certificates are trusted for this long after a stage, unless the new one is activated first.
constexpr int64_t kStageOverlapSeconds = 3600;

// Used when keeperd answered and listed no peers. After an act, a failed read puts its error in
// the same place instead.
constexpr char kEmptyStoreNote[] =
    "This Colony has no pinned members. A Colony built before the peer trust store existed starts empty, and its "
    "members' certificates have to be pinned before peer TLS can trust them - varnelctl pin-trusted-peers is the "
    "command that does it.";

// Formats in UTC to the second. Zero would give "1970-01-01 00:00:00Z", so callers check for a
// positive time first. The text is 20 characters for a four-digit year, well within the buffer.
std::string utcSecond(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

machineTime fromUnix(int64_t s) { return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(s)); }

// Shows either the note or the table, never both. Inside a row, paired sections such as VOTER and
// NONVOTER are exclusive, so the template needs no conditions of its own.
void fillTrustStore(ctemplate::TemplateDictionary* d, const trustStoreView& v) {
  if (v.Empty) {
    d->SetValueAndShowSection("EMPTY_NOTE", v.EmptyNote, "EMPTY");
    return;
  }
  auto* table = d->AddSectionDictionary("STORE");
  for (const auto& row : v.Rows) {
    auto* r = table->AddSectionDictionary("PEER");
    r->SetValue("NODE_ID", row.NodeID);
    // The id is escaped for use in a link, while NODE_ID keeps the plain text.
    r->SetValue("NODE_PATH", httpserver::PathEscape(row.NodeID));
    r->SetValue("COMB_LABEL", row.CombName.empty() ? row.NodeID : row.CombName);
    r->SetValue("FINGERPRINT", row.Fingerprint);
    if (row.IsVoter) r->ShowSection("VOTER");
    else r->ShowSection("NONVOTER");
    if (!row.CAFingerprint.empty()) r->SetValueAndShowSection("CA_FINGERPRINT", row.CAFingerprint, "VIA_CA");
    // An empty Expires means that the answer carried no positive expiry time. The class is read
    // only in the known case, because it is left empty along with the date.
    if (!row.Expires.empty()) {
      auto* e = r->AddSectionDictionary("EXPIRES_KNOWN");
      e->SetValue("EXPIRES", row.Expires);
      e->SetValue("EXPIRES_CLASS", row.ExpiresClass);
    } else {
      r->ShowSection("EXPIRES_UNKNOWN");
    }
    if (!row.StagedFingerprint.empty()) {
      auto* s = r->AddSectionDictionary("STAGED");
      s->SetValue("STAGED_FINGERPRINT", row.StagedFingerprint);
      // A staged certificate without an expiry just leaves the date out; there is no "unknown"
      // section for it as there is for the current one.
      if (!row.StagedExpires.empty()) {
        auto* e = s->AddSectionDictionary("STAGED_EXPIRES_KNOWN");
        e->SetValue("STAGED_EXPIRES", row.StagedExpires);
        e->SetValue("STAGED_EXPIRES_CLASS", row.StagedExpiresClass);
      }
    } else {
      r->ShowSection("NOT_STAGED");
    }
  }
}

}  // namespace

// Passes on the class from certmgr, except that unknown becomes expired, the more alarming of the
// two. The caller supplies now, so the rows of one answer are judged against the same moment.
std::string expiryBadgeClass(machineTime expiry, machineTime now) {
  auto c = certmgr::Classify(expiry, now);
  // The trust store has no unknown expiry: a row without one is never badged.
  return c == certmgr::kUnknown ? std::string(certmgr::kExpired) : c;
}

// Turns keeperd's answer into rows for display without any further calls. Dates are formatted and
// classed here, so fillTrustStore only has to copy strings.
trustStoreView trustStoreFromAnswer(const pb::ListTrustedPeersResponse& answer, machineTime now) {
  trustStoreView v;
  for (const auto& p : answer.peers()) {
    trustStoreRow row;
    row.NodeID = p.node_id();
    row.CombName = p.comb_name();
    row.Fingerprint = p.fingerprint();
    row.CAFingerprint = p.ca_fingerprint();
    row.IsVoter = p.is_voter();
    // Zero or a negative time is taken as no expiry, leaving both strings empty. Formatting it
    // anyway would show a date in 1970 with an expired badge.
    if (p.not_after_unix() > 0) {
      row.Expires = utcSecond(p.not_after_unix());
      row.ExpiresClass = expiryBadgeClass(fromUnix(p.not_after_unix()), now);
    }
    // The staged certificate is an optional submessage. Without it StagedFingerprint stays empty,
    // which is what fillTrustStore tests to choose NOT_STAGED.
    if (p.has_next()) {
      row.StagedFingerprint = p.next().fingerprint();
      if (p.next().not_after_unix() > 0) {
        row.StagedExpires = utcSecond(p.next().not_after_unix());
        row.StagedExpiresClass = expiryBadgeClass(fromUnix(p.next().not_after_unix()), now);
      }
    }
    v.Rows.push_back(std::move(row));
  }
  // Sorting by node id keeps the table steady whatever order the answer lists its peers in.
  std::sort(v.Rows.begin(), v.Rows.end(), [](const auto& a, const auto& b) { return a.NodeID < b.NodeID; });
  if (v.Rows.empty()) {
    v.Empty = true;
    v.EmptyNote = kEmptyStoreNote;
  }
  return v;
}

// Returns the file's contents unparsed. An empty file gets its own error naming the path, so the
// user does not see a parse failure from the gate instead.
core::Result<std::string> readCertificateFile(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data.ok()) return data.error();
  if (data->empty()) return core::Error::New(path + " is empty");
  return data;
}

// Returns the view and an error message. A non-empty message means that the view is just a default
// one, so callers have to look at the message first.
std::pair<trustStoreView, std::string> Server::currentTrustStore(httpserver::Request& r) {
  if (!deps_.client) return {{}, "keeperd client is not configured"};
  auto [ctx, cancel] = core::WithTimeout(r.Context(), kTrustListLimit);
  auto answer = deps_.client->ListTrustedPeers(ctx, pb::ListTrustedPeersRequest());
  // Cancelled as soon as the answer is in, before any of the returns below, so the timeout is
  // released on each path.
  cancel();
  if (!answer.ok()) return {{}, answer.error().message()};
  // The call can succeed and still carry a refusal inside the answer, so both places are checked.
  if (!answer->error().empty()) return {{}, answer->error()};
  return {trustStoreFromAnswer(*answer, std::chrono::system_clock::now()), ""};
}

// Each outcome on this page, whether a list, an error or a finished act, is rendered here. The
// store is passed in, so this function makes no list call itself.
void Server::renderTrustPage(httpserver::ResponseWriter& w, httpserver::Request& r, const trustStoreView& store,
                             const std::string& error, const std::string& success) {
  pageData data;
  data.ActivePage = "trust";
  data.Path = r.Path();
  data.Header = pageHeader("Peer trust", "The certificates this Colony trusts, and any transition in flight.");
  withAuthFields(r, data);
  // Captures by reference, so Fill must run before this function returns. Keeping pageData for
  // later would leave it pointing at dead arguments.
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    if (!error.empty()) d->SetValueAndShowSection("ERROR", error, "HAS_ERROR");
    if (!success.empty()) d->SetValueAndShowSection("TRUST_SUCCESS", success, "HAS_SUCCESS");
    fillTrustStore(d, store);
  };
  render(w, "machine/trust_store_page.tpl", data);
}

// After an act, a store that cannot be re-read stands where the table would be, so the outcome of
// the act is never hidden behind the list's failure.
trustStoreView Server::trustStoreAfterAct(httpserver::Request& r) {
  auto [store, err] = currentTrustStore(r);
  if (!err.empty()) {
    store = trustStoreView{};
    store.Empty = true;
    store.EmptyNote = err;
  }
  return store;
}

// Reads the store again, so the table still appears below the message. Even a missing form field
// therefore costs one list call.
void Server::renderTrustError(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& message) {
  renderTrustPage(w, r, trustStoreAfterAct(r), message, "");
}

// Handles an act whose call went through. A non-empty inBandError is keeperd's refusal and leaves
// success empty, so the page cannot claim both. An action added to handleTrustTransition needs its
// own words here, or it will end with no message.
void Server::renderTrustResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& inBandError,
                               const std::string& /*nodeID*/, const std::string& action,
                               const std::string& /*reason*/) {
  std::string success;
  if (inBandError.empty()) {
    if (action == "stage") {
      success =
          "The incoming certificate is staged. BOTH certificates are trusted until the overlap ends or you activate "
          "the new one.";
    } else if (action == "abandon") {
      success = "The staged certificate was dropped. The Comb keeps the certificate it already had.";
    } else if (action == "activate") {
      success = "The staged certificate is now the trusted one, and the previous certificate is no longer trusted.";
    }
  }
  renderTrustPage(w, r, trustStoreAfterAct(r), inBandError, success);
}

// A failed read shows the error as a banner over a default view, unlike the page after an act,
// where it takes the place of the table.
void Server::handleTrustStorePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [store, err] = currentTrustStore(r);
  renderTrustPage(w, r, err.empty() ? store : trustStoreView{}, err, "");
}

// Checks the form, then runs one of the three acts. Local checks and failed calls leave through
// renderTrustError; an answer from keeperd, refusal included, goes on to renderTrustResult.
void Server::handleTrustTransition(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderTrustError(w, r, err.message());
  const std::string nodeID(core::TrimSpace(r.FormValue("node_id")));
  const std::string reason(core::TrimSpace(r.FormValue("reason")));
  const std::string action(core::TrimSpace(r.FormValue("action")));
  if (nodeID.empty()) return renderTrustError(w, r, "node_id is required");
  if (reason.empty()) {
    return renderTrustError(w, r,
                            "a reason is required. Replacing a Comb's certificate changes what the Colony trusts, and "
                            "an incident review can only answer 'why did this identity change' from the log.");
  }
  // The limit counts from here, so reading and checking the file is part of it.
  auto [ctx, cancel] = core::WithTimeout(r.Context(), kTrustActLimit);
  // The branches below return in many places, and this guard cancels the context on each of them.
  // It holds a reference to cancel, which is declared before it and so outlives it.
  struct cancelOnExit {
    core::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  if (!deps_.client) return renderTrustError(w, r, "keeperd client is not configured");

  std::string inBand;
  if (action == "stage") {
    const std::string path(core::TrimSpace(r.FormValue("certificate_path")));
    if (path.empty()) return renderTrustError(w, r, "the path to the incoming certificate is required");
    // The read takes no context, so the limit cannot interrupt it; a slow read only leaves less
    // time for the call that follows.
    auto pem = readCertificateFile(path);
    if (!pem.ok()) return renderTrustError(w, r, "reading the incoming certificate: " + pem.error().message());
    // Both SAN requirements are switched on and the clock is set here, so the check runs against
    // the present moment.
    hostcert::EvaluateOptions gate;
    gate.Now = std::chrono::system_clock::now();
    gate.RequireLoopbackSAN = true;
    gate.RequireDNSSAN = true;
    auto facts = hostcert::Evaluate(*pem, gate);
    if (!facts.ok()) {
      return renderTrustError(w, r, "the incoming certificate does not pass the gate: " + facts.error().message());
    }
    pb::TransitionPeerCertificateRequest req;
    req.set_node_id(nodeID);
    auto* next = req.mutable_next();
    // The id is set twice: on the request, for the Comb being changed, and on the certificate
    // record nested inside it. Both must name the same Comb.
    next->set_node_id(nodeID);
    next->set_cert_pem(*pem);
    // The fingerprint comes from the checked file, not from the form, so it describes the same
    // bytes that are sent as cert_pem.
    next->set_fingerprint(facts->Fingerprint);
    next->set_not_after_unix(facts->NotAfter.time_since_epoch().count());
    req.set_overlap_seconds(kStageOverlapSeconds);
    req.set_reason(reason);
    auto answer = deps_.client->TransitionPeerCertificate(ctx, req);
    // A failed call stops here with its message. A refusal inside the answer is kept in inBand and
    // reported after the branches join.
    if (!answer.ok()) return renderTrustError(w, r, answer.error().message());
    inBand = answer->error();
  } else if (action == "abandon") {
    pb::AbandonPeerCertificateTransitionRequest req;
    req.set_node_id(nodeID);
    req.set_reason(reason);
    auto answer = deps_.client->AbandonPeerCertificateTransition(ctx, req);
    if (!answer.ok()) return renderTrustError(w, r, answer.error().message());
    inBand = answer->error();
  } else if (action == "activate") {
    pb::ActivatePeerCertificateTransitionRequest req;
    req.set_node_id(nodeID);
    req.set_reason(reason);
    auto answer = deps_.client->ActivatePeerCertificateTransition(ctx, req);
    if (!answer.ok()) return renderTrustError(w, r, answer.error().message());
    inBand = answer->error();
  } else {
    // An empty action ends here too. Nothing has been sent to keeperd for an act at this point.
    return renderTrustError(w, r, "unknown action " + core::Quote(action));
  }
  renderTrustResult(w, r, inBand, nodeID, action, reason);
}

}  // namespace varnel::frontend
