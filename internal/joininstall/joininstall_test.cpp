/*
 * Exercises the join installation end to end against real files in a temporary directory, with
 * real keys, certificates and sealed bundles; only the user id and the service restarts are faked.
 * The JoinInstall fixture lays out a joining Comb under etc and a CA-holding Comb under colony,
 * seals bundles as the Colony would, and hands them to the installer. Tests then compare files,
 * modes, error texts and runner calls. PreparedInstall builds on that fixture for prepared
 * certificates, while the plain tests cover identity, certificate reading, name matching and pair
 * replacement without it.
 */
#include "internal/joininstall/joininstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/certreservation/certreservation.h"
#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"

namespace varnel::joininstall {
namespace {

namespace tc = hostcert::testcerts;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used twice in each ordinary bundle: in the data the seal is bound to and in the bundle's own
// request_id. The refusal tests change one of the two at a time to tell the two checks apart.
constexpr char kRequest[] = "jreq-0123456789abcdef";
constexpr char kPeerKey[] = "vk1_peer-key";
constexpr char kToken[] = "guardrail-token";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits: 0100600 becomes 0600. A path that cannot be examined gives -1, which equals no
// real mode.
int Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A joining Comb in a temporary directory: keeperd.json with its serving pair, tallyd.json naming
// comb2, and a Colony CA of its own elsewhere (the Comb that holds the CA key).
class JoinInstall : public ::testing::Test {
 protected:
  // Builds the state in dependency order: directories, serving pair, the two configurations that
  // refer to it, the Colony CA, then env_ and cert_. The ASSERT checks end SetUp early on failure,
  // and the test body is then skipped.
  void SetUp() override {
    dir_ = core::testutil::TempDir("joininstall");
    colony_ = dir_ + "/colony";
    std::filesystem::create_directories(colony_);
    std::filesystem::create_directories(dir_ + "/etc/tls");
    tc::Key key = tc::ECKey("P-256");
    tc::Spec spec{.key = key, .subject = {{"CN", "comb2"}}};
    // The window is wide because env_.now stays zero, so certificates are checked against the real
    // clock whenever the tests run.
    spec.not_before = tc::At("2020-01-01T00:00:00Z");
    spec.not_after = tc::At("2040-01-01T00:00:00Z");
    spec.dns = {"comb2"};
    serving_cert_ = tc::Make(spec).pem;
    serving_key_ = tc::PKCS8PEM(key);
    Write(etc("tls/server.pem"), serving_cert_, 0644);
    Write(etc("tls/server.key"), serving_key_, 0600);
    Write(etc("keeperd.json"),
          json{{"node_id", "comb2"}, {"tls_cert", etc("tls/server.pem")}, {"tls_key", etc("tls/server.key")}}.dump(),
          0600);
    // No Raft TLS settings are present at first, so whatever a test later finds of them was put
    // there by the installation.
    Write(etc("tallyd.json"), json{{"node_id", "comb2"}, {"raft_bind", "10.0.0.2:17600"}}.dump(), 0600);
    auto fp = colonyca::GenerateCA(colony_, std::chrono::system_clock::now());
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    // The CA's fingerprint is kept because a bundle carries it twice, as the CA's own and as the
    // pinned one.
    ca_fp_ = *fp;
    env_.paths = {.keeperd_config = etc("keeperd.json"),
                  .tallyd_config = etc("tallyd.json"),
                  .frontend_config = etc("frontend.json"),
                  .token = etc("restart-guardrail-token"),
                  .ca_dir = etc("ca"),
                  .raft_cert = etc("raft.pem"),
                  .raft_key = etc("raft.key"),
                  .acme_dir = etc("acme")};
    // Claims root so that the installer passes its user check when the tests run under an ordinary
    // account. Tests of that check replace the function afterwards.
    env_.euid = [] { return uid_t{0}; };
    // env_ holds a plain pointer. Both objects are members of the fixture, so the runner lives as
    // long as the environment that refers to it.
    env_.runner = &runner_;
    // Produced by the same reader the join uses, so the installer receives the certificate in the
    // form it has in a real join.
    auto cert = readLocalCertificate("tls_cert", etc("tls/server.pem"));
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = *cert;
  }
  // Runs even when an ASSERT ended the test body or SetUp early, so the directory does not stay
  // behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string etc(const std::string& name) const { return dir_ + "/etc/" + name; }
  // An ASSERT inside this helper returns from the helper alone. The test is marked failed, but the
  // caller goes on with its next statement.
  static void Write(const std::string& path, const std::string& data, mode_t mode) {
    ASSERT_FALSE(core::WriteFileAtomic(path, data, mode));
  }
  // A file that cannot be read yields a marker text instead of a failure, so comparing it with
  // real contents shows up as an ordinary mismatch.
  std::string Read(const std::string& path) const {
    auto r = core::ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }

