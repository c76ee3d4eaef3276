// varnelctl cert-setup against the Cloudflare emulator and a scripted keeperd, in a directory of
// the test's own; the hidden question on a pseudo-terminal.
#include "cmd/varnelctl/certsetup.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/cloudflare/client.h"
#include "internal/cloudflare/emulator_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "tests/e2e/fake_keeperd.h"

namespace varnel::varnelctl {
namespace {

using nlohmann::json;

// Runs the cert-setup command in-process and compares its exit status, its two output streams, the
// files it leaves, and the requests that reached the Cloudflare emulator and the scripted keeperd.
// The main fixture points the command's environment at a directory of the test's own. Run feeds it
// scripted answers and a chosen user ID, and Setup adds a full set of flags on top of Run. Runs
// within one test share that directory, the emulator's log and keeperd's call list, so their order
// matters and counts are taken after a reset or as a difference. The tests of readSecret stand
// apart: they type into one end of a pseudo-terminal while the function reads the other.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The mask drops the file-type bits, so a regular file's 0100600 compares as 0600, while setuid,
// setgid and sticky bits would still show. A failed stat gives -1, which equals no mode, so a
// missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class CertSetupTest : public cloudflare::testing::EmulatorTest {
 protected:
  // The base SetUp has to run first, because client_ and emu_, which are used further down, belong
  // to it. A fatal assertion here returns from SetUp and googletest then skips the test body, so
  // no test runs with keeperd_ unset.
  void SetUp() override {
    EmulatorTest::SetUp();
    dir_ = core::testutil::TempDir("certsetup");
    certs_ = dir_ + "/certs";
    auto fake = e2e::FakeKeeperd::Start();
    ASSERT_TRUE(fake.ok()) << fake.error().message();
    keeperd_ = std::move(*fake);
    keeperd_->Answer("IssueLetsEncryptCertificate", "");
    // With no tls_cert in the configuration, the command treats keeperd as a plaintext server.
    // That is what the fake speaks, so tests that need a successful issuance keep this form.
    WriteKeeperd({{"node_id", "comb1"}, {"rpc_addr", keeperd_->Address()}});
    // Of the three paths set here, just keeperd.json exists at this point. The front end's
    // configuration and peer-ca.pem stay absent until a test writes them, which is how the choice
    // of trust anchors is steered.
    env_.keeperd_config = dir_ + "/keeperd.json";
    env_.frontend_config = dir_ + "/frontend.json";
    env_.peer_ca = dir_ + "/peer-ca.pem";
    env_.cloudflare = client_.get();
    // The key is looked up when the command asks for it, so a test can assign api_key_ between two
    // runs without touching env_. It starts empty, which means no key is sent.
    env_.api_key = [this] { return api_key_; };
    // The blanks and the extra line feed are deliberate: the saved token is later expected to be
    // the bare token plus one line feed, so the command has to trim what it reads.
    Write(dir_ + "/token", "  " + emu_->token() + " \n\n", 0600);
  }
  // The assertions need a function returning void, and a failure leaves Write alone, not the
  // calling test. Missing parent directories are made 0700, so a test about the mode the command
  // gives certs_ must not write into that directory beforehand.
  void Write(const std::string& path, const std::string& data, mode_t mode) {
    ASSERT_FALSE(core::MakeDirs(core::DirOf(path), 0700));
    ASSERT_FALSE(core::WriteFileAtomic(path, data, mode));
  }
  void WriteKeeperd(const json& cfg) { Write(dir_ + "/keeperd.json", cfg.dump(), 0600); }
  // Parses the file afresh on every call, so it shows what the last run left there.
  json Keeperd() { return json::parse(core::ReadFile(dir_ + "/keeperd.json").value()); }

