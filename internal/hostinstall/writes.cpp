/*
 * Turns the decisions already held in State into a plan: a list of Actions that tell the operator
 * what happens to a field or file, and a queue of closures that do the writing once they are run.
 * Planning itself only looks at the disk, through stat and a load of the join store. The daemon
 * planners share one pattern: the loaded "own" config decides what is kept, a working copy
 * receives the filled values, and a single save of that copy is queued if something changed.
 * planWrites fixes the order, which matters because the token pairing leaves its result in State
 * for the tallyd and keeperd planners to pick up.
 */
#include <cerrno>
#include <sys/stat.h>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostinstall/state.h"
#include "internal/joinauth/joinauth.h"

namespace varnel::hostinstall {

namespace {

// A complete JSON document with an empty list, so the new store has the shape of a real one with
// zero entries instead of being a zero-byte file.
constexpr char kEmptyJoinStore[] = "{\n  \"authorizations\": []\n}\n";

// Puts exactly one separator between the parts when dir ends in at most one slash: "/run/x" and
// "/run/x/" with "tallyd.sock" both give "/run/x/tallyd.sock". The tallyd and keeperd planners
// both build the socket path here, so their filled values agree.
std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The mask drops the file type bits that st_mode also carries, so 0100640 prints as "0640". Four
// octal digits are the most 07777 can need, which fits the buffer with its terminator.
std::string Mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Creates dir and its missing parents, each given 0700 explicitly whatever the creation mask.
core::Error makeDirs(const std::string& dir) {
  // Walks up from dir until something exists, so the list runs deepest first and must be created
  // in reverse. With only /a present, /a/b/c collects /a/b/c then /a/b, and the second loop makes
  // /a/b before /a/b/c. Directories found by the walk are not collected, so their modes stay
  // untouched.
  std::vector<std::string> missing;
  for (std::string p = dir; !p.empty() && p != "/" && p != ".";) {
    struct stat st;
    // A stat failure of whatever kind counts as missing here; if the cause is not plain absence,
    // the mkdir below is left to report it.
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    p = core::DirOf(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the directory since the walk
    // above looked.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Error::WithErrno(errno, "hostinstall: creating " + dir + ": mkdir " + *it + ": " +
                                               core::ErrnoText(errno));
    }
    if (::chmod(it->c_str(), 0700) != 0) {
      return core::Error::WithErrno(errno, "hostinstall: creating " + dir + ": chmod " + *it + ": " +
                                               core::ErrnoText(errno));
    }
  }
  return core::Error();
}

// The field rule: a value the file already has is kept; else the candidate is filled in; else a
// human has to supply it. True when the configuration changed.
bool fill(Plan::State& s, const std::string& path, const std::string& field, const std::string& own,
          std::string& place, const std::string& candidate, const std::string& reason) {
  // The test is on own, what the file itself held when loaded, and not on place, the slot in the
  // working copy. A value that only the working copy carries is therefore replaced by the
  // candidate.
  if (!own.empty()) {
    s.Add(kKeep, path, field, own, "already set in this file; left exactly as it is");
    return false;
  }
  // Only the working copy changes here. The true result is what makes the caller queue a save, so
  // dropping it would report a fill that never reaches the disk.
  if (!candidate.empty()) {
    place = candidate;
    s.Add(kFill, path, field, candidate, reason);
    return true;
  }
  // Returning false means an unmet field alone causes no write; the other fields of the same file
  // can still be filled and saved.
  s.Add(kNeeds, path, field, "", reason);
  return false;
}

// The host facts follow the same rule; only the operator can supply them.
bool needHostFact(Plan::State& s, const std::string& path, const std::string& field, const std::string& own,
                  std::string& place, const std::string& candidate, const std::string& reason) {
  return fill(s, path, field, own, place, candidate, reason);
}

// Existing directories are reported with their present mode, missing ones are queued for creation,
// and one whose state cannot be determined is refused with nothing queued.
void planDirectories(Plan::State& s) {
  const Paths& p = s.opts.paths;
  // The table holds pointers into the options so that the loop can recognise the TLS directory by
  // address. Comparing text instead would also match another directory configured with the same
  // path.
  const std::pair<const std::string*, const char*> dirs[] = {
      {&p.ConfigDir, "every daemon's own config file"},
      {&p.TLSDir, "this Comb's serving certificate and key"},
      {&p.DataDir, "tallyd's log and stable store"},
      {&p.ISODir, "the ISOs this Comb serves to VMs"},
      {&p.RunDir, "the internal Unix sockets keeperd and tallyd use"},
  };
  for (const auto& [dir, purpose] : dirs) {
    // With a new pair pending, planPairWrite both creates and reports this directory; handling it
    // here too would list it twice.
    if (dir == &p.TLSDir && s.pendingTLSDir) continue;
    struct stat st;
    if (::stat(dir->c_str(), &st) == 0) {
      s.Add(kKeep, *dir, "directory mode", Mode(st.st_mode),
            std::string("already exists; its mode is left exactly as it is - ") + purpose);
    } else if (errno == ENOENT) {
      s.Add(kCreate, *dir, "directory", "0700", purpose);
      // The path is copied into the closure because the closure outlives this loop and its local
      // table.
      s.writes.push_back([d = *dir] { return makeDirs(d); });
    } else {
      s.Add(kRefuse, *dir, "directory", "", "stat " + *dir + ": " + core::ErrnoText(errno));
    }
  }
}

// Directory, certificate and key form one queued write that stops at the first error, so the key
// is not written unless the directory and certificate succeeded. The certificate is public and
// gets 0644; the key gets 0600.
void planPairWrite(Plan::State& s) {
  // Everything is captured by value, including the PEM text, so the write does not depend on State
  // staying unchanged. It also means the queue holds a copy of the private key until it is
  // destroyed.
  s.writes.push_back([dir = s.opts.paths.TLSDir, cert = s.certPath, key = s.keyPath, certPEM = s.pendingCert,
                      keyPEM = s.pendingKey] {
    if (core::Error err = makeDirs(dir)) return err;
    if (core::Error err = WriteFileAtomic(cert, certPEM, 0644)) return err;
    return WriteFileAtomic(key, keyPEM, 0600);
  });
  s.Add(kCreate, s.opts.paths.TLSDir, "directory", "0700",
        "created by the certificate write above; the private key lives here, and it is never re-chmodded on a later "
        "run");
}

// An absent store is created empty, and a present one is only ever judged, never modified.
// Contents are checked before the mode, so a file that fails both checks is reported for its
// contents alone.
void planJoinAuthorizationStore(Plan::State& s) {
  const std::string& path = s.joinPath;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      s.Add(kRefuse, path, "authorization entries", "", "stat " + path + ": " + core::ErrnoText(errno));
      return;
    }
    s.Add(kCreate, path, "authorization entries", "0",
          "ADR-0147 Part 3's operator authorization store, created empty: no Comb is authorized to join until an "
          "operator runs `/usr/local/sbin/varnelctl join-authorize` on the leader. No RPC writes this file, and that "
          "is what makes an entry in it worth something");
    // Linked into place: an authorization written while the install ran is never replaced.
    s.writes.push_back([path] { return PublishNew(path, kEmptyJoinStore, 0600); });
    return;
  }
  // Absence has been dealt with above, so an error here concerns a file that was there a moment
  // ago, and replacing it could lose the operator's entries.
  auto store = joinauth::Load(path);
  if (!store.ok()) {
    s.Add(kRefuse, path, "contents", "",
          store.error().message() +
              " - left exactly as it is; no join can be approved on this Comb while it stays this way, and "
              "`/usr/local/sbin/varnelctl join-authorize` will refuse to write to it");
    return;
  }
  // The comparison covers the setuid, setgid and sticky bits as well as the permissions. Only
  // exactly 0600 passes: 0640 is refused, and so is the stricter 0400.
  if ((st.st_mode & 07777) == 0600) {
    s.Add(kKeep, path, "authorization entries", std::to_string(store->Authorizations.size()),
          "already exists; every entry in it is left exactly as it is - this is the operator's authority over who "
          "may join, and re-running an installer must never rewrite it");
    return;
  }
  s.Add(kRefuse, path, "mode", Mode(st.st_mode),
        "this file's whole authority is that only root can write it, and that is not its mode; chmod 600 it by hand. "
        "It is deliberately not chmodded here: tightening permissions on a file an operator may be reading right now "
        "is an unrequested change");
}