  joincredential::Bundle Bundle() const {
    return {.request_id = kRequest, .node_id = "comb2", .peer_api_key = kPeerKey,
            .restart_guardrail_token = kToken};
  }
  // Plays the CA holder: the certificate comes from the colony directory, and the pinned
  // fingerprint equals the real one, as after a successful comparison. The leaf is issued for this
  // request and node and sealed to the serving certificate, so it is a sealed item inside a bundle
  // that is itself sealed.
  joincredential::ColonyCA CASection(bool with_leaf = true) const {
    joincredential::ColonyCA ca{.certificate_pem = Read(colony_ + "/ca.pem"), .fingerprint = ca_fp_,
                                .pinned_fingerprint = ca_fp_};
    if (with_leaf) {
      auto issued = colonyleaf::Issue({.ca_dir = colony_,
                                       .node_id = "comb2",
                                       .raft_bind_address = "10.0.0.2:17600",
                                       .request_id = kRequest,
                                       .expected_ca_fingerprint = ca_fp_,
                                       .recipient_cert_pem = serving_cert_});
      EXPECT_TRUE(issued.ok()) << issued.error().message();
      if (issued.ok()) ca.sealed_leaf = issued->sealed_leaf;
    }
    return ca;
  }
  // The plaintext sealed as keeperd seals it.
  std::string Seal(const std::string& plaintext, const std::string& request = kRequest,
                   const std::string& node = "comb2") const {
    // The seal is bound to the request, the node and the recipient certificate's fingerprint.
    // Opening it with another request fails authentication, which is why request and node can be
    // overridden here.
    auto fp = colonyleaf::RecipientFingerprint(serving_cert_);
    auto sealed = joincredential::Seal(serving_cert_, plaintext, colonyleaf::AdditionalData(request, node, *fp));
    EXPECT_TRUE(sealed.ok()) << sealed.error().message();
    return sealed.ok() ? *sealed : "";
  }
  // Always seals under the default request and node, whatever the bundle says inside. A bundle
  // with a foreign request_id therefore still decrypts and reaches the later checks.
  std::string SealBundle(const joincredential::Bundle& b) const {
    auto plain = joincredential::MarshalBundle(b);
    return Seal(*plain);
  }
  // Must be called before Install, and the order counts: keeperd first, then the front end. Tests
  // that expect a refusal leave it out.
  void ExpectRestarts() {
    runner_.Expect({"service", "varnel_keeperd", "restart"});
    runner_.Expect({"service", "varnel_frontend", "restart"});
  }
  core::Error Install(const std::string& sealed) { return installApprovedJoinCredentials(sealed, cert_, kRequest, env_); }
  // The directory's files (names relative to etc), for "nothing was written".
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    // Covers etc alone, so files the CA holder creates under colony do not count as writes by the
    // joining Comb.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/etc")) {
      // The 5 is the length of "/etc/": with the directory's own prefix also removed, the serving
      // certificate is listed as "tls/server.pem".
      out.push_back(e.path().string().substr(dir_.size() + 5));
    }
    // Directory iteration has no defined order, so two listings can be compared only once sorted.
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ is the root of everything a test creates, and colony_ lies inside it. The others are
  // filled once in SetUp, then used as sealing inputs and as the expected contents of untouched
  // files.
  std::string dir_, colony_, ca_fp_, serving_cert_, serving_key_;
  core::ScriptedRunner runner_;
  Env env_;
  localCertificate cert_;
};

TEST_F(JoinInstall, VersionThreeInstallsEverythingThenRestartsKeeperdThenTheFrontEnd) {
  joincredential::Bundle b = Bundle();
  b.colony_ca = CASection();
  ExpectRestarts();
  // The umask can take bits away from newly created files and directories, so it is fixed for the
  // mode checks below: under 077 a directory created as 0755 would come out as 0700. It is put
  // back before the first ASSERT, which could leave the function with the changed mask still in
  // force.
  const mode_t old = ::umask(022);
  core::Error err = Install(SealBundle(b));
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  // The lines are compared as a sequence, so swapped, repeated or extra restarts fail, one of
  // tallyd included.
  EXPECT_EQ(runner_.CallLines(),
            (std::vector<std::string>{"service varnel_keeperd restart", "service varnel_frontend restart"}));
  EXPECT_EQ(json::parse(Read(etc("keeperd.json")))["peer_api_key"], kPeerKey);
  EXPECT_EQ(json::parse(Read(etc("frontend.json")))["manager_api_key"], kPeerKey);
  // The token is stored with a single newline at its end, although the bundle carries it without
  // one.
  EXPECT_EQ(Read(etc("restart-guardrail-token")), std::string(kToken) + "\n");
  EXPECT_EQ(Mode(etc("restart-guardrail-token")), 0600);
  EXPECT_EQ(Read(etc("ca/ca.pem")), Read(colony_ + "/ca.pem"));
  EXPECT_EQ(Mode(etc("ca")), 0755);
  EXPECT_EQ(Mode(etc("ca/ca.pem")), 0644);
  EXPECT_EQ(Mode(etc("raft.pem")), 0644);
  EXPECT_EQ(Mode(etc("raft.key")), 0600);
  json tallyd = json::parse(Read(etc("tallyd.json")));
  // Compares the whole object, not just the new keys. node_id and raft_bind must survive the
  // rewrite, and an unexpected extra key would fail as well.
  EXPECT_EQ(tallyd, (json{{"node_id", "comb2"},
                          {"raft_bind", "10.0.0.2:17600"},
                          {"raft_tls_enabled", true},
                          {"raft_tls_cert", etc("raft.pem")},
                          {"raft_tls_key", etc("raft.key")},
                          {"raft_tls_ca", etc("ca/ca.pem")}}));
  // An empty error means success, so EXPECT_FALSE here says that the installed leaf verifies
  // against the installed CA for comb2.
  EXPECT_FALSE(colonyca::VerifyLeafAgainstCA(Read(etc("raft.pem")), Read(etc("ca/ca.pem")), {"comb2"}, {}));

  // Run again: the leaf is there now, so the second run refuses before writing anything.
  const std::string keeperd = Read(etc("keeperd.json"));
  // Everything else matches by now: the CA is identical and the keys and token are equal. The
  // existing raft.pem is thus what stops the run, and no second pair of restarts is scripted.
  core::Error again = Install(SealBundle(b));
  EXPECT_THAT(again.message(), StartsWith("installing the raft transport leaf: colonyleafinstall: " + etc("raft.pem") +
                                          " already exists"));
  EXPECT_EQ(Read(etc("keeperd.json")), keeperd);
}

TEST_F(JoinInstall, RefusalsBeforeAnyWrite) {
  const std::vector<std::string> before = Files();
  // Both functions run later, inside the loop, with arrange first. A null arrange means the Comb
  // is left as SetUp made it. The error is a prefix because some messages end in text from lower
  // layers.
  struct Case {
    std::string name;
    std::function<std::string()> sealed;  // the bundle, as sealed
    std::function<void()> arrange;
    std::string error;  // a prefix
  };
  std::vector<Case> cases = {
      {"a flipped byte",
       [&] {
         json e = json::parse(SealBundle(Bundle()));
         std::string ct = e["ciphertext"];
         // An A becomes B and anything else becomes A, so the character is certain to change while
         // the envelope remains well-formed JSON. The refusal has to come from authentication, not
         // from parsing.
         ct[5] = ct[5] == 'A' ? 'B' : 'A';
         e["ciphertext"] = ct;
         return e.dump();
       },
       nullptr, "decrypting credentials for this Comb: joincredential: authentication failed"},
      {"sealed for another request", [&] { return Seal(*joincredential::MarshalBundle(Bundle()), "jreq-other"); },
       nullptr, "decrypting credentials for this Comb: joincredential: authentication failed"},
      {"a bundle naming another request",
       [&] {
         // The seal itself is made for the right request, so decryption succeeds and the
         // comparison of the inner request_id has to refuse.
         joincredential::Bundle b = Bundle();
         b.request_id = "jreq-other";
         return SealBundle(b);
       },
       nullptr, "decrypted credential bundle is bound to a different request or Comb"},
      {"version 4",
       [&] {
         // The version is changed in the marshalled text before sealing. The result decrypts
         // normally, which leaves the version check as the one that refuses.
         json j = json::parse(*joincredential::MarshalBundle(Bundle()));
         j["version"] = 4;
         return Seal(j.dump());
       },
       nullptr, "decrypted credential bundle uses an unsupported version 4"},
      {"no token",
       [&] {
         joincredential::Bundle b = Bundle();
         b.restart_guardrail_token.clear();
         return SealBundle(b);
       },
       nullptr, "credential bundle is incomplete"},
      {"an unpinned CA",
       [&] {
         joincredential::Bundle b = Bundle();
         b.colony_ca = CASection();
         // Only the pinned value is cleared; the CA's own fingerprint is still there. This shows
         // that a fingerprint sent along with the CA does not replace one compared by hand.
         b.colony_ca->pinned_fingerprint.clear();
         return SealBundle(b);
       },
       nullptr, "the Colony's CA came with no pinned fingerprint, so it cannot be trusted"},
      {"a different peer_api_key",
       [&] {
         // The bundle also brings a CA and an integration, which are written before the keys. A
         // conflict found late would leave them on disk, and the file listing would show it.
         joincredential::Bundle b = Bundle();
         b.colony_ca = CASection();
         b.integration = joincredential::Integration{.cloudflare_token = "cf"};
         return SealBundle(b);
       },
       [&] {
         // The same configuration as in SetUp plus a conflicting key, so the TLS key can still be
         // read and decryption succeeds before the conflict is met.
         Write(etc("keeperd.json"),
               json{{"node_id", "comb2"}, {"tls_cert", etc("tls/server.pem")}, {"tls_key", etc("tls/server.key")},
                    {"peer_api_key", "vk1_other"}}
                   .dump(),
               0600);
       },
       "keeperd.json already has a different peer_api_key; refusing to replace it"},
      {"a different manager_api_key", [&] { return SealBundle(Bundle()); },
       [&] { Write(etc("frontend.json"), json{{"manager_api_key", "vk1_other"}}.dump(), 0600); },
       "frontend.json already has a different manager_api_key; refusing to replace it"},
      {"a 0640 token", [&] { return SealBundle(Bundle()); },
       [&] { Write(etc("restart-guardrail-token"), std::string(kToken) + "\n", 0640); },
       "refusing to use " + etc("restart-guardrail-token") + " with mode 0640; set it to 0600 by hand"},
      {"a symlinked token", [&] { return SealBundle(Bundle()); },
       [&] {
         // The target has the right token and mode 0600, so the link itself is the one thing left
         // to refuse.
         Write(etc("real-token"), std::string(kToken) + "\n", 0600);
         ASSERT_EQ(::symlink(etc("real-token").c_str(), etc("restart-guardrail-token").c_str()), 0);
       },
       "refusing to use " + etc("restart-guardrail-token") + " because it is not a regular file"},
      {"a different token",
       [&] {
         // A CA is included so that the case also proves the token is checked before the CA is
         // written.
         joincredential::Bundle b = Bundle();
         b.colony_ca = CASection();
         return SealBundle(b);
       },
       [&] { Write(etc("restart-guardrail-token"), "another\n", 0600); },
       "this Comb already has a different restart-guardrail token; it was left unchanged and no credentials were "
       "installed"},
      {"a different CA",
       [&] {
         joincredential::Bundle b = Bundle();
         b.colony_ca = CASection();
         return SealBundle(b);
       },
       [&] {
         std::filesystem::create_directories(etc("ca"));
         // The serving certificate stands in as a well-formed certificate that differs from the
         // Colony's, so the refusal is about identity and not about unreadable PEM.
         Write(etc("ca/ca.pem"), serving_cert_, 0644);
       },
       "installing the Colony CA: this Comb already holds a different Colony CA at " + etc("ca/ca.pem")},
      {"an existing Cloudflare token",
       [&] {
         // No CA section is present, which shows that the integration is checked on its own and
         // not as part of the CA steps.
         joincredential::Bundle b = Bundle();
         b.integration = joincredential::Integration{.cloudflare_token = "cf"};
         return SealBundle(b);
       },
       [&] {
         std::filesystem::create_directories(etc("acme"));
         Write(etc("acme/cloudflare-token"), "old\n", 0600);
       },
       "installing the provisioned certificate integration: this Comb already has a Cloudflare token at " +
           etc("acme/cloudflare-token")},
      {"an existing raft.key",
       [&] {
         // Only raft.key exists beforehand. Either file of the pair is enough to refuse, even when
         // the other is absent.
         joincredential::Bundle b = Bundle();
         b.colony_ca = CASection();
         return SealBundle(b);
       },
       [&] { Write(etc("raft.key"), "old\n", 0600); },
       "installing the raft transport leaf: colonyleafinstall: " + etc("raft.key") + " already exists"},
  };
  // The cases share one fixture, so each must leave etc as it found it. Otherwise a leftover token
  // or CA would decide the outcome of the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    // Taken after arrange, so the files a case sets up count as existing and only what Install
    // does is measured.
    const std::vector<std::string> arranged = Files();
    std::map<std::string, std::string> contents;
    for (const auto& f : arranged) {
      // The test follows symbolic links, so the linked token is read through its target.
      // Directories have no contents to compare and are covered by the listing.
      if (std::filesystem::is_regular_file(dir_ + "/etc/" + f)) contents[f] = Read(dir_ + "/etc/" + f);
    }
    core::Error err = Install(c.sealed());
    EXPECT_THAT(err.message(), StartsWith(c.error));
    // The listing catches added or removed files, while the contents compared next catch a file
    // rewritten under the same name.
    EXPECT_EQ(Files(), arranged);
    for (const auto& [f, data] : contents) EXPECT_EQ(Read(dir_ + "/etc/" + f), data) << f;
    // Back to the Comb as it was.
    for (const auto& f : arranged) {
      // The sorted order puts "ca" before "ca/ca.pem", so the child is already gone when its turn
      // comes; remove_all accepts a missing path. A symbolic link is removed itself, without
      // following it.
      if (std::find(before.begin(), before.end(), f) == before.end()) std::filesystem::remove_all(dir_ + "/etc/" + f);
    }
    // keeperd.json was there from the start, so the cleanup above keeps it even after a case has
    // changed it. It is written back in every round.
    Write(etc("keeperd.json"),
          json{{"node_id", "comb2"}, {"tls_cert", etc("tls/server.pem")}, {"tls_key", etc("tls/server.key")}}.dump(),
          0600);
  }
  // Checked once for all cases, since the runner collects calls across them: no refusal may lead
  // to a restart.
  EXPECT_TRUE(runner_.CallLines().empty());
}