  // The user ID defaults to 0, so the command's root check passes whoever runs the tests; file
  // access still happens with the process's real rights. Input that runs out reads as end of file,
  // which makes an unexpected question fail instead of waiting.
  Outcome Run(const Args& args, const std::string& input = "", uid_t uid = 0) {
    std::ostringstream out, err;
    std::istringstream in(input);
    IO io{out, err, [uid] { return uid; }};
    // A copy, because in is a local stream: storing its address in env_ would leave a dangling
    // pointer once Run returns. Changes a test makes to env_ still take effect at its next Run.
    CertSetupEnv env = env_;
    env.in = &in;
    Outcome r;
    r.status = runCertSetupWith(args, io, env);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // setup with every question answered by a flag; extra flags go after.
  Outcome Setup(const std::string& zone, Args extra = {}) {
    Args args = {"setup", "--non-interactive", "--token-file", dir_ + "/token", "--dir", certs_, "--suffix", ".ex.test",
                 "--name", "comb1.ex.test", "--email", "ops@ex.test"};
    // An empty zone leaves the flag out altogether, so the command has to fall back on the list of
    // zones.
    if (!zone.empty()) args.insert(args.end(), {"--zone", zone});
    // The extra flags go last so that they win over the ones above: {"--suffix", "."} comes after
    // "--suffix .ex.test", and the saved suffix is then ".".
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // Gives an empty string when the emulator has no zone of that name. Passed on to Setup, that
  // would drop --zone, so the name has to match a seeded zone exactly.
  std::string SeededID(const std::string& name) {
    for (const auto& z : emu_->Zones()) {
      if (z["name"] == name) return z["id"];
    }
    return "";
  }
  // Writes the record without going through the command, so a test can store what setup itself
  // would refuse or not produce, such as an empty suffix or an unknown key.
  void SaveIntegration(const json& record) { Write(certs_ + "/integration.json", record.dump(2) + "\n", 0644); }

  std::string dir_, certs_, api_key_;
  std::unique_ptr<e2e::FakeKeeperd> keeperd_;
  // The template for the environment of each run. It holds a borrowed pointer to the client and a
  // callback into this fixture, so it must not outlive the test.
  CertSetupEnv env_;
};

TEST_F(CertSetupTest, StepsHelpAndCommandLineErrors) {
  const std::string& usage = CertSetupUsage();
  EXPECT_TRUE(core::StartsWith(usage, "usage: varnelctl cert-setup [step] [flags]\n"));
  EXPECT_NE(usage.find("No record is created yet"), std::string::npos);
  struct Case {
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"Setup"}, 2, "", "varnelctl cert-setup: unknown step \"Setup\"\n\n" + usage},
      {{"status", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"setup", "--zone"}, 2, "", "flag needs an argument: -zone\n" + usage},
      {{"prepare", "-h"}, 2, "", usage},
  };
  // Command-line errors give status 2 and put the usage text on the error stream, while the help
  // step gives 0 and prints it as normal output. A step's own -h counts as the former, hence 2 for
  // "prepare -h".
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Parsing stops at the first word that is not a flag; the rest is ignored.
  SaveIntegration({{"zone_id", "z"}, {"zone_name", "ex.test"}, {"allowed_suffix", ".ex.test"}});
  Outcome r = Run({"status", "--dir", certs_, "stray", "--bogus"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The dispatcher reaches the command.
  std::ostringstream out, err;
  // The user ID source is null here, which works because help is answered before anyone asks who
  // is running the command.
  IO io{out, err, nullptr};
  EXPECT_EQ(Main({"cert-setup", "help"}, io), 0);
  EXPECT_EQ(out.str(), usage);
}

TEST_F(CertSetupTest, RootChecksComeBeforeAnythingIsRead) {
  // The token file does not exist, and the message is still about root: this is what shows that
  // the user check runs before the file is opened. The prepare call below does the same with an
  // integration that was never saved.
  Outcome setup = Run({"setup", "--token-file", dir_ + "/missing", "--dir", certs_}, "", 1000);
  EXPECT_EQ(setup.status, 1);
  EXPECT_EQ(setup.err,
            "varnelctl cert-setup setup: must run as root.\n\nIt writes the Cloudflare token and the certificates. Run "
            "it from a root shell, or with sudo.\n");
  EXPECT_EQ(setup.out, "");
  Outcome prepare = Run({"prepare", "--dir", certs_}, "", 1000);
  EXPECT_EQ(prepare.status, 1);
  EXPECT_EQ(prepare.err,
            "varnelctl cert-setup prepare: must run as root.\n\nIt writes the prepared certificate and key. Run it "
            "from a root shell, or with sudo.\n");
  // status has no root check of its own.
  Outcome status = Run({"status", "--dir", certs_}, "", 1000);
  // User 1000 gets as far as the missing record, so it is the lookup that stops the run and not a
  // check of the user.
  EXPECT_EQ(status.err, "varnelctl cert-setup status: no Cloudflare integration is saved at " + certs_ +
                            "/integration.json; run `varnelctl cert-setup setup` first\n");
  EXPECT_EQ(emu_->Log().size(), 0u);
  EXPECT_EQ(keeperd_->Calls().size(), 0u);
}

TEST_F(CertSetupTest, TokenRefusalsComeBeforeAnyRequest) {
  // A file holding nothing but white space counts as empty, since the check applies to the trimmed
  // text.
  Write(dir_ + "/blank", " \n\t\n", 0600);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"setup", "--non-interactive", "--dir", certs_},
       "varnelctl cert-setup setup: the Cloudflare token must be supplied with --token-file when --non-interactive is "
       "given\n"},
      {{"setup", "--token-file", dir_ + "/blank", "--dir", certs_},
       "varnelctl cert-setup setup: the token file " + dir_ + "/blank is empty\n"},
      {{"setup", "--token-file", dir_ + "/none", "--dir", certs_},
       "varnelctl cert-setup setup: reading the token file " + dir_ + "/none: open " + dir_ +
           "/none: no such file or directory\n"},
      // Standard input of a test is no terminal: the token is never read with echo.
      {{"setup", "--dir", certs_},
       "varnelctl cert-setup setup: reading the token: the terminal is not interactive, so the value cannot be read "
       "without echoing it. Use --token-file instead\n"},
  };
  // -1 is not a valid descriptor, so the terminal check fails the same way whether or not the
  // tests were started from an interactive shell.
  env_.terminal = -1;
  for (const auto& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(emu_->Log().size(), 0u);
}

TEST_F(CertSetupTest, SetupByZoneIDSavesTheThreeRecordsAndIssues) {
  const std::string id = SeededID("zone05.test");
  Outcome r = Setup(id);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Varnel certificate setup.\n\n"
                   "Token accepted: the token can see zone \"zone05.test\" (" + id + ") in account \"Seed Account\".\n"
                   "Integration saved to " + certs_ + "/integration.json.\n"
                   "Token saved to " + certs_ + "/cloudflare-token (mode 0600).\n"
                   "This Comb's configuration now names the zone, the token file and the allowed suffix.\n"
                   "About to request a certificate for comb1.ex.test in zone " + id + ".\n"
                   "Requesting the certificate. This can take a minute while the DNS challenge propagates.\n"
                   "Certificate issued and installed.\n");
  // A zone beyond the list's first page, named by ID: the zone and its records, no list.
  const json log = emu_->Log();
  // Two requests make up a check by ID: the zone itself, then its records. A list request in front
  // would raise the count to three, as it does for a zone given by name.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["path"], "/client/v4/zones/" + id);
  EXPECT_EQ(core::ReadFile(certs_ + "/integration.json").value(),
            "{\n  \"zone_id\": \"" + id + "\",\n  \"zone_name\": \"zone05.test\",\n  \"allowed_suffix\": \".ex.test\",\n"
            "  \"acme_email\": \"ops@ex.test\"\n}\n");
  EXPECT_EQ(ModeOf(certs_ + "/integration.json"), 0644);
  EXPECT_EQ(ModeOf(certs_), 0700);
  EXPECT_EQ(core::ReadFile(certs_ + "/cloudflare-token").value(), emu_->token() + "\n");
  EXPECT_EQ(ModeOf(certs_ + "/cloudflare-token"), 0600);
  // Setup merges its keys into the existing keeperd.json instead of replacing it: node_id from
  // SetUp must survive. The contact address belongs to integration.json and must not turn up here.
  const json cfg = Keeperd();
  EXPECT_EQ(cfg["cloudflare_token_file"], certs_ + "/cloudflare-token");
  EXPECT_EQ(cfg["cloudflare_zone_id"], id);
  EXPECT_EQ(cfg["prepared_certificate_suffix"], ".ex.test");
  EXPECT_EQ(cfg["node_id"], "comb1");
  EXPECT_FALSE(cfg.contains("acme_email"));
  auto calls = keeperd_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "IssueLetsEncryptCertificate");
  // api_key_ is empty in this test, so the call has to go out with no authorization entry at all,
  // not with an empty one.
  for (const auto& [k, v] : calls[0].metadata) EXPECT_NE(k, "authorization");
  EXPECT_EQ((r.out + r.err).find(emu_->token()), std::string::npos);

  // Again, over files with looser and other modes: the token is tightened, the record keeps its mode,
  // and no temporary file stays behind.
  ASSERT_EQ(::chmod((certs_ + "/cloudflare-token").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((certs_ + "/integration.json").c_str(), 0640), 0);
  // The token file ends at 0600 whatever mode it had, because it holds a secret. The record takes
  // over the mode of the file it replaces, so an administrator's 0640 is not widened back to 0644.
  ASSERT_EQ(Setup(id).status, 0);
  EXPECT_EQ(ModeOf(certs_ + "/cloudflare-token"), 0600);
  EXPECT_EQ(ModeOf(certs_ + "/integration.json"), 0640);
  // In upper case the ID is still an ID: no list is read.
  std::string upper = id;
  // The cast to unsigned char is required by toupper, whose behaviour is undefined for negative
  // values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  emu_->ResetLog();
  (void)Setup(upper);
  // The status of this run is deliberately ignored. What counts is the first request, which
  // carries the ID in the letter case it was typed in.
  ASSERT_GE(emu_->Log().size(), 1u);
  EXPECT_EQ(emu_->Log()[0]["path"], "/client/v4/zones/" + upper);
  EXPECT_EQ(core::testutil::ListDir(certs_), (std::vector<std::string>{"cloudflare-token", "integration.json"}));
}

