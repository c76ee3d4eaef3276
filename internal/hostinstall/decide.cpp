/*
 * Decides what an install should do about host names, config files, the TLS pair, node identity
 * and keeperd's address, and records each decision in a shared Plan::State; the code here writes
 * no file itself. Host names and configs must be resolved first, because the TLS step uses both,
 * and the address step in turn checks names against the certificate that the TLS step stored. A
 * problem with a file's content becomes a refusal entry and planning goes on, while a returned
 * error means that the TLS step could not finish its work.
 */
#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostinstall/state.h"

namespace varnel::hostinstall {

namespace {

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

core::Result<std::string> SystemHostname() {
  // The zeroed buffer and the length one short of its size keep the last byte zero, since
  // gethostname need not terminate a name it cuts off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::PathError("gethostname", "", errno);
  return std::string(buf);
}

// Keys of the file that the build does not know, compared byte for byte: a known key in other
// letter case would load, but saving the file would drop it.
core::Error checkKnownKeys(const std::string& path, const std::string& raw, const std::vector<std::string>& known) {
  // With exceptions turned off, bad JSON comes back as a discarded value. That and a top level
  // that is not an object pass here, because loadOwn has already run the decoder over the same
  // text.
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Error();
  std::vector<std::string> unknown;
  for (const auto& [key, value] : doc.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return core::Error();
  std::sort(unknown.begin(), unknown.end());
  return core::Error::New("hostinstall: " + path + " carries " + std::to_string(unknown.size()) +
                          " field(s) this binary does not know (" + core::Join(unknown, ", ") +
                          "); refusing rather than rewriting, because saving it would delete them - either it was "
                          "written by a newer keeperd, or a field name is misspelled");
}

// The file's own contents into `own`; the known-key refusal comes after the contents are set.
template <class C>
core::Error loadOwn(const std::string& path, C& own, core::Result<C> (*decode)(std::string_view),
                    const std::vector<std::string>& known) {
  auto raw = core::ReadFile(path);
  if (!raw.ok()) {
    // A file that does not exist is no error: own keeps what it held, and the install can go on to
    // plan one.
    if (core::IsNotExist(raw.error())) return core::Error();
    return core::Wrap("hostinstall: reading " + path, raw.error());
  }
  auto decoded = decode(*raw);
  if (!decoded.ok()) return core::Wrap("hostinstall: parsing " + path, decoded.error());
  // Set before the key check so that a file refused for an unknown key still has its values seen
  // later: standalone reads its addresses and planIdentity compares its node_id.
  own = std::move(*decoded);
  return checkKnownKeys(path, *raw, known);
}

// Reads one config in two ways: cfg takes what the Manager loads, own takes what the decoder finds
// in the file itself. The two may be the same object, in which case the second read overwrites the
// first unless the file is absent. A failure blocks the path and adds one refusal, but returns
// nothing, so the remaining files are still loaded. When the Manager fails, own is not filled.
template <class M, class C>
void loadOne(Plan::State& s, const std::string& path, C& own, C& cfg, core::Result<C> (*decode)(std::string_view),
             const std::vector<std::string>& known) {
  auto refuse = [&](const core::Error& err) {
    s.blocked.insert(path);
    s.Add(kRefuse, path, "", "", err.message());
  };
  M manager;
  manager.Path = path;
  auto loaded = manager.Load();
  if (!loaded.ok()) return refuse(loaded.error());
  cfg = std::move(*loaded);
  if (core::Error err = loadOwn(path, own, decode, known)) refuse(err);
}

// Present, absent, or a status failure that is not absence.
core::Result<bool> fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absence. Reading another failure, such as a denied directory, as
  // "absent" could make planTLS generate a pair where one already exists.
  if (errno == ENOENT) return false;
  return core::Error::WithErrno(errno, "hostinstall: checking " + path + ": stat " + path + ": " + core::ErrnoText(errno));
}

// Tells whether an existing certificate must cover a loopback IP. Without --rpc-addr that follows
// standalone, since planRPCAddr then picks 127.0.0.1. With one, a numeric host decides by its own
// value and a name gives false, because names are checked against the DNS entries instead. An
// address that cannot be split gets the stricter answer, and planRPCAddrOverride refuses it later.
bool certNeedsLoopbackSAN(const Plan::State& s) {
  const std::string addr = Trimmed(s.opts.RPCAddr);
  if (addr.empty()) return standalone(s);
  auto hp = addrpolicy::SplitHostPort(addr);
  if (!hp.ok()) return true;
  // The condition tests whether the host was a numeric address at all; the value inside says
  // whether it is loopback.
  if (auto loop = addrpolicy::IsLoopbackIP(hp->host)) return *loop;
  return false;
}

// Certificate and key are refused as a unit, so that neither is replaced without the other.
// Callers then return success, and the refusal reaches the operator through the plan.
void refusePair(Plan::State& s, const std::string& reason) {
  s.Add(kRefuse, s.certPath, "certificate", "", reason);
  s.Add(kRefuse, s.keyPath, "private key", "", "left alone together with the certificate it belongs to");
}

// Generates a pair in memory and holds it to the same Evaluate call that judges a pair found on
// disk. A failed generation is a refusal in the plan; a generated certificate that fails the
// evaluation is returned as an error, because the fault then lies with the installer and not with
// the host.
core::Error generatePair(Plan::State& s) {
  // For the host name "comb1.lan" the list is "comb1", "comb1.lan". resolveHostNames clears an
  // FQDN equal to the short name, so no name is listed twice.
  std::vector<std::string> dns{s.short_};
  if (!s.opts.FQDN.empty()) dns.push_back(s.opts.FQDN);
  auto gen = hostcert::Generate(s.short_, dns, {"127.0.0.1"}, std::chrono::nanoseconds(0), s.opts.Now);
  if (!gen.ok()) {
    refusePair(s, gen.error().message());
    return core::Error();
  }
  hostcert::EvaluateOptions eo;
  eo.Now = s.opts.Now;
  eo.RequireLoopbackSAN = true;
  eo.RequireDNSSAN = true;
  eo.KeyPEM = gen->KeyPEM;
  auto info = hostcert::Evaluate(gen->CertPEM, eo);
  if (!info.ok()) {
    return core::Wrap("hostinstall: the certificate this installer generated failed its own gate", info.error());
  }
  s.pendingCert = gen->CertPEM;
  s.pendingKey = gen->KeyPEM;
  s.pendingTLSDir = true;
  // Stored so that planRPCAddr can check names against it just as with a certificate from disk.
  // CertExists is not set on this path.
  s.Cert = *info;
  s.Add(kCreate, s.certPath, "certificate", info->SANs(),
        "self-signed ECDSA P-256, " + info->Expiry() +
            "; no fingerprint is shown because none has been issued yet, and the one on disk after --apply is a "
            "different certificate from this one");
  s.Add(kCreate, s.keyPath, "private key", kNotShown, "generated at apply time, 0600, never printed");
  return core::Error();
}

// Judges a pair already on disk and records it as kept or refused; no outcome here replaces it. A
// read failure is an error, since both files were found just before. needLoopback is passed in so
// that a Colony member's certificate without a loopback IP is not turned down for an address it
// will not use.
core::Error evaluatePair(Plan::State& s, bool needLoopback) {
  auto cert = core::ReadFile(s.certPath);
  if (!cert.ok()) return core::Wrap("hostinstall: reading " + s.certPath, cert.error());
  auto key = core::ReadFile(s.keyPath);
  if (!key.ok()) return core::Wrap("hostinstall: reading " + s.keyPath, key.error());
  hostcert::EvaluateOptions eo;
  eo.Now = s.opts.Now;
  eo.RequireLoopbackSAN = needLoopback;
  eo.RequireDNSSAN = true;
  eo.KeyPEM = *key;
  auto info = hostcert::Evaluate(*cert, eo);
  if (!info.ok()) {
    refusePair(s, info.error().message());
    return core::Error();
  }
  s.CertExists = true;
  s.Cert = *info;
  s.Add(kKeep, s.certPath, "certificate", info->Fingerprint, "a usable pair is already here; it is left exactly as it is");
  s.Add(kKeep, s.keyPath, "private key", kNotShown, "never printed, never rewritten");
  s.Add(kKeep, s.certPath, "validity", info->Expiry(),
        "subject " + info->Subject + ", " + info->KeyType + "-" + std::to_string(info->KeyBits) + ", " +
            info->Signature);
  s.Add(kKeep, s.certPath, "subject alternative names", info->SANs(),
        "these are the names every peer Comb will verify this Comb against");
  return core::Error();
}

// Compares whole names without regard to letter case. A wildcard entry is not expanded: "*.lan"
// does not match "comb1.lan".
bool CertHasDNS(const hostcert::Info& cert, std::string_view name) {
  return std::any_of(cert.DNSNames.begin(), cert.DNSNames.end(),
                     [&](const std::string& d) { return core::ToLower(d) == core::ToLower(name); });
}

// Picks the name peers will dial, and returns only names the certificate carries. With the FQDN
// "comb1.lan" and a certificate listing just "comb1", the result is "comb1". If neither host name
// is covered, the certificate's first DNS name is used, and an empty result means it has none.
std::string colonyName(const Plan::State& s) {
  if (!s.opts.FQDN.empty() && CertHasDNS(s.Cert, s.opts.FQDN)) return s.opts.FQDN;
  if (!s.short_.empty() && CertHasDNS(s.Cert, s.short_)) return s.short_;
  if (!s.Cert.DNSNames.empty()) return s.Cert.DNSNames.front();
  return "";
}

// Accepts a given address only if peers could verify it. A numeric loopback address passes, since
// planTLS has already required a loopback IP for it; any other numeric address is refused; a name
// must be among the certificate's DNS names. On refusal s.RPCAddr is not set.
void planRPCAddrOverride(Plan::State& s, const std::string& given) {
  auto refuse = [&](std::string reason) { s.Add(kRefuse, s.keeperdPath, "rpc_addr", given, std::move(reason)); };
  auto hp = addrpolicy::SplitHostPort(given);
  if (!hp.ok()) {
    return refuse("--rpc-addr " + core::Quote(given) + " is not a host:port, so it cannot be checked against anything: " +
                  hp.error().message());
  }
  if (auto loop = addrpolicy::IsLoopbackIP(hp->host)) {
    if (!*loop) {
      return refuse("--rpc-addr is the numeric address " + hp->host +
                    ", and this Comb's certificate carries no IP SAN for a LAN address, so every peer that dialled "
                    "it would fail verification (ADR-0139); pass a name the certificate covers instead");
    }
  } else if (!CertHasDNS(s.Cert, hp->host)) {
    return refuse("--rpc-addr names " + core::Quote(hp->host) + ", which this Comb's certificate does not cover (it carries: " +
                  s.Cert.SANs() + "), so no peer would be able to verify this Comb under that name");
  }
  // An empty port becomes 17700, the same port planRPCAddr uses for the addresses it picks itself.
  s.RPCAddr = addrpolicy::JoinHostPort(hp->host, hp->port.empty() ? "17700" : hp->port);
  s.Add(kFill, s.keeperdPath, "rpc_addr", s.RPCAddr,
        "supplied with --rpc-addr and checked against this Comb's own certificate rather than trusted");
}

}  // namespace

// Names are not looked up: apart from the exact spelling "localhost", a name counts as not
// loopback, and so does an address that cannot be split. In doubt, standalone therefore treats the
// host as reachable by others.
bool isLoopbackHostPort(std::string_view address) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return false;
  if (hp->host == "localhost") return true;
  return addrpolicy::IsLoopbackIP(hp->host).value_or(false);
}