// Decides in a fixed order: an existing file, then a supplied token, then a generated one for a
// standalone Comb, and otherwise a request to the operator. Because the file is looked at first,
// passing a token option does not replace one that is already on disk.
void planRestartGuardrailToken(Plan::State& s) {
  const std::string& path = s.tokenPath;
  const std::string field = "restart-guardrail token";
  // The outer lambda captures by reference because it is only called inside this function. The
  // closure it queues takes copies of the path and the content, since it runs after this function
  // has returned. The value "abc" is stored as "abc" plus one newline.
  auto publish = [&](std::string token) {
    s.writes.push_back([path, content = token + "\n"] { return PublishNew(path, content, 0600); });
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // The contents are never read here, so the report can only speak about the mode, and the value
    // column gets a placeholder so that the credential stays out of the output.
    if ((st.st_mode & 07777) == 0600) {
      s.Add(kKeep, path, field, kNotShown, "already exists; left exactly as it is");
    } else {
      s.Add(kRefuse, path, "mode", Mode(st.st_mode),
            "this file holds a live credential (ADR-0103) and that is not its mode; chmod 600 it by hand. It is "
            "deliberately not chmodded here: tightening permissions on a file an operator may be reading right now "
            "is an unrequested change");
    }
    return;
  }
  // errno still belongs to the stat above. A call placed between the two could overwrite it and
  // turn a plain absence into a refusal, or the reverse.
  if (errno != ENOENT) {
    s.Add(kRefuse, path, field, "", "stat " + path + ": " + core::ErrnoText(errno));
    return;
  }
  // Trimming makes a blank or whitespace-only option count as not supplied, and stops a pasted
  // line ending from doubling the newline that publish adds.
  const std::string supplied(core::TrimSpace(s.opts.RestartGuardrailToken));
  if (!supplied.empty()) {
    s.Add(kCreate, path, field, kNotShown,
          "supplied explicitly and written here so this Comb can grant, forward, and confirm a guarded restart "
          "(ADR-0103); this install cannot verify that the value matches every other Comb's own copy of this file, "
          "which is the operator's job when copying it across");
    publish(supplied);
    return;
  }
  // Generation is limited to this case because a token must equal the copies on the other Combs,
  // and a standalone Comb has none to match.
  if (standalone(s)) {
    auto token = s.Token();
    if (!token.ok()) {
      s.Add(kNeeds, path, field, "", "could not generate a random token: " + token.error().message());
      return;
    }
    s.Add(kCreate, path, field, kNotShown,
          "generated fresh (ADR-0103): a standalone Comb has no other Comb's copy of this file to match, so there is "
          "nothing this value could disagree with");
    publish(*token);
    return;
  }
  s.Add(kNeeds, path, field, "",
        "this Comb is joining an existing Colony (--colony-member), whose other Combs already share a "
        "restart-guardrail token (ADR-0103, issue #83) - generating an independent value here would silently create "
        "a token that can never match theirs, so nothing is written. Copy the exact contents of this file from any "
        "other Comb in the Colony (or pass the same value with --restart-guardrail-token) and re-run");
}

