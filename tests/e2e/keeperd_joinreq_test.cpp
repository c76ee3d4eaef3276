// A standalone Comb made a joiner of a two-Comb Colony: real tallyd (the joiner's as the rc.d
// service varnel_tallyd, reset for real), keeperd serving TLS, the trust store and the peer CA
// file, the join request, its first code and second PIN, and the two-person approval, driven
// from Python gRPC on both sides.
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <thread>

#include <openssl/evp.h>

#include "internal/apikey/apikey.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/joincredential/joincredential.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Two distinct admin keys, so that each approval of the join request can be traced to its own key
// id, key-k1 or key-k2.
const std::string kK1 = std::string(apikey::kPrefix) + "admin1-admin1-admin1-admin1-admin1-admin1-ad";
const std::string kK2 = std::string(apikey::kPrefix) + "admin2-admin2-admin2-admin2-admin2-admin2-ad";
const std::string kPeer = std::string(apikey::kPrefix) + "peer-peer-peer-peer-peer-peer-peer-peer-peer-";
constexpr char kPeerCA[] = "/usr/local/etc/varnel/peer-ca.pem";
constexpr char kStore[] = "/usr/local/etc/varnel/join-authorizations.json";
// Matched as one exact string: the test waits for it in comb1's log and later counts it, so any
// change to keeperd's wording breaks both checks.
constexpr char kEmptyStoreLine[] =
    "keeperd: peer CA write: peerca: the peer trust store is empty; an empty bundle is not a trust set, so it is not "
    "published over a file that has one - pin the members' certificates to backfill this Colony; "
    "/usr/local/etc/varnel/peer-ca.pem is left exactly as it is, and peer TLS keeps using the trust already in it";
// Compared exactly: the test sends it with one trailing blank and expects a refusal that quotes
// the blank.
constexpr char kPhrase[] = "izo-mhwroqh-lt-mvhkrh";
// Written to each Comb's token file with a trailing newline, yet expected in the joiner's
// credentials without it.
constexpr char kToken[] = "guardrail-token-0123456789abcdef";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";

