/*
 * Drives the image handlers in process, with a real image store in a temporary directory and fakes
 * for raft, the peer client and the upload stream. Fixture wires these into a Server; Meta and
 * Chunk build the frames that a scripted stream replays. The upload tests check the answer or
 * status, and in part what is left on disk. The push test saves an image straight into the store
 * and reads from Uploader what the handler sent.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/peer_transfer.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_testing.h"

namespace varnel::manager {
namespace image_handlers_test {

namespace api = rpc::v1;

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first: the byte 0x3f gives "3f", and 32 bytes give 64 characters.
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

api::UploadISORequest Meta(const std::string& name, const std::string& sha, const std::string& comment = "") {
  api::UploadISORequest r;
  r.mutable_metadata()->set_name(name);
  r.mutable_metadata()->set_expected_sha256(sha);
  r.mutable_metadata()->set_comment(comment);
  return r;
}
api::UploadISORequest Chunk(const std::string& b) {
  api::UploadISORequest r;
  r.set_chunk(b);
  return r;
}

// A peer client that can upload: it records what it would send.
class Uploader : public testing::UnscriptedPeerForwarder, public PeerTransfers {
 public:
  std::string sent;  // "address name sha comment bytes"
  core::Error UploadISO(const PeerCall&, const std::string& address, const std::string& name,
                        const std::string& sha, core::Reader& data, const std::vector<std::string>& comments) override {
    std::string bytes;
    char buf[1024];
    // Drains the reader in steps of at most 1024 bytes; end of file and a read error both stop the
    // loop.
    for (auto n = data.Read(buf, sizeof buf); n.ok() && *n > 0; n = data.Read(buf, sizeof buf)) bytes.append(buf, *n);
    sent = address + " " + name + " " + sha + " " + (comments.empty() ? "-" : comments[0]) + " " + bytes;
    // Fails on purpose once the bytes are recorded, so one call shows both what was sent and how
    // the handler wraps a peer's error.
    return core::Error::New("10.0.0.2:17700 rejected the upload: nope");
  }
  core::Error PushJailTemplate(const PeerCall&, const std::string&, const std::string&, core::Reader&) override {
    return core::Error::New("unused");
  }
};

// Member order matters: store uses dir, isos wraps store, and server comes last so that it is
// destroyed before the objects it holds pointers to.
struct Fixture {
  std::string dir = core::testutil::TempDir("isos");
  // Reports 1 << 40 bytes free, so a Save does not depend on the disk of the machine running the
  // test.
  isostore::Manager store{dir, isostore::Options{.free_space = [](const std::string&) {
                                                   return core::Result<int64_t>(int64_t{1} << 40);
                                                 }}};
  ISOStoreDriver isos{store};
  testing::FakeRaftClient raft;
  Uploader peers;
  std::unique_ptr<Server> server;
  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    deps.stores.isos = &isos;
    server = NewServer(std::move(deps));
    // The only member is comb2, on raft port 7000; another id is unknown to nodeKeeperdAddr.
    raft.status = [] {
      v1::StatusResponse s;
      auto* m = s.add_servers();
      m->set_id("comb2");
      m->set_address("10.0.0.2:7000");
      return core::Result<v1::StatusResponse>(s);
    };
  }
  grpc::Status Upload(testing::ScriptedStream& s) {
    managerrpc::UploadISOServer typed(s);
    return server->UploadISO(typed);
  }
};

TEST(UploadISO, StoresWhatMatchesItsDigestAndNothingElse) {
  Fixture f;
  const std::string image(300000, 'q');
  testing::ScriptedStream ok;
  // The image arrives as 262144 + 37856 bytes, while the digest covers all 300000.
  ok.Add(Meta("disk.img", Sha256Hex(image), "first")).Add(Chunk(image.substr(0, 262144)));
  ok.Add(Meta("other.img", "00", "second"));  // a second metadata frame changes nothing
  ok.Add(Chunk(image.substr(262144)));
  ASSERT_TRUE(f.Upload(ok).ok());
  auto answer = ok.Answer<api::UploadISOResponse>();
  EXPECT_EQ(answer.error(), "");
  EXPECT_EQ(answer.name(), "disk.img");
  EXPECT_EQ(answer.size_bytes(), 300000u);
  EXPECT_EQ(answer.comment(), "first");
  EXPECT_EQ(answer.default_size_mb(), 0u);

  testing::ScriptedStream wrong;
  // 64 zeros have the length of a digest but do not match these bytes. The call still succeeds and
  // the mismatch is in the answer.
  wrong.Add(Meta("bad.img", std::string(64, '0'))).Add(Chunk("not these bytes"));
  ASSERT_TRUE(f.Upload(wrong).ok());
  // rfind from position 0 tests for a prefix, since the computed digest follows this text.
  EXPECT_EQ(wrong.Answer<api::UploadISOResponse>().error().rfind("isostore: sha256 mismatch: got ", 0), 0u);
  EXPECT_EQ(core::testutil::ListDir(f.dir), (std::vector<std::string>{".comments", ".metadata", "disk.img", "disk.img.sha256"}));

  // A stream cut mid-way fails the call; nothing stays behind.
  testing::ScriptedStream cut;
  // Three bytes, then an error in place of a normal end of stream: the call itself fails and no
  // cut.img appears.
  cut.Add(Meta("cut.img", Sha256Hex(image))).Add(Chunk("abc"));
  cut.end = core::Error::New("connection reset");
  grpc::Status st = f.Upload(cut);
  EXPECT_EQ(st.error_message(), "manager: UploadISO: receiving chunk: connection reset");
  EXPECT_EQ(core::testutil::ListDir(f.dir), (std::vector<std::string>{".comments", ".metadata", "disk.img", "disk.img.sha256"}));
}

TEST(UploadISO, BadFirstFramesFailTheCallAndFreeTheirAdmission) {
  Fixture f;
  // Three failing calls per round, 15 in all, before the one that has to get through.
  for (int i = 0; i < 5; ++i) {
    testing::ScriptedStream chunkFirst;
    chunkFirst.Add(Chunk("x"));
    grpc::Status st = f.Upload(chunkFirst);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "manager: UploadISO: first message must be metadata");
    testing::ScriptedStream empty;
    empty.Add(api::UploadISORequest());
    EXPECT_EQ(f.Upload(empty).error_message(), "manager: UploadISO: first message must be metadata");
    testing::ScriptedStream nothing;
    EXPECT_EQ(nothing.received, 0);
    // With no frames at all the first Recv gives EOF, which is worded differently from a wrong
    // first frame.
    EXPECT_EQ(f.Upload(nothing).error_message(), "manager: UploadISO: receiving metadata: EOF");
  }
  // Had any of them kept its admission, this one would be refused.
  testing::ScriptedStream ok;
  ok.Add(Meta("e.img", Sha256Hex(std::string(512, 'e')))).Add(Chunk(std::string(512, 'e')));
  ASSERT_TRUE(f.Upload(ok).ok());
  EXPECT_EQ(ok.Answer<api::UploadISOResponse>().error(), "");
}

// Each step removes one reason for refusal, so the errors follow the handler's order: missing
// target, missing image, unknown node, peer failure. The response is reused and each answer
// overwrites its error.
TEST(PushISOTo, SendsTheStoredBytesWithTheRecordedDigest) {
  Fixture f;
  api::PushISOToResponse r;
  api::PushISOToRequest req;
  req.set_name("disk.img");
  (void)f.server->PushISOTo({}, req, &r);
  EXPECT_EQ(r.error(), "name and target_node_id are required");
  req.set_target_node_id("comb2");
  (void)f.server->PushISOTo({}, req, &r);
  EXPECT_EQ(r.error(), "\"disk.img\" is not present on this node");

  core::StringReader img("image bytes");
  ASSERT_TRUE(f.store.Save("disk.img", img, Sha256Hex("image bytes"), "c1").ok());
  // comb9 is not in the raft status; the image now exists, so the node lookup is reached.
  req.set_target_node_id("comb9");
  (void)f.server->PushISOTo({}, req, &r);
  EXPECT_EQ(r.error(), "unknown node \"comb9\"");
  req.set_target_node_id("comb2");
  (void)f.server->PushISOTo({}, req, &r);
  EXPECT_EQ(r.error(), "pushing to \"comb2\": 10.0.0.2:17700 rejected the upload: nope");
  // The address is the raft one with port 7000 replaced by 17700; name, recorded digest, comment
  // and file bytes follow.
  EXPECT_EQ(f.peers.sent, "10.0.0.2:17700 disk.img " + Sha256Hex("image bytes") + " c1 image bytes");

  api::ListISOsResponse list;
  (void)f.server->ListISOs({}, {}, &list);
  ASSERT_EQ(list.isos_size(), 1);
  EXPECT_TRUE(list.isos(0).has_comment());
  // Left empty on purpose: the name is checked before the size and gives the error.
  api::SetISODefaultSizeMBRequest size;
  api::SetISODefaultSizeMBResponse sized;
  (void)f.server->SetISODefaultSizeMB({}, size, &sized);
  EXPECT_EQ(sized.error(), "name must be set");
}

}  // namespace image_handlers_test
}  // namespace varnel::manager
