// Two real tallyds forming a Colony over mutual TLS on Raft leaves that varnelctl colony-ca made:
// the CA and both leaves on comb1, comb2's issued there with --out-dir and copied over.
#include <thread>

#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Has varnelctl on comb1 make the CA and a Raft leaf for each Comb, copies comb2's files across,
// then starts two tallyds configured to use them. comb1 must first lead by itself, since it is the
// one asked to add comb2 as a voter. The test passes once comb2's own status names comb1 as leader
// and lists two servers.
constexpr char kVarnelctl[] = "/usr/local/sbin/varnelctl";
constexpr char kCADir[] = "/usr/local/etc/varnel/ca";
constexpr char kForComb2[] = "/usr/local/etc/varnel/for-comb2";

class VarnelctlRaftCA : public TallydLabTest {};

TEST_F(VarnelctlRaftCA, TwoTallydsOnIssuedLeaves) {
  StartLab({"comb1", "comb2"}, /*netns=*/false);
  std::string err;
  ASSERT_TRUE(lab_->InstallProgram("comb1", kVarnelctl,
                                   detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl", &err))
      << err;
  // A lambda that returns a value cannot use ASSERT macros, so a failing command is only recorded
  // here and the HasFailure check after the three calls stops the test.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kVarnelctl);
    auto r = lab_->Exec("comb1", args);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    return r;
  };
  run({"colony-ca", "init"});
  run({"colony-ca", "issue-raft", "--name", "comb1", "--ip", lab_->Address("comb1")});
  // comb2's leaf has the same file names as comb1's, so it needs a directory of its own.
  run({"colony-ca", "issue-raft", "--out-dir", kForComb2, "--name", "comb2", "--ip", lab_->Address("comb2")});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(lab_->WriteFile("comb2", "/usr/local/etc/varnel/raft.pem", lab_->ReadFile("comb1", std::string(kForComb2) + "/raft.pem")));
  ASSERT_TRUE(lab_->WriteFile("comb2", "/usr/local/etc/varnel/raft.key", lab_->ReadFile("comb1", std::string(kForComb2) + "/raft.key"),
                              "0600"));
  // ca.pem is copied but ca.key is not: comb2 can check its peer's leaf but cannot issue leaves.
  ASSERT_TRUE(lab_->WriteFile("comb2", std::string(kCADir) + "/ca.pem",
                              lab_->ReadFile("comb1", std::string(kCADir) + "/ca.pem")));
  for (const char* comb : {"comb1", "comb2"}) {
    json tls = {{"raft_tls_enabled", true},
                {"raft_tls_cert", "/usr/local/etc/varnel/raft.pem"},
                {"raft_tls_key", "/usr/local/etc/varnel/raft.key"},
                {"raft_tls_ca", std::string(kCADir) + "/ca.pem"}};
    // comb1 has to become leader while alone; comb2 is the one that enters later, through
    // AddVoter.
    if (std::string(comb) == "comb2") tls["await_join"] = true;
    Configure(comb, tls);
  }
  auto t1 = Start("comb1");
  auto status = [&](const std::string& comb) {
    auto r = lab_->Exec(comb, {"/usr/bin/python3", detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/tallyd_client.py",
                               gen_.path(), kSocket, "tok", "Status", "{}"});
    // Empty output becomes {}, whose missing "response" reads as null; await takes null as not
    // ready and asks again.
    return json::parse(r.out.empty() ? "{}" : r.out)["response"];
  };
  auto await = [&](const std::string& comb, auto pred) {
    json last;
    // Polls every 100 ms for up to 60 s; the last status is kept outside the loop for the failure
    // message.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      last = status(comb);
      if (!last.is_null() && pred(last)) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << comb << ": " << last.dump();
    return false;
  };
  ASSERT_TRUE(await("comb1", [](const json& s) { return s.value("is_leader", false); }));
  // With two voters a Raft majority is two, so comb2 is started before it is added.
  auto t2 = Start("comb2");
  auto added = lab_->Exec("comb1", {"/usr/bin/python3", detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/tallyd_client.py",
                                    gen_.path(), kSocket, "tok", "AddVoter",
                                    json{{"id", "comb2"}, {"address", Bind("comb2")}}.dump()});
  ASSERT_EQ(json::parse(added.out)["response"].value("error", ""), "") << added.out << added.err;
  // The servers list is read only after leader_id has matched, so an early status without a leader
  // ends the test there.
  EXPECT_TRUE(await("comb2", [](const json& s) {
    return s.value("leader_id", "") == "comb1" && s["servers"].size() == 2;
  })) << t1->Log() << t2->Log();
}

}  // namespace
}  // namespace varnel::e2e
