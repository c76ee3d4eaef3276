/*
 * Runs the cert-setup command: the first argument picks a step, flags or prompts supply its
 * values, and the local keeperd is asked over gRPC for the certificate. A setup run checks the
 * token with Cloudflare before it writes a file, then saves the integration record, the token and
 * keeperd's configuration, and requests issuance last. A prepare run starts from that saved record
 * and token and prints a reservation ID for another Comb. Both keep their answers in
 * CertSetupState, where the token must be set before zones are listed, and the suffix and name
 * before issue() runs. Failures travel up as core::Error values and end in a prefixed message with
 * exit status 1; command-line mistakes end with 2.
 */
#include "cmd/varnelctl/certsetup.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include <grpcpp/grpcpp.h>

#include "api/rpc/manager.pb.h"
#include "internal/certintegration/certintegration.h"
#include "internal/cloudflare/client.h"
#include "internal/core/atomic_file.h"
#include "internal/core/base64.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/managerrpc/client.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/tlsdial/tlsdial.h"

namespace varnel::varnelctl {

namespace {

using namespace std::chrono_literals;

// A setup run can use this twice: once for the zone listing alone, and again from the token check
// onward. The second clock starts after the zone question is answered, so time spent at that
// question does not count against it.
constexpr auto kStepDeadline = 120s;
constexpr auto kIssuanceCap = 300s;
// Used when keeperd's configuration leaves its RPC address empty.
constexpr char kDefaultRPCAddr[] = "127.0.0.1:17700";
// Appears in the usage text and in the suffix question as an illustration; no check compares a
// name with it.
constexpr char kExampleSuffix[] = ".colony.example.com";
constexpr int kUnauthenticated = 16;  // grpc::StatusCode::UNAUTHENTICATED
constexpr int kUnavailable = 14;      // grpc::StatusCode::UNAVAILABLE

// The example suffix is streamed in from its constant, so the usage text and the suffix question
// show the same one.
std::string BuildUsage() {
  std::ostringstream o;
  o << "usage: varnelctl cert-setup [step] [flags]\n"
       "\n"
       "Guides you through connecting this Comb to Cloudflare and obtaining a public certificate\n"
       "for it. Every step asks for what it needs, and every question has a flag that answers it,\n"
       "so the same flow serves a person at a console and a script.\n"
       "\n"
       "STEPS\n"
       "  setup     enter and validate the Cloudflare integration, then issue a certificate for\n"
       "            this Comb's own name\n"
       "  prepare   prepare a certificate for ANOTHER Comb that has not joined yet, reusing the\n"
       "            saved integration; prints the reservation ID the joining Comb presents\n"
       "  status    report the saved integration\n"
       "  help      this message\n"
       "\n"
       "FLAGS\n"
       "  --zone ZONE          the Cloudflare zone, by name or by ID\n"
       "  --name NAME          the FQDN to issue for\n"
       "  --suffix SUFFIX      the allowed naming suffix, for example "
    << kExampleSuffix
    << "\n"
       "  --email ADDRESS      the ACME contact address (optional)\n"
       "  --dir DIR            where the integration and the token live\n"
       "                       (default /usr/local/etc/varnel/certs)\n"
       "  --dns-record         also create a DNS record for the name; off by default, and the\n"
       "                       record is shown before it is created. No record is created yet:\n"
       "                       the flag only announces it\n"
       "  --non-interactive    never prompt; fail instead where a step would ask\n"
       "  --token-file FILE    read the Cloudflare token from FILE, for automation (keep the\n"
       "                       file 0600)\n"
       "\n"
       "The token is read without echo and written to a 0600, root-owned file. It is never an\n"
       "argument, never echoed and never printed: the walkthrough reports what the token may do,\n"
       "not the token.\n"
       "\n"
       "Must run as root: it writes the token file and the certificates.\n";
  return o.str();
}

// An empty string means the flag was not given. Setup then asks for the value, while prepare first
// looks in the saved record for the zone and the email. The directory is the exception, as it
// starts with a default.
struct CertSetupFlags {
  std::string zone, name, suffix, email, dir = kCertSetupDir, token_file;
  bool dns_record = false;
  bool non_interactive = false;
};

// The shared flags of every step; parsing stops at the first word that is not a flag, and that
// word and the rest are ignored. Returns the exit status to stop with (0 when the run only checks
// its command line), or -1.
int parseCertSetupFlags(const std::string& step, const Args& args, IO& io, CertSetupFlags* f) {
  core::FlagSet fs("varnelctl cert-setup " + step);
  fs.String("zone", &f->zone, "the Cloudflare zone (name or ID)");
  fs.String("name", &f->name, "the FQDN to issue for");
  fs.String("suffix", &f->suffix, "the allowed naming suffix");
  fs.String("email", &f->email, "the ACME contact address");
  fs.String("dir", &f->dir, "directory holding the integration and the certificates");
  fs.String("token-file", &f->token_file, "read the Cloudflare token from this file instead of prompting");
  fs.Bool("dns-record", &f->dns_record, "also create a DNS record for the name");
  fs.Bool("non-interactive", &f->non_interactive, "never prompt; fail instead if a step would prompt");
  std::ostringstream sink;  // the flag list is not shown: the usage says more
  switch (fs.Parse(args, sink)) {
    // Callers go on only when the status is negative. A check-only run therefore stops here,
    // before the root check, any prompt and any file access.
    case core::FlagSet::Outcome::kOk: return io.check_only ? 0 : -1;
    case core::FlagSet::Outcome::kHelp: io.err << CertSetupUsage(); return 2;
    case core::FlagSet::Outcome::kError: io.err << fs.ErrorText() << "\n" << CertSetupUsage(); return 2;
  }
  return 2;
}

// A directory given with a trailing slash yields a double slash, which POSIX path lookup treats as
// a single one.
std::string In(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Accepts exactly 32 hexadecimal digits in either case. A domain name such as example.com fails on
// its length, and verifyCloudflareToken then looks it up by name.
bool IsZoneID(std::string_view zone) {
  if (zone.size() != 32) return false;
  for (char c : zone) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A text member of a JSON object; absent or null leaves it empty.
core::Error TextMember(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A value of another type is an error rather than being converted: {"zone_id": 5} is rejected
  // with a message that names the key.
  if (!it->is_string()) return core::Error::New(std::string("\"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return {};
}

// The mask drops the file-type bits that stat reports: 0100600 becomes 0600 and prints as "0600".
// Four octal digits and the terminator fit the buffer with room to spare.
std::string Mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// The connection to this Comb's own keeperd.
struct KeeperdLink {
  // The address and transport travel with the client because callFailed puts them in its message
  // when keeperd cannot be reached.
  std::unique_ptr<managerrpc::ManagerServiceClient> client;
  std::string address;
  // Also decides whether an API key may be sent; see issueThroughKeeperd.
  bool tls = false;
  std::string transport;  // "plaintext" or "TLS, trusting ..."
};

// One run of setup or prepare.
class CertSetupState {
 public:
  // The flags are copied, but the streams and env are held by reference, so io and env must
  // outlive this object.
  CertSetupState(const CertSetupFlags& f, IO& io, const CertSetupEnv& env)
      : token_path(In(f.dir, certintegration::kTokenFileName)),
        integration_path(In(f.dir, "integration.json")),
        zone(f.zone),
        fqdn(f.name),
        suffix(f.suffix),
        email(f.email),
        dns_record(f.dns_record),
        non_interactive(f.non_interactive),
        out(io.out),
        err(io.err),
        in(env.in != nullptr ? *env.in : std::cin),
        env_(env) {}

  core::Result<std::string> prompt(std::string_view label, std::string_view def);
  core::Result<std::string> promptSecret(std::string_view label);
  core::Result<std::string> obtainToken(const std::string& token_file);
  core::Result<std::string> obtainZone();
  core::Result<std::string> obtainSuffix();
  core::Result<std::string> obtainEmail();
  core::Error saveNodeConfig(const std::string& zone_id, const std::string& zone_name, const std::string& token_file);
  int issue(const core::Context& ctx, bool for_this_comb);

  // A client supplied through env takes precedence over the shared default, so the Cloudflare
  // calls of a run can be redirected in one place.
  const cloudflare::Client& cf() const {
    return env_.cloudflare != nullptr ? *env_.cloudflare : cloudflare::DefaultClient();
  }

  // Must be set before obtainZone(), which lists zones with it.
  std::string token;
  std::string token_path;
  std::string integration_path;
  // Holds a name or an ID, whichever was given. The issuance requests do not carry it; issue()
  // only prints it.
  std::string zone;
  std::string fqdn;
  // Goes into the saved record and keeperd's configuration, and is the limit issue() checks the
  // name against.
  std::string suffix;
  // Stored in the integration record. The requests sent to keeperd do not include it.
  std::string email;
  bool dns_record;
  bool non_interactive;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;

 private:
  core::Result<KeeperdLink> dialLocalKeeperd() const;
  core::Error issueThroughKeeperd(const core::Context& ctx, bool for_this_comb);
  core::Error issueForThisComb(const core::Context& ctx, const KeeperdLink& link);
  core::Error issueForAnotherComb(const core::Context& ctx, const KeeperdLink& link);
  std::string apiKey() const;
  // A failed call's text, with what to do about a Colony that now checks keys.
  core::Error callFailed(const std::string& what, const KeeperdLink& link, const core::Error& e) const;

  const CertSetupEnv& env_;
};

// An empty answer yields the default, which may itself be empty, so a caller that needs a value
// must check for that. Without interaction the default stands in for the answer, and a question
// with no default is an error.
core::Result<std::string> CertSetupState::prompt(std::string_view label, std::string_view def) {
  if (non_interactive) {
    if (!def.empty()) return std::string(def);
    return core::Error::New("this step needs a value and --non-interactive was given; pass the matching flag");
  }
  out << label;
  if (!def.empty()) out << " [" << def << "]";
  out << ": ";
  // The question ends without a line feed, so it could otherwise stay in the buffer while the
  // program waits for input.
  out.flush();
  std::string line;
  std::getline(in, line);
  // A bare Enter also leaves the line empty, but getline succeeds because it consumed the line
  // feed. The stream fails here only when nothing at all could be read, which tells ended input
  // from an empty answer.
  if (line.empty() && in.fail()) {
    // Noted before clear(), which wipes the flag that tells end of input from a read error.
    const bool ended = in.eof();
    in.clear();
    return core::Error::New(std::string("reading the answer: ") + (ended ? "EOF" : "the input could not be read"));
  }
  if (in.eof()) in.clear();  // a last line without its line feed still counts
  std::string answer(core::TrimSpace(line));
  if (answer.empty()) return std::string(def);
  return answer;
}

core::Result<std::string> CertSetupState::promptSecret(std::string_view label) {
  if (non_interactive) {
    return core::Error::New("the Cloudflare token must be supplied with --token-file when --non-interactive is given");
  }
  out << label << " (not echoed): ";
  out.flush();
  auto secret = readSecret(env_.terminal);
  // The Enter that ended the secret was not echoed, so the cursor is still on the question's line.
  // This runs before the error check so that a failure message starts on a fresh line too.
  out << "\n";
  if (!secret.ok()) return core::Wrap("reading the token", secret.error());
  return std::string(core::TrimSpace(*secret));
}

// A token file takes the place of the prompt in both modes. Trimming removes the line feed that
// editors usually leave at the end, and a file holding nothing but white space counts as empty.
core::Result<std::string> CertSetupState::obtainToken(const std::string& token_file) {
  if (token_file.empty()) return promptSecret("Cloudflare API token");
  auto text = core::ReadFile(token_file);
  if (!text.ok()) return core::Wrap("reading the token file " + token_file, text.error());
  std::string trimmed(core::TrimSpace(*text));
  if (trimmed.empty()) return core::Error::New("the token file " + token_file + " is empty");
  return trimmed;
}

// A given zone is returned without contacting Cloudflare. Otherwise a failed or empty listing is
// not fatal: the question is still asked, but with no default, so a non-interactive run stops
// there. When zones are listed, the first is the default, and a non-interactive run without --zone
// takes it.
core::Result<std::string> CertSetupState::obtainZone() {
  if (!zone.empty()) return zone;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStepDeadline);
  auto zones = cf().ListZones(ctx, token);
  // Released before any question is asked, so the time limit covers the listing alone.
  cancel();
  if (!zones.ok()) {
    err << "Could not list the zones this token can see (" << zones.error().message() << ").\n"
        << "Enter the zone NAME or ID instead.\n";
    return prompt("Cloudflare zone", "");
  }
  if (zones->empty()) {
    err << "This token can see no zones. Enter the zone ID anyway if it is scoped to one.\n";
    return prompt("Cloudflare zone ID", "");
  }
  out << "Zones this token can see:\n";
  for (const auto& z : *zones) out << "  " << z.Name << "  (" << z.ID << ")\n";
  return prompt("Cloudflare zone", zones->front().Name);
}

core::Result<std::string> CertSetupState::obtainSuffix() {
  if (!suffix.empty()) return suffix;
  auto answer = prompt(std::string("Allowed naming suffix (for example ") + kExampleSuffix + ")", "");
  if (!answer.ok()) return answer;
  // Reached with an interactive empty answer; in a non-interactive run prompt() has already
  // returned an error, because no default is offered.
  if (answer->empty()) {
    return core::Error::New(
        "no allowed naming suffix was given. The suffix is what stops this integration from issuing for a name you "
        "did not mean to give this Colony");
  }
  // Typing colony.example.com gives .colony.example.com. A suffix passed by flag is returned above
  // as written, and nameAllowedAgainstSuffix adds the dot for its own comparison.
  if ((*answer)[0] != '.') return "." + *answer;
  return answer;
}

core::Result<std::string> CertSetupState::obtainEmail() {
  if (!email.empty()) return email;
  // Said before the question in both modes, so a scripted run's log shows why the address was asked.
  out << "The ACME contact address is optional; Let's Encrypt does not require one.\n";
  return prompt("ACME contact email", "");
}

// Loads the configuration, changes three fields and saves it, so the other loaded settings are
// carried over. The suffix comes from the member, which must be set before this call. The path of
// the token file is stored, not the token.
core::Error CertSetupState::saveNodeConfig(const std::string& zone_id, const std::string& /*zone_name*/,
                                           const std::string& token_file) {
  nodeconfig::Manager keeperd(env_.keeperd_config);
  auto cfg = keeperd.Load();
  if (!cfg.ok()) return core::Wrap("reading this Comb's keeperd configuration", cfg.error());
  cfg->CloudflareTokenFile = token_file;
  cfg->CloudflareZoneID = zone_id;
  cfg->PreparedCertificateSuffix = suffix;
  if (core::Error e = keeperd.Save(*cfg)) return core::Wrap("saving this Comb's keeperd configuration", e);
  return {};
}

// A provider in env wins over the environment variable. An unset variable and an empty one both
// give an empty string, which callers read as having no key.
std::string CertSetupState::apiKey() const {
  if (env_.api_key) return env_.api_key();
  const char* v = std::getenv(kManagerAPIKeyVariable);
  return v != nullptr ? v : "";
}

// Works out from keeperd's own configuration file how to reach it, so the client side follows the
// server's settings: TLS is used exactly when a certificate is configured there. The trust anchor
// and the expected server name are then chosen for a TLS link.
core::Result<KeeperdLink> CertSetupState::dialLocalKeeperd() const {
  auto cfg = nodeconfig::Manager(env_.keeperd_config).Load();
  if (!cfg.ok()) return core::Wrap("reading this Comb's keeperd configuration", cfg.error());
  KeeperdLink link;
  link.tls = !cfg->TLSCert.empty();
  link.address = cfg->RPCAddr.empty() ? kDefaultRPCAddr : cfg->RPCAddr;
  link.transport = "plaintext";
  // The anchors of this Comb's keeperd: the Colony's, once keeperd publishes them; before that (a
  // standalone Comb's trust store is empty) the one this Comb's front end verifies the same
  // keeperd with; else the system's roots. A plaintext link reads none of them.
  std::string ca, server_name;
  if (link.tls) {
    struct stat st;
    if (::stat(env_.peer_ca.c_str(), &st) == 0) {
      ca = env_.peer_ca;
    } else if (errno != ENOENT) {
      // Only a missing file allows the fallback below. Any other failure, such as denied
      // permission, stops here, so an unreadable anchor does not silently change what the link
      // trusts.
      const core::Error e = core::PathError("stat", env_.peer_ca, errno);
      return core::WrapMessage("reading the trust anchors at " + env_.peer_ca + ": " + e.message() +
                                   ". This Comb cannot reach its own keeperd without them",
                               e);
    } else {
      auto fe = frontendconfig::Manager{env_.frontend_config}.Load();
      if (!fe.ok()) return core::Wrap("reading this Comb's front-end configuration for keeperd's anchor", fe.error());
      ca = fe->ManagerTLSCA;
      // The name override belongs to the front end's anchor. With the Colony's anchors or the
      // system's roots it stays empty.
      if (!ca.empty()) server_name = fe->ManagerTLSServerName;
    }
    // Kept for error text: with no anchor file it reads "TLS, trusting the system's roots".
    link.transport = "TLS, trusting " + (ca.empty() ? std::string("the system's roots") : ca);
    if (!server_name.empty()) link.transport += " for the name " + server_name;
  }
  auto dial = tlsdial::ManagerDialOption(link.tls, ca, server_name);
  if (!dial.ok()) return core::Wrap("configuring the connection to keeperd", dial.error());
  auto channel = dial->Dial(link.address);
  // Turned into an error here so that no client is built on a null channel.
  if (channel == nullptr) {
    return core::Wrap("dialing keeperd at " + link.address, core::Error::New("the channel could not be created"));
  }
  link.client = managerrpc::NewManagerServiceClient(managerrpc::Connection{channel, {}});
  return link;
}

core::Error CertSetupState::callFailed(const std::string& what, const KeeperdLink& link, const core::Error& e) const {
  std::string text = what + ": " + e.message();
  // The advice to export a key is given only when none was set. If one was set and refused, that
  // advice would mislead, so the server's text stands alone.
  if (e.StatusCode() == kUnauthenticated && apiKey().empty()) {
    text += "; this Colony checks API keys now: export " + std::string(kManagerAPIKeyVariable) +
            " with an Admin key and run this again";
  } else if (e.StatusCode() == kUnavailable) {
    text += " (keeperd at " + link.address + ", " + link.transport + ")";
  }
  return core::WrapMessage(text, e);
}

// Connects, applies the API key rule, then sends one of the two requests. The key rule comes after
// dialing because the link says whether TLS is in use, and before the request because that is what
// carries the key.
core::Error CertSetupState::issueThroughKeeperd(const core::Context& ctx, bool for_this_comb) {
  auto link = dialLocalKeeperd();
  if (!link.ok()) return link.error();
  // The key is an Admin's: it never travels where anybody on the path could read it.
  if (const std::string key = apiKey(); !key.empty() && !link->tls) {
    // This holds for a loopback address as well, since the test looks at TLS and not at where the
    // address points. With no key set, a plaintext call goes ahead.
    return core::Error::New("refusing to send " + std::string(kManagerAPIKeyVariable) +
                            " over this connection: it is plaintext to " + link->address + ", not TLS. Issue with no " +
                            kManagerAPIKeyVariable +
                            " set (keeperd admits calls without a key until the Colony's first API key exists), or "
                            "give keeperd a tls_cert before issuing with an API key");
  }
  auto [call, cancel] = core::WithTimeout(ctx, kIssuanceCap);
  core::Error e = for_this_comb ? issueForThisComb(call, *link) : issueForAnotherComb(call, *link);
  cancel();
  return e;
}

// The FQDN serves both as the certificate's name and as its single hostname. Failure can arrive in
// two ways, as a failed call or as an error text inside a successful response, and both must be
// checked before reporting success.
core::Error CertSetupState::issueForThisComb(const core::Context& ctx, const KeeperdLink& link) {
  rpc::v1::IssueLetsEncryptCertificateRequest req;
  req.set_name(fqdn);
  req.add_hostnames(fqdn);
  req.set_auto_renew(true);
  auto resp = link.client->IssueLetsEncryptCertificate(ctx, req, {managerrpc::BearerMetadata(apiKey())});
  if (!resp.ok()) return callFailed("asking keeperd to issue the certificate", link, resp.error());
  if (!resp->error().empty()) return core::Error::New("keeperd refused the issuance: " + resp->error());
  return {};
}

core::Error CertSetupState::issueForAnotherComb(const core::Context& ctx, const KeeperdLink& link) {
  // Generated before the request is built, so a failure to get random bytes ends the step without
  // contacting keeperd.
  auto id = newReservationID();
  if (!id.ok()) return core::Wrap("generating the reservation identifier", id.error());
  rpc::v1::IssuePreparedCertificateRequest req;
  req.set_fqdn(fqdn);
  req.set_reservation_id(*id);
  req.set_validity_seconds(0);  // keeperd's default of one hour
  auto resp = link.client->IssuePreparedCertificate(ctx, req, {managerrpc::BearerMetadata(apiKey())});
  if (!resp.ok()) return callFailed("asking keeperd to prepare the certificate", link, resp.error());
  if (!resp->error().empty()) return core::Error::New("keeperd refused the preparation: " + resp->error());
  // Prints the ID from keeperd's response rather than the local copy, so the operator passes on
  // the one keeperd recorded in its answer.
  out << "Prepared " << fqdn << ". The reservation ID is " << resp->reservation().reservation_id() << ".\n"
      << "Give that reservation ID to the joining Comb. It collects the certificate during the join.\n";
  // A warning is shown but does not turn the preparation into a failure.
  if (!resp->bootstrap_key_warning().empty()) out << "Note: " << resp->bootstrap_key_warning() << "\n";
  return {};
}

// The last step of both setup and prepare, with the flag choosing which request is sent. The name
// is checked against the suffix first, so a name outside it is refused before keeperd is
// contacted. Returns an exit status and prints its own errors.
int CertSetupState::issue(const core::Context& ctx, bool for_this_comb) {
  constexpr char kPrefix[] = "varnelctl cert-setup: ";
  if (core::Error e = nameAllowedAgainstSuffix(fqdn, suffix)) {
    err << kPrefix << e.message() << "\n";
    return 1;
  }
  out << "About to request a certificate for " << fqdn << " in zone " << zone << ".\n";
  if (dns_record) {
    out << "This will also create a DNS record for " << fqdn << ". It will NOT be proxied.\n"
        << "(This version creates no record yet: add it in Cloudflare yourself.)\n";
  }
  out << "Requesting the certificate. This can take a minute while the DNS challenge propagates.\n";
  // The call that follows can block for a while, so the notice must be on screen before it starts.
  out.flush();
  if (core::Error e = issueThroughKeeperd(ctx, for_this_comb)) {
    err << kPrefix << e.message() << "\n";
    return 1;
  }
  out << "Certificate issued and installed.\n";
  return 0;
}

// Returns the exit status so that a step can report an error and leave in one statement.
int Fail(IO& io, std::string_view prefix, const core::Error& e) {
  io.err << prefix << e.message() << "\n";
  return 1;
}

int runCertSetupSetup(const Args& args, IO& io, const CertSetupEnv& env) {
  constexpr char kPrefix[] = "varnelctl cert-setup setup: ";
  CertSetupFlags flags;
  if (int status = parseCertSetupFlags("setup", args, io, &flags); status >= 0) return status;
  // Checked after the flags are parsed, so the usage text and a check-only run work without root.
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix
           << "must run as root.\n\nIt writes the Cloudflare token and the certificates. Run it from a root shell, or "
              "with sudo.\n";
    return 1;
  }
  CertSetupState s(flags, io, env);
  s.out << "Varnel certificate setup.\n\n";
  auto token = s.obtainToken(flags.token_file);
  if (!token.ok()) return Fail(io, kPrefix, token.error());
  // Stored at once because obtainZone() reads the member, not the local result.
  s.token = std::move(*token);
  auto zone = s.obtainZone();
  if (!zone.ok()) return Fail(io, kPrefix, zone.error());
  s.zone = std::move(*zone);
  // One deadline for the rest of the step, questions included, up to the end of the issuance.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStepDeadline);
  // Up to this point the run has written no file, so a rejected token or an unknown zone leaves an
  // existing integration untouched.
  auto check = verifyCloudflareToken(ctx, s.cf(), s.token, s.zone);
  if (!check.ok()) return Fail(io, kPrefix, check.error());
  s.out << "Token accepted: " << check->Summary << ".\n";
  auto suffix = s.obtainSuffix();
  if (!suffix.ok()) return Fail(io, kPrefix, suffix.error());
  s.suffix = std::move(*suffix);
  // Asked before the saves below, so a non-interactive run without --name fails here with nothing
  // written.
  if (s.fqdn.empty()) {
    auto name = s.prompt("FQDN to issue for", "");
    if (!name.ok()) return Fail(io, kPrefix, name.error());
    s.fqdn = std::move(*name);
  }
  auto email = s.obtainEmail();
  if (!email.ok()) return Fail(io, kPrefix, email.error());
  s.email = std::move(*email);
  // The members are filled by position, so their order in the type matters here. The zone's ID and
  // name both come from the check, because the operator's answer holds just one of them. Members
  // left empty for the ACME settings are omitted from the file.
  CertSetupIntegration record{check->ZoneID, check->ZoneName, s.suffix, "", s.email, ""};
  if (core::Error e = saveCertSetupIntegration(s.integration_path, record)) return Fail(io, kPrefix, e);
  // Saved before saveNodeConfig() runs, so keeperd's configuration does not name a token file that
  // could not be written.
  if (core::Error e = saveCloudflareToken(s.token_path, s.token)) return Fail(io, kPrefix, e);
  s.out << "Integration saved to " << s.integration_path << ".\n"
        << "Token saved to " << s.token_path << " (mode 0600).\n";
  if (core::Error e = s.saveNodeConfig(check->ZoneID, check->ZoneName, s.token_path)) return Fail(io, kPrefix, e);
  s.out << "This Comb's configuration now names the zone, the token file and the allowed suffix.\n";
  // If issuance fails, the record, token and configuration saved above stay in place, and a later
  // prepare or status run can use them.
  int status = s.issue(ctx, true);
  cancel();
  return status;
}

int runCertSetupPrepare(const Args& args, IO& io, const CertSetupEnv& env) {
  constexpr char kPrefix[] = "varnelctl cert-setup prepare: ";
  CertSetupFlags flags;
  if (int status = parseCertSetupFlags("prepare", args, io, &flags); status >= 0) return status;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix
           << "must run as root.\n\nIt writes the prepared certificate and key. Run it from a root shell, or with "
              "sudo.\n";
    return 1;
  }
  CertSetupState s(flags, io, env);
  auto record = loadCertSetupIntegration(s.integration_path);
  if (!record.ok()) return Fail(io, kPrefix, record.error());
  auto token = core::ReadFile(s.token_path);
  if (!token.ok()) {
    // A missing file means setup has not finished, so the message says what to run. Other read
    // errors are reported with their own text below.
    if (core::IsNotExist(token.error())) {
      io.err << kPrefix << "no Cloudflare token is saved at " << s.token_path
             << ". Run `varnelctl cert-setup setup` first.\n";
      return 1;
    }
    io.err << kPrefix << "reading the saved token: " << token.error().message() << "\n";
    return 1;
  }
  // Held only: keeperd reads its own copy.
  s.token = std::string(core::TrimSpace(*token));
  // The saved suffix replaces a --suffix value, so a prepared name is held to the limit chosen
  // during setup. For the zone and the email it is the other way round: a flag wins, and the
  // record fills in what was not given.
  s.suffix = record->AllowedSuffix;
  if (s.zone.empty()) s.zone = record->ZoneName;
  if (s.email.empty()) s.email = record->ACMEEmail;
  // Stops before asking for a name, as no name could pass the check in issue().
  if (s.suffix.empty()) {
    io.err << kPrefix
           << "the saved integration has no allowed naming suffix, so it cannot issue for any name.\n";
    return 1;
  }
  if (s.fqdn.empty()) {
    auto name = s.prompt("FQDN to issue for", "");
    if (!name.ok()) return Fail(io, kPrefix, name.error());
    s.fqdn = std::move(*name);
  }
  // Started after the name question, unlike in setup, so time spent answering does not reduce the
  // time left for issuance.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kStepDeadline);
  int status = s.issue(ctx, false);
  cancel();
  return status;
}

// Reads the record and looks at the token file's metadata without opening it, so the token's
// content plays no part in the report. There is no root check; file permissions decide what can be
// read.
int runCertSetupStatus(const Args& args, IO& io, const CertSetupEnv&) {
  constexpr char kPrefix[] = "varnelctl cert-setup status: ";
  CertSetupFlags flags;
  if (int status = parseCertSetupFlags("status", args, io, &flags); status >= 0) return status;
  auto record = loadCertSetupIntegration(In(flags.dir, "integration.json"));
  if (!record.ok()) return Fail(io, kPrefix, record.error());
  io.out << "Cloudflare integration:\n"
         << "  zone           " << record->ZoneName << " (" << record->ZoneID << ")\n";
  if (!record->AllowedSuffix.empty()) io.out << "  allowed suffix " << record->AllowedSuffix << "\n";
  if (!record->ACMEEmail.empty()) io.out << "  acme contact   " << record->ACMEEmail << "\n";
  if (!record->ACMEDirectoryURL.empty()) io.out << "  acme server    " << record->ACMEDirectoryURL << "\n";
  const std::string token_path = In(flags.dir, certintegration::kTokenFileName);
  struct stat st;
  // Not treated as a failure: the step still reports what it found and returns 0.
  if (::stat(token_path.c_str(), &st) != 0) {
    io.out << "  token file     " << token_path << " (absent)\n";
  } else {
    io.out << "  token file     " << token_path << " (mode " << Mode(st.st_mode) << ")\n";
  }
  return 0;
}

}  // namespace

// Built on the first call and kept until the program exits, so the returned reference stays valid.
// C++ guarantees that this initialization runs once even with concurrent callers.
const std::string& CertSetupUsage() {
  static const std::string text = BuildUsage();
  return text;
}

// The temporary environment lives until the call returns, which matters because CertSetupState
// keeps a reference to it.
int runCertSetup(const Args& args, IO& io) { return runCertSetupWith(args, io, CertSetupEnv{}); }

int runCertSetupWith(const Args& args, IO& io, const CertSetupEnv& env) {
  // Usage goes to the error stream with status 2 when no step is given, but to standard output
  // with status 0 when help is asked for, so the requested text can be piped.
  if (args.empty()) {
    io.err << CertSetupUsage();
    return 2;
  }
  const std::string& step = args.front();
  if (step == "-h" || step == "help" || step == "--help") {
    io.out << CertSetupUsage();
    return 0;
  }
  const Args rest(args.begin() + 1, args.end());
  if (step == "setup") return runCertSetupSetup(rest, io, env);
  if (step == "prepare") return runCertSetupPrepare(rest, io, env);
  if (step == "status") return runCertSetupStatus(rest, io, env);
  io.err << "varnelctl cert-setup: unknown step " << core::Quote(step) << "\n\n" << CertSetupUsage();
  return 2;
}

// Reads a line byte by byte with the terminal in raw mode. That mode turns off echo, and also line
// editing, signal keys and the translation of Enter, so the loop handles those keys itself. Typing
// a, b, Backspace, c, Enter returns "ac".
core::Result<std::string> readSecret(int fd) {
  if (::isatty(fd) != 1) {
    return core::Error::New(
        "the terminal is not interactive, so the value cannot be read without echoing it. Use --token-file instead");
  }
  struct termios previous;
  // Takes the error number as an argument, so it is read right after the failing call, before
  // later work can change errno.
  auto noEcho = [](int errnum) {
    const core::Error cause = core::Error::WithErrno(errnum, core::ErrnoText(errnum));
    return core::WrapMessage("putting the terminal into no-echo mode: " + cause.message() + ". Use --token-file instead",
                             cause);
  };
  if (::tcgetattr(fd, &previous) != 0) return noEcho(errno);
  // Changes are made to a copy, so the original settings stay intact for restoring.
  struct termios raw = previous;
  ::cfmakeraw(&raw);
  // Together with a zero timer this makes read() wait for at least one byte without a time limit.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return noEcho(errno);
  // Put back once, however the reading ends.
  struct Restore {
    // Created only after the mode was changed, and declared after the saved settings it refers to,
    // so its destructor runs while they still exist. Each return in the loop below passes through
    // it.
    int fd;
    const struct termios& settings;
    ~Restore() { ::tcsetattr(fd, TCSANOW, &settings); }
  } restore{fd, previous};
  std::string collected;
  while (true) {
    unsigned char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    // A signal that interrupts the wait is not an end of input; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A hung-up terminal reads as its end.
      if (!collected.empty()) return collected;
      const std::string why = n == 0 ? "EOF" : core::ErrnoText(errno);
      return core::Error::New("reading from the terminal: " + why);
    }
    switch (b) {
      // Ctrl-C arrives as this byte because raw mode no longer turns it into an interrupt signal.
      // Returning normally lets the terminal settings be restored.
      case 3:
        return core::Error::New("cancelled");
      case 8:
      // Terminals differ in which of these two bytes Backspace sends. On an empty value the key is
      // ignored, since pop_back() on an empty string is undefined.
      case 127:
        if (!collected.empty()) collected.pop_back();
        break;
      case 10:
      // Enter arrives as a carriage return in raw mode, where it is not translated to a line feed.
      // Either one ends the value and is not included in it.
      case 13:
        return collected;
      default:
        collected.push_back(static_cast<char>(b));
    }
  }
}

// Compares without regard to case or surrounding space, on label boundaries. With
// colony.example.com as the suffix, a.colony.example.com passes, while colony.example.com itself
// and mycolony.example.com are refused because neither ends in .colony.example.com.
core::Error nameAllowedAgainstSuffix(std::string_view name, std::string_view suffix) {
  const std::string n = core::ToLower(core::TrimSpace(name));
  std::string s = core::ToLower(core::TrimSpace(suffix));
  if (n.empty()) return core::Error::New("the name is empty");
  // Must come before the dot is added: an empty suffix would otherwise turn into "." after the
  // test for that value.
  if (s.empty()) {
    return core::Error::New(
        "no allowed naming suffix is set. The suffix is what stops this integration from issuing a certificate for a "
        "name you did not mean to give this Colony");
  }
  // A lone dot already starts with a dot and would be used as it is, matching any longer name
  // written with a trailing dot.
  if (s == ".") return core::Error::New("the allowed naming suffix must name a domain, not the whole zone");
  if (s[0] != '.') s = "." + s;
  // Equal length is refused too, so at least one character must stand before the suffix.
  if (n.size() <= s.size() || !core::EndsWith(n, s)) {
    return core::Error::New(core::Quote(n) + " is not inside the allowed suffix " + core::Quote(s));
  }
  return {};
}

// Draws 32 bytes, or 256 bits, from the kernel's random source. The URL alphabet uses - and _ in
// place of + and /, which makes the ID easier to pass along as text.
core::Result<std::string> newReservationID() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom() may return fewer bytes than asked or be interrupted, so the loop appends until the
  // buffer is full. Encoding earlier would include uninitialized bytes.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::WithErrno(errno, core::ErrnoText(errno));
    got += static_cast<size_t>(n);
  }
  return core::EncodeBase64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                            core::Base64Alphabet::kURL, false);
}

