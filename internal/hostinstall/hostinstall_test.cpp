/*
 * Checks the install planner from the outside: each planning test lays out a host in a temporary
 * directory, makes a plan with a fixed clock and token, then looks at the actions, the report or
 * the files Apply leaves. The fixture owns that directory and points all five configured paths
 * into it, so files written before Plan::New are what the plan decides on, and files written
 * between New and Apply play another writer. Results are read back through the daemons' loaders,
 * as exact bytes, or with openssl. Two further tests cover the file writers and the token
 * generator directly.
 */
#include "internal/hostinstall/hostinstall.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::hostinstall {
namespace {

using std::chrono::system_clock;

// 2026-01-01T00:00:00Z.
const system_clock::time_point kNow = system_clock::from_time_t(1767225600);
constexpr char kToken[] = "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// A failed read comes back as the error's message in angle brackets, so a comparison with expected
// content fails and shows why the file could not be read.
std::string Read(const std::string& path) {
  auto data = core::ReadFile(path);
  return data.ok() ? *data : "<" + data.error().message() + ">";
}

// Gives each test its own directory tree. Tests that need a second empty host call TearDown and
// SetUp by hand; any path, Options or Plan made before that still names the removed directory and
// has to be made again.
class Host : public ::testing::Test {
 protected:
  void SetUp() override { root_ = core::testutil::TempDir("hostinstall"); }
  void TearDown() override { (void)std::system(("rm -rf " + root_).c_str()); }

  std::string Conf(std::string_view name) const { return root_ + "/etc/" + std::string(name); }
  std::string TLS(std::string_view name) const { return root_ + "/etc/tls/" + std::string(name); }

  // Sets everything that would otherwise vary between machines or runs: the paths, the host name,
  // the time and the token. A test changes only the field it is about. The paths are copied from
  // root_ at the call, so this has to run after SetUp.
  Options Opts() const {
    Options o;
    o.paths.ConfigDir = root_ + "/etc";
    o.paths.TLSDir = root_ + "/etc/tls";
    o.paths.DataDir = root_ + "/db/tallyd";
    o.paths.ISODir = root_ + "/db/isos";
    o.paths.RunDir = root_ + "/run";
    o.Hostname = "comb1";
    o.Now = kNow;
    o.TokenSource = [] { return core::Result<std::string>(std::string(kToken)); };
    return o;
  }

  // Creates missing parent directories as 0700 first, because the file writer does not. A failed
  // assertion here ends only this helper; the calling test goes on with the failure recorded.
  void Write(const std::string& path, std::string_view content, mode_t mode = 0600) {
    ASSERT_FALSE(core::MakeDirs(core::DirOf(path), 0700));
    ASSERT_FALSE(core::WriteFileAtomic(path, content, mode));
  }

  // A pair on disk, made by the certificate library for the given names.
  void WritePair(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
    // Uses the same fixed moment as the plan, so the pair is valid at the time the plan checks it.
    // Existing files are replaced, which lets one test try several certificates in turn.
    auto gen = hostcert::Generate("comb1", dns, ips, std::chrono::nanoseconds(0), kNow);
    ASSERT_TRUE(gen.ok()) << gen.error().message();
    Write(TLS("cert.pem"), gen->CertPEM, 0644);
    Write(TLS("key.pem"), gen->KeyPEM, 0600);
  }

  // Plan can be moved but not copied, so it is moved out of the Result. Tests that go through here
  // expect planning to succeed; refusals do not count as failure, since they are actions inside
  // the plan.
  static Plan MakePlan(const Options& o) {
    auto plan = Plan::New(o);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    return std::move(*plan);
  }

  // Replaces each occurrence of the temporary directory with "$ROOT", so that reports can be
  // compared with fixed text. The search restarts from the beginning every time and ends because
  // the replacement does not contain the directory's name.
  std::string Report(const Plan& p) const {
    std::ostringstream out;
    p.Report(out);
    std::string text = out.str();
    for (size_t at; (at = text.find(root_)) != std::string::npos;) text.replace(at, root_.size(), "$ROOT");
    return text;
  }

  // A missing file yields octal 01000000, a bit outside the 07777 mask, so it can never be
  // mistaken for a real mode, not even for mode 0.
  static unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000;
  }

  std::string root_;
};