TEST_F(JoinInstall, TheSameTokenWithBlankLinesIsKeptAndTheRestIsInstalled) {
  // The extra newlines do not make it a different token. The later check expects all three of
  // them, which shows that an equal token is left alone and not rewritten in its usual form.
  Write(etc("restart-guardrail-token"), std::string(kToken) + "\n\n\n", 0600);
  // An equal key already in frontend.json is accepted, so an installation that stopped halfway can
  // be run again.
  Write(etc("frontend.json"), json{{"manager_api_key", kPeerKey}}.dump(), 0600);
  ExpectRestarts();
  ASSERT_FALSE(Install(SealBundle(Bundle())));
  EXPECT_EQ(Read(etc("restart-guardrail-token")), std::string(kToken) + "\n\n\n");
  EXPECT_EQ(json::parse(Read(etc("keeperd.json")))["peer_api_key"], kPeerKey);
  // The plain bundle has no CA section, and in that case the CA directory is not even created.
  EXPECT_FALSE(std::filesystem::exists(etc("ca")));
}

TEST_F(JoinInstall, AFailedKeeperdRestartNamesItAndLeavesTheFrontEnd) {
  // Only the keeperd restart is scripted, and it fails. The credentials are already written at
  // that point, so the error reports an incomplete finish and not a refusal.
  runner_.Expect({"service", "varnel_keeperd", "restart"}, {.exit_code = 1, .err = "no such service"});
  core::Error err = Install(SealBundle(Bundle()));
  // Compared in full, which also shows that the service command's own error output is not part of
  // the message.
  EXPECT_EQ(err.message(),
            "credentials were written, but restarting varnel_keeperd failed; restart it manually before relying on "
            "Colony forwarding or restart-guardrail confirmations");
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"service varnel_keeperd restart"});
}

