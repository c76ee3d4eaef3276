/*
 * Turns a node's persisted raft status into text or JSON and writes it to a stream.
 * printOfflineStatus reads the status, renders it whole into one string and only then writes, so a
 * failed read leaves the stream untouched. The two renderers depend on nothing but the struct they
 * are given.
 */
#include "cmd/tallyd/offline_status.h"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnel::tallyd {

std::string renderOfflineStatusText(const raft::OfflineStatus& s) {
  std::string out;
  out += fmt::format("node:            {}\n", s.NodeID);
  out += fmt::format("data dir:        {}\n", s.DataDir);
  // The number is printed only under its flag, so an unread term never shows up as term 0; the
  // reason is added when there is one.
  if (s.TermObserved) {
    out += fmt::format("term:            {} (persisted, read-only)\n", s.Term);
  } else if (!s.TermError.empty()) {
    out += fmt::format("term:            not observed - {}\n", s.TermError);
  } else {
    out += "term:            not observed\n";
  }
  if (s.IndexesObserved) {
    out += fmt::format(
        "log bounds:      indexes {}..{} (last index includes uncommitted entries - this is not a commit index)\n",
        s.FirstIndex, s.LastIndex);
  } else {
    out += "log bounds:      not observed\n";
  }
  // Any source other than "log" and "snapshot" ends in UNKNOWN, so that an empty member list is
  // not taken for a cluster without members.
  if (s.MembershipFrom == "log") {
    out += fmt::format("membership:      {} member(s), read from the log's newest configuration entry at index {}\n",
                       s.Members.size(), s.MembershipIndex);
  } else if (s.MembershipFrom == "snapshot") {
    out += fmt::format(
        "membership:      {} member(s), read from the latest snapshot's configuration at index {} (no newer log "
        "entry)\n",
        s.Members.size(), s.MembershipIndex);
  } else {
    out += "membership:      UNKNOWN - not empty; no configuration was found\n";
    if (!s.MembershipNote.empty()) out += "                " + s.MembershipNote + "\n";
  }
  // The mark needs an exact match: node "n2" does not mark a member "N2". The widths are minimums,
  // so an id longer than 28 characters shifts its row to the right and is not cut.
  for (const auto& m : s.Members) {
    out += fmt::format("  {} {:<28} {:<10} {}\n", m.ID == s.NodeID ? "*" : " ", m.ID, m.Suffrage, m.Address);
  }
  out += "\nnote:            this is an offline read of persisted state, not a live query.\n";
  out += "                 raft never persists its leader, so who currently holds leadership\n";
  out += "                 cannot be answered from disk at all - only a running tallyd can say.\n";
  out += "                 * marks this node itself.\n";
  return out;
}

std::string renderOfflineStatusJSON(const raft::OfflineStatus& s) {
  // ordered_json keeps the order of insertion, where the plain json type would sort the keys; the
  // order of these assignments is therefore the output's order.
  nlohmann::ordered_json j;
  j["node_id"] = s.NodeID;
  j["data_dir"] = s.DataDir;
  // Left out by value, not by flag: scripts must read term_observed to learn whether a term was
  // seen.
  if (s.Term != 0) j["term"] = s.Term;
  j["term_observed"] = s.TermObserved;
  if (!s.TermError.empty()) j["term_error"] = s.TermError;
  if (s.FirstIndex != 0) j["first_index"] = s.FirstIndex;
  if (s.LastIndex != 0) j["last_index"] = s.LastIndex;
  j["indexes_observed"] = s.IndexesObserved;
  // Built as an array from the start, since a default value would print as null when there are no
  // members.
  auto members = nlohmann::ordered_json::array();
  for (const auto& m : s.Members) {
    members.push_back({{"id", m.ID}, {"address", m.Address}, {"suffrage", m.Suffrage}, {"is_local", m.ID == s.NodeID}});
  }
  j["members"] = std::move(members);
  j["membership_source"] = s.MembershipFrom;
  if (s.MembershipIndex != 0) j["membership_index"] = s.MembershipIndex;
  if (!s.MembershipNote.empty()) j["membership_note"] = s.MembershipNote;
  // A node id or path that is not valid UTF-8 must not make the status unprintable.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

core::Error printOfflineStatus(bool json, const raft::Config& settings, std::FILE* out) {
  auto status = raft::ReadOfflineStatus(settings);
  if (!status.ok()) return status.error();
  std::string text = json ? renderOfflineStatusJSON(*status) : renderOfflineStatusText(*status);
  // fwrite may only fill the buffer, so the flush is what brings a full disk or a closed pipe to
  // light here. After a short write the flush is skipped, which keeps errno as the write left it.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return core::Wrap("writing the offline status", core::Error::WithErrno(errno, core::ErrnoText(errno)));
  }
  return core::Error();
}

}  // namespace varnel::tallyd
