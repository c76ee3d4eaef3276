/*
 * Checks the wire formats by encoding values, decoding the bytes and comparing fields, then by
 * damaging valid bodies and expecting an error. The tests need no network or running node, since
 * the codec works on strings alone. A core::Error tests true when it holds a failure, so
 * EXPECT_FALSE on a decode means success and EXPECT_TRUE means refusal. The last test covers the
 * server id helpers, whose numbers and address texts the hello and the configurations carry.
 */
#include "internal/raft/message_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/raft/server_id.h"

namespace varnel::raft {
namespace {

// Neighbouring fields of a message mostly get different numbers, so that a swapped order in the
// encoder or decoder shows up as a wrong value.
TEST(MessageCodecTest, EveryMessageTypeRoundTrips) {
  raft_entry entries[2];
  std::memset(entries, 0, sizeof entries);
  char a[] = "first", b[] = "";
  entries[0] = raft_entry{3, RAFT_COMMAND, {a, 5}, nullptr};
  // The empty entry comes last, so its decoded base lies at the very end of the shared batch.
  entries[1] = raft_entry{4, RAFT_BARRIER, {b, 0}, nullptr};
  raft_configuration conf;
  raft_configuration_init(&conf);
  raft_configuration_add(&conf, RaftIdFor("n1"), "n1@127.0.0.1:1", RAFT_VOTER);
  raft_configuration_add(&conf, RaftIdFor("n2"), "n2@127.0.0.1:2", RAFT_STANDBY);
  char data[] = "snapshot";

  std::vector<raft_message> cases(6);
  // Clears the members that the assignments below leave alone.
  for (auto& m : cases) std::memset(&m, 0, sizeof m);
  cases[0].type = RAFT_IO_APPEND_ENTRIES;
  cases[0].append_entries = {7, 10, 6, 9, entries, 2};
  cases[1].type = RAFT_IO_APPEND_ENTRIES_RESULT;
  cases[1].append_entries_result = {7, 11, 12};
  cases[2].type = RAFT_IO_REQUEST_VOTE;
  cases[2].request_vote = {8, 42, 13, 7, true, true};
  cases[3].type = RAFT_IO_REQUEST_VOTE_RESULT;
  cases[3].request_vote_result = {8, true, raft_tribool_true};
  cases[4].type = RAFT_IO_INSTALL_SNAPSHOT;
  // A shallow copy: the case shares its server array with conf, which stays the owner and is
  // closed once at the end of the test.
  cases[4].install_snapshot = {9, 100, 8, conf, 90, {data, 8}};
  cases[5].type = RAFT_IO_TIMEOUT_NOW;
  cases[5].timeout_now = {9, 101, 9};

  for (const auto& in : cases) {
    SCOPED_TRACE(in.type);
    std::string body = EncodeMessage(in);
    raft_message out;
    ASSERT_FALSE(DecodeMessage(body, &out));
    ASSERT_EQ(out.type, in.type);
    switch (in.type) {
      case RAFT_IO_APPEND_ENTRIES:
        ASSERT_EQ(out.append_entries.n_entries, 2u);
        EXPECT_EQ(out.append_entries.prev_log_index, 10u);
        EXPECT_EQ(out.append_entries.leader_commit, 9u);
        EXPECT_EQ(std::string(static_cast<char*>(out.append_entries.entries[0].buf.base), 5), "first");
        EXPECT_EQ(out.append_entries.entries[1].type, RAFT_BARRIER);
        EXPECT_EQ(out.append_entries.entries[1].buf.len, 0u);
        // Even the entry without data must name the batch it shares with the first one.
        EXPECT_NE(out.append_entries.entries[1].batch, nullptr);
        break;
      case RAFT_IO_APPEND_ENTRIES_RESULT:
        EXPECT_EQ(out.append_entries_result.rejected, 11u);
        EXPECT_EQ(out.append_entries_result.last_log_index, 12u);
        break;
      case RAFT_IO_REQUEST_VOTE:
        EXPECT_EQ(out.request_vote.candidate_id, 42u);
        EXPECT_TRUE(out.request_vote.pre_vote);
        EXPECT_TRUE(out.request_vote.disrupt_leader);
        break;
      case RAFT_IO_REQUEST_VOTE_RESULT:
        EXPECT_TRUE(out.request_vote_result.vote_granted);
        EXPECT_EQ(out.request_vote_result.pre_vote, raft_tribool_true);
        break;
      case RAFT_IO_INSTALL_SNAPSHOT:
        EXPECT_EQ(out.install_snapshot.last_index, 100u);
        EXPECT_EQ(out.install_snapshot.conf_index, 90u);
        ASSERT_EQ(out.install_snapshot.conf.n, 2u);
        EXPECT_STREQ(out.install_snapshot.conf.servers[1].address, "n2@127.0.0.1:2");
        EXPECT_EQ(out.install_snapshot.conf.servers[1].role, RAFT_STANDBY);
        EXPECT_EQ(std::string(static_cast<char*>(out.install_snapshot.data.base), out.install_snapshot.data.len), "snapshot");
        break;
      case RAFT_IO_TIMEOUT_NOW:
        EXPECT_EQ(out.timeout_now.last_log_index, 101u);
        break;
    }
    // Releases the decoded copy only; the inputs point at arrays of this test and must not reach
    // raft_free.
    FreeMessage(&out);
  }
  raft_configuration_close(&conf);
}

// Each body is a valid one with a small change, so the refusal comes from the length checks or
// from the type.
TEST(MessageCodecTest, TruncatedOrPaddedBodiesAreRefused) {
  raft_message m;
  std::memset(&m, 0, sizeof m);
  m.type = RAFT_IO_REQUEST_VOTE;
  std::string body = EncodeMessage(m);
  raft_message out;
  // The body has 35 bytes: the type, four 8-byte integers and two flags. One byte less loses the
  // pre_vote flag, and one byte more is left over after it.
  EXPECT_TRUE(DecodeMessage(body.substr(0, body.size() - 1), &out));
  EXPECT_TRUE(DecodeMessage(body + "x", &out));
  // A lone type byte, 99, that no case of the decoder handles.
  EXPECT_TRUE(DecodeMessage(std::string("\x63", 1), &out));
  // An entry claiming more data than the frame holds.
  raft_entry e{1, RAFT_COMMAND, {const_cast<char*>("abc"), 3}, nullptr};
  raft_message append;
  std::memset(&append, 0, sizeof append);
  append.type = RAFT_IO_APPEND_ENTRIES;
  append.append_entries.entries = &e;
  append.append_entries.n_entries = 1;
  std::string ab = EncodeMessage(append);
  // The descriptor still claims 3 bytes while only 1 is left, so the entry length check fails
  // before anything is allocated.
  EXPECT_TRUE(DecodeMessage(ab.substr(0, ab.size() - 2), &out));
}

TEST(MessageCodecTest, LeadershipProbesRoundTripAndStayApartFromRaftMessages) {
  for (std::uint8_t type : {kReadProbe, kReadProbeAnswer}) {
    // A sequence number that fills all eight bytes with different values shows a lost, swapped or
    // sign-extended byte.
    std::string body = EncodeReadProbe(ReadProbe{type, 7, 0xfeedface12345678ull});
    ASSERT_TRUE(IsReadProbeFrame(body));
    auto p = DecodeReadProbe(body);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->type, type);
    EXPECT_EQ(p->term, 7u);
    EXPECT_EQ(p->seq, 0xfeedface12345678ull);
    EXPECT_FALSE(DecodeReadProbe(body.substr(0, body.size() - 1)).ok());
    EXPECT_FALSE(DecodeReadProbe(body + "x").ok());
    raft_message out;
    EXPECT_TRUE(DecodeMessage(body, &out));  // never mistaken for one of libraft's
  }
  raft_message m;
  std::memset(&m, 0, sizeof m);
  m.type = RAFT_IO_APPEND_ENTRIES_RESULT;
  // The reverse direction: an ordinary message, and a frame without even a type byte, are not
  // taken for probes.
  EXPECT_FALSE(IsReadProbeFrame(EncodeMessage(m)));
  EXPECT_FALSE(IsReadProbeFrame(""));
}

TEST(MessageCodecTest, HelloCarriesTheSender) {
  std::string hello = EncodeHello(77, "n7@10.0.0.7:17600");
  // Follows the order a receiver needs: the fixed part first, then the total size, then the whole
  // hello.
  auto n = HelloAddressLength(hello.substr(0, kHelloFixed));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(kHelloFixed + *n, hello.size());
  auto decoded = DecodeHello(hello);
  ASSERT_TRUE(decoded.ok());
  raft_id id = decoded->id;
  std::string address = decoded->address;
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(address, "n7@10.0.0.7:17600");
  // These 14 bytes are one short of the fixed part, so the size check already refuses them.
  EXPECT_FALSE(HelloAddressLength("GET / HTTP/1.1").ok());
}

TEST(ServerIdTest, AddressCarriesTheTextId) {
  // The id contains an '@' of its own and must come back whole, so the first '@' cannot be taken
  // as the separator.
  auto name = DecodeServerAddress(EncodeServerAddress("comb@a", "[::1]:17600"), 5);
  EXPECT_EQ(name.id, "comb@a");
  EXPECT_EQ(name.address, "[::1]:17600");
  // Without an id in the text, the number passed along stands in as the id.
  EXPECT_EQ(DecodeServerAddress("127.0.0.1:1", 5).id, "5");
  EXPECT_NE(RaftIdFor("a"), RaftIdFor("b"));
  // Even an empty id must not map to 0, which DecodeHello refuses as a server id.
  EXPECT_NE(RaftIdFor(""), 0u);
  // The same text twice is one server, not a collision.
  EXPECT_FALSE(CheckNoCollision("a", "a"));
  EXPECT_FALSE(CheckNoCollision("a", "b"));
}

}  // namespace
}  // namespace varnel::raft