TEST_F(JoinInstall, RootAndInputChecksComeFirst) {
  // "x" is no valid bundle, so the root message proves that the user id is checked before the
  // input is looked at.
  env_.euid = [] { return uid_t{1000}; };
  EXPECT_EQ(Install("x").message(),
            "installing join credentials writes root-owned files; rerun this command from a root shell");
  env_.euid = [] { return uid_t{0}; };
  EXPECT_THAT(Install("").message(), StartsWith("the Colony approved this join but returned no sealed credential"));
  // A key that is not the certificate's.
  Write(etc("tls/server.key"), tc::PKCS8PEM(tc::ECKey("P-256")), 0600);
  // The bundle is sealed to the original certificate, which is still in place, but the key file
  // now holds a fresh key. The mismatch is reported as such and not as a failed authentication.
  EXPECT_EQ(Install(SealBundle(Bundle())).message(),
            "decrypting credentials for this Comb: joincredential: certificate and private key do not match");
}

TEST(LocalIdentity, FlagsConfigurationAndRefusals) {
  const std::string dir = core::testutil::TempDir("joinid");
  const std::string tallyd = dir + "/tallyd.json";
  // The spaces around comb2 are deliberate: the expected node_id below is the trimmed one.
  ASSERT_FALSE(core::WriteFileAtomic(tallyd, R"({"node_id":" comb2 ","raft_bind":"10.0.0.2:17600"})", 0600));
  auto id = localJoinIdentity("", "", tallyd);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->node_id, "comb2");
  EXPECT_EQ(id->raft_bind, "10.0.0.2:17600");
  // With both flags given, the file's values lose, although the file still has to load.
  id = localJoinIdentity("other", "1.2.3.4:1", tallyd);
  EXPECT_EQ(id->node_id, "other");
  EXPECT_EQ(id->raft_bind, "1.2.3.4:1");
  // A repeated node_id makes the file fail to load. Both flags are passed, so the error shows that
  // they do not spare the caller a sound tallyd.json.
  ASSERT_FALSE(core::WriteFileAtomic(tallyd, R"({"node_id":"a","node_id":"b"})", 0600));
  EXPECT_THAT(localJoinIdentity("x", "y:1", tallyd).error().message(),
              StartsWith("reading this Comb's own tallyd configuration: "));
  // The file loads but has no node_id, so this refusal comes from the check for an empty value and
  // not from reading.
  ASSERT_FALSE(core::WriteFileAtomic(tallyd, R"({"raft_bind":"10.0.0.2:17600"})", 0600));
  EXPECT_THAT(localJoinIdentity("", "", tallyd).error().message(),
              StartsWith("this Comb's own configuration names no node_id"));
  std::filesystem::remove_all(dir);
}

