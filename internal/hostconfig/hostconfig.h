// A redacted snapshot of the host files that make up a Comb's setup: "/etc/rc.conf" and
// "/etc/master.passwd" with their secrets masked, "/etc/pf.conf" as it stands. It is read-only
// towards the host, and there is deliberately no restore or apply: the snapshot is for an operator
// to read and compare, and a masked file put back would lock accounts and break daemons' flags.
//
// What is masked in rc.conf (both patterns case-insensitive, over the whole text, in this order):
//   - a command-line flag whose name holds api-key, apikey, token, secret or password, anywhere
//     (comments included), followed by a blank or "=": its value becomes REDACTED;
//   - at the start of a line, a variable whose name holds token, secret, password, api_key or
//     apikey: its value (double-quoted, single-quoted or bare up to white space or "#") becomes
//     "REDACTED" in double quotes. A commented-out assignment is left alone.
// Everything else stays byte for byte. In master.passwd every account's password field becomes
// "*"; empty and "#" lines stay.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::hostconfig {

inline constexpr char kRcConf[] = "/etc/rc.conf";
inline constexpr char kPfConf[] = "/etc/pf.conf";
inline constexpr char kMasterPasswd[] = "/etc/master.passwd";

// Writes "rc.conf.redacted", "master.passwd.redacted" and "pf.conf" into out_dir (created 0700
// with its parents; an existing one keeps its mode), stopping at the first failure (files already
// written stay). An empty source path means its /etc default. Each file is written whole as a new
// file of mode 0600 that replaces any earlier one, so an older file's mode never carries over and
// an interrupted export leaves no torn file. Errors: "hostconfig: creating output dir %q: %w",
// "hostconfig: opening %q: %w", "hostconfig: reading %q: %w" (pf.conf), "hostconfig: writing %q:
// %w", and the redactions' own.
core::Error Export(const std::string& rc_conf, const std::string& pf_conf, const std::string& master_passwd,
                   const std::string& out_dir);

// rc.conf with the two patterns applied. "hostconfig: reading rc.conf: %w".
core::Result<std::string> RedactRcConf(core::Reader& in);

// master.passwd with every password field "*"; lines of up to 1 MiB, a CR before a line end
// dropped, every output line ending in a line feed. "hostconfig: reading master.passwd: %w".
core::Result<std::string> RedactMasterPasswd(core::Reader& in);

}  // namespace varnel::hostconfig