// One sign of a Colony is enough for false: the member option, or a raft or RPC address off
// loopback in the files' own contents. Empty addresses count as no sign, so calling this before
// loadConfigs would miss what the files say.
bool standalone(const Plan::State& s) {
  if (!core::TrimSpace(s.opts.ColonyMember).empty()) return false;
  if (!s.tallydOwn.RaftBind.empty() && !isLoopbackHostPort(s.tallydOwn.RaftBind)) return false;
  if (!s.managerOwn.RPCAddr.empty() && !isLoopbackHostPort(s.managerOwn.RPCAddr)) return false;
  return true;
}

// Splits the host name at its first dot: "comb1.lan" gives the short name "comb1" and, unless an
// FQDN was supplied, the FQDN "comb1.lan". A name that starts with a dot is kept whole. If the
// system lookup fails the names may stay empty, and later steps have to cope with that. The FQDN
// is written back into s.opts, where the other steps read it.
void resolveHostNames(Plan::State& s) {
  std::string name = Trimmed(s.opts.Hostname);
  if (name.empty()) {
    auto sys = s.opts.SystemHostname ? s.opts.SystemHostname() : SystemHostname();
    if (sys.ok()) name = *sys;
  }
  s.short_ = name;
  if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
    s.short_ = name.substr(0, dot);
    if (s.opts.FQDN.empty()) s.opts.FQDN = name;
  }
  s.opts.FQDN = Trimmed(s.opts.FQDN);
  if (s.opts.FQDN == s.short_) s.opts.FQDN.clear();
}