TEST(LocalCertificates, ReadFromTheFilesThemselves) {
  const std::string dir = core::testutil::TempDir("joincerts");
  tc::Key key = tc::ECKey("P-256");
  tc::Spec spec{.key = key};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  tc::Issued serving = tc::Make(spec);
  tc::Issued raft = tc::Make(spec);
  // The serving certificate lies between junk text and a second certificate. The reader must skip
  // the first and ignore the last, so the fingerprint and PEM below have to be those of the
  // serving certificate alone.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/s.pem", "junk\n" + serving.pem + raft.pem, 0644));
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/r.pem", raft.pem, 0644));
  // A private key comes before a valid certificate. As the first block is taken whatever its type,
  // the certificate behind it is not looked for.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/keyfirst.pem", tc::PKCS8PEM(key) + serving.pem, 0644));
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/keeperd.json", json{{"tls_cert", dir + "/s.pem"}}.dump(), 0600));
  // A blank path counts as not set, so one certificate is returned and there is no error.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/tallyd.json", json{{"raft_tls_cert", " "}}.dump(), 0600));
  auto certs = localCertificates(dir + "/keeperd.json", dir + "/tallyd.json");
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].label, "tls_cert");
  EXPECT_EQ((*certs)[0].fingerprint, hostcert::Fingerprint(serving.der));
  EXPECT_EQ((*certs)[0].pem, serving.pem);
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/tallyd.json", json{{"raft_tls_cert", dir + "/r.pem"}}.dump(), 0600));
  certs = localCertificates(dir + "/keeperd.json", dir + "/tallyd.json");
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[1].label, "raft_tls_cert");
  EXPECT_EQ((*certs)[1].fingerprint, hostcert::Fingerprint(raft.der));
  // The serving certificate is still readable here, yet the call fails: a Raft certificate that is
  // named must be usable.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/tallyd.json", json{{"raft_tls_cert", dir + "/gone.pem"}}.dump(), 0600));
  EXPECT_THAT(localCertificates(dir + "/keeperd.json", dir + "/tallyd.json").error().message(),
              StartsWith("raft_tls_cert is set to \"" + dir + "/gone.pem\", which cannot be read: "));

  // One case for each refusal, in the order the reader meets them: blank path, unreadable file, no
  // PEM block, block that does not parse. The path with a trailing space names a file that does
  // not exist, because the path is not trimmed.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "tls_cert is not set, so this Comb holds no certificate to advertise"},
      {dir + "/s.pem ", "tls_cert is set to \"" + dir + "/s.pem \", which cannot be read: "},
      {dir + "/keeperd.json", "tls_cert is set to \"" + dir + "/keeperd.json\", which does not contain a PEM certificate"},
      {dir + "/keyfirst.pem", "tls_cert is set to \"" + dir + "/keyfirst.pem\", whose certificate does not parse: "},
  };
  for (const Case& c : cases) {
    auto got = readLocalCertificate("tls_cert", c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
  }
  std::filesystem::remove_all(dir);
}

