// Rows 1 to 3 over keeperd.json and tallyd.json fixtures in a scratch root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/install/install_testing.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

const core::Context kCtx = core::Context::Background();
// Written out instead of taken from the constants the probes use, so a changed path there makes
// these tests fail.
const std::string K = "/usr/local/etc/varnel/keeperd.json";
const std::string T = "/usr/local/etc/varnel/tallyd.json";

// Gives each test its own scratch tree and points the probes at it. The file root is one value for
// the whole process, so two of these tests cannot run side by side in threads, and TearDown must
// put it back for the tests that follow.
class ConfigRows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::testutil::TempDir("install");
    // A true result means an error here, as it does for WriteFileAtomic in Put. The directory has
    // to exist before Put can write into it.
    ASSERT_FALSE(core::MakeDirs(root_ + "/usr/local/etc/varnel", 0755));
    testing::SetFileRoot(root_);
  }
  void TearDown() override { testing::SetFileRoot(""); }
  // Takes the path without the scratch root, the same form the probes' messages show. A failed
  // ASSERT leaves only this helper, so the test body would still go on.
  void Put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(core::WriteFileAtomic(root_ + path, text, 0644));
  }
  // The three probes ignore the context, the runner and the options, so defaults are enough.
  Result Probe(ProbeFunc f) { return f(kCtx, runner_, Options{}); }

  std::string root_;
  core::ScriptedRunner runner_;  // rows 1 to 3 run no tool: any call fails the row
};

TEST_F(ConfigRows, NodeID) {
  struct Case {
    const char* keeperd;  // nullptr: no file
    const char* status;
    std::string detail;
  } cases[] = {
      {nullptr, "ok", K + " does not exist yet, so no node_id has been written to check"},
      {R"({"node_id": "<node-id>"})", "misconfigured",
       "node_id in " + K +
           " is the unsubstituted sample placeholder \"<node-id>\" - raft identity is committed on first start and "
           "cannot be corrected afterwards"},
      {R"({"node_id": ""})", "ok", "node_id is absent or empty in " + K + ", so keeperd falls back to this host's name (gethostname(3))"},
      {R"({"rpc_addr": ":17700"})", "ok", "node_id is absent or empty in " + K + ", so keeperd falls back to this host's name (gethostname(3))"},
      // Lenient: a repeated key is no error, the last one counts.
      {R"({"node_id": "<x>", "node_id": "node1"})", "ok", "node_id is \"node1\""},
      {R"({"node_id": "a<b>"})", "ok", "node_id is \"a<b>\""},
  };
  // The file of the case before is removed first, or a nullptr case would read it. When there is
  // none, unlink fails and that is ignored.
  for (const auto& c : cases) {
    ::unlink((root_ + K).c_str());
    if (c.keeperd != nullptr) Put(K, c.keeperd);
    Result r = Probe(probeKeeperdNodeID);
    EXPECT_EQ(r.ID, "keeperd-node-id");
    EXPECT_EQ(r.Status, c.status) << (c.keeperd ? c.keeperd : "(none)");
    EXPECT_EQ(r.Detail, c.detail);
    if (r.Status == "misconfigured") {
      // rfind from position 0 finds the text only at the very start, so this is a starts-with
      // test. With the ending below it fixes both ends of the hint and leaves the middle free.
      EXPECT_EQ(r.FixHint.rfind("edit " + K + " and set \"node_id\" to this node's own stable id (e.g. \"node1\"), or "
                                "delete the key entirely so keeperd falls back to", 0), 0u) << r.FixHint;
      EXPECT_TRUE(r.FixHint.ends_with("- Varnel will not choose a raft node id on an operator's behalf"));
    } else {
      EXPECT_EQ(r.FixHint, "");
    }
  }
}

TEST_F(ConfigRows, BadKeeperdJSONIsUnknownInEveryRow) {
  // Cut off after the colon, so the parser itself fails, before any key is looked up.
  Put(K, "{\"node_id\": ");
  // No tallyd.json exists here, so probeTransportEncryption passes its first file and gets its
  // error from keeperd.json like the other two.
  for (ProbeFunc f : {ProbeFunc(probeKeeperdNodeID), ProbeFunc(probeTransportEncryption), ProbeFunc(probeTLSDirOldLocation)}) {
    Result r = Probe(f);
    EXPECT_EQ(r.Status, "unknown") << r.ID;
    // The library's prefix spells it parse_error, with an underscore, so finding it with a space
    // shows that the readable part of the message was kept.
    EXPECT_NE(r.Detail.find("parse error"), std::string::npos) << r.Detail;
    EXPECT_EQ(r.FixHint, "fix the JSON in " + K + " - keeperd loads the same file and will not start on it either");
  }
  // A wanted key of the wrong type is a decoding error too; an unwanted one is not read.
  Put(K, R"({"node_id": 7, "tls_cert": "/usr/local/etc/varnel/tls/cert.pem"})");
  EXPECT_EQ(Probe(probeKeeperdNodeID).Status, "unknown");
  // The same file is fine for this row, because its peek asks for tls_cert alone and never sees
  // the bad node_id.
  EXPECT_EQ(Probe(probeTLSDirOldLocation).Status, "ok");
  // Well-formed JSON, but an array at the top is not a configuration object.
  Put(K, "[1, 2]");
  EXPECT_EQ(Probe(probeKeeperdNodeID).Status, "unknown");
}