// VerifyToken is given a zone ID, so a name such as example.com is first resolved with the same
// token, and a failed lookup ends the check. A value shaped like an ID skips the lookup, and so
// does an empty one.
core::Result<cloudflare::TokenCheck> verifyCloudflareToken(const core::Context& ctx, const cloudflare::Client& client,
                                                           const std::string& token, const std::string& zone) {
  const std::string z(core::TrimSpace(zone));
  if (z.empty() || IsZoneID(z)) return client.VerifyToken(ctx, token, z);
  auto found = client.FindZoneByName(ctx, token, z);
  if (!found.ok()) return found.error();
  return client.VerifyToken(ctx, token, found->ID);
}

// Tells three failures apart: no file, which advises running setup; a file that cannot be read;
// and content that is not a JSON object with text members. Missing members load as empty strings
// and unknown ones are ignored, so callers must check the fields they depend on.
core::Result<CertSetupIntegration> loadCertSetupIntegration(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) {
      return core::Error::New("no Cloudflare integration is saved at " + path +
                              "; run `varnelctl cert-setup setup` first");
    }
    return core::Wrap("reading " + path, text.error());
  }
  auto malformed = [&](const core::Error& why) { return core::Wrap("the saved integration at " + path + " is malformed", why); };
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, which
  // is why the next line has to test for it.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return malformed(core::Error::New("invalid JSON"));
  if (!doc.is_object()) return malformed(core::Error::New("not a JSON object"));
  CertSetupIntegration r;
  // These pointers lead into r, so r must stay where it is until the loop ends. The keys must
  // match the ones encodeJSON writes.
  const std::pair<const char*, std::string*> members[] = {
      {"zone_id", &r.ZoneID},
      {"zone_name", &r.ZoneName},
      {"allowed_suffix", &r.AllowedSuffix},
      {"acme_directory_url", &r.ACMEDirectoryURL},
      {"acme_email", &r.ACMEEmail},
      {"acme_account_key_file", &r.ACMEAccountKeyFile},
  };
  for (const auto& [key, field] : members) {
    if (core::Error e = TextMember(doc, key, field)) return malformed(e);
  }
  return r;
}