// ---- The prepared certificate. --------------------------------------------------------------------

class PreparedInstall : public JoinInstall {
 protected:
  // Adds a second, unrelated key pair to the base fixture. The first pair stays on disk as the
  // serving pair, both to open the delivery and to be replaced by it.
  void SetUp() override {
    JoinInstall::SetUp();
    tc::Key key = tc::ECKey("P-256");
    tc::Spec spec{.key = key, .subject = {{"CN", "comb2.example.org"}}};
    spec.not_before = tc::At("2020-01-01T00:00:00Z");
    spec.not_after = tc::At("2040-01-01T00:00:00Z");
    // Upper case here against a lower-case FQDN in the delivery: the successful installation shows
    // that letter case does not matter when the name is matched.
    spec.dns = {"COMB2.example.org"};
    tc::Issued issued = tc::Make(spec);
    prepared_cert_ = issued.pem;
    prepared_key_ = tc::PKCS8PEM(key);
    fingerprint_ = hostcert::Fingerprint(issued.der);
  }
  // Seals the prepared key to the current serving certificate, as the Colony would. Sealing also
  // succeeds for a name the certificate does not cover, so such a delivery is refused only when it
  // is opened.
  PreparedDelivery Delivery(const std::string& fqdn = "comb2.example.org") {
    certreservation::Reservation r{.reservation_id = "res-1", .fqdn = fqdn, .fingerprint = fingerprint_,
                                   .certificate_pem = prepared_cert_};
    auto sealed = certreservation::SealDelivery(&r, kRequest, "comb2", serving_cert_, prepared_key_,
                                                std::chrono::system_clock::now());
    EXPECT_TRUE(sealed.ok()) << sealed.error().message();
    return {.sealed = sealed.ok() ? *sealed : "", .reservation_id = "res-1", .request_id = kRequest,
            .fingerprint = fingerprint_, .fqdn = fqdn};
  }
  // Hides the base fixture's Install, so in these tests the plain name means the prepared
  // certificate and not the credential bundle.
  core::Result<preparedInstallResult> Install(const PreparedDelivery& d) {
    // The closure reads env_ when it is called, so a test can change the user id after building
    // its delivery.
    return installPreparedCertificateWith(d, cert_, [this] { return checkRootForPreparedInstall(env_); },
                                          etc("keeperd.json"));
  }
  std::string prepared_cert_, prepared_key_, fingerprint_;
};

