// The certificates page: this Comb's Origin CA and Let's Encrypt inventories, each certificate
// judged by what its file says now rather than by the expiry the inventory recorded. Read-only.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <ctime>

#include "api/rpc/manager.pb.h"
#include "internal/certmgr/certmgr.h"
#include "internal/core/text.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;
using namespace std::chrono_literals;

// The status notes, the page-wide note and the template's WINDOW value all take their wording from
// here, so they follow kExpiryWindow together if it changes.
std::string windowText() { return core::FormatDuration(certmgr::kExpiryWindow); }

// Formats in the process's local time zone with sub-second precision dropped. The format's
// expansion, terminator included, has to fit the 64-byte buffer; the two formats used in rowOf are
// far shorter.
std::string localText(machineTime t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The two inventories' records share their shape; the page reads the same fields of both.
template <class Info>
void appendCandidates(const google::protobuf::RepeatedPtrField<Info>& infos, std::vector<const Info*>& out) {
  // Stores addresses, not copies, so the response that owns the records has to outlive the vector.
  // currentCertificates keeps both answers as locals until its rows are built.
  for (const auto& i : infos) out.push_back(&i);
}

// Joins two sources: names, paths and the recorded times come from the inventory record, while
// status and validity dates come from certmgr::Observe. It compiles for both record types because
// their accessors have the same names.
template <class Info>
certificateRow rowOf(const Info& info, machineTime now) {
  // Observe takes an origincert entry, so Let's Encrypt records are copied into that shape as
  // well.
  origincert::InventoryEntry entry;
  entry.name = info.name();
  entry.service = info.service();
  entry.hostnames.assign(info.hostnames().begin(), info.hostnames().end());
  entry.cert_path = info.cert_path();
  auto seen = certmgr::Observe(now, entry);

  certificateRow row;
  row.Name = info.name();
  row.Service = info.service();
  row.Hostnames = core::Join(entry.hostnames, ", ");
  row.CertPath = info.cert_path();
  row.AutoRenew = info.auto_renew();
  row.Status = seen.Status;
  // The badge class is restricted to the statuses listed here; another word falls back to
  // kUnknown, while row.Status keeps the word as observed.
  row.BadgeClass = (seen.Status == certmgr::kOK || seen.Status == certmgr::kSoon || seen.Status == certmgr::kExpired)
                       ? seen.Status
                       : std::string(certmgr::kUnknown);
  // A zero or negative timestamp means nothing was recorded, and the field stays empty rather than
  // showing a 1970 date.
  if (info.expires_at_unix() > 0) row.RecordedExpires = localMinute(info.expires_at_unix());
  if (info.updated_at_unix() > 0) row.RecordedAt = localMinute(info.updated_at_unix());
  // Dates are filled only when the check produced a status. Otherwise Expires and NotBefore stay
  // empty, which is how fillCertificateRows recognises a certificate that was not observed.
  if (seen.Status != certmgr::kUnknown) {
    row.Expires = localText(seen.NotAfter, "%Y-%m-%d %H:%M %Z");
    row.Remaining = describeCertificateRemaining(seen.NotAfter, now);
    row.NotBefore = localText(seen.NotBefore, "%Y-%m-%d");
    row.ValidFor = describeCertificateValidity(seen.NotBefore, seen.NotAfter);
  }
  row.StatusNote = certificateStatusNote(seen.Status, seen.Error);
  return row;
}

void fillCertificateRows(ctemplate::TemplateDictionary* d, const std::vector<certificateRow>& rows) {
  for (const auto& c : rows) {
    auto* row = d->AddSectionDictionary("CERT");
    row->SetValue("NAME", c.Name);
    row->SetValue("SERVICE", c.Service);
    row->SetValue("HOSTNAMES", c.Hostnames);
    row->SetValue("STATUS", c.Status);
    row->SetValue("BADGE_CLASS", c.BadgeClass);
    row->SetValue("STATUS_NOTE", c.StatusNote);
    // Expires and Remaining are set together in rowOf, so testing one covers both.
    if (c.Expires.empty()) {
      row->ShowSection("NOT_OBSERVED");
    } else {
      auto* e = row->AddSectionDictionary("OBSERVED");
      e->SetValue("EXPIRES", c.Expires);
      e->SetValue("REMAINING", c.Remaining);
    }
    // VALID_FOR can still be empty inside ISSUED, because describeCertificateValidity returns
    // nothing when either bound is the zero time.
    if (c.NotBefore.empty()) {
      row->ShowSection("NO_ISSUED");
    } else {
      auto* e = row->AddSectionDictionary("ISSUED");
      e->SetValue("NOT_BEFORE", c.NotBefore);
      e->SetValue("VALID_FOR", c.ValidFor);
    }
    row->ShowSection(c.AutoRenew ? "AUTO_ON" : "AUTO_OFF");
    row->SetValue("CERT_PATH", c.CertPath);
    row->SetValue("RECORDED_EXPIRES", c.RecordedExpires);
    row->SetValue("RECORDED_AT", c.RecordedAt);
  }
  if (rows.empty()) d->ShowSection("NO_CERTS");
}

}  // namespace