// Handles node_id and hostname separately but saves them together. If node_id is already "n1" and
// only the hostname was missing, Save receives "n1" and the new name, so the kept value has to be
// carried along in its local variable.
void planCommonWrites(Plan::State& s) {
  const std::string& path = s.commonPath;
  if (s.Blocked(path)) return;
  bool changed = false;
  std::string node = s.common.NodeID;
  if (!node.empty()) {
    s.Add(kKeep, path, "node_id", node, "already set here; never changed");
  } else if (!s.NodeID.empty()) {
    // These branches only word the explanation; the value is s.NodeID, settled before this step.
    // Their order of precedence has to follow the way that value was chosen, or the report would
    // name the wrong origin.
    std::string source;
    if (!s.managerOwn.NodeID.empty()) {
      source = "keeperd.json, which already had one";
    } else if (!s.tallydOwn.NodeID.empty()) {
      source = "tallyd.json, which already had one";
    } else if (!s.opts.FQDN.empty()) {
      source = "this host's FQDN; rename the Comb and this value has to change with it";
    } else {
      source = "this host's short hostname; rename the Comb and this value has to change with it";
    }
    node = s.NodeID;
    changed = true;
    s.Add(kFill, path, "node_id", node,
          "this is the value every daemon on this Comb shares (ADR-0112), derived from " + source);
  } else {
    s.Add(kNeeds, path, "node_id", "", "not written, because the node_id could not be decided: see the node_id refusals above");
  }
  std::string host = s.common.Hostname;
  if (!host.empty()) {
    s.Add(kKeep, path, "hostname", host, "already set here; never changed");
  } else if (!s.hostname.empty()) {
    host = s.hostname;
    changed = true;
    s.Add(kFill, path, "hostname", host, "this Comb's name, shared by every daemon here");
  } else {
    s.Add(kNeeds, path, "hostname", "", "this Comb's name, shared by every daemon here");
  }
  // A file that already has both values queues nothing, which is what makes a repeated install
  // leave it untouched.
  if (changed) {
    s.writes.push_back([path, node, host] { return commonconfig::Manager{path}.Save(node, host); });
  }
}