TEST_F(CertSetupTest, ZoneNamesAndIDLookalikesAreLookedUpInTheList) {
  const std::string id = SeededID("zone42.test");
  // 31 and 33 hex digits, and 32 characters with a "g": names, so the list is read first.
  for (const std::string& zone : {id.substr(1), id + "a", "g" + id.substr(1)}) {
    emu_->ResetLog();
    Outcome r = Setup(zone);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnelctl cert-setup setup: cloudflare: no zone named " + core::Quote(zone) +
                         " is visible to this token; a zone-scoped token sees only its own zone\n");
    // A failed lookup ends the run after the list request, so no request for a single zone may
    // follow it.
    ASSERT_EQ(emu_->Log().size(), 1u);
    EXPECT_EQ(emu_->Log()[0]["path"], "/client/v4/zones");
  }
  // A name in another letter case is found and saved as Cloudflare spells it.
  emu_->ResetLog();
  Outcome r = Setup("ZONE42.test");
  ASSERT_EQ(r.status, 0) << r.err;
  // One request for the list that turns the name into an ID, then the two of a check by ID.
  EXPECT_EQ(emu_->Log().size(), 3u);
  // The announcement repeats the zone as typed, while the saved record and keeperd.json use what
  // Cloudflare returned. The two spellings differ on purpose in this test.
  EXPECT_NE(r.out.find("in zone ZONE42.test.\n"), std::string::npos) << r.out;
  EXPECT_EQ(json::parse(core::ReadFile(certs_ + "/integration.json").value())["zone_name"], "zone42.test");
  EXPECT_EQ(Keeperd()["cloudflare_zone_id"], id);
  // Without --zone the list is shown and its first zone by name taken without a question.
  r = Setup("");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Zones this token can see:\n  zone10.test  (" + SeededID("zone10.test") + ")\n  zone11.test"),
            std::string::npos);
  // Setup passes --non-interactive, so the default is taken silently and the prompt that would
  // offer it must not appear.
  EXPECT_EQ(r.out.find("Cloudflare zone ["), std::string::npos);
  EXPECT_EQ(Keeperd()["cloudflare_zone_id"], SeededID("zone10.test"));
}

