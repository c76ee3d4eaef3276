/*
 * Builds the help text that lists the varnelctl subcommands, followed by longer notes on some of
 * them. Build writes the parts in order into one stream: Entry sets a command and its description
 * in two columns, Paragraph wraps free text from the left margin, and both leave the line breaking
 * to Fill. A few lines go to the stream directly and keep the breaks they have in the source.
 * OverviewText runs Build on its first call and hands out the same string afterwards.
 */
#include <sstream>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/text.h"

namespace varnel::varnelctl {

namespace {

// Widths are measured with size(), so they count bytes; this limit applies to text that passes
// through Fill and not to lines written directly.
constexpr size_t kWidth = 100;
// Descriptions start here. The fixed "  varnelctl " takes 12 columns, so a name of up to 15
// characters shares a line with its description.
constexpr size_t kColumn = 28;

// The words of text filled into lines of at most kWidth columns; the first line continues after
// `first_used` columns already written, the others start with `indent` blanks.
std::string Fill(std::string_view text, size_t indent, size_t first_used) {
  std::string out;
  size_t used = first_used;
  // Needed beside used, which starts at first_used or indent and so cannot tell whether the
  // current line already holds a word.
  bool line_empty = true;
  for (const std::string& word : core::Fields(text)) {
    // The 1 is the blank before the word: with 95 columns used, a four-letter word ends at exactly
    // 100 and stays, while a five-letter one moves down. A line without words is never broken, so
    // an overlong word runs past the limit instead of leaving a blank line behind.
    if (!line_empty && used + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      used = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += " ";
      ++used;
    }
    out += word;
    used += word.size();
    line_empty = false;
  }
  return out;
}

std::string Entry(std::string_view command, std::string_view description) {
  std::string head = "  varnelctl " + std::string(command);
  // The 1 reserves a separating blank. "migrate-tls-dir" gives a head of 27 and just fits;
  // "pin-trusted-peers" gives 29, so its description starts on the next line.
  if (head.size() + 1 > kColumn) {
    head += "\n" + std::string(kColumn, ' ');
  } else {
    // The head is at most 27 long here, so the unsigned subtraction cannot wrap and yields at
    // least one blank.
    head += std::string(kColumn - head.size(), ' ');
  }
  // Both branches end at column kColumn, which is why it serves as the columns already used and as
  // the indent.
  return head + Fill(description, kColumn, kColumn) + "\n";
}

// Ends with a single newline; the blank line between paragraphs is the "\n" that Build writes
// ahead of each.
std::string Paragraph(std::string_view text) { return Fill(text, 0, 0) + "\n"; }

// Names and flags are plain literals here, so renaming a subcommand means changing its entry and
// any note that mentions it.
std::string Build() {
  std::ostringstream o;
  o << "varnelctl - operator commands for a Comb\n\n";
  o << Paragraph(
      "varnelctl is installed at /usr/local/sbin/varnelctl, which is on root's PATH. The subcommands that touch "
      "the host need root anyway. join-introduce and join-authorize are the two an operator runs on a headless "
      "Comb.");
  o << "\nUsage:\n";
  o << Entry("install",
             "generate this Comb's configuration, TLS serving certificate and identity; report only unless --apply; "
             "needs a root shell and no checkout");
  o << Entry("join-authorize",
             "authorize one Comb to join this Colony by writing a single-use entry into the root-owned store; root "
             "only, no checkout");
  o << Entry("join-introduce",
             "start or poll a two-way Colony join; PRINTS the first code, this Comb's fingerprints and the target's "
             "second PIN, and submits nothing to the target on the operator's behalf");
  o << Entry("force-restart",
             "restart keeperd then tallyd on this Comb, confirming each by its own listener port; refuses to run on "
             "the Colony's current leader and on a Comb whose leadership it cannot determine");
  o << Entry("pin-trusted-peers",
             "backfill the replicated peer trust store on a Colony built before it had one, by pinning each member's "
             "own serving certificate; root only, run on a member of the Colony, every input checked before the "
             "first pin is sent");
  o << Entry("peer-credential-backfill",
             "install the restart-token-derived Colony peer key on a Comb that predates automatic join credential "
             "delivery; run on the leader first, then on every other existing Comb; root only; never prints either "
             "credential");
  o << Entry("restart-guardrail-provision",
             "generate the restart-guardrail token (design record ADR-0103) on this Comb for a Colony that has none "
             "anywhere yet (issue #98) and print the manual steps to finish distributing it; root only; never "
             "overwrites an existing token, never sends it over the network");
  o << Entry("migrate-tls-dir",
             "move this Comb's serving certificate and key from the old \"/usr/local/etc/varnel-tls\" to the new "
             "default \"/usr/local/etc/varnel/tls\" (issue #99) and update keeperd.json, frontend.json and "
             "ferryd.json to match; report only unless --apply; a Comb already on the new layout no-ops cleanly");
  o << Entry("colony-ca init",
             "create the Colony CA (ca.pem, ca.key) on the first Comb of a Colony (issue #97); refuses if a CA "
             "exists; root only, changes no config");
  o << Entry("colony-ca issue-raft",
             "sign this Comb's raft certificate with the Colony CA: raft.pem and raft.key; refuses to overwrite; "
             "root only, changes no config");
  o << Entry("cert-setup",
             "guided Cloudflare setup and certificate issuance: enters the Cloudflare integration with a masked "
             "token, validates it against the zone and obtains a certificate, for this Comb or for one that has not "
             "joined yet; root only; the token is never echoed or printed");
  // These two lines bypass Entry and are padded by hand to column 28, so a change of kColumn has
  // to be repeated in them.
  o << "  varnelctl -version        report this binary's build identity\n";
  o << "  varnelctl help            this message\n";
  o << "\n"
    << Paragraph(
           "force-restart is root-only and touches only this Comb: it takes no lease and coordinates with nothing. "
           "Read the warning it prints, and use the Machine page's per-service control for a coordinated restart. "
           "It first asks this Comb's own tallyd whether this Comb is the Colony's leader and refuses on yes, with "
           "no flag to get past it, because restarting tallyd on the leader is the one restart the Colony cannot "
           "absorb; a leadership check that cannot be answered refuses too, because an unanswered question is not a "
           "permission.");
  o << "\n"
    << Paragraph(
           "join-authorize is root-only because the store it writes is root-owned, and that ownership is the "
           "security property: it is the one thing an Admin of this Colony cannot do.");
  o << "\n"
    << Paragraph(
           "pin-trusted-peers is root-only because it reads this Comb's own tallyd socket, which is 0660 inside a "
           "0700 directory, and because writing the Colony's trust anchors is not an operation for an Admin to do "
           "unattended. It pins certificates and never adds, removes or alters raft membership.");
  // Written without Paragraph so that each sentence stays on its own line.
  o << "\n"
    << "install is root-only with --apply and needs no privileges without it.\n"
    << "It never overwrites a field that is already set.\n"
    << "A run that refuses anything exits non-zero while still doing the rest.\n";
  return o.str();
}

}  // namespace

const std::string& OverviewText() {
  // A function-local static is initialised once, even with concurrent first callers, and the
  // returned reference stays valid until static destruction at exit.
  static const std::string text = Build();
  return text;
}

}  // namespace varnel::varnelctl
