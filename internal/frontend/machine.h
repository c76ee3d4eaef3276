// The view records and plain rules of the API keys, configuration provenance, certificates and
// trust store pages: how a recorded setting value reads, which saved value a key has, how close a
// certificate is to its end, and the rows of the trust store.
//
// Everything here is pure (the current time comes in as an argument, and readCertificateFile reads
// the one file it is given); safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::rpc::v1 {
class GetNodeConfigResponse;
class ListTrustedPeersResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

using machineTime = std::chrono::system_clock::time_point;

// ---- configuration provenance ----

// One row of the provenance field table: keeperd.json's key, the label and what depends on it.
struct provenanceField {
  const char* Key;
  const char* Label;
  const char* Dependency;
};
// The 44 rows in page order.
const std::vector<provenanceField>& provenanceFields();
// The row of key, or null for a key outside the table.
const provenanceField* findProvenanceField(std::string_view key);

// A recorded value as the page shows it: text that is not JSON unchanged ("(unset)"); otherwise
// the decoded value in plain form: a string unquoted, a number in its shortest form with exponent
// form from 1e+06 up (and below 1e-04), true/false, "[a b]", "map[k:v]" by sorted key, "<nil>".
std::string displayHistoryValue(std::string_view recorded);

// The saved value of key in keeperd's answer: the redaction words for the four secrets, else the
// member of the answer's JSON form (zero values left out) by the display rule, or
// "(unset; startup default or flag may apply)" when it is absent, "" or null.
std::string configValueFromResponse(const rpc::v1::GetNodeConfigResponse& answer, std::string_view key);

// Whether a recorded value and the saved value shown name the same value: equal texts, or an
// unset value either way ("(unset)", "", the page's unset words, or a left-out zero against a
// recorded 0, false or "").
bool sameConfigValue(std::string_view recordedShown, std::string_view savedShown);

// ---- certificates ----

struct certificateRow {
  std::string Name, Service, Hostnames, CertPath;
  bool AutoRenew = false;
  std::string Status, BadgeClass, StatusNote;
  std::string Expires, Remaining, ValidFor, NotBefore;
  std::string RecordedExpires = "never recorded";
  std::string RecordedAt = "never recorded";
};

// "expires in under a day", "<d> days left", "expired less than a day ago", "expired <d> days ago".
std::string describeCertificateRemaining(machineTime expiry, machineTime now);
// "valid for <d> days" from one day up, else "valid for <h> hours"; "" when either end is unknown.
std::string describeCertificateValidity(machineTime notBefore, machineTime notAfter);
// The sentence under a verdict; W is the expiry window as "720h0m0s".
std::string certificateStatusNote(std::string_view status, std::string_view inspectionError);
// The page's note on the window.
std::string expiryWindowNote();

// ---- the trust store ----

struct trustStoreRow {
  std::string NodeID, CombName, Fingerprint, CAFingerprint;
  std::string Expires, ExpiresClass;
  bool IsVoter = false;
  std::string StagedFingerprint, StagedExpires, StagedExpiresClass;
};

struct trustStoreView {
  std::vector<trustStoreRow> Rows;  // by NodeID in byte order
  bool Empty = false;
  std::string EmptyNote;
};

// "expired" when expiry is not after now, "soon" inside 30 days, else "ok".
std::string expiryBadgeClass(machineTime expiry, machineTime now);
// The rows of keeperd's answer at now, sorted, with the empty note when there are none.
trustStoreView trustStoreFromAnswer(const rpc::v1::ListTrustedPeersResponse& answer, machineTime now);

// The whole file at path: the read error unchanged, "<path> is empty" for a file of no bytes.
core::Result<std::string> readCertificateFile(const std::string& path);

}  // namespace varnel::frontend
