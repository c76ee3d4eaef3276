/*
 * Turns the operator's options into a finished Plan and later carries it out. Plan::New fills one
 * shared State step by step: each planning step reads what earlier ones decided and adds actions,
 * for people to read, and writes, as functions to run later. Report prints only the actions; Apply
 * runs the writes in order and then goes through the actions again to report refusals. The two
 * lists are separate, so a refusal never stops a write by itself.
 */
#include <iostream>

#include "internal/core/text.h"
#include "internal/hostinstall/state.h"

namespace varnel::hostinstall {

namespace {

// Avoids a doubled slash, so that paths look the same in reports and errors: "/etc/" and "/etc"
// both give "/etc/common.json".
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Runs before all other steps, which rely on complete paths and a set time. Each default stands
// alone: setting only ConfigDir leaves TLSDir at "/usr/local/etc/varnel/tls".
void completeOptions(Plan::State& s) {
  Paths& p = s.opts.paths;
  if (p.ConfigDir.empty()) p.ConfigDir = "/usr/local/etc/varnel";
  if (p.TLSDir.empty()) p.TLSDir = "/usr/local/etc/varnel/tls";
  if (p.DataDir.empty()) p.DataDir = "/var/db/varnel/tallyd";
  if (p.ISODir.empty()) p.ISODir = "/var/db/varnel/isos";
  if (p.RunDir.empty()) p.RunDir = "/var/run/varnel";
  // Read once, so every step judges validity at the same moment.
  if (!s.opts.Now) s.opts.Now = std::chrono::system_clock::now();
  s.commonPath = JoinPath(p.ConfigDir, "common.json");
  s.keeperdPath = JoinPath(p.ConfigDir, "keeperd.json");
  s.tallydPath = JoinPath(p.ConfigDir, "tallyd.json");
  s.frontendPath = JoinPath(p.ConfigDir, "frontend.json");
  s.ferrydPath = JoinPath(p.ConfigDir, "ferryd.json");
  s.joinPath = JoinPath(p.ConfigDir, "join-authorizations.json");
  s.tokenPath = JoinPath(p.ConfigDir, "restart-guardrail-token");
  s.certPath = JoinPath(p.TLSDir, "cert.pem");
  s.keyPath = JoinPath(p.TLSDir, "key.pem");
}

// Needs and refusals are in capitals because a person has to act on them. Values are printed for
// fills and keeps only.
void writeAction(std::ostream& out, const Action& a) {
  auto reason = [&] {
    if (!a.Reason.empty()) out << "          " << a.Reason << "\n";
  };
  if (a.Kind == kFill) {
    out << "  fill    " << a.Path << ": " << a.Field << " = " << a.Value << "\n";
    reason();
  } else if (a.Kind == kKeep) {
    out << "  keep    " << a.Path << ": " << a.Field;
    if (!a.Value.empty()) out << " = " << a.Value;
    out << "\n";
    reason();
  } else if (a.Kind == kNeeds) {
    out << "  NEEDS   " << a.Path << ": " << a.Field << "\n"
        << "          " << a.Reason << "\n";
  } else if (a.Kind == kCreate) {
    out << "  create  " << a.Path << "\n";
    reason();
  } else if (a.Kind == kRefuse) {
    out << "  REFUSE  " << a.Path;
    if (!a.Field.empty()) out << ": " << a.Field;
    out << "\n          " << a.Reason << "\n";
  } else {
    reason();
  }
}

// Reports the most serious state alone: an unusable pair hides refusals, and refusals hide needs.
std::string summary(const Plan::State& s) {
  if (!s.PairUsable()) {
    return "NOT READY: this Comb has no usable serving certificate, and TLS is not optional on any Comb. See the "
           "refusal above.";
  }
  size_t refused = 0, needs = 0;
  for (const Action& a : s.acts) {
    // Adds one per action, so two refused fields in one file count as two.
    refused += a.Kind == kRefuse;
    needs += a.Kind == kNeeds;
  }
  if (refused > 0) {
    return (refused == 1 ? std::string("1 file was") : std::to_string(refused) + " files were") +
           " refused, so this Comb is not fully configured. Everything else above was still done.";
  }
  if (needs == 0) return "configured, and nothing is left to supply.";
  return "configured, with " + (needs == 1 ? std::string("1 value") : std::to_string(needs) + " values") +
         " still needing a human. Every Comb is now TLS by default; the join itself is the next step (see "
         "docs/add-node-to-colony.md).";
}

}  // namespace

std::string RefusedError::Text() const {
  return "hostinstall: " + core::Join(Paths, ", ") + (Paths.size() == 1 ? " was" : " were") +
         " left alone as described above";
}

// The order matters: the address may be taken from the certificate's names, so planTLS precedes
// planRPCAddr, and planWrites comes last because it uses all decisions. Only planTLS can end
// planning with an error.
core::Result<Plan> Plan::New(Options options) {
  auto s = std::make_unique<State>();
  s->opts = std::move(options);
  completeOptions(*s);
  resolveHostNames(*s);
  loadConfigs(*s);
  if (core::Error err = planTLS(*s)) return err;
  planIdentity(*s);
  planRPCAddr(*s);
  planWrites(*s);
  return Plan(std::move(s));
}

Plan::Plan(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because the header only declares State, and unique_ptr needs the complete type to
// destroy it.
Plan::Plan(Plan&&) noexcept = default;
Plan& Plan::operator=(Plan&&) noexcept = default;
Plan::~Plan() = default;

void Plan::Report(std::ostream& out) const {
  out << "varnelctl install: plan for " << s_->opts.paths.ConfigDir << "\n";
  if (!s_->opts.ColonyMember.empty()) {
    out << "  a Colony member exists at " << s_->opts.ColonyMember
        << ", so this Comb is configured to join rather than to stand alone\n";
  }
  out << "\n";
  for (const Action& a : s_->acts) writeAction(out, a);
  out << "\n" << summary(*s_) << "\n";
}

core::Error Plan::Apply() {
  for (auto& write : s_->writes) {
    if (core::Error err = write()) return err;
  }
  RefusedError refused;
  for (const Action& a : s_->acts) {
    if (a.Kind != kRefuse) continue;
    // A linear search keeps plan order, which a sorted set would lose.
    if (std::find(refused.Paths.begin(), refused.Paths.end(), a.Path) == refused.Paths.end()) {
      refused.Paths.push_back(a.Path);
    }
  }
  if (refused.Paths.empty()) return core::Error();
  // Built before the call, since the record is moved there and its paths could be gone by the time
  // the text is made.
  std::string text = refused.Text();
  return core::Error::WithRecord(std::move(text), std::move(refused));
}

// The accessors return references into the State, which end with the Plan; a moved-from Plan has
// no State and must not be asked.
const std::vector<Action>& Plan::Actions() const { return s_->acts; }
const std::string& Plan::NodeID() const { return s_->NodeID; }
const std::string& Plan::RPCAddr() const { return s_->RPCAddr; }
bool Plan::CertExists() const { return s_->CertExists; }
const hostcert::Info& Plan::Cert() const { return s_->Cert; }
const Options& Plan::options() const { return s_->opts; }

}  // namespace varnel::hostinstall