void loadConfigs(Plan::State& s) {
  loadOne<commonconfig::Manager>(s, s.commonPath, s.common, s.common, &commonconfig::DecodeOwn,
                                 commonconfig::ConfigKeys());
  // The loader's view of common.json is not kept apart: it is the file itself.
  if (s.Blocked(s.commonPath)) s.common = {};
  {
    // nodeconfig's Manager holds a lock and is not movable, so it is loaded here by hand.
    nodeconfig::Manager m(s.keeperdPath);
    // The same two steps as loadOne, with the same blocking and refusal, so a change to one
    // belongs in the other.
    auto loaded = m.Load();
    if (!loaded.ok()) {
      s.blocked.insert(s.keeperdPath);
      s.Add(kRefuse, s.keeperdPath, "", "", loaded.error().message());
    } else {
      s.managerCfg = std::move(*loaded);
      if (core::Error err = loadOwn(s.keeperdPath, s.managerOwn, &nodeconfig::DecodeOwn, nodeconfig::ConfigKeys())) {
        s.blocked.insert(s.keeperdPath);
        s.Add(kRefuse, s.keeperdPath, "", "", err.message());
      }
    }
  }
  loadOne<tallydconfig::Manager>(s, s.tallydPath, s.tallydOwn, s.tallydCfg, &tallydconfig::DecodeOwn,
                                 tallydconfig::ConfigKeys());
  loadOne<frontendconfig::Manager>(s, s.frontendPath, s.frontOwn, s.frontCfg, &frontendconfig::DecodeOwn,
                                   frontendconfig::ConfigKeys());
  loadOne<ferrydconfig::Manager>(s, s.ferrydPath, s.restOwn, s.restCfg, &ferrydconfig::DecodeOwn,
                                 ferrydconfig::ConfigKeys());
}