TEST_F(PreparedInstall, ReplacesTheServingPairAndKeepsACopyUnderItsName) {
  auto got = Install(Delivery());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->FQDN, "comb2.example.org");
  EXPECT_EQ(got->Fingerprint, fingerprint_);
  EXPECT_FALSE(got->BootstrapRetired);
  EXPECT_EQ(Read(etc("tls/server.pem")), prepared_cert_);
  EXPECT_EQ(Read(etc("tls/server.key")), prepared_key_);
  EXPECT_EQ(Mode(etc("tls/server.pem")), 0644);
  EXPECT_EQ(Mode(etc("tls/server.key")), 0600);
  // The copy takes its name from the FQDN and is stored beside the serving pair, with the endings
  // .crt and .key.
  EXPECT_EQ(Read(etc("tls/comb2.example.org.crt")), prepared_cert_);
  EXPECT_EQ(Read(etc("tls/comb2.example.org.key")), prepared_key_);
  // The full listing also shows that no staging file is left after the two renames.
  EXPECT_EQ(core::testutil::ListDir(etc("tls")),
            (std::vector<std::string>{"comb2.example.org.crt", "comb2.example.org.key", "server.key", "server.pem"}));
}

TEST_F(PreparedInstall, Refusals) {
  PreparedDelivery lowercase_fp = Delivery();
  std::string lower = fingerprint_;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  lowercase_fp.fingerprint = lower;
  struct Case {
    std::string name;
    PreparedDelivery delivery;
    std::string error;
  } cases[] = {
      // The fingerprint is bound into the seal, so another case of it does not open.
      {"a fingerprint in another case", lowercase_fp,
       "opening the prepared certificate: certreservation: opening the delivery: joincredential: authentication "
       "failed"},
      {"another Comb's name", Delivery("comb3.example.org"),
       "opening the prepared certificate: certreservation: the certificate does not cover the reserved name: "
       "\"comb3.example.org\""},
      {"a name with a slash", Delivery("comb2.example.org/x"),
       "opening the prepared certificate: certreservation: the certificate does not cover the reserved name"},
  };
  // In each case opening the delivery fails, before a name is compared with the node id or a file
  // is replaced. The old pair is therefore checked after every one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Install(c.delivery);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith(c.error));
    EXPECT_EQ(Read(etc("tls/server.pem")), serving_cert_);
    EXPECT_EQ(Read(etc("tls/server.key")), serving_key_);
  }
  // Set last because it would mask the other refusals: the root check comes before the delivery is
  // opened.
  env_.euid = [] { return uid_t{1}; };
  EXPECT_EQ(Install(Delivery()).error().message(),
            "installing a prepared certificate writes root-owned files; rerun this command from a root shell");
}

