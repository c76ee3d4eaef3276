// The ManagerService wire form against an independent peer: the pure-Python protobuf runtime over
// Python code that protoc generates from the same schema (wire_peer.py). C++ encodes samples that
// Python decodes and checks, and decodes samples that Python encoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/core/context.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/rpcmeta/clear_flags.h"
#include "internal/rpcmeta/enum_name.h"

namespace varnel::rpcmeta {
namespace {

namespace v1 = rpc::v1;

// An unset variable and one set to the empty string both give the fallback, so a blank setting
// cannot produce an empty program name or path.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Iterating as unsigned char matters: where char is signed, a byte such as 0x9a would be negative
// and index before the digit table. Here it gives 9, then 10, hence "9a".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses Hex two digits at a time. Writing the bound as i + 1 < size keeps empty input from
// underflowing and drops an odd last digit. std::stoi throws if a pair does not start with a
// hexadecimal digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Holds what both tests share: one temporary directory with the generated Python code, made once
// for the suite because running protoc for each test would only repeat the same work. The members
// are static since the suite-level hooks run without a fixture object.
class WirePeer : public ::testing::Test {
 protected:
  // A protoc failure is only recorded here: generated_ stays false and the reason is appended to
  // the text in dir_, which SetUp then prints when it fails each test.
  static void SetUpTestSuite() {
    dir_ = new std::string(core::testutil::TempDir("rpcpb-peer"));
    // The schema path is relative to the source root, which serves as both the import path and the
    // working directory.
    core::Command protoc{.name = Env("VARNEL_PROTOC", "protoc"),
                         .args = {"-I", Env("VARNEL_SOURCE_DIR", "."), "--python_out=" + *dir_, "api/rpc/manager.proto"},
                         .dir = Env("VARNEL_SOURCE_DIR", ".")};
    auto out = core::RunOutput(runner_, core::Context::Background(), protoc);
    generated_ = out.ok();
    if (!out.ok()) *dir_ += " (protoc failed: " + out.error().message() + ")";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  // Runs the peer in the given mode; returns its exit result.
  static core::ExitResult Peer(const std::string& mode, std::string stdin_data = "") {
    // The peer receives the output directory as its first argument, to find the generated code,
    // and the mode as its second.
    core::Command cmd{.name = Env("VARNEL_PYTHON", "/usr/bin/python3"),
                      .args = {Env("VARNEL_SOURCE_DIR", ".") + std::string("/internal/rpcmeta/wire_peer.py"), *dir_, mode},
                      .stdin_data = std::move(stdin_data)};
    auto res = runner_.Run(core::Context::Background(), cmd);
    // An error from Run itself becomes exit code -1 with the reason in err, so the callers' exit
    // code checks fail and print it.
    if (!res.ok()) return core::ExitResult{.exit_code = -1, .err = res.error().message()};
    return *res;
  }

  // A fatal failure in SetUp makes googletest skip the test body, so neither test runs the peer
  // without generated code.
  void SetUp() override { ASSERT_TRUE(generated_) << *dir_; }

  // The inline statics need no definition outside the class. dir_ is owned by the suite: allocated
  // in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline core::PosixRunner runner_;
  static inline std::string* dir_ = nullptr;
  static inline bool generated_ = false;
};

// Builds the named messages that the peer must decode. The order counts, because
// PythonDecodesCppSamples expects one answer per sample in this same order.
std::vector<std::pair<std::string, std::string>> CppSamples() {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const std::string& name, const google::protobuf::Message& m) {
    out.emplace_back(name, m.SerializeAsString());
  };
  {
    v1::GetNodeConfigResponse m;
    m.set_uplink("em0");
    // With presence tracking, a false that was set explicitly is still written to the wire, unlike
    // a field that was never set.
    m.set_jail_enabled(false);
    m.set_peer_tls(true);
    add("optional_presence", m);
  }
  {
    v1::UpdateNodeConfigRequest m;
    m.set_pulsekite_enabled(false);
    m.set_hast_enabled(true);
    m.set_peer_api_key("vnk_k");
    m.set_clear_peer_api_key(true);
    m.set_pulsekite_badge_url("https://b");
    m.set_clear_pulsekite_badge_url(true);
    add("optional_update", m);
  }
  {
    v1::ISOInfo m;
    m.set_name("a.iso");
    // The empty comment here and the unset one in the next sample differ only in presence, so the
    // peer must tell the two apart.
    m.set_comment("");
    add("optional_comment_empty", m);
    v1::ISOInfo absent;
    absent.set_name("b.iso");
    add("optional_comment_absent", absent);
  }
  {
    v1::ListAssumptionResultsRequest m;
    // Calling the mutable accessor is enough to make the filter present: it is sent as a tag with
    // length zero.
    m.mutable_filter();
    add("optional_filter", m);
  }
  {
    v1::VMDefinition m;
    m.set_id("vm-1");
    // The cast puts a bare number into the enum field. Proto3 enums are open, so the number is
    // serialized as it is.
    m.set_desired_state(static_cast<v1::VMState>(9));
    m.set_phase(v1::VM_PHASE_READY);
    add("enum_unknown", m);
  }
  {
    v1::JailDefinition m;
    m.set_id("j1");
    m.set_desired_state(v1::JAIL_STATE_RESTARTING);
    m.set_phase(v1::JAIL_PHASE_ERROR);
    m.set_phase_error("boom");
    m.set_requested_ip_address("10.0.0.9");
    m.add_firewall_rules()->set_port_range("22");
    m.add_firewall_rules()->set_port_range("80-81");
    add("enum_declared", m);
  }
  {
    v1::GetColonyJoinWindowResponse m;
    (*m.mutable_keeperd_fingerprints())["n1"] = "SHA256:AA";
    (*m.mutable_keeperd_fingerprints())["n2"] = "SHA256:BB";
    m.set_colony_node_id("n1");
    add("map", m);
  }
  {
    v1::VMConsoleTunnelFrame open;
    open.mutable_open()->set_id("vm-1");
    add("oneof_open", open);
    v1::VMConsoleTunnelFrame data;
    // Holds each byte value from 0 to 255 once, so NUL and sequences that are not valid UTF-8 have
    // to cross unchanged.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    data.set_data(all);
    add("oneof_data", data);
    // With no oneof member set the frame serializes to no bytes, so its input line ends right
    // after the blank.
    add("oneof_none", v1::VMConsoleTunnelFrame());
  }
  {
    v1::MutateColonyUpdateRequest m;
    // Taking the mutable pointer already selects the handover case of the oneof; the calls below
    // fill the message in place inside m.
    v1::HandoverColonyUpdate* h = m.mutable_handover();
    h->mutable_from_fence()->set_operation_id("op-1");
    h->mutable_from_fence()->set_fence_token(41);
    h->set_to_node_id("n2");
    h->set_reason("restart");
    add("oneof_handover", m);
  }
  {
    v1::ReceiveVMSnapshotRequest m;
    // A oneof member has presence even when empty: setting it writes a tag and a zero length, so
    // the receiver sees a chunk and not an unset oneof.
    m.set_chunk("");
    add("oneof_empty_chunk", m);
  }
  return out;
}

// Sends one "name hex" line per sample and compares the whole output, so a missing, extra or
// reordered answer fails as surely as a wrong one.
TEST_F(WirePeer, PythonDecodesCppSamples) {
  std::string input, want;
  for (const auto& [name, bytes] : CppSamples()) {
    input += name + " " + Hex(bytes) + "\n";
    want += "ok " + name + "\n";
  }
  core::ExitResult res = Peer("decode", input);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, want) << res.err;
}

// Collects the peer's "name hex" lines into a map by name, then parses each sample into its
// message type and checks the fields.
TEST_F(WirePeer, CppDecodesPythonSamples) {
  core::ExitResult res = Peer("encode");
  ASSERT_EQ(res.exit_code, 0) << res.err;
  std::map<std::string, std::string> s;
  std::istringstream lines(res.out);
  for (std::string line; std::getline(lines, line);) {
    // An empty message encodes to no bytes: nothing follows the name's blank.
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    s[line.substr(0, blank)] = Unhex(line.substr(blank + 1));
  }
  // The count matches the names parsed below, so a sample added to the peer must also be raised
  // here and given its own checks.
  ASSERT_EQ(s.size(), 11u) << res.out;

  // ASSERT_TRUE returns only from this lambda, so after a failed parse the test goes on to the
  // field checks. A name missing from s makes at() throw.
  auto parse = [&](const std::string& name, google::protobuf::Message& m) {
    ASSERT_TRUE(m.ParseFromString(s.at(name))) << name;
    // Protobuf fixes no order for map entries on the wire, so equal maps may serialize to
    // different bytes. The other samples must re-encode byte for byte.
    if (name != "map") {
      EXPECT_EQ(m.SerializeAsString(), s.at(name)) << name << " re-encodes differently";
    }
  };

  v1::GetFrontendConfigResponse present;
  parse("optional_present_false", present);
  EXPECT_TRUE(present.has_peer_tls());
  EXPECT_FALSE(present.peer_tls());
  EXPECT_EQ(present.manager_addr(), "127.0.0.1:17700");

  v1::UpdateFrontendConfigRequest absent;
  parse("optional_absent", absent);
  EXPECT_FALSE(absent.has_peer_tls());
  EXPECT_TRUE(absent.manager_tls());
  EXPECT_TRUE(ClearManagerAPIKeyFlag(absent));
  EXPECT_EQ(absent.manager_api_key(), "vnk_x");

  v1::UpdateNodeConfigRequest node;
  parse("optional_jail_enabled", node);
  EXPECT_TRUE(node.has_jail_enabled());
  EXPECT_FALSE(node.jail_enabled());
  EXPECT_FALSE(node.has_pulsekite_enabled());
  EXPECT_TRUE(ClearTallydTokenFlag(node));
  EXPECT_EQ(node.tallyd_token(), "t");

  v1::SetVMDesiredStateRequest state;
  parse("enum_unknown", state);
  // The number 42 has no declared name, yet it must survive parsing, and EnumName falls back to
  // its decimal text.
  EXPECT_EQ(static_cast<int>(state.desired_state()), 42);
  EXPECT_EQ(EnumName(v1::VMState_descriptor(), state.desired_state()), "42");
  EXPECT_EQ(state.timeout_ms(), 1500u);

  v1::ReportJailPhaseRequest phase;
  parse("enum_declared", phase);
  EXPECT_EQ(phase.phase(), v1::JAIL_PHASE_STOPPED);
  EXPECT_EQ(EnumName(v1::JailPhase_descriptor(), phase.phase()), "JAIL_PHASE_STOPPED");

  v1::GetColonyJoinWindowResponse window;
  parse("map", window);
  // Copying into an ordered std::map makes the comparison independent of the protobuf map's
  // iteration order. The entry with the empty key is an ordinary one and must arrive too.
  std::map<std::string, std::string> fps(window.keeperd_fingerprints().begin(), window.keeperd_fingerprints().end());
  EXPECT_EQ(fps, (std::map<std::string, std::string>{{"n1", "SHA256:01"}, {"n3", "SHA256:03"}, {"", "empty key"}}));

  v1::VMConsoleTunnelFrame err;
  parse("oneof_error", err);
  EXPECT_EQ(err.payload_case(), v1::VMConsoleTunnelFrame::kError);
  EXPECT_EQ(err.error(), "remote closed");

  v1::UploadISORequest meta;
  parse("oneof_metadata", meta);
  ASSERT_EQ(meta.data_case(), v1::UploadISORequest::kMetadata);
  EXPECT_EQ(meta.metadata().name(), "x.iso");
  EXPECT_EQ(meta.metadata().expected_sha256().size(), 64u);

  v1::MutateColonyUpdateRequest acquire;
  parse("oneof_acquire", acquire);
  ASSERT_EQ(acquire.op_case(), v1::MutateColonyUpdateRequest::kAcquire);
  EXPECT_EQ(acquire.acquire().operation_id(), "op-9");
  EXPECT_TRUE(acquire.acquire().takeover());

  v1::VMConsoleTunnelFrame none;
  parse("oneof_none", none);
  EXPECT_EQ(s.at("oneof_none"), "");
  EXPECT_EQ(none.payload_case(), v1::VMConsoleTunnelFrame::PAYLOAD_NOT_SET);

  // Fields 19 and 21 sit on either side of the reserved number 20.
  v1::VMDefinition vm;
  parse("reserved_neighbours", vm);
  EXPECT_EQ(vm.clone_from_snapshot(), "a@b");
  EXPECT_EQ(vm.disk_size_mb(), 2048u);
  // Read by hand: 9a01 is 154, or 19 * 8 + 2, the tag of length-delimited field 19; 03 is the
  // length and 614062 is "a@b". Then a801 is 168, or 21 * 8 + 0, the tag of varint field 21, and
  // 8010 is 16 * 128 = 2048.
  EXPECT_EQ(Hex(s.at("reserved_neighbours")), "9a0103614062a8018010");
}

}  // namespace
}  // namespace varnel::rpcmeta