// Brings one shared secret into two files. Equal values are kept, different ones are refused on
// both sides, a single one is copied across, and if both are empty a new one is generated. With
// tallyd holding "abc" and keeperd nothing, keeperdToken becomes "abc" and tallydToken stays
// unset. The result is only stored in State; planTallydWrites and planKeeperdWrites put it in the
// files.
void planInternalTokenPairing(Plan::State& s) {
  // If either file is blocked, neither side is touched, since writing a token to one file alone
  // would leave a pair that cannot match.
  if (s.Blocked(s.tallydPath) || s.Blocked(s.keeperdPath)) return;
  const std::string& t = s.tallydOwn.InternalToken;
  const std::string& k = s.managerOwn.TallydToken;
  const std::string& tp = s.tallydPath;
  const std::string& kp = s.keeperdPath;
  if (!t.empty() && !k.empty()) {
    if (t == k) {
      s.Add(kKeep, tp, "internal_token", kNotShown,
            "already set here, and matches keeperd.json's tallyd_token (ADR-0033); the local socket dial between them "
            "already works, so this is left exactly as it is");
      s.Add(kKeep, kp, "tallyd_token", kNotShown,
            "already set here, and matches tallyd.json's internal_token; left exactly as it is");
    } else {
      // Nothing here can tell which of the two values is the intended one, so neither is chosen
      // and both optional tokens stay unset.
      s.Add(kRefuse, tp, "internal_token", "",
            "tallyd.json's internal_token and keeperd.json's tallyd_token are both set and do not match (ADR-0033) - "
            "keeperd's dial to tallyd's own internal socket will fail every time until one is corrected by hand to "
            "match the other; left exactly as they are");
      s.Add(kRefuse, kp, "tallyd_token", "", "does not match tallyd.json's internal_token; see the refusal there");
    }
    return;
  }
  if (!t.empty()) {
    s.Add(kFill, kp, "tallyd_token", kNotShown,
          "tallyd.json already sets internal_token (ADR-0033); copied here so keeperd's dial to tallyd's own internal "
          "socket presents the same value tallyd will check it against");
    s.keeperdToken = t;
    return;
  }
  if (!k.empty()) {
    s.Add(kFill, tp, "internal_token", kNotShown,
          "keeperd.json already sets tallyd_token (ADR-0033); copied here so tallyd's internal socket checks callers "
          "against the same value keeperd will present");
    s.tallydToken = k;
    return;
  }
  // Called once and used for both files; a second call would yield a different secret. If it
  // fails, both optionals stay empty and the two files keep their missing fields.
  auto token = s.Token();
  if (!token.ok()) {
    s.Add(kNeeds, tp, "internal_token", "", "could not generate a random token: " + token.error().message());
    return;
  }
  s.Add(kCreate, tp, "internal_token", kNotShown,
        "ADR-0033's internal-socket shared secret, generated fresh since neither file set one; the identical value is "
        "written into keeperd.json's tallyd_token in this same install, so the two can never disagree");
  s.Add(kCreate, kp, "tallyd_token", kNotShown,
        "the same value just generated for tallyd.json's internal_token, so keeperd's dial to tallyd's own internal "
        "socket (ADR-0033) is authenticated from the first boot");
  s.tallydToken = *token;
  s.keeperdToken = *token;
}