// The ordered type keeps members in the order they are added, so the file's layout is stable. Zone
// and suffix are written even when empty, while empty ACME members are left out; loading treats
// absent as empty, so a record survives the round trip.
core::Result<std::string> encodeJSON(const CertSetupIntegration& r) {
  nlohmann::ordered_json j;
  j["zone_id"] = r.ZoneID;
  j["zone_name"] = r.ZoneName;
  j["allowed_suffix"] = r.AllowedSuffix;
  if (!r.ACMEDirectoryURL.empty()) j["acme_directory_url"] = r.ACMEDirectoryURL;
  if (!r.ACMEEmail.empty()) j["acme_email"] = r.ACMEEmail;
  if (!r.ACMEAccountKeyFile.empty()) j["acme_account_key_file"] = r.ACMEAccountKeyFile;
  // The strict handler throws on text that is not valid UTF-8, which a typed answer could contain.
  // Catching it here turns that into an ordinary error before the file is touched.
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(e.what());
  }
}

// Creates the directory if needed, encodes the record, then stages the new content and commits it.
// Encoding comes before staging, so a record that cannot be encoded leaves the existing file
// alone.
core::Error saveCertSetupIntegration(const std::string& path, const CertSetupIntegration& record) {
  const std::string dir = core::DirOf(path);
  if (core::Error e = core::MakeDirs(dir, 0700)) return core::Wrap("creating " + dir, e);
  auto bytes = encodeJSON(record);
  if (!bytes.ok()) return core::Wrap("encoding the record", bytes.error());
  // Readable by all, as keeperd hands it to joining Combs; a mode chosen for an existing file stays.
  mode_t mode = 0644;
  // For a file with mode 0100640 the mask leaves 0640, which the replacement receives. If stat
  // fails, as it does on the first save, the default above applies.
  if (struct stat st; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // Replaced whole, so that a crash or a full disk leaves the old record, never a torn one.
  auto staged = certintegration::Stage(path, *bytes, mode, ".varnel-integration-");
  core::Error e = staged.ok() ? staged->Commit() : staged.error();
  // Reached on success as well, so this relies on core::Wrap leaving an empty error empty.
  return core::Wrap("writing " + path, e);
}

// The added line feed makes this an ordinary text file; prepare trims it off when it reads the
// token back.
core::Error saveCloudflareToken(const std::string& path, const std::string& token) {
  const std::string dir = core::DirOf(path);
  if (core::Error e = core::MakeDirs(dir, 0700)) return core::Wrap("creating " + dir, e);
  // Replaced whole at 0600: a crash never leaves a truncated token for keeperd to read.
  return core::Wrap("writing " + path, certintegration::WriteSecretFile(path, token + "\n"));
}

}  // namespace varnel::varnelctl