// Acceptance is an empty error, hence EXPECT_FALSE. A blank name gets its own message, while
// "comb3.example.org" is refused because it does not contain "comb2".
TEST(PreparedName, SubstringOfTheNodeIdIgnoringCase) {
  EXPECT_FALSE(checkPreparedNameMatchesThisComb("COMB1.example.org", "comb1"));
  EXPECT_FALSE(checkPreparedNameMatchesThisComb("comb10.example.org", "comb1"));
  EXPECT_EQ(checkPreparedNameMatchesThisComb(" ", "comb1").message(), "the prepared certificate names no FQDN");
  EXPECT_EQ(checkPreparedNameMatchesThisComb("comb3.example.org", "comb2").message(),
            "the prepared certificate covers \"comb3.example.org\", which is not this Comb's name (comb2). It was "
            "prepared for a different Comb.");
}

TEST(PreparedPair, AKeyThatCannotBePutInPlaceRestoresTheOldCertificate) {
  const std::string dir = core::testutil::TempDir("preparedpair");
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/server.pem", "OLD CERT", 0644));
  // A directory at the key's path: the key is staged, but its rename fails.
  ASSERT_EQ(::mkdir((dir + "/server.key").c_str(), 0700), 0);
  // The child keeps the directory from being empty, so it can be neither renamed over nor removed
  // with a plain rmdir.
  ASSERT_EQ(::mkdir((dir + "/server.key/x").c_str(), 0700), 0);
  core::Error err = installPreparedPairAt(dir + "/server.pem", dir + "/server.key", "NEW CERT", "NEW KEY");
  EXPECT_THAT(err.message(), StartsWith("installing the prepared private key: rename "));
  // The certificate is renamed before the key, so it had already been replaced when the key
  // failed. Finding the old text proves that it was put back.
  EXPECT_EQ(*core::ReadFile(dir + "/server.pem"), "OLD CERT");
  // Neither staged files nor a saved certificate may remain after the failure.
  EXPECT_EQ(core::testutil::ListDir(dir), (std::vector<std::string>{"server.key", "server.pem"}));
  // With no certificate before, the new one is taken away again.
  ASSERT_EQ(::unlink((dir + "/server.pem").c_str()), 0);
  // The key's path is still blocked, but now there is no earlier certificate to restore. Leaving
  // the new one would pair it with no key, so the listing must show the directory alone.
  err = installPreparedPairAt(dir + "/server.pem", dir + "/server.key", "NEW CERT", "NEW KEY");
  EXPECT_TRUE(err);
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"server.key"});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::joininstall
