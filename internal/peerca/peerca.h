// The peer CA file: the certificates a Comb trusts when it speaks TLS to another Comb's keeperd,
// derived from the replicated trust store. keeperd's peer client loads it as its CA pool, tallyd
// trusts it when it dials keeperd, and the front end reads it the same way; keeperd rewrites it
// from its own replica every 30 s.
//
// The bundle is plain text: PEM texts one after another, each ending with a newline, no header and
// no separators. Per peer, in ascending byte order of node_id: its ca_pem when set, else its
// cert_pem; then, during a certificate transition, the staged record's cert_pem. The stored texts
// are copied as they are; nothing is parsed.
//
// No state, no locks; every function may run on any thread. One writer per Comb is assumed;
// readers see the old or the new file whole, because the file is only ever replaced by rename.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::internal::v1 {
class TrustedPeer;
}  // namespace varnel::internal::v1

namespace varnel::peerca {

// The refusal of an empty trust store, one value for the life of the process, so that a caller
// recognises it with IsEmptyTrustStore rather than by its text:
//   "peerca: the peer trust store is empty; an empty bundle is not a trust set, so it is not
//   published over a file that has one - pin the members' certificates to backfill this Colony"
const core::Error& ErrEmptyTrustStore();
// Whether err is that refusal itself (not merely an error with the same text).
bool IsEmptyTrustStore(const core::Error& err);

// The bundle of peers (not reordered: a copy is sorted). Refusals: ErrEmptyTrustStore();
//   "peerca: the pin for node_id %q carries no certificate; the trust store and this file must not
//   disagree" (also when the peer has a ca_pem)
//   "peerca: the staged certificate for node_id %q carries no certificate; the trust store and this
//   file must not disagree" (the outer peer's node id)
core::Result<std::string> Render(const std::vector<internal::v1::TrustedPeer>& peers);

// Appends text, and a newline unless it already ends with one (an empty text adds a lone newline).
void writePEM(std::string& bundle, const std::string& text);

// Renders and installs the bundle at path with mode 0600, creating its directory (and missing
// parents) with mode 0700, through a temporary file ".peer-ca-*.tmp" in that directory that is
// synced and renamed over path. A Render refusal is returned unchanged and nothing on disk is
// touched. The file is written in full on every call. Other failures, each leaving the previous
// file whole and no temporary file behind:
//   "peerca: creating %s: %w" (the directory), "peerca: creating temp file in %s: %w",
//   "peerca: writing temp file for %s: %w", "peerca: syncing temp file for %s: %w",
//   "peerca: closing temp file for %s: %w", "peerca: setting permissions on %s: %w",
//   "peerca: renaming into place at %s: %w" (the target path, except where the directory is named)
core::Error Write(const std::string& path, const std::vector<internal::v1::TrustedPeer>& peers);

}  // namespace varnel::peerca