// Unlike fill, which looks at own alone, this also leaves an id alone when only the working copy
// has one.
bool planNodeID(Plan::State& s, const std::string& path, const std::string& own, std::string& place,
                const char* daemon) {
  if (!own.empty() || !place.empty() || s.NodeID.empty()) {
    s.Add(kKeep, path, "node_id", own, "already set in this file; never changed");
    return false;
  }
  place = s.NodeID;
  s.Add(kFill, path, "node_id", s.NodeID,
        std::string("this file had none; common.json is the shared home for it (ADR-0112), and this is written only "
                    "so ") +
            daemon + "'s own file is complete on its own");
  return true;
}

void planTallydWrites(Plan::State& s) {
  const std::string& path = s.tallydPath;
  if (s.Blocked(path)) return;
  // A copy, so that what gets saved keeps the loaded settings this planner does not mention.
  tallydconfig::Config cfg = s.tallydCfg;
  const tallydconfig::Config& own = s.tallydOwn;
  const std::string socket = Join(s.opts.paths.RunDir, "tallyd.sock");
  bool changed = false;
  // The form "changed |= fill(...)" runs fill even when changed is already true. Writing it as
  // "changed || fill(...)" would skip the later fields after the first change, leaving them
  // unfilled and out of the report.
  changed |= fill(s, path, "data_dir", own.DataDir, cfg.DataDir, s.opts.paths.DataDir,
                  "where tallyd keeps its log, stable store and snapshots");
  changed |= fill(s, path, "socket", own.Socket, cfg.Socket, socket, "the internal socket keeperd reaches tallyd through");
  changed |= planNodeID(s, path, own.NodeID, cfg.NodeID, "tallyd");
  // tallyd refuses to start with Raft TLS on and no transport certificate; saying "start the
  // services" over a file it cannot start on would send the operator to its log instead.
  if (own.RaftTLSEnabled.value_or(true) && own.RaftTLSCert.empty() && own.RaftTLSKey.empty() &&
      own.RaftTLSCA.empty()) {
    // This is advice only and does not set changed, so the remaining tallyd fields are still
    // saved. An unset raft_tls_enabled counts as on. The message appears only when all three paths
    // are empty; a partly filled set is not reported here.
    s.Add(kNeeds, path, "raft_tls_cert, raft_tls_key, raft_tls_ca",  "",
          "tallyd will not start while raft_tls_enabled is on (the default) and these three are empty. On the first "
          "Comb of a Colony create the Colony CA with `/usr/local/sbin/varnelctl colony-ca init` and this Comb's Raft "
          "certificate with `/usr/local/sbin/varnelctl colony-ca issue-raft`, then set the three paths; a joining "
          "Comb receives its Raft leaf and the Colony CA with the join's credentials (`varnelctl join-introduce "
          "--install-credentials`); a Comb that is to stay alone can set \"raft_tls_enabled\": false instead");
  }
  // No Action is added because planInternalTokenPairing has already reported this field; only the
  // value still has to reach the file.
  if (s.tallydToken) {
    cfg.InternalToken = *s.tallydToken;
    changed = true;
  }
  // The closure takes a snapshot of cfg, so this has to stay after the last assignment to it. A
  // field set further down would appear in the report and be absent from the file.
  if (changed) s.writes.push_back([path, cfg] { return tallydconfig::Manager{path}.Save(cfg); });
}