// The first action of that kind, path and field, or nothing.
const Action* Find(const Plan& p, std::string_view kind, const std::string& path, std::string_view field) {
  for (const Action& a : p.Actions()) {
    // The pointer leads into the plan's own vector and is good only while that Plan lives.
    if (a.Kind == kind && a.Path == path && a.Field == field) return &a;
  }
  return nullptr;
}

// Counts actions, not files: two refused fields of one file count as two.
size_t Count(const Plan& p, std::string_view kind) {
  size_t n = 0;
  for (const Action& a : p.Actions()) n += a.Kind == kind;
  return n;
}

// Without VARNEL_SOURCE_DIR the path is taken from the current directory. A missing golden file
// gives the bracketed error text from Read, which shows up in the failed comparison.
std::string Golden(const std::string& name) {
  const char* src = std::getenv("VARNEL_SOURCE_DIR");
  return Read(std::string(src ? src : ".") + "/internal/hostinstall/testdata/" + name);
}

TEST_F(Host, FreshHostReportIsTheGoldenFileAndChangesNothing) {
  Plan p = MakePlan(Opts());
  // VARNEL_UPDATE_GOLDEN=1 rewrites the file from this run, for a reviewer to read in the diff.
  if (std::getenv("VARNEL_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // comparison below already reads the new content and an updating run compares the report with
    // itself.
    std::ofstream(std::string(std::getenv("VARNEL_SOURCE_DIR")) + "/internal/hostinstall/testdata/fresh-host.txt")
        << Report(p);
  }
  EXPECT_EQ(Report(p), Golden("fresh-host.txt"));
  EXPECT_EQ(p.NodeID(), "comb1");
  // With no member to join, the Comb stands alone and keeperd listens on loopback only.
  EXPECT_EQ(p.RPCAddr(), "127.0.0.1:17700");
  EXPECT_FALSE(p.CertExists());
  // Making the plan and printing it must both leave the directory empty, although the certificate
  // and tokens have been generated by then; they exist only in memory until Apply.
  EXPECT_EQ(core::testutil::ListDir(root_), std::vector<std::string>{});
}

TEST_F(Host, FreshHostApplyWritesEveryFileWithExactModesWhateverTheUmask) {
  Plan p = MakePlan(Opts());
  // This mask strips every permission bit from newly created files and directories. The modes
  // checked below can only come out right if they are set explicitly after creation.
  mode_t old = ::umask(0777);
  // The error is kept and the mask restored before anything is asserted, because a failing ASSERT
  // returns at once and would leave the whole process with the hostile mask.
  core::Error err = p.Apply();
  ::umask(old);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(ModeOf(root_ + "/etc"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/etc/tls"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/db/tallyd"), 0700u);
  EXPECT_EQ(ModeOf(TLS("cert.pem")), 0644u);
  EXPECT_EQ(ModeOf(TLS("key.pem")), 0600u);
  for (const char* f : {"keeperd.json", "tallyd.json", "frontend.json", "ferryd.json", "common.json",
                        "join-authorizations.json", "restart-guardrail-token"}) {
    EXPECT_EQ(ModeOf(Conf(f)), 0600u) << f;
  }
  // Compared byte for byte, including the final newline; "common.json" further down ends without
  // one.
  EXPECT_EQ(Read(Conf("join-authorizations.json")), "{\n  \"authorizations\": []\n}\n");
  EXPECT_EQ(Read(Conf("restart-guardrail-token")), std::string(kToken) + "\n");

  auto tallyd = tallydconfig::Manager{Conf("tallyd.json")}.Load();
  auto keeperd = nodeconfig::Manager(Conf("keeperd.json")).Load();
  ASSERT_TRUE(tallyd.ok() && keeperd.ok());
  // tallyd and keeperd have to hold the same secret to talk to each other. The fixed source
  // returns one string for every call, so this does not show whether the guardrail token was drawn
  // separately.
  EXPECT_EQ(tallyd->InternalToken, kToken);
  EXPECT_EQ(keeperd->TallydToken, kToken);
  // The loader's defaults are written out with the planned fields.
  EXPECT_NE(Read(Conf("tallyd.json")).find("\"raft_bind\": \"127.0.0.1:17600\""), std::string::npos);
  EXPECT_EQ(keeperd->TLSCert, TLS("cert.pem"));
  EXPECT_EQ(keeperd->ColonyJoinWindowSeconds, 900);
  EXPECT_EQ(Read(Conf("common.json")), "{\n  \"node_id\": \"comb1\",\n  \"hostname\": \"comb1\"\n}");

  // An independent reader of the certificate: the openssl command line.
  std::string text;
  if (FILE* f = ::popen(("openssl x509 -noout -text -in " + TLS("cert.pem")).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    ::pclose(f);
  }
  // If openssl cannot run, the text is empty and the test stops here. CN and O are then looked for
  // within this single line, since the issuer line could carry the same attributes.
  const size_t at = text.find("Subject: ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string subject = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(subject.find("CN = comb1"), std::string::npos) << subject;
  EXPECT_NE(subject.find("O = varnel"), std::string::npos) << subject;
  // Relative to 2026-01-01T00:00:00Z the certificate starts one hour early, which tolerates a slow
  // clock, and ends 3650 days later: ten calendar years would be 3652 days with the leap days of
  // 2028 and 2032, hence December 30. The line break after the server usage shows that no second
  // usage follows it.
  for (const char* want : {"ASN1 OID: prime256v1", "IP Address:127.0.0.1", "DNS:comb1", "CA:FALSE",
                           "Not Before: Dec 31 23:00:00 2025 GMT", "Not After : Dec 30 00:00:00 2035 GMT",
                           "Extended Key Usage: \n                TLS Web Server Authentication\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Client Authentication"), std::string::npos);

  // The same kind of gate an existing pair goes through: valid at that moment, a loopback and a
  // DNS name present, and the key belonging to the certificate.
  auto cert = hostcert::Evaluate(Read(TLS("cert.pem")), {.Now = kNow, .RequireLoopbackSAN = true,
                                                         .RequireDNSSAN = true, .KeyPEM = Read(TLS("key.pem"))});
  EXPECT_TRUE(cert.ok()) << cert.error().message();
}

TEST_F(Host, SecondRunKeepsEverythingAndRewritesNothing) {
  {
    Plan first = MakePlan(Opts());
    ASSERT_FALSE(first.Apply());
  }
  std::vector<std::pair<std::string, std::string>> before;
  for (const char* f : {"keeperd.json", "tallyd.json", "frontend.json", "ferryd.json", "common.json"}) {
    before.emplace_back(f, Read(Conf(f)));
  }
  Plan second = MakePlan(Opts());
  // Every field the first run set must now be found and kept. "needs" stays possible, because
  // values only a human can supply, such as the raft certificate files, are still absent after the
  // first run.
  for (const Action& a : second.Actions()) {
    EXPECT_TRUE(a.Kind == kKeep || a.Kind == kNeeds) << a.Kind << " " << a.Path << " " << a.Field;
  }
  EXPECT_TRUE(second.CertExists());
  const Action* dir = Find(second, kKeep, root_ + "/etc/tls", "directory mode");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Value, "0700");
  // With no refusal in the plan, Apply returns no error even when values are still needed.
  ASSERT_FALSE(second.Apply());
  for (const auto& [f, content] : before) EXPECT_EQ(Read(Conf(f)), content) << f;
}

// One row: files on disk before planning, options, and actions the plan must hold (or must not).
struct Row {
  // Shown as the trace when a check in the row fails.
  const char* name;
  std::vector<std::tuple<const char*, std::string, mode_t>> files;  // relative to the config dir
  std::function<void(Options&)> options;
  // A null value leaves the action's value unchecked, while an empty string demands an empty
  // value. A value starting with "tls/" is completed with the config directory before comparing.
  std::vector<std::tuple<std::string_view, const char*, const char*, const char*>> want;  // kind, file, field, value
  // No value here: an action of that kind on that field must not exist at all.
  std::vector<std::tuple<std::string_view, const char*, const char*>> absent;
  // Start of the report's last line; null when the row does not care about the summary.
  const char* summary_begins = nullptr;
};

TEST_F(Host, DecisionsOnExistingFilesAndOperatorValues) {
  // The address rows show how an operator's value is normalized: " COMB1: " is trimmed, its empty
  // port becomes 17700 and its letter case is kept, giving "COMB1:17700" for keeperd and its
  // clients alike. A name without a colon and a numeric address the certificate does not carry are
  // refused instead. The token rows show both directions: one existing token is copied to the
  // other daemon, two different ones are left alone.
  const std::vector<Row> rows = {
      {"join store with mode 0644 is refused, not rechmodded",
       {{"join-authorizations.json", "{\"authorizations\": []}", 0644}},
       nullptr,
       {{kRefuse, "join-authorizations.json", "mode", "0644"}},
       {},
       "1 file was refused"},
      {"joining Comb without a token needs one copied",
       {},
       [](Options& o) { o.ColonyMember = "10.0.0.1:17700"; },
       {{kNeeds, "restart-guardrail-token", "restart-guardrail token", ""},
        {kFill, "keeperd.json", "known_peer_addresses", "10.0.0.1:17700"},
        {kFill, "keeperd.json", "rpc_addr", "comb1:17700"}},
       {{kCreate, "restart-guardrail-token", "restart-guardrail token"}}},
      {"tokens that disagree are both refused",
       {{"tallyd.json", R"({"internal_token": "a"})", 0600}, {"keeperd.json", R"({"tallyd_token": "b"})", 0600}},
       nullptr,
       {{kRefuse, "tallyd.json", "internal_token", ""}, {kRefuse, "keeperd.json", "tallyd_token", ""},
        {kFill, "tallyd.json", "data_dir", nullptr}},
       {},
       "2 files were refused"},
      {"tallyd's token is copied to keeperd",
       {{"tallyd.json", R"({"internal_token": "a"})", 0600}},
       nullptr,
       {{kFill, "keeperd.json", "tallyd_token", "(not shown)"}},
       {{kCreate, "tallyd.json", "internal_token"}}},
      {"ferryd keeps its own CA while the front end gets the certificate",
       {{"ferryd.json", R"({"manager_tls": true, "manager_tls_ca": "/elsewhere/ca.pem"})", 0600}},
       nullptr,
       {{kKeep, "ferryd.json", "manager_tls_ca", "/elsewhere/ca.pem"},
        {kFill, "frontend.json", "manager_tls_ca", "tls/cert.pem"}},
       {{kFill, "ferryd.json", "manager_tls"}}},
      {"a key the build does not know, in other letter case, refuses the file whole",
       {{"keeperd.json", R"({"node_ID": "x"})", 0600}},
       nullptr,
       {{kRefuse, "keeperd.json", "", nullptr}},
       {{kFill, "keeperd.json", "tallyd_socket"}, {kCreate, "keeperd.json", "tallyd_token"}}},
      {"a file that does not parse is refused whole",
       {{"frontend.json", R"({"http_addr": "a", "http_addr": "b"})", 0600}},
       nullptr,
       {{kRefuse, "frontend.json", "", nullptr}},
       {{kFill, "frontend.json", "manager_addr"}}},
      {"node ids that disagree refuse every file that names one",
       {{"keeperd.json", R"({"node_id": "a"})", 0600}, {"common.json", R"({"node_id": "b"})", 0600}},
       nullptr,
       {{kRefuse, "keeperd.json", "node_id", ""}, {kRefuse, "common.json", "node_id", ""}},
       {{kFill, "tallyd.json", "node_id"}}},
      {"raft_tls_enabled false needs no raft certificate",
       {{"tallyd.json", R"({"raft_tls_enabled": false})", 0600}},
       nullptr,
       {},
       {{kNeeds, "tallyd.json", "raft_tls_cert, raft_tls_key, raft_tls_ca"}},
       "configured, with 5 values"},
      {"a token source that fails leaves both tokens to a human",
       {},
       [](Options& o) { o.TokenSource = [] { return core::Result<std::string>(core::Error::New("no entropy")); }; },
       {{kNeeds, "tallyd.json", "internal_token", ""}, {kNeeds, "restart-guardrail-token", "restart-guardrail token", ""}},
       {{kCreate, "keeperd.json", "tallyd_token"}}},
      {"operator address: numeric LAN address refused",
       {},
       [](Options& o) { o.RPCAddr = "192.168.1.5:17700"; },
       {{kRefuse, "keeperd.json", "rpc_addr", "192.168.1.5:17700"}},
       {}},
      {"operator address: loopback with another port",
       {},
       [](Options& o) { o.RPCAddr = "127.0.0.1:9000"; },
       {{kFill, "keeperd.json", "rpc_addr", "127.0.0.1:9000"}, {kFill, "frontend.json", "manager_addr", "127.0.0.1:9000"}},
       {}},
      {"operator address: a bare name is not host:port",
       {},
       [](Options& o) { o.RPCAddr = "comb1"; },
       {{kRefuse, "keeperd.json", "rpc_addr", "comb1"}},
       {}},
      {"operator address: a covered name in other case, no port",
       {},
       [](Options& o) { o.RPCAddr = " COMB1: "; },
       {{kFill, "keeperd.json", "rpc_addr", "COMB1:17700"}, {kFill, "ferryd.json", "manager_addr", "COMB1:17700"}},
       {}},
      {"operator address: IPv6 loopback stays bracketed",
       {},
       [](Options& o) { o.RPCAddr = "[::1]:17700"; },
       {{kFill, "keeperd.json", "rpc_addr", "[::1]:17700"}},
       {}},
      {"supplied host name with a dot gives an FQDN node id",
       {},
       [](Options& o) { o.Hostname = "comb1.lab.example"; },
       {{kFill, "common.json", "node_id", "comb1.lab.example"}, {kFill, "common.json", "hostname", "comb1.lab.example"}},
       {}},
      {"a host name whose only dot is its first character is taken whole",
       {},
       [](Options& o) { o.Hostname = ".comb1"; },
       {{kFill, "common.json", "node_id", ".comb1"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty host, otherwise files of the previous row would change its
    // decisions. This has to come before Write and Opts, as both take their paths from the new
    // root_.
    TearDown();
    SetUp();
    for (const auto& [file, content, mode] : row.files) Write(Conf(file), content, mode);
    Options o = Opts();
    if (row.options) row.options(o);
    // Called directly rather than through MakePlan, so that a failure ends the test under the
    // row's trace.
    auto plan = Plan::New(o);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    for (const auto& [kind, file, field, value] : row.want) {
      const Action* a = Find(*plan, kind, Conf(file), field);
      ASSERT_NE(a, nullptr) << kind << " " << file << " " << field << "\n" << Report(*plan);
      if (value != nullptr) {
        std::string want = value;
        // The table cannot hold the full path, because the temporary directory changes with every
        // row.
        if (core::StartsWith(want, "tls/")) want = Conf(want);
        EXPECT_EQ(a->Value, want) << file << " " << field;
      }
    }
    for (const auto& [kind, file, field] : row.absent) {
      EXPECT_EQ(Find(*plan, kind, Conf(file), field), nullptr) << kind << " " << file << " " << field;
    }
    if (row.summary_begins != nullptr) {
      std::string report = Report(*plan);
      // The report ends in a newline, so the search starts two characters from the end to skip it.
      // For "a\nbc\n", of length 5, it starts at index 3, finds the break at 1 and leaves "bc\n".
      std::string last = report.substr(report.rfind('\n', report.size() - 2) + 1);
      EXPECT_TRUE(core::StartsWith(last, row.summary_begins)) << last;
    }
  }
}

TEST_F(Host, RefusalsAreCountedAndNamedOnceEachAfterEveryOtherWrite) {
  Write(Conf("tallyd.json"), R"({"internal_token": "a"})");
  Write(Conf("keeperd.json"), R"({"tallyd_token": "b"})");
  Options o = Opts();
  o.RPCAddr = "192.168.1.5:17700";
  Plan p = MakePlan(o);
  // Two refusals concern "keeperd.json" (its address and its token) and one "tallyd.json". The
  // summary counts these three actions, while Apply's error names the two paths once each.
  EXPECT_EQ(Count(p, kRefuse), 3u);
  EXPECT_NE(Report(p).find("\n3 files were refused, so this Comb is not fully configured."), std::string::npos);
  core::Error err = p.Apply();
  const RefusedError* refused = core::As<RefusedError>(err);
  ASSERT_NE(refused, nullptr) << err.message();
  // Paths appear in the order of their first refusal, and a refusal on "keeperd.json" comes first
  // in the plan.
  EXPECT_EQ(err.message(), "hostinstall: " + Conf("keeperd.json") + ", " + Conf("tallyd.json") +
                               " were left alone as described above");
  // Both files were still written for their other fields, with their tokens as they were.
  auto keeperd = nodeconfig::Manager(Conf("keeperd.json")).Load();
  ASSERT_TRUE(keeperd.ok());
  EXPECT_EQ(keeperd->TallydToken, "b");
  EXPECT_EQ(keeperd->TallydSocket, root_ + "/run/tallyd.sock");
  // A file without any refusal is written as usual; refusals are reported only after all writes
  // have run.
  EXPECT_EQ(Read(Conf("common.json")), "{\n  \"node_id\": \"comb1\",\n  \"hostname\": \"comb1\"\n}");
}

TEST_F(Host, SuppliedTokenIsWrittenTrimmed) {
  Options o = Opts();
  // A joining Comb does not generate this token, so what ends up in the file can only be the
  // supplied one.
  o.ColonyMember = "10.0.0.1:17700";
  o.RestartGuardrailToken = "  copied-token \n";
  Plan p = MakePlan(o);
  ASSERT_FALSE(p.Apply());
  // The surrounding blanks and the line break are gone, and exactly one newline is added when
  // writing.
  EXPECT_EQ(Read(Conf("restart-guardrail-token")), "copied-token\n");
}

TEST_F(Host, HalfPairAndUnusablePairAreRefusedAndLeaveTLSToAHuman) {
  WritePair({"comb1"}, {"127.0.0.1"});
  // Leaves a certificate without its key. Both paths must be refused, since generating a new key
  // would not match the certificate and replacing the certificate would discard an existing file.
  ASSERT_EQ(::unlink(TLS("key.pem").c_str()), 0);
  Plan half = MakePlan(Opts());
  const Action* cert = Find(half, kRefuse, TLS("cert.pem"), "certificate");
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(core::StartsWith(cert->Reason, TLS("cert.pem") + " exists but " + TLS("key.pem") + " does not"));
  EXPECT_NE(Find(half, kRefuse, TLS("key.pem"), "private key"), nullptr);

  // A standalone Comb's own certificate has to carry a loopback IP name.
  WritePair({"comb1"}, {});
  Plan unusable = MakePlan(Opts());
  EXPECT_NE(Find(unusable, kNeeds, Conf("keeperd.json"), "tls_cert"), nullptr);
  EXPECT_NE(Find(unusable, kNeeds, Conf("keeperd.json"), "tls_key"), nullptr);
  // Clients must not be switched to TLS, nor pointed at a CA, while the server has no certificate
  // they could verify.
  EXPECT_EQ(Find(unusable, kFill, Conf("frontend.json"), "manager_tls"), nullptr);
  EXPECT_EQ(Find(unusable, kFill, Conf("ferryd.json"), "manager_tls_ca"), nullptr);
  std::string report = Report(unusable);
  EXPECT_NE(report.find("\nNOT READY: this Comb has no usable serving certificate"), std::string::npos);

  // The same pair passes when the operator names keeperd by a DNS name it carries.
  Options named = Opts();
  // Whether a pair is usable depends on the address clients will dial: with a DNS name in it, the
  // missing loopback name no longer matters.
  named.RPCAddr = "comb1:17700";
  Plan usable = MakePlan(named);
  EXPECT_TRUE(usable.CertExists());
  EXPECT_NE(Find(usable, kKeep, TLS("cert.pem"), "subject alternative names"), nullptr);
}

TEST_F(Host, ColonyAddressIsTheCertificatesOwnName) {
  WritePair({"comb1", "comb1.lab.example", "other"}, {"127.0.0.1"});
  Options o = Opts();
  o.Hostname = "comb1.lab.example";
  o.ColonyMember = "10.0.0.1:17700";
  // Three certificates show the preference for a joining Comb: the full host name if the
  // certificate carries it, then the short name, then whatever name it does carry. A loopback
  // address would be useless to other members, and a name outside the certificate would fail their
  // check.
  EXPECT_EQ(MakePlan(o).RPCAddr(), "comb1.lab.example:17700");
  WritePair({"comb1"}, {"127.0.0.1"});
  EXPECT_EQ(MakePlan(o).RPCAddr(), "comb1:17700");
  WritePair({"other"}, {"127.0.0.1"});
  EXPECT_EQ(MakePlan(o).RPCAddr(), "other:17700");
}

TEST_F(Host, AFailedSaveStopsApplyAndLaterFilesAreNotWritten) {
  Options o = Opts();
  // An address without a port passes planning unchanged, as the next lines show, and is rejected
  // only when the front end's configuration is saved. That gives a plan whose failure lies in the
  // middle of Apply.
  o.FrontendHTTPAddr = "0.0.0.0";
  Plan p = MakePlan(o);
  const Action* http = Find(p, kFill, Conf("frontend.json"), "http_addr");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Value, "0.0.0.0");
  core::Error err = p.Apply();
  ASSERT_TRUE(err);
  // A failed write returns its own error at once, before refusals are collected, so callers can
  // tell the two outcomes apart by the record.
  EXPECT_EQ(core::As<RefusedError>(err), nullptr);
  EXPECT_TRUE(core::StartsWith(err.message(), "addrpolicy: ")) << err.message();
  EXPECT_TRUE(core::IsNotExist(core::ReadFile(Conf("frontend.json")).error()));
  EXPECT_TRUE(core::IsNotExist(core::ReadFile(Conf("ferryd.json")).error()));
  // "keeperd.json" was written before the failure and stays; Apply undoes nothing.
  EXPECT_FALSE(core::ReadFile(Conf("keeperd.json")).error());
}

TEST_F(Host, ATokenOrStoreThatAppearsWhileTheInstallRunsIsLeftAsItIs) {
  Plan p = MakePlan(Opts());
  // Written between planning and Apply. The plan saw no token and still intends to create one, so
  // only the way the file is put in place can notice the newcomer.
  Write(Conf("restart-guardrail-token"), "someone-elses\n");
  core::Error err = p.Apply();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "hostinstall: " + Conf("restart-guardrail-token") +
                               " appeared while the install ran and was left as it is");
  EXPECT_EQ(Read(Conf("restart-guardrail-token")), "someone-elses\n");

  TearDown();
  SetUp();
  // Made after the new SetUp, because a plan keeps the paths it was made with. The store gets the
  // same treatment as the token: losing an authorization entry would be worse than stopping.
  Plan q = MakePlan(Opts());
  const std::string entry = R"({"authorizations": [{"id": "auth-0123456789abcdef"}]})";
  Write(Conf("join-authorizations.json"), entry);
  err = q.Apply();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("appeared while the install ran"), std::string::npos);
  EXPECT_EQ(Read(Conf("join-authorizations.json")), entry);
  // Content is prepared in a temporary file before it is linked into place, so a refused link must
  // still remove that file.
  for (const std::string& name : core::testutil::ListDir(root_ + "/etc")) {
    EXPECT_FALSE(core::StartsWith(name, ".hostinstall-")) << name;
  }
}

TEST_F(Host, AFileThatCannotBeReadIsRefusedWithTheSystemsError) {
  Write(Conf("keeperd.json"), R"({"node_id": "comb1"})");
  // Opens the directories for traversal by other users, so that the only obstacle left is the
  // file's own mode 0600.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 0755), 0);
  // Planned by an unprivileged process, which cannot open the root-only file.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The change of user is made in a child, as it cannot be taken back and later tests need the
  // original rights. The report travels back through the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first, since after setuid the process may no longer change it. This needs a
    // privileged test run; otherwise the child exits with 3 and the status check below fails. The
    // child leaves through _exit so that it never returns into the test framework.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto plan = Plan::New(Opts());
    std::string text = plan.ok() ? Report(*plan) : "New: " + plan.error().message();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  // Reading ends when the child exits, because the parent has already closed its own writing end.
  // It comes before waitpid so that a report larger than the pipe's buffer cannot leave both
  // processes waiting for each other.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The entry names no field after the path: the file is refused whole.
  EXPECT_NE(report.find("  REFUSE  $ROOT/etc/keeperd.json\n          open $ROOT/etc/keeperd.json: permission denied\n"),
            std::string::npos)
      << report;
}

TEST(Files, FailedWritesLeaveNoTemporary) {
  const std::string dir = core::testutil::TempDir("hostinstall-files");
  // A directory cannot be renamed or linked over by a file.
  ASSERT_EQ(::mkdir((dir + "/target").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/target/inside").c_str(), 0700), 0);
  // Everything up to the rename succeeds, so this exercises the cleanup at the last step.
  core::Error err = WriteFileAtomic(dir + "/target", "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "hostinstall: renaming into place at " + dir + "/target: "))
      << err.message();
  // Linking fails for any existing target, a directory included.
  err = PublishNew(dir + "/target", "x", 0600);
  EXPECT_TRUE(err);
  // The parent directory is not created on demand, so this fails before a temporary file exists.
  err = WriteFileAtomic(dir + "/missing/file", "x", 0600);
  EXPECT_TRUE(core::StartsWith(err.message(), "hostinstall: creating temp file in " + dir + "/missing: "))
      << err.message();
  // One listing after all three failures: a leftover temporary file from either function would
  // show up beside the directory.
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"target"});
  (void)std::system(("rm -rf " + dir).c_str());
}

TEST(Files, GeneratedTokensAreFortyThreeURLSafeCharacters) {
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes are 256 bits, and at 6 bits a character that takes 42 full characters and one partial
  // one; padding would have made it 44.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace varnel::hostinstall