TEST_F(ConfigRows, UnreadableFileIsUnknown) {
  if (::geteuid() == 0) {
    // Root reads any mode; a directory in the file's place fails the read instead.
    ASSERT_EQ(::mkdir((root_ + K).c_str(), 0755), 0);
  } else {
    Put(K, "{}");
    ASSERT_EQ(::chmod((root_ + K).c_str(), 0), 0);
  }
  Result r = Probe(probeKeeperdNodeID);
  EXPECT_EQ(r.Status, "unknown");
  // Only the path is searched for: the file is read under the scratch root, and the rest of the
  // message is the system's.
  EXPECT_NE(r.Detail.find(K), std::string::npos) << r.Detail;
  // This row words its own hint, with a sentence about node_id added; the transport row below uses
  // the shared, shorter one.
  EXPECT_EQ(r.FixHint, "make " + K + " readable by this user, then re-run - Varnel will not report a node_id it could not read");
  r = Probe(probeTransportEncryption);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.FixHint, "make " + K + " readable by this user, then re-run");
}

TEST_F(ConfigRows, TransportEncryption) {
  const std::string tallydOff = "tallyd's Raft transport (" + T +
                                ": raft_tls_enabled is false) - cluster state, forwarded credentials and the data "
                                "they describe travel in cleartext between Combs; see ADR-0078";
  const std::string keeperdOff = "keeperd's peer-forwarding transport (" + K +
                                 ": peer_tls is false) - peer keeperd calls run over plaintext; keeperd refuses to "
                                 "forward any call carrying an API key or restart-guardrail token over it, but other "
                                 "forwarded calls travel unencrypted";
  const std::string fault = "tallyd will refuse to start (" + T +
                            ": raft_tls_enabled is on by default, and raft_tls_cert, raft_tls_key and raft_tls_ca "
                            "are not all set)";
  // The three files need not exist, since the probe only asks whether each path is non-empty.
  const char* full = R"({"raft_tls_cert": "/c", "raft_tls_key": "/k", "raft_tls_ca": "/a"})";
  // The fifth case has both a tallyd fault and a peer_tls opt-out, and expects the fault alone.
  // The last shows that an empty object is a fault, because raft TLS counts as on when its key is
  // absent. Where both transports are off, tallyd's text comes first, joined by "; ".
  struct Case {
    const char *tallyd, *keeperd;
    const char* status;
    std::string detail;
  } cases[] = {
      {nullptr, nullptr, "ok",
       "raft TLS is on and peer TLS is on: both inter-host transports this host configures are encrypted"},
      {full, R"({"peer_tls": true})", "ok",
       "raft TLS is on and peer TLS is on: both inter-host transports this host configures are encrypted"},
      {R"({"raft_tls_enabled": false})", R"({"peer_tls": false})", "informational",
       "this host has an inter-host transport turned off explicitly: " + tallydOff + "; " + keeperdOff},
      {full, R"({"peer_tls": false})", "informational",
       "this host has an inter-host transport turned off explicitly: " + keeperdOff},
      {R"({"raft_tls_enabled": true, "raft_tls_cert": "/c"})", R"({"peer_tls": false})", "misconfigured", fault},
      {"{}", nullptr, "misconfigured", fault},
  };
  // Both files go before each case, so a nullptr means missing and not left over.
  for (const auto& c : cases) {
    ::unlink((root_ + T).c_str());
    ::unlink((root_ + K).c_str());
    if (c.tallyd != nullptr) Put(T, c.tallyd);
    if (c.keeperd != nullptr) Put(K, c.keeperd);
    Result r = Probe(probeTransportEncryption);
    EXPECT_EQ(r.ID, "transport-encryption");
    EXPECT_EQ(r.Status, c.status) << (c.tallyd ? c.tallyd : "-") << " " << (c.keeperd ? c.keeperd : "-");
    EXPECT_EQ(r.Detail, c.detail);
  }
  // A bad K ends the probe even after a fault in T.
  Put(T, "{}");
  Put(K, "not json");
  Result r = Probe(probeTransportEncryption);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.FixHint, "fix the JSON in " + K + " - keeperd loads the same file and will not start on it either");
  // Both files are bad now, as keeperd.json still holds "not json". tallyd.json is read first, so
  // the hint names that one. The string "no" is not taken for false.
  Put(T, R"({"raft_tls_enabled": "no"})");
  r = Probe(probeTransportEncryption);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.FixHint, "fix the JSON in " + T + " - tallyd loads the same file and will not start on it either");
}

TEST_F(ConfigRows, TLSDirOldLocation) {
  struct Case {
    const char* keeperd;
    const char* status;
    std::string detail;
  } cases[] = {
      {nullptr, "ok", K + " does not exist yet, so there is no tls_cert to check"},
      {"{}", "ok", "tls_cert is not set in " + K},
      {R"({"tls_cert": "/usr/local/etc/varnel-tls/cert.pem"})", "misconfigured",
       "tls_cert in " + K +
           " is still \"/usr/local/etc/varnel-tls/cert.pem\", under the pre-issue-#99 default directory rather than "
           "/usr/local/etc/varnel/tls"},
      // The closing slash is part of the prefix.
      {R"({"tls_cert": "/usr/local/etc/varnel-tls2/cert.pem"})", "ok",
       "tls_cert is \"/usr/local/etc/varnel-tls2/cert.pem\", not under the old /usr/local/etc/varnel-tls/"},
  };
  for (const auto& c : cases) {
    ::unlink((root_ + K).c_str());
    if (c.keeperd != nullptr) Put(K, c.keeperd);
    Result r = Probe(probeTLSDirOldLocation);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Detail, c.detail);
    // A hint must be there exactly when the row is not ok.
    EXPECT_EQ(r.FixHint.empty(), r.Status == "ok");
  }
}

}  // namespace
}  // namespace varnel::install