// Days are cut down to whole ones: 47 hours ahead gives 47 / 24, "1 days left", and 30 hours past
// gives "expired 1 days ago". An expiry exactly equal to now counts as expired, since only a
// positive difference takes the first branch.
std::string describeCertificateRemaining(machineTime expiry, machineTime now) {
  auto d = expiry - now;
  if (d > 0s) {
    if (d < 24h) return "expires in under a day";
    return fmt::format("{} days left", std::chrono::duration_cast<std::chrono::hours>(d).count() / 24);
  }
  if (-d < 24h) return "expired less than a day ago";
  return fmt::format("expired {} days ago", std::chrono::duration_cast<std::chrono::hours>(-d).count() / 24);
}

// A span of 36 hours reads "valid for 1 days" and one of 5.5 hours "valid for 5 hours", both
// truncated. The zero time marks a missing bound, for which no span can be given.
std::string describeCertificateValidity(machineTime notBefore, machineTime notAfter) {
  if (notBefore == certmgr::kZeroTime || notAfter == certmgr::kZeroTime) return "";
  auto hours = std::chrono::duration_cast<std::chrono::hours>(notAfter - notBefore).count();
  if (hours >= 24) return fmt::format("valid for {} days", hours / 24);
  return fmt::format("valid for {} hours", hours);
}

// A status outside the first three gets the inspection error and wording that claims neither
// health nor expiry, so a failed check is not mistaken for a verdict.
std::string certificateStatusNote(std::string_view status, std::string_view inspectionError) {
  if (status == certmgr::kOK)
    return "Checked against the certificate file just now: more than " + windowText() + " of life remains.";
  if (status == certmgr::kSoon)
    return "Checked against the certificate file just now: within " + windowText() + " of expiry.";
  if (status == certmgr::kExpired)
    return "Checked against the certificate file just now: this certificate's own validity has already ended.";
  return fmt::format(
      "Expiry could not be determined: {}. This is not an expired certificate and not a healthy one - the check did "
      "not complete.",
      inspectionError);
}

std::string expiryWindowNote() {
  return "A certificate is reported as expiring once it has less than " + windowText() +
         " of life left, the same window this Comb's own renewal loop acts on. That is a reporting threshold, not a "
         "safety margin - nothing degrades at that boundary.";
}