void planKeeperdWrites(Plan::State& s) {
  const std::string& path = s.keeperdPath;
  if (s.Blocked(path)) return;
  nodeconfig::Config cfg = s.managerCfg;
  const nodeconfig::Config& own = s.managerOwn;
  const Options& o = s.opts;
  bool changed = false;
  // Built from the same directory and name as tallyd's own socket default. Changing one without
  // the other would make fresh installs dial a path that nobody listens on.
  changed |= fill(s, path, "tallyd_socket", own.TallydSocket, cfg.TallydSocket, Join(o.paths.RunDir, "tallyd.sock"),
                  "the internal socket tallyd listens on");
  changed |= fill(s, path, "rpc_addr", own.RPCAddr, cfg.RPCAddr, s.RPCAddr, "keeperd's own listening address (ADR-0139)");
  changed |= fill(s, path, "iso_dir", own.ISODir, cfg.ISODir, o.paths.ISODir,
                  "where this Comb keeps the ISOs it serves to VMs");
  changed |= fill(s, path, "pam_service", own.PAMService, cfg.PAMService, "varnel",
                  "the PAM policy name; the policy FILE under /etc/pam.d is varnelinstall's job, and this tool does "
                  "not write into /etc");
  // For the host facts the candidate is simply the operator's option. When it is empty, fill
  // reports the field as needed and the reason text names the flag to pass.
  changed |= needHostFact(s, path, "zfs_base", own.ZFSBase, cfg.ZFSBase, o.ZFSBase,
                          "the ZFS dataset VMs are created under. No pool can be derived from a config file, and a "
                          "wrong one is a working config file that is wrong, so nothing is written without --zfs-base");
  changed |= needHostFact(s, path, "uplink", own.Uplink, cfg.Uplink, o.Uplink,
                          "the physical interface VLAN traffic is tagged on. Only varnelinstall can answer this, by "
                          "asking the host, so nothing is written without --vlan-uplink");
  changed |= needHostFact(s, path, "bhyve_bridge", own.BhyveBridge, cfg.BhyveBridge, o.BhyveBridge,
                          "the bridge VMs attach to. This is a host topology fact, and a bridge that does not exist is "
                          "a silently wrong config, so nothing is written without --bhyve-bridge");
  changed |= needHostFact(s, path, "bhyve_bootrom", own.BhyveBootrom, cfg.BhyveBootrom, o.BhyveBootROM,
                          "the UEFI firmware file bhyve boots from. The package that carries it is sometimes the "
                          "firmware package and sometimes edk2-bhyve, so locating it is a package question, not a "
                          "filesystem one, and nothing is written without --bhyve-bootrom");
  // A pending pair counts as usable although its files do not exist yet, because planWrites queues
  // the pair's write ahead of this config's save.
  if (s.PairUsable()) {
    changed |= fill(s, path, "tls_cert", own.TLSCert, cfg.TLSCert, s.certPath, "this Comb's serving certificate");
    changed |= fill(s, path, "tls_key", own.TLSKey, cfg.TLSKey, s.keyPath, "this Comb's serving key");
  } else {
    const char* why =
        "not written, because this Comb has no usable serving certificate and pointing keeperd at a file that is not "
        "there would make it fail to start rather than fail to secure itself - see the certificate refusal above";
    s.Add(kNeeds, path, "tls_cert", "", why);
    s.Add(kNeeds, path, "tls_key", "", why);
  }
  // Presence is tested, not the number, so an explicit 0 in the file counts as set and is kept.
  // The default of 900 seconds, fifteen minutes, is written only if neither the file nor the
  // working copy has a value.
  if (own.ColonyJoinWindowSeconds) {
    s.Add(kKeep, path, "colony_join_window_seconds", std::to_string(*own.ColonyJoinWindowSeconds),
          "already set in this file; left exactly as it is");
  } else if (cfg.ColonyJoinWindowSeconds) {
    s.Add(kKeep, path, "colony_join_window_seconds", std::to_string(*cfg.ColonyJoinWindowSeconds),
          "already set in this file; left exactly as it is");
  } else {
    cfg.ColonyJoinWindowSeconds = 900;
    changed = true;
    s.Add(kFill, path, "colony_join_window_seconds", "900",
          "ADR-0147 Part 4's Colony join-window ceiling, written explicitly so the number is visible and editable; the "
          "same value is the default and the maximum, and a value beyond it is refused by name");
  }
  changed |= planNodeID(s, path, own.NodeID, cfg.NodeID, "keeperd");
  // Without a Colony member the field is left out of the report altogether, since there is no
  // address to seed it with and nothing for the operator to supply.
  if (!o.ColonyMember.empty()) {
    changed |= fill(s, path, "known_peer_addresses", own.KnownPeerAddresses, cfg.KnownPeerAddresses, o.ColonyMember,
                    "ADR-0097's allowlist for the three unauthenticated join RPCs' target_address, seeded with the one "
                    "Colony member this install was told about (--colony-member); closes the SSRF-shaped gap in issue "
                    "#84 for this Comb's own join, though it is not extended automatically as the Colony gains "
                    "further members");
  }
  if (s.keeperdToken) {
    cfg.TallydToken = *s.keeperdToken;
    changed = true;
  }
  // Reported on every pass through this planner for information only; neither cfg nor changed is
  // affected.
  s.Add(kKeep, path, "peer_tls_hostname_map", own.PeerTLSHostnameMap,
        "not written by design: ADR-0115 derives this from raft membership at runtime and manual entries take "
        "precedence, so an installer-written list would be a second source that goes stale; a Comb that has not "
        "joined has no membership to derive one from, and the join flow supplies it");
  changed |= needHostFact(s, path, "nat_uplink", own.NATUplink, cfg.NATUplink, o.NATUplink,
                          "the interface a self-hosted VM reaches the network through (ADR-0048). Only varnelinstall "
                          "can confirm NAT/gateway settings are ready for it, so nothing is written without "
                          "--nat-uplink");
  if (changed) s.writes.push_back([path, cfg] { return nodeconfig::Manager(path).Save(cfg); });
}