// Chooses among three cases by which files exist: neither leads to a new pair, exactly one to a
// refusal, both to an evaluation. Host names and configs must be in the state by now, because the
// generated names and the loopback requirement come from them.
core::Error planTLS(Plan::State& s) {
  auto cert = fileExists(s.certPath);
  if (!cert.ok()) return cert.error();
  auto key = fileExists(s.keyPath);
  if (!key.ok()) return key.error();
  const bool needLoopback = certNeedsLoopbackSAN(s);
  if (!*cert && !*key) return generatePair(s);
  if (*cert != *key) {
    const std::string& have = *cert ? s.certPath : s.keyPath;
    const std::string& missing = *cert ? s.keyPath : s.certPath;
    refusePair(s, have + " exists but " + missing +
                      " does not: a half-pair is an incident to look at, not a gap to fill, and completing it here "
                      "would issue a certificate that does not match the key already on disk");
    return core::Error();
  }
  return evaluatePair(s, needLoopback);
}

// Settles node_id and host name. If common.json is blocked, both stay unset, since its contents
// were dropped and a conflict with them could not be seen.
void planIdentity(Plan::State& s) {
  if (s.Blocked(s.commonPath)) return;
  std::vector<std::pair<std::string, std::string>> ids;
  if (!s.managerOwn.NodeID.empty()) ids.emplace_back(s.keeperdPath, s.managerOwn.NodeID);
  if (!s.tallydOwn.NodeID.empty()) ids.emplace_back(s.tallydPath, s.tallydOwn.NodeID);
  if (!s.common.NodeID.empty()) ids.emplace_back(s.commonPath, s.common.NodeID);
  for (size_t i = 1; i < ids.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Stops at the first pair that differs, yet blocks every file that carries an id, even those
      // that agree. With "a" in keeperd's file, "a" in tallyd's and "b" in common.json, the text
      // names the first and third files and all three are refused.
      if (ids[i].second == ids[j].second) continue;
      const std::string text =
          "this Comb has two different node_id values (" + ids[j].first + " is " + core::Quote(ids[j].second) +
          " and " + ids[i].first + " is " + core::Quote(ids[i].second) +
          "); a different node_id is a different raft member, so writing one would orphan the other's state and "
          "produce a node that can never win an election - nothing has been changed";
      for (const auto& [path, value] : ids) {
        s.blocked.insert(path);
        s.Add(kRefuse, path, "node_id", "", text + " (this file says " + core::Quote(value) + ")");
      }
      return;
    }
  }
  auto first = [](std::initializer_list<std::string_view> candidates) {
    for (std::string_view c : candidates) {
      if (!core::TrimSpace(c).empty()) return Trimmed(c);
    }
    return std::string();
  };
  // An id already in keeperd's or tallyd's file wins over the host names, so running the install
  // again after a host was renamed does not change its raft identity. Blank candidates are passed
  // over.
  s.NodeID = first({s.managerOwn.NodeID, s.tallydOwn.NodeID, s.opts.FQDN, s.short_});
  s.hostname = first({s.common.Hostname, s.opts.FQDN, s.short_});
}

// Takes the first source that applies: the operator's option, loopback for a standalone host, then
// a name from the certificate. Must run after planTLS, which fills in s.Cert.
void planRPCAddr(Plan::State& s) {
  const std::string given = Trimmed(s.opts.RPCAddr);
  if (!given.empty()) return planRPCAddrOverride(s, given);
  if (standalone(s)) {
    s.RPCAddr = "127.0.0.1:17700";
    s.Add(kKeep, s.keeperdPath, "rpc_addr", s.RPCAddr,
          "standalone: nothing off this host dials keeperd, and loopback is the value keeperd would have used with no "
          "config file at all");
    return;
  }
  const std::string name = colonyName(s);
  if (name.empty()) {
    s.Add(kRefuse, s.keeperdPath, "rpc_addr", "",
          "this Comb is part of a Colony, so keeperd needs an address its peers can dial and verify, but the "
          "certificate carries no usable DNS name (found: " +
              s.Cert.SANs() + ") - refusing to write an address the certificate does not cover");
    return;
  }
  s.RPCAddr = name + ":17700";
  s.Add(kFill, s.keeperdPath, "rpc_addr", s.RPCAddr,
        "a Colony member: the name is taken from this Comb's own certificate, never invented");
}

}  // namespace varnel::hostinstall