TEST_F(CertSetupTest, CloudflareRefusalsStopBeforeAnyFileIsWritten) {
  const std::string id = SeededID("zone07.test");
  // The fault applies to this one zone's path and answers 401, so the check fails at its first
  // request and the run ends before integration.json or keeperd.json is touched.
  emu_->Faults(json::array({{{"path", "/client/v4/zones/" + id},
                             {"status", 401},
                             {"json", {{"success", false}, {"errors", {{{"code", 9109}, {"message", "Invalid access token"}}}}}}}}));
  Outcome r = Setup(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varnelctl cert-setup setup: cloudflare: this token is not valid; Cloudflare rejected it\n");
  EXPECT_FALSE(core::ReadFile(certs_ + "/integration.json").ok());
  EXPECT_FALSE(Keeperd().contains("cloudflare_zone_id"));
  // The faults stay in force until replaced, so they are cleared here; otherwise the next run
  // would stop at the token check and not reach the question about the address.
  emu_->Faults(json::array());
  // Without --email and with --non-interactive the run stops at that question, after the check.
  r = Run({"setup", "--non-interactive", "--token-file", dir_ + "/token", "--dir", certs_, "--zone", id, "--suffix",
           ".ex.test", "--name", "a.ex.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varnelctl cert-setup setup: this step needs a value and --non-interactive was given; pass the "
                   "matching flag\n");
  EXPECT_NE(r.out.find("Token accepted: "), std::string::npos);
  // The note still comes before the question, as it does interactively; the question itself is
  // not printed, since it cannot be answered.
  const std::string note = "The ACME contact address is optional; Let's Encrypt does not require one.\n";
  // Guards the subtraction in the next line: with output shorter than the note, the unsigned
  // difference would wrap and substr would throw instead of reporting a plain failure.
  ASSERT_GE(r.out.size(), note.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - note.size()), note) << r.out;
  EXPECT_EQ(keeperd_->Calls().size(), 0u);
}

TEST_F(CertSetupTest, QuestionsTakeTheirDefaultsAndTheSuffixGetsItsDot) {
  // The four answers in order are an empty line that accepts the offered zone, a suffix with
  // blanks and no leading dot, a name in mixed case, and an empty line that skips the address. The
  // token comes from a file, so it uses up none of them.
  Outcome r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_},
                  "\n  ex.test  \ncomb1.EX.test\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Prompt and following output sit on one line because the answers come from a string stream,
  // where nobody's Enter key moves the cursor on.
  EXPECT_NE(r.out.find("Cloudflare zone [zone10.test]: Token accepted: the token can see zone \"zone10.test\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Allowed naming suffix (for example .colony.example.com): FQDN to issue for: The ACME contact "
                       "address is optional; Let's Encrypt does not require one.\nACME contact email: Integration saved"),
            std::string::npos)
      << r.out;
  const json record = json::parse(core::ReadFile(certs_ + "/integration.json").value());
  // "  ex.test  " is trimmed and given its dot before it is saved, so integration.json and
  // keeperd.json hold the same ".ex.test".
  EXPECT_EQ(record["allowed_suffix"], ".ex.test");
  EXPECT_FALSE(record.contains("acme_email"));
  EXPECT_EQ(Keeperd()["prepared_certificate_suffix"], ".ex.test");
  EXPECT_NE(r.out.find("About to request a certificate for comb1.EX.test in zone zone10.test.\n"), std::string::npos);

  // The answers run out at the suffix.
  r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_}, "zone11.test\n");
  EXPECT_EQ(r.err, "varnelctl cert-setup setup: reading the answer: EOF\n");
  // A last answer without its line end still counts; an empty suffix does not.
  r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_, "--zone", "zone11.test"}, "  \n");
  // The answer is two blanks, which trim to nothing. Setup refuses that at the question, before a
  // dot could be added to an empty suffix.
  EXPECT_EQ(r.err, "varnelctl cert-setup setup: no allowed naming suffix was given. The suffix is what stops this "
                   "integration from issuing for a name you did not mean to give this Colony\n");
  r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_, "--zone", "zone11.test", "--suffix", "ex.test",
           "--email", "e"},
          "x.ex.test");
  EXPECT_EQ(r.status, 0) << r.err;

  // A failed list, then an empty one: the zone is asked without a default.
  emu_->Faults(json::array({{{"path", "/client/v4/zones"}, {"times", 1}, {"status", 500}, {"body", "oops"}}}));
  r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_}, "zone12.test\n");
  EXPECT_TRUE(core::StartsWith(r.err, "Could not list the zones this token can see (cloudflare: listing zones: decoding "
                                      "cloudflare API response (status 500): invalid JSON).\nEnter the zone NAME or ID "
                                      "instead.\n"))
      << r.err;
  EXPECT_NE(r.out.find("Cloudflare zone: Token accepted"), std::string::npos) << r.out;
  // A zone with listed set to false is missing from the list but still answers by ID, like a zone
  // behind a narrowly scoped token. A name could not be found through the empty list, so the
  // prompt asks for the ID.
  emu_->SetZones(json::array({{{"name", "scoped.test"}, {"listed", false}}}));
  r = Run({"setup", "--token-file", dir_ + "/token", "--dir", certs_}, emu_->Zones()[0]["id"].get<std::string>() + "\n");
  EXPECT_TRUE(core::StartsWith(r.err, "This token can see no zones. Enter the zone ID anyway if it is scoped to one.\n"));
  EXPECT_NE(r.out.find("Cloudflare zone ID: Token accepted: the token can see zone \"scoped.test\""), std::string::npos);
}

