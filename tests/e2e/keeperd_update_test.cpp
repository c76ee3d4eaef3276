// A controlled update across three Combs whose tallyd and keeperd both run as rc.d services, with
// peer TLS and the Colony's restart-guardrail token: the fenced operation through a follower, and
// a keeperd restarted inside it that confirms its own step. A keeperd restart starts the Colony's
// 600 s cooldown for varnel_keeperd, so the lab restarts one keeperd only.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/core/atomic_file.h"
#include "internal/hostcert/evaluate.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Starts a leader and two followers, then drives a controlled update through them by JSON calls
// and checks both the answers and what is left behind: log lines, marker file, lease and recorded
// steps. The answer to an acquire supplies the fence that later calls must present, and a handover
// yields a new one that replaces it. Two further cases build on the same start-up: one swaps
// installed programs for scripts to see how running and on-disk builds are judged, the other has
// the leader seal the token to a pinned certificate and opens the result with an outside script.
constexpr char kToken[] = "guardrail-token-0123456789abcdef";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";
constexpr char kMarker[] = "/var/db/varnel/guardrail/keeperd-restart-handoff.json";
constexpr char kKeeperdLog[] = "/var/log/varnel/keeperd.log";

// The fixture brings the Colony up and wraps the calls the cases share. Its helpers that return a
// value use EXPECT, because gtest's ASSERT macros only compile in functions returning void.
class KeeperdUpdateTest : public KeeperdLabTest {
 protected:
  // The order matters: comb1 must lead before the others are added as voters, and a Comb's keeperd
  // starts only once its own tallyd reports comb1 as leader and three servers.
  void StartColony() {
    StartLab(combs_);
    MakeCertificates();
    for (const auto& c : combs_) {
      ASSERT_TRUE(lab_->WriteFile(c, kTokenFile, std::string(kToken) + "\n", "0600"));
      // Only comb1 starts without await_join; the other two come up waiting until AddVoter brings
      // them in.
      Configure(c, c == "comb1" ? json::object() : json{{"await_join", true}});
      lab_->DefineService(c, {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/varnel/tallyd.log"});
      lab_->DefineService(c, {.name = "varnel_keeperd", .command = kKeeperd, .output = kKeeperdLog});
      auto started = lab_->Shell(c, "sysrc varnel_tallyd_enable=YES varnel_keeperd_enable=YES >/dev/null && "
                                    "service varnel_tallyd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      std::string err;
      ASSERT_TRUE(lab_->WaitSocket(c, kSocket, 30s, &err)) << err;
      // Only comb1 can be awaited here, since comb2 and comb3 are not voters yet; the AddVoter
      // calls below go to comb1 and need it to be leading.
      if (c == "comb1") Await("comb1", [](const json& s) { return s.value("is_leader", false); });
    }
    for (const char* c : {"comb2", "comb3"}) {
      json added = Tallyd("comb1", "AddVoter", {{"id", c}, {"address", Bind(c)}});
      ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    }
    for (const auto& c : combs_) {
      // Both conditions are needed: a Comb may already know the leader while its server list is
      // still short of three.
      Await(c, [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 3; });
      ConfigureKeeperd(c, TLSSettings());
      auto started = lab_->Shell(c, "service varnel_keeperd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      std::string err;
      ASSERT_TRUE(lab_->WaitPort(c, 17700, 30s, &err)) << err << lab_->ReadFile(c, kKeeperdLog);
    }
  }
  // Returns the in-band answer. A refused mutation still has the call code OK and says so through
  // accepted and error, so callers must check accepted themselves.
  json Mutate(const std::string& comb, const json& req) {
    json r = C(comb, kToken, "MutateColonyUpdate", req);
    EXPECT_EQ(r.value("code", ""), "OK") << r.dump();
    return r["response"];
  }
  // Copies the four fields that together identify the holder, from the update of an acquire or
  // handover answer. The update must carry all four, as operator[] on a const json may not be used
  // with a missing key.
  json Fence(const json& update) {
    return {{"operation_id", update["operation_id"]},
            {"holder_node_id", update["holder_node_id"]},
            {"fence_token", update["fence_token"]},
            {"holder_incarnation", update["holder_incarnation"]}};
  }
  // Turns an answer without a lease into a null json, so that is_null() on the result means the
  // lease is free.
  json KeeperdLease(const std::string& comb) {
    json r = Tallyd(comb, "GetRestartLeaseStateLocal", {{"service", "varnel_keeperd"}});
    return r["response"].contains("lease") ? r["response"]["lease"] : json();
  }
  // Meant for failure messages: gtest evaluates what is streamed into an assertion only when it
  // fails, so a passing run does not read the logs.
  std::string Logs() {
    std::string out;
    for (const auto& c : combs_) out += "--- keeperd " + c + "\n" + lab_->ReadFile(c, kKeeperdLog);
    return out;
  }
  // comb1 has to stay first, because StartColony walks this list in order and waits for comb1 to
  // lead before it starts the next Comb.
  std::vector<std::string> combs_ = {"comb1", "comb2", "comb3"};
};

TEST_F(KeeperdUpdateTest, AFencedUpdateThroughAFollowerRestartsAKeeperdThatConfirmsItsOwnStep) {
  StartColony();
  // A failed ASSERT inside StartColony returns from that function only, so the case has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());

  json denied = C("comb2", "-", "MutateColonyUpdate", {{"acquire", {{"operation_id", "op-1"}}}});
  EXPECT_EQ(denied.value("code", ""), "PERMISSION_DENIED") << denied.dump();

  // Acquired through a follower: the leader's keeperd process holds it, whatever the request said.
  json acquired = Mutate("comb2", {{"acquire", {{"operation_id", "op-1"}, {"holder_incarnation", "forged"}}}});
  ASSERT_EQ(acquired.value("accepted", false), true) << acquired.dump() << Logs();
  json update = acquired["update"];
  EXPECT_EQ(update["holder_node_id"], "comb1");
  // The request named "forged" as the incarnation; 32 lower-case hex digits in the answer show
  // that this value was not taken over.
  EXPECT_TRUE(std::regex_match(update.value("holder_incarnation", ""), std::regex("[0-9a-f]{32}"))) << update.dump();
  json fence = Fence(update);

  // This fence has two of the four fields, both correct, and must still be refused with the two
  // absent ones named.
  json partial = Mutate("comb3", {{"advance", {{"fence", {{"operation_id", "op-1"}, {"holder_node_id", "comb1"}}},
                                               {"step", "s0"}}}});
  EXPECT_EQ(partial.value("accepted", false), false);
  EXPECT_EQ(partial["error"],
            "refusing the controlled update: the fence is incomplete, missing fence_token, holder_incarnation - a "
            "fence that names only part of the holder cannot be matched exactly, and a partial match is not a match");

  json step0 = {{"index", 0}, {"step", "s0"}, {"outcome", "confirmed"}, {"detail", "staged"},
                {"evidence", {"sha256 matched"}}, {"node_id", "comb2"}};
  // Sent through comb3 about work on comb2 while comb1 holds the update: the fence decides, not
  // the Comb that is asked.
  json advanced = Mutate("comb3", {{"advance", {{"fence", fence}, {"step", "s0"}, {"target_node_id", "comb2"},
                                                {"step_record", step0}}}});
  ASSERT_EQ(advanced.value("accepted", false), true) << advanced.dump();
  EXPECT_EQ(advanced["update"]["steps"].size(), 1u);
  // step0 was sent without recorded_at_unix, and the answer must not show one either.
  EXPECT_FALSE(advanced["update"]["steps"][0].contains("recorded_at_unix"));

  json second = Mutate("comb1", {{"acquire", {{"operation_id", "op-2"}}}});
  EXPECT_EQ(second.value("accepted", false), false);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the message may vary.
  EXPECT_EQ(second.value("error", "").rfind("AcquireColonyUpdate: controlled update \"op-1\" is already in progress", 0),
            0u)
      << second.dump();

  // The holder cannot restart its own keeperd.
  json self = C("comb2", kToken, "RequestKeeperdRestart", {{"target_node_id", "comb1"}, {"fence", fence}, {"step", "s1"}});
  EXPECT_EQ(self["response"].value("accepted", false), false);
  EXPECT_EQ(self["response"]["target_node_id"], "comb1");
  EXPECT_EQ(self["response"].value("error", "").rfind("refusing to restart comb1's keeperd: that Comb is the holder", 0),
            0u)
      << self.dump();
  // The refusal has to come before a lease is taken, or the restart of comb3 below would find it
  // occupied.
  EXPECT_TRUE(KeeperdLease("comb1").is_null());

  // comb3's keeperd, asked through comb2: the lease, the marker and a restart through rc.d.
  auto version = lab_->Exec("comb3", {kKeeperd, "-version"});
  std::smatch m;
  // The id is the run of non-blank characters after "build=": from "tallyd build=v0-other
  // commit=x" it is "v0-other".
  ASSERT_TRUE(std::regex_search(version.out, m, std::regex("build=(\\S+)"))) << version.out;
  const std::string build = m[1].str();
  json asked = C("comb2", kToken, "RequestKeeperdRestart", {{"target_node_id", "comb3"}, {"fence", fence}, {"step", "s1"}});
  ASSERT_EQ(asked["response"].value("accepted", false), true) << asked.dump() << Logs();
  // The expected build must equal what comb3's installed program printed for -version above.
  EXPECT_EQ(asked["response"]["issued"]["expected_build"], build);
  EXPECT_EQ(asked["response"]["issued"]["marker_path"], kMarker);
  EXPECT_EQ(asked["response"]["issued"]["node_id"], "comb3");

  // The replacement confirms: the step recorded, the lease free, the marker gone. A "-dirty" build
  // is never confirmed.
  const bool dirty = build.size() > 6 && build.substr(build.size() - 6) == "-dirty";
  const std::string outcome = dirty ? "failed" : "confirmed";
  // The outcome is part of the awaited text, so a step that ends the other way lets the wait run
  // out and then fails below with the logs.
  const std::string line =
      "keeperd: confirming controlled update \"op-1\" step \"s1\" for comb3 (" + outcome + ")";
  for (Patience p; p.More() && lab_->ReadFile("comb3", kKeeperdLog).find(line) == std::string::npos;) {
    std::this_thread::sleep_for(100ms);
  }
  // The loop also ends when its time is up, so the line is looked for once more.
  EXPECT_NE(lab_->ReadFile("comb3", kKeeperdLog).find(line), std::string::npos) << Logs();
  // The marker gets no wait of its own and so must be gone by the time the line is logged, while
  // the lease below is polled. ReadFile gives an empty string for a file it cannot read, which is
  // how absence shows.
  EXPECT_EQ(lab_->ReadFile("comb3", kMarker), "");
  std::vector<std::string> restarted;
  for (const auto& r : lab_->Commands("comb3", "service")) {
    // Matches records of the form service NAME restart; the start calls of StartColony drop out by
    // their third word. What remains must be one restart, of keeperd and not of tallyd.
    if (r.argv.size() == 3 && r.argv[2] == "restart") restarted.push_back(r.argv[1]);
  }
  EXPECT_EQ(restarted, std::vector<std::string>{"varnel_keeperd"});
  for (Patience p; p.More() && !KeeperdLease("comb1").is_null();) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(KeeperdLease("comb1").is_null()) << KeeperdLease("comb1").dump();
  json state = Tallyd("comb1", "GetColonyUpdateStateLocal", {{"operation_id", "op-1"}});
  json steps = state["response"]["active"]["steps"];
  // Two steps: s0 from the advance above and s1, which the restarted keeperd recorded itself.
  ASSERT_EQ(steps.size(), 2u) << state.dump();
  EXPECT_EQ(steps[1]["step"], "s1");
  EXPECT_EQ(steps[1]["outcome"], outcome);
  EXPECT_EQ(steps[1]["node_id"], "comb3");

  // Hand-over, then release under the new fence; the old one no longer matches.
  json handed = Mutate("comb2", {{"handover", {{"from_fence", fence}, {"to_node_id", "comb2"},
                                               {"to_holder_incarnation", "successor"}, {"reason", "sweep ends"}}}});
  ASSERT_EQ(handed.value("accepted", false), true) << handed.dump();
  // This fence was accepted until the handover, so its refusal shows that the change of holder
  // alone made it stale.
  json stale = Mutate("comb1", {{"release", {{"fence", fence}, {"outcome", "confirmed"}, {"detail", "done"}}}});
  EXPECT_EQ(stale.value("accepted", false), false);
  EXPECT_EQ(stale.value("error", "").rfind("refusing to settle the controlled update: ", 0), 0u) << stale.dump();
  // The fence comes from the handover's answer, which names the new holder and carries the fence
  // token now in force.
  json released = Mutate("comb3", {{"release", {{"fence", Fence(handed["update"])}, {"outcome", outcome},
                                                {"detail", "swept"}}}});
  ASSERT_EQ(released.value("accepted", false), true) << released.dump();
  EXPECT_EQ(released["update"]["active"], false);

  // A takeover displaces an active update and says so.
  ASSERT_EQ(Mutate("comb1", {{"acquire", {{"operation_id", "op-2"}}}}).value("accepted", false), true);
  // Without takeover this would meet the same refusal as op-2 did while op-1 was active.
  json took = Mutate("comb2", {{"acquire", {{"operation_id", "op-3"}, {"takeover", true}}}});
  ASSERT_EQ(took.value("accepted", false), true) << took.dump();
  EXPECT_EQ(took["takeover"], true);
  EXPECT_EQ(took["update"]["takeover"], true);
}

// A daemon's program replaced by a script (the link into the build tree removed first, so that
// the build's own binary is never written through it).
void ReplaceProgram(Lab& lab, const std::string& comb, const std::string& path, const std::string& script) {
  // The path must lie in a directory that the Comb gets from its state directory; for other paths
  // HostPath is empty and nothing would be removed. A process already running keeps the program it
  // was started from.
  std::filesystem::remove(lab.HostPath(comb, path));
  ASSERT_TRUE(lab.WriteFile(comb, path, "#!/bin/sh\n" + script + "\n", "0755"));
}

// The build gate inside a Comb: tallyd and keeperd started by rc.d run the builds on disk; an
// installed tallyd with another id is running stale; a keeperd program that reports another id
// than the keeperd it runs makes its own restart step fail.
TEST_F(KeeperdUpdateTest, TheBuildGateInACombJudgesTheRestartedKeeperd) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());
  const std::string driver = detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/buildgate-driver";
  // Runs the driver inside the Comb and indexes its report by service name. Empty output is read
  // as an empty object, since parsing an empty text would throw; the map is then empty, lookups
  // give null and the comparisons fail instead of the case crashing.
  auto gate = [&](const std::string& comb) {
    auto r = lab_->Exec(comb, {driver, comb});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    json report = json::parse(r.out.empty() ? "{}" : r.out);
    std::map<std::string, json> by_name;
    for (const auto& s : report["services"]) by_name[s.value("name", "")] = s;
    return by_name;
  };
  auto version = lab_->Exec("comb1", {kKeeperd, "-version"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(version.out, m, std::regex("build=(\\S+)"))) << version.out;
  const std::string build = m[1].str();
  // The length test keeps size() - 6 from wrapping on short ids and asks for at least one
  // character before the suffix: "a-dirty" has 7, so substr(1) is "-dirty" and it counts.
  const bool dirty = build.size() > 6 && build.substr(build.size() - 6) == "-dirty";
  auto report = gate("comb1");
  EXPECT_EQ(report["tallyd"]["status"], dirty ? "dirty-id-match" : "took-effect") << report["tallyd"].dump();
  EXPECT_EQ(report["tallyd"]["running"], build);
  EXPECT_EQ(report["keeperd"]["status"], dirty ? "dirty-id-match" : "took-effect") << report["keeperd"].dump();
  EXPECT_EQ(report["frontend"]["reason"], "the daemon is not installed in the libexec directory");

  // tallyd is not restarted, so the process still runs the real build while the file on disk now
  // answers v0-other.
  ReplaceProgram(*lab_, "comb1", kTallyd, "echo 'tallyd build=v0-other commit=x'");
  report = gate("comb1");
  EXPECT_EQ(report["tallyd"]["status"], "running-stale") << report["tallyd"].dump();
  EXPECT_EQ(report["tallyd"]["on_disk"], "v0-other");

  // comb3's keeperd program says one build and runs another.
  const std::string real = detail::Env("VARNEL_BINARY_DIR") + "/cmd/keeperd/keeperd";
  // The script answers -version itself and hands other invocations to the real keeperd through
  // exec, with the arguments unchanged. It must be in place before the restart is asked for:
  // v0-wrapper is then expected, but the real build comes up.
  ReplaceProgram(*lab_, "comb3", kKeeperd,
                 "if [ \"$1\" = -version ]; then echo 'keeperd build=v0-wrapper'; exit 0; fi\nexec " + real + " \"$@\"");
  json acquired = Mutate("comb1", {{"acquire", {{"operation_id", "op-1"}}}});
  ASSERT_EQ(acquired.value("accepted", false), true) << acquired.dump();
  json asked = C("comb1", kToken, "RequestKeeperdRestart",
                 {{"target_node_id", "comb3"}, {"fence", Fence(acquired["update"])}, {"step", "s1"}});
  ASSERT_EQ(asked["response"].value("accepted", false), true) << asked.dump() << Logs();
  EXPECT_EQ(asked["response"]["issued"]["expected_build"], "v0-wrapper");
  // The outcome is fixed as failed here, whether or not the build is dirty, because the two ids
  // differ either way.
  const std::string line = "keeperd: confirming controlled update \"op-1\" step \"s1\" for comb3 (failed)";
  for (Patience p; p.More() && lab_->ReadFile("comb3", kKeeperdLog).find(line) == std::string::npos;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(lab_->ReadFile("comb3", kKeeperdLog).find(line), std::string::npos) << Logs();
  json state = Tallyd("comb1", "GetColonyUpdateStateLocal", {{"operation_id", "op-1"}});
  json steps = state["response"]["active"]["steps"];
  // One step only, as this case never sends an advance; the failed confirmation is still recorded,
  // and the marker is still removed.
  ASSERT_EQ(steps.size(), 1u) << state.dump();
  EXPECT_EQ(steps[0]["outcome"], "failed");
  EXPECT_EQ(lab_->ReadFile("comb3", kMarker), "");
}

// Decodes padded base64 and returns an empty string when EVP_DecodeBlock rejects the text, for
// instance when its length is not a multiple of four.
std::string FromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  // EVP_DecodeBlock counts three bytes for every four characters, padding included. For "YQ==" it
  // returns 3, pad is 2, and the resize leaves the single byte "a".
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a byte of 0x80 or more could be negative as a plain char, and the shift
  // would then index before the digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The leader seals its token to a voter's pinned certificate; python3-cryptography opens it with
// the voter's key and the additional data rebuilt from node id, fingerprint and challenge.
TEST_F(KeeperdUpdateTest, AVoterWithItsPinnedCertificateGetsTheTokenSealedToIt) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());
  const std::string dir = gen_.path() + "/member";
  // Self-signed serving pairs that the trust gate accepts: P-256 for comb2, RSA for comb3.
  std::string cmd = "set -e; mkdir -p " + dir + "; cd " + dir + "; ";
  // The key text is pasted after -newkey, so for the EC pair it also carries the option that picks
  // the curve.
  for (auto [comb, key] : {std::pair{"comb2", "ec -pkeyopt ec_paramgen_curve:prime256v1"}, {"comb3", "rsa:2048"}}) {
    cmd += std::string("openssl req -x509 -newkey ") + key + " -nodes -days 2 -subj /CN=" + comb +
           " -addext subjectAltName=DNS:" + comb + ",IP:127.0.0.1 -keyout " + comb + ".key -out " + comb +
           ".pem 2>/dev/null; ";
  }
  // set -e at the head of the command makes a failure for either Comb the exit status, not just
  // one in the last openssl call.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  json cases = json::array();
  for (const char* comb : {"comb2", "comb3"}) {
    const std::string pem = *core::ReadFile(dir + "/" + comb + ".pem");
    auto info = hostcert::Evaluate(pem, hostcert::EvaluateOptions{});
    ASSERT_TRUE(info.ok()) << info.error().message();
    json peer = {{"node_id", comb}, {"comb_name", comb}, {"fingerprint", info->Fingerprint}, {"cert_pem", pem},
                 {"not_after_unix", std::to_string(info->NotAfter.time_since_epoch().count())},
                 {"pinned_at_unix", std::to_string(::time(nullptr))}, {"pinned_by", "e2e"}};
    // The pin goes in through the leader before any credential is asked for, and holds the same
    // certificate and fingerprint that the request and the additional data use below.
    json pinned = Tallyd("comb1", "Apply", {{"command", {{"pin_trusted_peer", {{"peer", peer}}}}}});
    ASSERT_EQ(pinned["response"].value("error", ""), "") << pinned.dump();

    // Each Comb gets its own 64-byte challenge: comb[4] is the digit, so comb2 uses a's and comb3
    // uses b's.
    const std::string challenge(64, comb[4] == '2' ? 'a' : 'b');
    json req = {{"node_id", comb}, {"recipient_tls_certificate_pem", pem}, {"challenge", challenge}};
    json short_challenge = req;
    // 15 bytes is one below the minimum. The other fields stay valid, so only the challenge can
    // cause the refusal.
    short_challenge["challenge"] = std::string(15, 'c');
    json refused = C("comb1", "-", "GetMemberRestartGuardrailCredential", short_challenge);
    EXPECT_EQ(refused["response"].value("error", ""),
              "node_id, a 16-to-256-byte challenge and a valid recipient certificate are required");
    EXPECT_EQ(refused["response"].value("sealed_credential", ""), "");
    // A follower neither fails nor seals: it answers with the leader's address alone, and the
    // caller has to ask there.
    json follower = C("comb3", "-", "GetMemberRestartGuardrailCredential", req);
    EXPECT_EQ(follower["response"].value("error", ""), "");
    EXPECT_EQ(follower["response"].value("leader_hint", ""), RPCAddr("comb1")) << follower.dump();
    EXPECT_EQ(follower["response"].value("sealed_credential", ""), "");

    json sealed = C("comb1", "-", "GetMemberRestartGuardrailCredential", req);
    ASSERT_EQ(sealed["response"].value("error", ""), "") << sealed.dump();
    const std::string envelope = FromBase64(sealed["response"].value("sealed_credential", ""));
    // An envelope that failed to decode would pass this check too; the decryption at the end is
    // what proves the content.
    EXPECT_EQ(envelope.find(kToken), std::string::npos);
    // Must match the sealing side byte for byte, or the envelope does not open. The separators are
    // built as std::string(1, '\0') because appending a "\0" literal would add nothing.
    const std::string aad = std::string("varnel-member-restart-token-v1") + std::string(1, '\0') + comb +
                            std::string(1, '\0') + info->Fingerprint + std::string(1, '\0') + challenge;
    // The additional data travels as hex because it contains NUL bytes. The decoded envelope goes
    // in as it is and so has to be valid UTF-8, as dump() throws on anything else.
    cases.push_back({{"name", comb}, {"envelope", envelope}, {"key_pem", *core::ReadFile(dir + "/" + comb + ".key")},
                     {"aad_hex", Hex(aad)},
                     {"want", std::string(R"({"version":1,"node_id":")") + comb + R"(","challenge":")" + challenge +
                                  R"(","token":")" + kToken + R"("})"}});
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script reads it.
  std::ofstream(dir + "/cases.json") << cases.dump();
  const std::string script = detail::Env("VARNEL_SOURCE_DIR") + "/internal/joincredential/testdata/crosscheck.py";
  const std::string out = dir + "/opened.txt";
  ASSERT_EQ(std::system((Python() + " " + script + " decrypt " + dir + "/cases.json > " + out).c_str()), 0)
      << *core::ReadFile(out);
  std::ifstream opened(out);
  std::string line;
  size_t n = 0;
  for (; std::getline(opened, line); ++n) {
    json got = json::parse(line);
    // Checked before cases[n] is used, in case the script prints more lines than there were cases.
    ASSERT_LT(n, cases.size());
    // Compares the whole plaintext, key order included. The wanted token has no newline, although
    // the token file ends in one.
    EXPECT_EQ(got["plaintext"], cases[n]["want"]) << got.dump();
  }
  // Without this count, a script that printed nothing would pass, since the loop would compare
  // nothing.
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace varnel::e2e