std::string localManagerAddr(const Plan::State& s) {
  if (!s.RPCAddr.empty()) {
    auto hp = addrpolicy::SplitHostPort(s.RPCAddr);
    if (hp.ok()) {
      if (isLoopbackHostPort(s.RPCAddr)) return "127.0.0.1:" + hp->port;
      return addrpolicy::JoinHostPort(hp->host, hp->port);
    }
  }
  // Reached when no address was decided or when it cannot be split into host and port, so the
  // callers always get a non-empty candidate.
  return "127.0.0.1:17700";
}

// Fills the web UI's config so that it both dials keeperd and serves browsers with the same
// certificate files.
void planFrontendWrites(Plan::State& s) {
  const std::string& path = s.frontendPath;
  if (s.Blocked(path)) return;
  frontendconfig::Config cfg = s.frontCfg;
  const frontendconfig::Config& own = s.frontOwn;
  std::string http(core::TrimSpace(s.opts.FrontendHTTPAddr));
  if (http.empty()) http = "0.0.0.0:8080";
  bool changed = false;
  changed |= fill(s, path, "manager_addr", own.ManagerAddr, cfg.ManagerAddr, localManagerAddr(s),
                  "a LOCAL dial: frontend runs on this Comb, so it has to name whatever keeperd is actually listening "
                  "on - loopback when rpc_addr is loopback, and the same name when it is not, because a listener bound "
                  "to a name does not serve 127.0.0.1");
  changed |= fill(s, path, "http_addr", own.HTTPAddr, cfg.HTTPAddr, http,
                  "the web UI, and the wildcard here is DELIBERATE: the browser is on the operator's machine, not on "
                  "this Comb, so a loopback-only UI serves nobody");
  // Without a usable pair the TLS fields are skipped silently here; planKeeperdWrites has already
  // reported the missing certificate.
  if (s.PairUsable()) {
    // When the file already has this setting no keep line is added, unlike the fields that go
    // through fill.
    if (!own.ManagerTLS) {
      cfg.ManagerTLS = true;
      changed = true;
      s.Add(kFill, path, "manager_tls", "true",
            "keeperd serves TLS on this Comb, so the dial has to be TLS too (Part 1: TLS is on by default everywhere)");
    }
    changed |= fill(s, path, "manager_tls_ca", own.ManagerTLSCA, cfg.ManagerTLSCA, s.certPath,
                    "keeperd's certificate is self-signed, so the dial needs the certificate itself as its trust anchor");
    changed |= fill(s, path, "tls_cert", own.TLSCert, cfg.TLSCert, s.certPath,
                    "this Comb's serving certificate - same path as keeperd's, so the web UI serves HTTPS by default too");
    changed |= fill(s, path, "tls_key", own.TLSKey, cfg.TLSKey, s.keyPath,
                    "this Comb's serving key - same path as keeperd's, so the web UI serves HTTPS by default too");
  }
  if (changed) s.writes.push_back([path, cfg] { return frontendconfig::Manager{path}.Save(cfg); });
}

