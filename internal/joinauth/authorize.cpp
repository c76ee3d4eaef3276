// join-authorize's half in the store: match the pending request, show it, write one entry.
#include <algorithm>
#include <ostream>

#include "internal/core/text.h"
#include "internal/joinauth/joinauth.h"

namespace varnel::joinauth {

namespace {

std::string When(int64_t unix_seconds) { return core::FormatRFC3339Unix(unix_seconds, true); }

// The kept requests, newest first; requests of one time keep tallyd's order.
std::vector<PendingRequest> matchPending(const std::vector<PendingRequest>& pending, const std::string& node_id,
                                         const std::string& fingerprint, const std::string& request_id) {
  // Fingerprints are compared in normalized form on both sides, so differences that
  // NormalizeFingerprint removes do not matter. Node and request ids must match exactly.
  const std::string wanted = NormalizeFingerprint(fingerprint);
  std::vector<PendingRequest> kept;
  for (const PendingRequest& r : pending) {
    if (!request_id.empty() && r.RequestID != request_id) continue;
    if (r.NodeID != node_id || NormalizeFingerprint(r.Fingerprint) != wanted) continue;
    kept.push_back(r);
  }
  // The sort has to be stable to keep the order of equal times: requests A, B and C made at 100,
  // 200 and 100 come out as B, A, C.
  std::stable_sort(kept.begin(), kept.end(), [](const PendingRequest& a, const PendingRequest& b) {
    return a.RequestedAtUnix > b.RequestedAtUnix;
  });
  return kept;
}

std::string joinRequestIDs(const std::vector<PendingRequest>& requests) {
  std::vector<std::string> ids;
  for (const PendingRequest& r : requests) ids.push_back(r.RequestID);
  return core::Join(ids, ", ");
}

std::string describeRequest(const PendingRequest& r) {
  return "  request_id:       " + r.RequestID + "\n" +
         "  node_id:          " + r.NodeID + "\n" +
         "  raft address:     " + r.RaftBindAddress + "\n" +
         "  fingerprint:      " + r.Fingerprint + "\n" +
         "  status:           " + r.Status + "\n" +
         "  requested at:     " + When(r.RequestedAtUnix) + "\n" +
         "  expires at:       " + When(r.ExpiresAtUnix) + "\n";
}

std::string describePending(const std::vector<PendingRequest>& pending) {
  // The text opens with a newline and the caller adds another before it, which sets the list off
  // from the error by a blank line.
  if (pending.empty()) {
    return "\n  There are no pending join requests on this Comb at all. Either the\n"
           "  joining Comb has not requested one yet, or the request was made\n"
           "  against a different Colony member, or it has already been resolved.";
  }
  std::string text = "\n  Pending join requests on this Comb:\n";
  for (const PendingRequest& r : pending) {
    text += "    " + r.RequestID + "  node_id " + core::Quote(r.NodeID) + "  fingerprint " +
            (r.Fingerprint.empty() ? std::string("(none)") : r.Fingerprint) + "  status " + r.Status + "\n";
  }
  return text;
}

}  // namespace

core::Result<Authorized> Authorize(const std::vector<PendingRequest>& pending, const AuthorizeRequest& req) {
  core::Clock& clock = req.clock != nullptr ? *req.clock : core::SystemClock();
  // A stream without a buffer drops what is written to it, so the code below can print without
  // testing for a missing req.out.
  std::ostream discard(nullptr);
  std::ostream& out = req.out != nullptr ? *req.out : discard;
  const std::string& n = req.node_id;
  const std::string& f = req.fingerprint;

  // Trimming serves only to reject blank values. The id is matched and stored as given, so
  // surrounding spaces would have to be present in the pending request as well.
  if (core::TrimSpace(n).empty()) {
    return core::Error::New(
        "joinauth: --node-id is required: it is the joining Comb's own raft identity, as shown on that Comb's Machine "
        "page");
  }
  if (core::TrimSpace(f).empty()) {
    return core::Error::New(
        "joinauth: --fingerprint is required: an entry that names a Comb without naming its certificate would "
        "authorize whatever certificate that identity presented next");
  }

  // From here on, exactly one request must remain. None or several ends the call before the store
  // is opened.
  std::vector<PendingRequest> matches = matchPending(pending, n, f, req.request_id);
  if (matches.empty()) {
    // The error lists all pending requests, not just near matches, so a mistyped id or fingerprint
    // can be compared with what is really waiting. The request id is mentioned only if it narrowed
    // the search.
    std::string narrowed = req.request_id.empty() ? "" : " (looking only at request_id " + core::Quote(req.request_id) + ")";
    return core::Error::New("joinauth: no pending join request on this Comb names node_id " + core::Quote(n) +
                            " with fingerprint " + core::Quote(f) + narrowed + "\n" + describePending(pending));
  }
  // Two requests may carry the same node id and fingerprint and differ only in request id. The ids
  // are listed newest first, as matchPending sorted them.
  if (matches.size() > 1) {
    return core::Error::New("joinauth: " + std::to_string(matches.size()) +
                            " pending join requests on this Comb name node_id " + core::Quote(n) + " with fingerprint " +
                            core::Quote(f) + " (" + joinRequestIDs(matches) +
                            "); re-run with --request-id to say which one you compared against, rather than having "
                            "this command pick for you");
  }
  const PendingRequest& matched = matches.front();
  // Printed before the store is read, so the operator sees which request was matched even if the
  // entry is then refused.
  out << "Pending join request this entry will authorize:\n\n" << describeRequest(matched) << "\n\n";

  const std::string path = req.store_path.empty() ? kDefaultPath : req.store_path;
  const std::string wanted = NormalizeFingerprint(f);
  // The duplicate check reads the store under the writers' lock, so what it judges is what gets
  // written over: a prune running meanwhile can neither hide a duplicate nor drop the new entry.
  core::Error refused;
  // Lives outside the callback, like refused, because the callback's bool can carry neither the
  // reason for a refusal nor the new entry.
  Entry entry;
  core::Error err = Update(path, [&](Store& store) {
    // Read inside the callback, so time spent waiting for the lock counts when judging whether an
    // entry is still live.
    const int64_t now = core::UnixSeconds(clock.Now());
    for (const Entry& e : store.Authorizations) {
      if (e.NodeID != n || NormalizeFingerprint(e.Fingerprint) != wanted) continue;
      // An entry is live only while its expiry lies strictly ahead: at now = 1000, expiry 1001 is
      // live and 1000 has expired.
      if (e.ExpiresAtUnix > now) {
        refused = core::Error::New("joinauth: " + path + " already holds entry " + core::Quote(e.ID) +
                                   " authorizing node_id " + core::Quote(e.NodeID) + " with fingerprint " +
                                   core::Quote(e.Fingerprint) + ", expiring " + When(e.ExpiresAtUnix) +
                                   " - it has not been spent and does not need replacing. If the joining Comb's "
                                   "certificate changed, run this again with the new fingerprint");
      } else {
        refused = core::Error::New("joinauth: " + path + " already holds entry " + core::Quote(e.ID) +
                                   " for this exact node_id and fingerprint, but it expired at " +
                                   When(e.ExpiresAtUnix) +
                                   ". Replacing it: remove the old entry first if you want the file to keep only "
                                   "live authorizations");
      }
      return false;
    }
    // Generated only after the duplicate check has passed. A failure here returns before the store
    // is changed.
    auto id = NewEntryID();
    if (!id.ok()) {
      refused = core::Wrap("joinauth: generating an entry id", id.error());
      return false;
    }
    // Zero and negative lifetimes both mean the default of 24 hours: written at Unix time 1000,
    // such an entry expires at 87400.
    const auto lifetime = req.lifetime > std::chrono::nanoseconds::zero() ? req.lifetime : std::chrono::hours(24);
    // The joining Comb's fingerprint is kept as typed, which works because comparisons normalize
    // it each time. The Colony CA fingerprint is normalized and its holder trimmed before they are
    // stored.
    entry = Entry{
        .ID = *id,
        .NodeID = n,
        .Fingerprint = f,
        .ExpiresAtUnix = core::UnixSeconds(clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime)),
        .ColonyCAFingerprint = NormalizeCAFingerprint(req.colony_ca_fingerprint),
        .ColonyCAHolderNodeID = std::string(core::TrimSpace(req.colony_ca_holder)),
    };
    store.Authorizations.push_back(entry);
    return true;
  });
  // A refusal is reported ahead of Update's own error, since it names the exact reason the
  // callback stopped.
  if (refused) return refused;
  if (err) return err;

  // Reached only when neither error is set, so the message can state that the entry was written.
  // The expiry shown comes from the stored entry, with the default lifetime already applied.
  out << "Wrote entry " << entry.ID << " to " << path << ": authorizes node_id " << core::Quote(n)
      << " with fingerprint " << core::Quote(f) << " until " << When(entry.ExpiresAtUnix) << ".\n"
      << "\nThis entry is single-use and is only read by the Colony's current LEADER.\n"
         "If this Comb is not the leader, create the entry there too: an entry on a\n"
         "follower is an entry no approval will ever consult.\n";
  return Authorized{entry, matched};
}

}  // namespace varnel::joinauth