// Standard base64 with padding, as the JSON form of bytes carries them.
std::string Base64Decode(const std::string& text) {
  // Every 4 characters decode to at most 3 bytes; the 3 extra bytes are slack. For 8 characters
  // the buffer is 9 bytes and the decoder fills 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
  // '='. "QQ==" returns 3, has two pads, and leaves the single byte "A".
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Fixture for one long scenario: StartCombs brings up the Colony and the standalone Comb, Pin and
// Convert wrap the calls that are repeated with varied arguments, and the remaining helpers read
// logs, recorded commands and certificates for the checks.
class KeeperdJoinRequestTest : public KeeperdLabTest {
 protected:
  // comb1 leads comb2; comb3 runs a one-node Colony of its own as the rc.d service.
  void StartCombs() {
    StartLab({"comb1", "comb2", "comb3"});
    MakeCertificates();
    StartTallydColony({"comb1", "comb2"});
    // No await_join here, unlike a joiner: comb3 must lead a Colony of its own so that the
    // conversion has raft state to reset.
    Configure("comb3");
    // Run through rc.d so that the stops made during a conversion appear as service commands,
    // which TallydStops counts.
    lab_->DefineService("comb3", {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/tallyd.log"});
    auto started = lab_->Shell("comb3", "sysrc varnel_tallyd_enable=YES >/dev/null && service varnel_tallyd start");
    ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
    std::string err;
    ASSERT_TRUE(lab_->WaitSocket("comb3", kSocket, 30s, &err)) << err;
    Await("comb3", [](const json& s) { return s.value("is_leader", false); });
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      ASSERT_TRUE(lab_->WriteFile(c, kTokenFile, std::string(kToken) + "\n", "0600"));
    }
    // A peer CA file that predates the trust store: the empty store must leave it alone.
    ASSERT_TRUE(lab_->WriteFile("comb1", kPeerCA, "OLD\n", "0644"));
    json settings = TLSSettings();
    // Only the configuration holds this key so far; the test registers it with the operator role
    // once the daemons run.
    settings["peer_api_key"] = kPeer;
    ConfigureKeeperd("comb1", settings);
    ConfigureKeeperd("comb2", settings);
    // Set after comb1 and comb2 were configured, so only comb3 has the list, and comb1 is its sole
    // entry. The later refusal of comb2 as a target depends on that.
    settings["known_peer_addresses"] = RPCAddr("comb1");
    ConfigureKeeperd("comb3", settings);
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    k3_ = StartKeeperd("comb3");
  }
  // Polls until the line appears or patience runs out. The check after the loop decides the
  // result, and it is non-fatal, so the test goes on after a missing line.
  void AwaitLog(Daemon& d, const std::string& line) {
    for (Patience p; p.More() && d.Log().find(line) == std::string::npos;) std::this_thread::sleep_for(50ms);
    EXPECT_NE(d.Log().find(line), std::string::npos) << line << "\n" << d.Log();
  }
  // The search resumes one character after each hit, so overlapping matches would count as well.
  size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  // A running total since the lab began, not a difference: the test expects 0 after the refusals,
  // 1 after the conversion and 2 after the repeated one.
  int TallydStops() {
    int n = 0;
    for (const auto& r : lab_->Commands("comb3", "service")) {
      if (r.argv.size() == 3 && r.argv[1] == "varnel_tallyd" && r.argv[2] == "stop") ++n;
    }
    return n;
  }
  // "SHA256:AA:BB:..." of a Comb's serving certificate, as openssl reads it.
  std::string Fingerprint(const std::string& comb) {
    const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + pki_ + "/" + comb + ".pem";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    std::string out = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    if (p != nullptr) ::pclose(p);
    // openssl prints a label, '=' and the colon-separated digest; only the part after '=' is kept.
    // If openssl fails, the result is a bare "SHA256:", which matches no real fingerprint.
    const size_t eq = out.find('=');
    out = eq == std::string::npos ? "" : out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "SHA256:" + out;
  }
  // Pins on comb1 with the first admin key. Both certificates are read from the host's PKI
  // directory, and every pin carries the same ca.pem, which decides what the published bundle
  // looks like.
  json Pin(const std::string& comb) {
    json peer = {{"node_id", comb},
                 {"comb_name", comb},
                 {"cert_pem", detail::ReadAll(pki_ + "/" + comb + ".pem")},
                 {"ca_pem", detail::ReadAll(pki_ + "/ca.pem")},
                 {"pinned_at_unix", std::to_string(::time(nullptr))}};
    return C("comb1", kK1, "PinPeerCertificate", {{"peer", peer}});
  }
  // Called on comb3 without an API key. Each refusal case varies one argument and keeps the others
  // valid.
  json Convert(const std::string& target, const std::string& bind, const std::string& phrase = kPhrase) {
    return C("comb3", "-", "ConvertStandaloneToJoiner",
             {{"target_keeperd_address", target}, {"raft_bind", bind}, {"confirm_phrase", phrase}});
  }
};

// The steps form a chain and can't be reordered freely: the conversion yields the id and first
// code, verifying that code creates the PIN, the PIN is needed for both approvals, and the
// approval precedes the credentials.
TEST_F(KeeperdJoinRequestTest, StandaloneCombConvertsAndJoinsAfterTwoApprovals) {
  StartCombs();
  AddKey("comb1", "key-k1", kK1, "admin");
  AddKey("comb1", "key-k2", kK2, "admin");
  AddKey("comb1", "key-peer", kPeer, "operator");

  // The empty trust store: logged once, the old file kept whole.
  AwaitLog(*k1_, kEmptyStoreLine);
  EXPECT_EQ(lab_->ReadFile("comb1", kPeerCA), "OLD\n");
  // Pinned on the leader (a follower would forward with its peer key, whose role is operator);
  // the bundle follows within a pass.
  json p2 = Pin("comb2");
  ASSERT_EQ(p2["response"].value("error", ""), "") << p2.dump() << k1_->Log();
  // Pin sends neither of these two fields: keeperd fills in the pinning node and computes the
  // fingerprint from the certificate.
  EXPECT_EQ(p2["response"]["peer"]["pinned_by"], "comb1");
  EXPECT_EQ(p2["response"]["peer"]["fingerprint"], Fingerprint("comb2"));
  json p1 = Pin("comb1");
  ASSERT_EQ(p1["response"].value("error", ""), "") << p1.dump();
  const std::string ca = detail::ReadAll(pki_ + "/ca.pem");
  // A longer patience than the default, because the file changes only when a periodic pass
  // publishes the store.
  for (Patience p(90s); p.More() && lab_->ReadFile("comb1", kPeerCA) == "OLD\n";) std::this_thread::sleep_for(100ms);
  // One copy of the CA for each pin, with no merging of equal ones: two pins with the same ca.pem
  // give it twice.
  EXPECT_EQ(lab_->ReadFile("comb1", kPeerCA), ca + ca);
  struct stat st{};
  ASSERT_EQ(::stat(lab_->HostPath("comb1", kPeerCA).c_str(), &st), 0);
  // The old file was written with mode 0644, so this also shows that publishing tightens the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Still one after the wait above: the message isn't repeated on every pass.
  EXPECT_EQ(Count(k1_->Log(), kEmptyStoreLine), 1u);
  // Pinning a node that already has a pin is an error, not a replacement.
  json dup = Pin("comb1");
  EXPECT_NE(dup["response"].value("error", ""), "") << dup.dump();
  json unpin = C("comb1", kK1, "UnpinPeerCertificate", {{"node_id", "comb1 "}, {"reason", "typo"}});
  EXPECT_NE(unpin["response"].value("error", ""), "") << unpin.dump();  // the blank stays: no such pin

  // Opened before the conversion, which has to record its request at comb1. A duration of 0 takes
  // the default.
  json opened = C("comb1", kK1, "OpenColonyJoinWindow", {{"duration_seconds", 0}});
  ASSERT_EQ(opened["response"].value("error", ""), "") << opened.dump();

  // Refusals that leave tallyd alone.
  json phrase = Convert(RPCAddr("comb1"), Bind("comb3"), std::string(kPhrase) + " ");
  EXPECT_EQ(phrase["response"]["error"], "confirm_phrase \"izo-mhwroqh-lt-mvhkrh \" does not match the required "
                                         "confirmation phrase \"izo-mhwroqh-lt-mvhkrh\" - nothing was done");
  // Upper case on purpose: the loopback check must ignore case.
  json local = Convert(RPCAddr("comb1"), "LOCALHOST:17600");
  EXPECT_EQ(local["response"]["error"], "raft_bind \"LOCALHOST:17600\" is not a real, remotely-reachable address - "
                                        "a Colony peer must be able to dial it directly");
  // Port 1 has no listener. This address isn't on comb3's allowlist either, yet the error is about
  // reachability, so that check comes first. Only the prefix is compared because the rest is the
  // dial error.
  json unreachable = Convert(lab_->Address("comb1") + ":1", Bind("comb3"));
  EXPECT_EQ(unreachable["response"].value("error", "").rfind(
                "target_keeperd_address \"" + lab_->Address("comb1") + ":1\" is not reachable: ", 0),
            0u)
      << unreachable.dump();
  // comb2's keeperd is reachable, so this case gets past the dial and fails on the allowlist
  // alone.
  json unlisted = Convert(RPCAddr("comb2"), Bind("comb3"));
  EXPECT_EQ(unlisted["response"]["error"],
            "target_address \"" + RPCAddr("comb2") + "\" is not in this node's -known-peer-addresses allowlist");
  // All four refusals came before any service stop, and comb3 still leads its own Colony.
  EXPECT_EQ(TallydStops(), 0);
  Await("comb3", [](const json& s) { return s.value("is_leader", false); });

  // The conversion: tallyd reset for real, waiting to be added, the request recorded at comb1.
  json converted = Convert(RPCAddr("comb1"), Bind("comb3"));
  ASSERT_EQ(converted["response"].value("error", ""), "") << converted.dump() << k3_->Log()
                                                           << lab_->ReadFile("comb3", "/var/log/tallyd.log");
  const std::string backup = converted["response"].value("backup_data_dir", "");
  // The old data directory is moved aside under a suffixed name, not deleted; the path is the one
  // inside the Comb, hence HostPath below.
  EXPECT_EQ(backup.rfind(std::string(kDataDir) + ".reset-backup-", 0), 0u) << backup;
  EXPECT_TRUE(std::filesystem::is_directory(lab_->HostPath("comb3", backup))) << backup;
  const std::string id = converted["response"].value("join_request_id", "");
  const std::string code = converted["response"].value("join_request_code", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("jreq-[0-9a-f]{16}"))) << id;
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
  // comb3 was configured without await_join, so the conversion itself wrote it into the file.
  json cfg3 = json::parse(lab_->ReadFile("comb3", kConfig));
  EXPECT_EQ(cfg3.value("await_join", false), true) << cfg3.dump();
  EXPECT_EQ(TallydStops(), 1);
  json listed = C("comb1", kK1, "ListJoinRequests", json::object());
  ASSERT_EQ(listed["response"]["requests"].size(), 1u) << listed.dump();
  // A reference into listed, which must stay alive and unchanged while req is used.
  const json& req = listed["response"]["requests"][0];
  EXPECT_EQ(req["request_id"], id);
  EXPECT_EQ(req["node_id"], "comb3");
  EXPECT_EQ(req["raft_bind_address"], Bind("comb3"));
  // The listing withholds the first code; the test has it only from the conversion's response on
  // comb3.
  EXPECT_EQ(req.value("code", ""), "");
  EXPECT_EQ(req["tls_cert_fingerprint"], Fingerprint("comb3"));
  EXPECT_EQ(req["advertised_fingerprints"], json::array({Fingerprint("comb3")}));
  EXPECT_EQ(req.value("joiner_log_state_observed", false), true);

  // The first code verified on the leader; the PIN goes to a poll through comb3 with that code.
  json verified = C("comb1", kK1, "VerifyJoinIntroduction",
                    {{"request_id", id}, {"introduction_code", code}, {"fingerprints", {Fingerprint("comb3")}}});
  ASSERT_EQ(verified["response"].value("error", ""), "") << verified.dump();
  // A wrong code withholds the PIN but doesn't void it: the next poll, with the right code, still
  // receives it.
  json wrong = C("comb3", "-", "GetJoinRequestStatus",
                 {{"request_id", id}, {"target_address", RPCAddr("comb1")}, {"introduction_code", "000000"}});
  EXPECT_EQ(wrong["response"].value("error", "").rfind("a second PIN exists for this request but was not released", 0),
            0u)
      << wrong.dump();
  json polled = C("comb3", "-", "GetJoinRequestStatus",
                  {{"request_id", id}, {"target_address", RPCAddr("comb1")}, {"introduction_code", code}});
  const std::string pin = polled["response"].value("second_pin", "");
  ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{8}"))) << polled.dump();

  // A second conversion finds nothing to convert, and tallyd runs again.
  json again = Convert(RPCAddr("comb1"), Bind("comb3"));
  EXPECT_EQ(again["response"]["error"], "no existing raft state found at /var/db/varnel/tallyd - nothing to convert; "
                                        "configure join/await_join directly instead of this action")
      << again.dump();
  // Unlike the earlier refusals, this one is decided with tallyd stopped, so the total rises to 2
  // and the service has to be started again.
  EXPECT_EQ(TallydStops(), 2);
  std::string err;
  EXPECT_TRUE(lab_->WaitSocket("comb3", kSocket, 30s, &err)) << err;
  json status = Tallyd("comb3", "Status", json::object());
  EXPECT_EQ(status.value("code", ""), "OK") << status.dump();
  // The leader must be able to dial comb3's raft port before the approvals add it as a voter, so
  // the socket alone isn't enough.
  ASSERT_TRUE(lab_->WaitPort("comb3", 17600, 30s, &err)) << err;

  // Two Admins on two Combs; the entry that authorizes comb3 lives on the leader.
  const int64_t expires = ::time(nullptr) + 600;
  // The entry names the same node and fingerprint as the recorded request, and its expiry lies 600
  // seconds ahead to outlast the remaining steps.
  ASSERT_TRUE(lab_->WriteFile("comb1", kStore,
                              json{{"authorizations",
                                    {{{"id", "auth-c3"},
                                      {"node_id", "comb3"},
                                      {"fingerprint", Fingerprint("comb3")},
                                      {"expires_at_unix", expires}}}}}
                                  .dump(),
                              "0600"));
  json approve = {{"request_id", id}, {"confirm_phrase", "hqj-bnqby-ssi-pwta"}, {"second_pin", pin}};
  json bad_phrase = approve;
  bad_phrase["confirm_phrase"] = "hqj-bnqby-ssi-pwta ";
  // Refused without touching the request: the same approval with the exact phrase succeeds next.
  json refused = C("comb1", kK1, "ApproveJoinRequest", bad_phrase);
  EXPECT_EQ(refused["response"]["error"], "confirm_phrase \"hqj-bnqby-ssi-pwta \" does not match the required "
                                          "confirmation phrase \"hqj-bnqby-ssi-pwta\" - nothing was done");
  json first = C("comb1", kK1, "ApproveJoinRequest", approve);
  ASSERT_EQ(first["response"].value("error", ""), "") << first.dump();
  // One approval is only recorded; comb3 isn't admitted until the second arrives.
  EXPECT_EQ(first["response"].value("awaiting_second_authorization", false), true) << first.dump();
  EXPECT_EQ(first["response"]["request"]["approval_1"]["key_id"], "key-k1");
  // The second, presented to comb2, goes to the leader with K2 and admits comb3 as a voter.
  json second = C("comb2", kK2, "ApproveJoinRequest", approve);
  ASSERT_EQ(second["response"].value("error", ""), "") << second.dump() << k1_->Log();
  EXPECT_EQ(second["response"]["request"]["status"], "JOIN_REQUEST_STATUS_APPROVED") << second.dump();
  EXPECT_EQ(second["response"]["request"]["approval_2"]["key_id"], "key-k2");
  // Although the leader handles the call, the approval names the Comb where the Admin presented
  // it.
  EXPECT_EQ(second["response"]["request"]["approval_2"]["node_id"], "comb2");
  Await("comb3", [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 3; });
  // An approved request can't be approved again.
  json spent = C("comb1", kK1, "ApproveJoinRequest", approve);
  EXPECT_NE(spent["response"].value("error", ""), "") << spent.dump();

  // The joiner's credentials, only over TLS to the certificate the request recorded.
  const std::string cert3 = detail::ReadAll(pki_ + "/comb3.pem");
  // No API key is presented: the reply is sealed to comb3's certificate, so opening it takes the
  // private key read below.
  json sealed = C("comb1", "-", "GetJoinRequestStatus", {{"request_id", id}, {"recipient_tls_certificate_pem", cert3}});
  ASSERT_EQ(sealed["response"].value("error", ""), "") << sealed.dump() << k1_->Log();
  const std::string envelope = Base64Decode(sealed["response"].value("sealed_credentials", ""));
  auto fp = colonyleaf::RecipientFingerprint(cert3);
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  // The request id, node id and certificate fingerprint are bound to the envelope as additional
  // data; Open needs the same three values or it fails.
  auto plain = joincredential::Open(envelope, cert3, detail::ReadAll(pki_ + "/comb3.key"),
                                    colonyleaf::AdditionalData(id, "comb3", *fp));
  ASSERT_TRUE(plain.ok()) << plain.error().message() << "\n" << envelope;
  auto bundle = joincredential::ParseBundle(*plain);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  EXPECT_EQ(bundle->Version(), 1);
  EXPECT_EQ(bundle->request_id, id);
  EXPECT_EQ(bundle->node_id, "comb3");
  EXPECT_EQ(bundle->restart_guardrail_token, kToken);
  json keys = Tallyd("comb1", "ListAPIKeys", json::object());
  json record;
  for (const auto& k : keys["response"]["keys"]) {
    // Dropping the five characters of "jreq-" links the key to its request: jreq-0123456789abcdef
    // becomes join-0123456789abcdef. If nothing matches, record stays null and the assertion below
    // prints the list.
    if (k.value("id", "") == "join-" + id.substr(5)) record = k;
  }
  ASSERT_TRUE(record.is_object()) << keys.dump();
  EXPECT_TRUE(std::regex_match(record.value("id", ""), std::regex("join-[0-9a-f]{16}")));
  // The listing carries only a hash, so the key from the opened bundle is hashed for the
  // comparison.
  EXPECT_EQ(record["hashed_key"], apikey::HashAPIKey(bundle->peer_api_key));
  EXPECT_EQ(record["role"], "operator");

  // Purged whatever its status; purging again succeeds.
  for (int i = 0; i < 2; ++i) {
    json purged = C("comb1", kK1, "PurgeJoinRequest", {{"request_id", id}});
    EXPECT_EQ(purged["response"].value("error", ""), "") << purged.dump();
  }

  // comb1's own log, read offline: comb3 is a voter at its address.
  t1_.reset();
  auto offline = lab_->Exec("comb1", {kTallyd, "-status-json"});
  ASSERT_EQ(offline.exit, 0) << offline.err;
  // Parsing without exceptions yields a discarded value on bad output, so the assertion fails and
  // shows the raw text.
  json offline_status = json::parse(offline.out, nullptr, false);
  ASSERT_TRUE(offline_status.is_object()) << offline.out;
  json member;
  for (const auto& m : offline_status["members"]) {
    if (m.value("id", "") == "comb3") member = m;
  }
  EXPECT_EQ(member.value("address", ""), Bind("comb3")) << offline.out;
  EXPECT_EQ(member.value("suffrage", ""), "Voter") << offline.out;
}

}  // namespace
}  // namespace varnel::e2e