// Follows planFrontendWrites with two differences: the default listening address is loopback, and
// only the dial to keeperd gets TLS settings, with no serving certificate or key planned.
void planFerrydWrites(Plan::State& s) {
  const std::string& path = s.ferrydPath;
  if (s.Blocked(path)) return;
  ferrydconfig::Config cfg = s.restCfg;
  const ferrydconfig::Config& own = s.restOwn;
  std::string http(core::TrimSpace(s.opts.FerrydHTTPAddr));
  // A wildcard default here would expose the control API to the network, so a wider address has to
  // be asked for through the option.
  if (http.empty()) http = "127.0.0.1:8081";
  bool changed = false;
  changed |= fill(s, path, "manager_addr", own.ManagerAddr, cfg.ManagerAddr, localManagerAddr(s),
                  "a LOCAL dial, and it has to name whatever keeperd is actually listening on: a listener bound to "
                  "this host's own name does not serve 127.0.0.1, so loopback would be unreachable here");
  changed |= fill(s, path, "http_addr", own.HTTPAddr, cfg.HTTPAddr, http,
                  "a full read/write control API - create, update and delete VMs, jails and networks, migrate, upload "
                  "ISOs - with NO AUTHENTICATION OF ITS OWN, so it stays on loopback and is reached over an SSH "
                  "forward");
  if (s.PairUsable()) {
    if (!own.ManagerTLS) {
      cfg.ManagerTLS = true;
      changed = true;
      s.Add(kFill, path, "manager_tls", "true", "keeperd serves TLS on this Comb, so the dial has to be TLS too");
    }
    changed |= fill(s, path, "manager_tls_ca", own.ManagerTLSCA, cfg.ManagerTLSCA, s.certPath,
                    "keeperd's certificate is self-signed, so the dial needs the certificate itself as its trust anchor");
  }
  if (changed) s.writes.push_back([path, cfg] { return ferrydconfig::Manager{path}.Save(cfg); });
}

}  // namespace

// The order is also that of the queue. Directories come first because the later files live in
// them, and the token pairing must precede the tallyd and keeperd planners; run after them, its
// tokens would be reported and never saved.
void planWrites(Plan::State& s) {
  planDirectories(s);
  // The counterpart of the skip in planDirectories: under this same flag, exactly one of the two
  // deals with the TLS directory.
  if (s.pendingTLSDir) planPairWrite(s);
  planJoinAuthorizationStore(s);
  planRestartGuardrailToken(s);
  planCommonWrites(s);
  planInternalTokenPairing(s);
  planTallydWrites(s);
  planKeeperdWrites(s);
  planFrontendWrites(s);
  planFerrydWrites(s);
}

}  // namespace varnel::hostinstall