TEST_F(CertSetupTest, TheSuffixRule) {
  const std::string noSuffix =
      "no allowed naming suffix is set. The suffix is what stops this integration from issuing a certificate for a "
      "name you did not mean to give this Colony";
  // An empty want means the name is allowed. Both sides are trimmed and lower-cased, and the
  // suffix gets a leading dot: "ex.test" becomes ".ex.test", which "comb1.ex.test" ends with and
  // "comb1notex.test" does not. The name ".ex.test" equals the suffix and so has no label of its
  // own, and is refused.
  struct Case {
    std::string name, suffix, want;
  } cases[] = {
      {"comb1.ex.test", ".ex.test", ""},
      {"Comb1.EX.Test", ".Ex.test", ""},
      {" comb1.ex.test ", "ex.test", ""},
      {"a.b.ex.test", ".ex.test", ""},
      {"ex.test", ".ex.test", "\"ex.test\" is not inside the allowed suffix \".ex.test\""},
      {"comb1.notex.test", ".ex.test", "\"comb1.notex.test\" is not inside the allowed suffix \".ex.test\""},
      {"comb1notex.test", ".ex.test", "\"comb1notex.test\" is not inside the allowed suffix \".ex.test\""},
      {"comb1.other.test", "EX.test", "\"comb1.other.test\" is not inside the allowed suffix \".ex.test\""},
      {".ex.test", ".ex.test", "\".ex.test\" is not inside the allowed suffix \".ex.test\""},
      {"", ".ex.test", "the name is empty"},
      {"a.ex.test", " ", noSuffix},
      {"a.ex.test", ".", "the allowed naming suffix must name a domain, not the whole zone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameAllowedAgainstSuffix(c.name, c.suffix).message(), c.want) << c.name << " / " << c.suffix;
  }
}

TEST_F(CertSetupTest, AWholeZoneSuffixIsRefusedAtIssuanceAfterTheFilesAreWritten) {
  // Setup takes "." as a suffix and saves it; the rule against it sits in the issuance step. The
  // files are therefore in place when the run fails, and keeperd has not been called.
  Outcome r = Setup(SeededID("zone20.test"), {"--suffix", "."});
  EXPECT_EQ(r.status, 1);
  // Errors from the issuance part carry the prefix "varnelctl cert-setup:" without the step's
  // name, unlike errors from the steps themselves. The expected texts throughout these tests
  // depend on that difference.
  EXPECT_EQ(r.err, "varnelctl cert-setup: the allowed naming suffix must name a domain, not the whole zone\n");
  EXPECT_TRUE(core::ReadFile(certs_ + "/integration.json").ok());
  EXPECT_EQ(Keeperd()["prepared_certificate_suffix"], ".");
  EXPECT_EQ(keeperd_->Calls().size(), 0u);
  // A DNS record is announced, and that none is made yet said.
  r = Setup(SeededID("zone20.test"), {"--dns-record"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("This will also create a DNS record for comb1.ex.test. It will NOT be proxied.\n(This version "
                       "creates no record yet: add it in Cloudflare yourself.)\n"),
            std::string::npos);
}

TEST_F(CertSetupTest, KeeperdRefusalsAndCallFailures) {
  const std::string id = SeededID("zone30.test");
  // The call itself succeeds and the refusal travels inside the answer, so the message reads
  // "keeperd refused". The Fail case below ends the call with an RPC status instead, and that is
  // reported with its code.
  keeperd_->InBandError("IssueLetsEncryptCertificate", "configure the Cloudflare DNS token file and the ACME certificate directory first");
  Outcome r = Setup(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varnelctl cert-setup: keeperd refused the issuance: configure the Cloudflare DNS token file and the "
                   "ACME certificate directory first\n");
  // A Colony that checks keys now: the call is refused, and the way forward named.
  keeperd_->Fail("IssueLetsEncryptCertificate", 16, "missing API key");
  r = Setup(id);
  EXPECT_EQ(r.err, "varnelctl cert-setup: asking keeperd to issue the certificate: rpc error: code = Unauthenticated "
                   "desc = missing API key; this Colony checks API keys now: export VARNEL_MANAGER_API_KEY with an "
                   "Admin key and run this again\n");
  // A key never goes over plaintext: no call at all.
  api_key_ = "admin-key";
  // Earlier runs in this test already reached keeperd, so the count is compared before and after
  // instead of against zero.
  const size_t before = keeperd_->Calls().size();
  r = Setup(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varnelctl cert-setup: refusing to send VARNEL_MANAGER_API_KEY over this connection: it is plaintext "
                   "to " + keeperd_->Address() +
                       ", not TLS. Issue with no VARNEL_MANAGER_API_KEY set (keeperd admits calls without a key until "
                       "the Colony's first API key exists), or give keeperd a tls_cert before issuing with an API "
                       "key\n");
  EXPECT_EQ(keeperd_->Calls().size(), before);
  EXPECT_EQ(r.err.find("admin-key"), std::string::npos);
  // With the key still set, the next run would stop at the plaintext refusal and never try the
  // dead address.
  api_key_.clear();
  // Nothing answers at the address.
  WriteKeeperd({{"rpc_addr", "127.0.0.1:1"}});
  r = Setup(id);
  EXPECT_TRUE(core::StartsWith(r.err, "varnelctl cert-setup: asking keeperd to issue the certificate: rpc error: code "
                                      "= Unavailable desc = "))
      << r.err;
  EXPECT_TRUE(core::EndsWith(r.err, " (keeperd at 127.0.0.1:1, plaintext)\n")) << r.err;
  // keeperd.json that does not load.
  Write(dir_ + "/keeperd.json", "{", 0600);
  // The broken file is found while setup reads keeperd's configuration, so the prefix names the
  // step this time and no issuance is attempted.
  r = Setup(id);
  EXPECT_TRUE(core::StartsWith(r.err, "varnelctl cert-setup setup: reading this Comb's keeperd configuration: nodeconfig: "
                                      "parsing "))
      << r.err;
}

TEST_F(CertSetupTest, TrustAnchorsForATLSKeeperd) {
  const std::string id = SeededID("zone31.test");
  // Naming a tls_cert is enough to make the command dial with TLS. The fake goes on speaking
  // plaintext, so no run under this configuration can succeed; the error text shows which trust
  // anchors were picked.
  WriteKeeperd({{"rpc_addr", keeperd_->Address()}, {"tls_cert", dir_ + "/serving.pem"}, {"tls_key", dir_ + "/serving.key"}});
  // No peer-ca.pem yet: the front end's anchor for the same keeperd is used.
  Write(env_.frontend_config, json{{"manager_tls", true}, {"manager_tls_ca", dir_ + "/fe-ca.pem"}}.dump(), 0600);
  Outcome r = Setup(id);
  // The CA file is left missing on purpose: the path in the error proves that frontend.json was
  // consulted.
  EXPECT_EQ(r.err, "varnelctl cert-setup: configuring the connection to keeperd: tlsdial: reading CA file " + dir_ +
                       "/fe-ca.pem: open " + dir_ + "/fe-ca.pem: no such file or directory\n");
  // peer-ca.pem, once there, comes first.
  Write(env_.peer_ca, "not a certificate\n", 0644);
  r = Setup(id);
  // Once peer-ca.pem exists the choice is made, and bad content is an error. The command does not
  // fall back to the front end's CA.
  EXPECT_EQ(r.err, "varnelctl cert-setup: configuring the connection to keeperd: tlsdial: no valid certificates found in " +
                       env_.peer_ca + "\n");
  // Neither: the system's roots, which do not vouch for a plaintext fake.
  ASSERT_EQ(::unlink(env_.peer_ca.c_str()), 0);
  ASSERT_EQ(::unlink(env_.frontend_config.c_str()), 0);
  r = Setup(id);
  EXPECT_TRUE(core::EndsWith(r.err, " (keeperd at " + keeperd_->Address() + ", TLS, trusting the system's roots)\n")) << r.err;
  // An anchor path that cannot be looked at stops the run.
  env_.peer_ca = dir_ + "/token/peer-ca.pem";
  r = Setup(id);
  EXPECT_EQ(r.err, "varnelctl cert-setup: reading the trust anchors at " + env_.peer_ca + ": stat " + env_.peer_ca +
                       ": not a directory. This Comb cannot reach its own keeperd without them\n");
  // A plaintext keeperd needs no anchors at all.
  WriteKeeperd({{"rpc_addr", keeperd_->Address()}});
  EXPECT_EQ(Setup(id).status, 0);
}

TEST_F(CertSetupTest, PrepareUsesTheSavedIntegration) {
  const std::string prefix = "varnelctl cert-setup prepare: ";
  // The next runs follow the order of prepare's own checks: the saved record first, then the token
  // file, then the question for the name. Each run supplies just what the one before it lacked.
  Outcome r = Run({"prepare", "--dir", certs_, "--name", "comb2.ex.test"});
  EXPECT_EQ(r.err, prefix + "no Cloudflare integration is saved at " + certs_ +
                       "/integration.json; run `varnelctl cert-setup setup` first\n");
  // The "future" key is unknown to the command, and the record must load all the same.
  SaveIntegration({{"zone_id", "z1"}, {"zone_name", "ex.test"}, {"allowed_suffix", ".ex.test"}, {"future", 1}});
  r = Run({"prepare", "--dir", certs_, "--name", "comb2.ex.test"});
  EXPECT_EQ(r.err, prefix + "no Cloudflare token is saved at " + certs_ +
                       "/cloudflare-token. Run `varnelctl cert-setup setup` first.\n");
  Write(certs_ + "/cloudflare-token", "tok\n", 0600);
  // The answer carries an ID of its own choosing, so the output shows that the reservation ID
  // printed for the operator is the one keeperd returned and not the one the command generated.
  keeperd_->Answer("IssuePreparedCertificate",
                   "reservation { reservation_id: \"echoed-id\" fqdn: \"comb2.ex.test\" } bootstrap_key_warning: "
                   "\"the key travels sealed\"");
  r = Run({"prepare", "--dir", certs_}, "comb2.ex.test\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "FQDN to issue for: About to request a certificate for comb2.ex.test in zone ex.test.\n"
                   "Requesting the certificate. This can take a minute while the DNS challenge propagates.\n"
                   "Prepared comb2.ex.test. The reservation ID is echoed-id.\n"
                   "Give that reservation ID to the joining Comb. It collects the certificate during the join.\n"
                   "Note: the key travels sealed\n"
                   "Certificate issued and installed.\n");
  // --suffix is ignored: the saved suffix decides; --zone is only shown.
  r = Run({"prepare", "--dir", certs_, "--suffix", ".other.test", "--zone", "shown.test", "--name", "comb3.other.test"});
  EXPECT_EQ(r.err, "varnelctl cert-setup: \"comb3.other.test\" is not inside the allowed suffix \".ex.test\"\n");
  r = Run({"prepare", "--dir", certs_, "--zone", "shown.test", "--name", "comb3.ex.test"});
  EXPECT_NE(r.out.find("in zone shown.test.\n"), std::string::npos);
  keeperd_->InBandError("IssuePreparedCertificate", "fqdn is required; it is the name the certificate is for");
  r = Run({"prepare", "--dir", certs_, "--name", "comb3.ex.test"});
  EXPECT_EQ(r.err, "varnelctl cert-setup: keeperd refused the preparation: fqdn is required; it is the name the "
                   "certificate is for\n");
  r = Run({"prepare", "--dir", certs_, "--non-interactive"});
  EXPECT_EQ(r.err, prefix + "this step needs a value and --non-interactive was given; pass the matching flag\n");
  // Setup would not save an empty suffix, so the record is written by hand. Prepare must treat it
  // as permission for no name at all, not as the absence of a limit.
  SaveIntegration({{"zone_id", "z1"}, {"zone_name", "ex.test"}, {"allowed_suffix", ""}});
  r = Run({"prepare", "--dir", certs_, "--name", "comb2.ex.test"});
  EXPECT_EQ(r.err, prefix + "the saved integration has no allowed naming suffix, so it cannot issue for any name.\n");
  EXPECT_EQ(emu_->Log().size(), 0u);  // prepare never talks to Cloudflare
}

TEST_F(CertSetupTest, StatusReportsTheRecordAndTheTokenFile) {
  SaveIntegration({{"zone_id", "z1"},
                   {"zone_name", "ex.test"},
                   {"allowed_suffix", ".ex.test"},
                   {"acme_directory_url", "https://acme.example/dir"},
                   {"acme_email", "ops@ex.test"}});
  Outcome r = Run({"status", "--dir", certs_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Cloudflare integration:\n"
                   "  zone           ex.test (z1)\n"
                   "  allowed suffix .ex.test\n"
                   "  acme contact   ops@ex.test\n"
                   "  acme server    https://acme.example/dir\n"
                   "  token file     " + certs_ + "/cloudflare-token (absent)\n");
  // Status reports the mode it finds, even a loose 0644, and neither changes it nor fails because
  // of it.
  Write(certs_ + "/cloudflare-token", "tok\n", 0644);
  r = Run({"status", "--dir", certs_});
  EXPECT_TRUE(core::EndsWith(r.out, "  token file     " + certs_ + "/cloudflare-token (mode 0644)\n")) << r.out;

  // The three texts fail at successive stages of decoding: the JSON does not parse, it parses but
  // is no object, and it is an object whose field has the wrong type.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{", "invalid JSON"},
      {"[]", "not a JSON object"},
      {R"({"zone_id": 5})", "\"zone_id\" is not a text"},
  };
  for (const auto& c : cases) {
    Write(certs_ + "/integration.json", c.text, 0644);
    r = Run({"status", "--dir", certs_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "varnelctl cert-setup status: the saved integration at " + certs_ + "/integration.json is malformed: " +
                         c.want + "\n");
  }
}

TEST(ReservationID, FortyThreeURLSafeCharacters) {
  auto a = newReservationID(), b = newReservationID();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 bytes are ten groups of three, giving 40 characters, plus two bytes that need three more:
  // 43. Padding would add a "=" and make it 44.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// The hidden question on a pseudo-terminal: the input is typed only once the terminal is raw, as a
// person types after the prompt.
class SecretTest : public ::testing::Test {
 protected:
  // The settings are recorded before anything has touched the terminal; ExpectRestored compares
  // against them after each read.
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::tcgetattr(slave_, &before_), 0);
  }
  // Type sets master_ to -1 when it hangs up. Without the test here the descriptor would be closed
  // twice, and by then its number could belong to something else.
  void TearDown() override {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  // The read blocks until its input ends, so it runs on a thread of its own while this one types.
  // The keys therefore need a CR, LF or Ctrl-C, or hang_up must be set; otherwise get() at the end
  // waits forever.
  core::Result<std::string> Type(const std::string& keys, bool hang_up = false) {
    auto reading = std::async(std::launch::async, [this] { return readSecret(slave_); });
    for (int i = 0; i < 6000; ++i) {  // until the terminal no longer echoes, 60 s at most
      struct termios now;
      // Input sent before ECHO is off would be echoed by the terminal itself and spoil the check
      // that nothing was shown.
      if (::tcgetattr(slave_, &now) == 0 && (now.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT, since a fatal assertion cannot return from a function that has a
    // result. The run also has to go on to get(), which collects the reading thread.
    EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    if (hang_up) {
      ::close(master_);
      master_ = -1;
    }
    return reading.get();
  }
  // What the terminal showed in answer to the typing.
  std::string Shown() {
    std::string shown;
    struct pollfd p{master_, POLLIN, 0};
    char buf[256];
    // Output counts as finished once 50 ms pass with nothing to read. That keeps an empty answer,
    // the expected case, from blocking in read.
    while (::poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  }
  // The fields are compared one by one, not as a whole structure. The control characters are
  // included because raw mode commonly changes entries there too, such as the minimum count and
  // timeout of a read.
  void ExpectRestored() {
    struct termios after;
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
    EXPECT_EQ(after.c_iflag, before_.c_iflag);
    EXPECT_EQ(after.c_oflag, before_.c_oflag);
    EXPECT_EQ(after.c_cflag, before_.c_cflag);
    EXPECT_EQ(0, std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc));
  }
  int master_ = -1, slave_ = -1;
  struct termios before_;
};

TEST_F(SecretTest, EditingKeysAndTheEndOfTheLine) {
  // In "\x08\x7f" "ab\x08" "c\r" the literals are split because a hex escape would otherwise
  // swallow the following a, b or c as further digits. Traced: two deletions on empty input, "ab",
  // one deletion leaving "a", then "c", giving "ac".
  struct Case {
    std::string keys, want;
  } cases[] = {
      {"s3cret\r", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cx\x7f" "ret\r", "s3cret"},
      {"\x08\x7f" "ab\x08" "c\r", "ac"},  // backspace at an empty input does nothing
      {"\r", ""},
      {"a b\tc\rignored", "a b\tc"},
  };
  // All cases share one terminal, so unread input is flushed at the end of each round; the
  // "ignored" typed after a CR would otherwise turn up in the next read.
  for (const auto& c : cases) {
    auto got = Type(c.keys);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(Shown().find("s3c"), std::string::npos);  // nothing echoed
    ExpectRestored();
    ::tcflush(slave_, TCIFLUSH);
  }
}

TEST_F(SecretTest, CtrlCCancelsAndAHangUpEndsTheInput) {
  // In raw mode Ctrl-C arrives as the byte 3 instead of raising a signal, so readSecret can
  // restore the terminal before it returns. The "abc" collected so far is dropped.
  auto got = Type("abc\x03");
  EXPECT_EQ(got.error().message(), "cancelled");
  ExpectRestored();
  // The terminal hangs up: its pending input is gone with it, and the read fails.
  got = Type("", true);
  // Nothing had been typed, so the failed read is reported as an error; with some input collected,
  // that input would be returned instead.
  EXPECT_EQ(got.error().message(), "reading from the terminal: input/output error");
  // A pipe is no terminal.
  int fds[2];
  // Nothing is written to the pipe, and the call still returns, because the terminal check comes
  // before the first read.
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(readSecret(fds[0]).error().message(),
            "the terminal is not interactive, so the value cannot be read without echoing it. Use --token-file instead");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace varnel::varnelctl