// Reads the two inventories independently and returns rows or an error text, not both. Two
// inventories that answer with nothing yield no rows and no error, which the page shows as
// NO_CERTS.
std::pair<std::vector<certificateRow>, std::string> Server::currentCertificates(const core::Context& ctx,
                                                                                machineTime now) {
  std::vector<std::string> errors;
  std::vector<const pb::OriginCertificateInfo*> origin;
  std::vector<const pb::LetsEncryptCertificateInfo*> acme;
  // Both answers start as errors, so an unset client takes the same path as a failed call.
  core::Result<pb::ListOriginCertificatesResponse> originAnswer = core::Error::New("keeperd client is not configured");
  core::Result<pb::ListLetsEncryptCertificatesResponse> acmeAnswer = originAnswer.error();
  if (deps_.client) {
    originAnswer = deps_.client->ListOriginCertificates(ctx, pb::ListOriginCertificatesRequest());
    acmeAnswer = deps_.client->ListLetsEncryptCertificates(ctx, pb::ListLetsEncryptCertificatesRequest());
  }
  // Failure can come as a failed call or as error text inside a successful response; records are
  // used only when neither occurred.
  if (!originAnswer.ok()) errors.push_back(originAnswer.error().message());
  else if (!originAnswer->error().empty()) errors.push_back(originAnswer->error());
  else appendCandidates(originAnswer->certificates(), origin);
  if (!acmeAnswer.ok()) errors.push_back(acmeAnswer.error().message());
  else if (!acmeAnswer->error().empty()) errors.push_back(acmeAnswer->error());
  else appendCandidates(acmeAnswer->certificates(), acme);

  // The error is returned only when neither inventory supplied a record.
  if (origin.empty() && acme.empty() && !errors.empty()) return {{}, core::Join(errors, "; ")};
  std::vector<certificateRow> rows;
  // Origin rows come before Let's Encrypt rows, each group in its response's order. rowOf copies
  // what it needs, so the rows don't depend on the answers afterwards.
  for (const auto* c : origin) rows.push_back(rowOf(*c, now));
  for (const auto* c : acme) rows.push_back(rowOf(*c, now));
  return {rows, ""};
}

void Server::handleCertificatesPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Taken once, so each row is judged against the same instant.
  const auto now = std::chrono::system_clock::now();
  auto [rows, inventoryError] = currentCertificates(r.Context(), now);

  // Status only names the Comb and feeds the login fields. Its failure changes the scope wording
  // but leaves the certificate rows in place.
  core::Result<pb::StatusResponse> status = core::Error::New("keeperd client is not configured");
  if (deps_.client) status = deps_.client->Status(r.Context(), pb::StatusRequest());
  std::string scope;
  if (!status.ok()) {
    scope = "This frontend's own Comb (node ID unconfirmed: " + status.error().message() + ")";
  } else if (!status->manager_node_id().empty()) {
    scope = "Comb " + status->manager_node_id();
  } else {
    scope = "This frontend's own Comb";
  }
  std::string certificateError;
  if (!inventoryError.empty()) {
    certificateError = "The certificate inventory for " + scope +
                       " could not be read, so no certificate state is known here: " + inventoryError;
  }

  pageData data;
  data.ActivePage = "certificates";
  data.Path = r.Path();
  data.Header = pageHeader("Certificates",
                           "Which operator-facing certificates this Comb holds, when each one expires, and how close "
                           "that is. Read-only: nothing on this page issues, renews, or restarts anything.");
  // withAuthFieldsFrom receives either the status or the error, with null for the other.
  if (status.ok()) {
    withAuthFieldsFrom(r, &*status, nullptr, data);
  } else {
    core::Error err = status.error();
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  const std::string note = expiryWindowNote();
  // Captures this function's locals by reference, so Fill may run only during the render call
  // below.
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    if (!certificateError.empty()) d->SetValueAndShowSection("CERTIFICATE_ERROR", certificateError, "HAS_ERROR");
    d->SetValue("CERTIFICATE_SCOPE", scope);
    d->SetValue("EXPIRY_WINDOW_NOTE", note);
    d->SetValue("WINDOW", windowText());
    fillCertificateRows(d, rows);
  };
  render(w, "machine/certificates_page.tpl", data);
}

}  // namespace varnel::frontend
