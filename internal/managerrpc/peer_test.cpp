// The binding against an independent peer: python3-grpcio calling a server built on the base, and
// serving the upload that the client's transfer sends.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/peer_testing.h"
#include "internal/managerrpc/server.h"
#include "internal/managerrpc/transfer.h"

namespace varnel::managerrpc {
namespace {

namespace v1 = rpc::v1;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::Le;

// Lower-case hex, two characters for each digest byte, so the 32 bytes of SHA-256 become 64
// characters.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xa7 gives index 10, 'a', and then index 7, '7'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The Python modules are generated once for the suite, and both tests share the directory that
// holds them, so a test that adds files there must pick names the other does not use. The statics
// are pointers because they are filled in SetUpTestSuite and released in TearDownTestSuite.
class Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(core::testutil::TempDir("managerrpc-peer"));
    // The outcome is kept rather than asserted here, so that SetUp can fail each test with the
    // generator's message before its body runs.
    generated_ = new core::Error(testing::GenerateManagerPython(*dir_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload does not throw for a failed removal, so a leftover file cannot fail
    // the suite.
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    delete generated_;
  }
  void SetUp() override { ASSERT_FALSE(*generated_) << generated_->message(); }

  static std::string Script() { return testing::SourcePath("internal/managerrpc/testdata/manager_peer.py"); }

  static inline std::string* dir_ = nullptr;
  static inline core::Error* generated_ = nullptr;
};

// python3-grpcio calls a server whose implementation leaves everything to the base, behind hooks
// that log every call they see.
TEST_F(Peer, PythonClientGetsTheBaseAnswersAndHooksSeeEveryDecodedCall) {
  UnimplementedManagerServiceServer impl;
  // Guards hooked, since the hooks run on the server's threads.
  std::mutex mu;
  std::vector<std::string> hooked;
  ServerInterceptors hooks;
  hooks.unary = [&](const CallContext& call, const google::protobuf::Message& req, google::protobuf::Message* resp,
                    const UnaryServerInfo& info, const UnaryHandler& next) {
    {
      std::lock_guard<std::mutex> lock(mu);
      hooked.push_back(std::string(info.full_method));
    }
    // The lock's scope has ended before the call is passed on, so no handler runs while mu is
    // held.
    return next(call, req, resp);
  };
  hooks.stream = [&](ManagerServiceServer* srv, ServerStream& stream, const StreamServerInfo& info,
                     const StreamHandler& next) {
    {
      std::lock_guard<std::mutex> lock(mu);
      hooked.push_back(std::string(info.full_method));
    }
    return next(srv, stream);
  };
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The number is written to port by BuildAndStart, so
  // it may be read only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // service is declared before server and is therefore destroyed after it; the server needs its
  // registered service for as long as it lives.
  auto service = RegisterManagerServiceServer(builder, &impl, hooks);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  testing::PythonProcess peer({Script(), "client", *dir_, "127.0.0.1:" + std::to_string(port)});
  const int exit_code = peer.Wait();
  // The server is stopped before the exit code is asserted, so a failing peer does not leave it
  // serving. Shutdown waits for running handlers, cancelling those still pending after 5 seconds,
  // which is why hooked can be read below without the lock.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ASSERT_EQ(exit_code, 0) << peer.Stderr();

  std::map<std::string, nlohmann::json> cases;
  for (const auto& line : peer.Lines()) {
    // Other output of the script is skipped; only lines that open a JSON object are results. They
    // are keyed by their "case" field, and a repeated case would overwrite the earlier one.
    if (line.starts_with("{")) {
      auto j = nlohmann::json::parse(line);
      cases[j["case"]] = j;
    }
  }
  struct Want {
    std::string name;
    int code;
    std::string details;
  };
  // The numbers are gRPC status codes: 12 is UNIMPLEMENTED and 13 is INTERNAL. The last case sends
  // bytes that do not parse as a request, so it fails in decoding and not in the base's method.
  const std::vector<Want> wants = {
      {"unary Status", 12, "method Status not implemented"},
      {"unary HostPackages", 12, "method HostPackages not implemented"},
      {"stream UploadISO", 12, "method UploadISO not implemented"},
      {"stream ProxyVMConsole", 12, "method ProxyVMConsole not implemented"},
      {"garbage CreateVM", 13, "decoding request: cannot parse varnel.rpc.v1.CreateVMRequest"},
  };
  for (const auto& w : wants) {
    // Checked first because operator[] would insert a null entry for a missing case and hide that
    // the script never reported it.
    ASSERT_TRUE(cases.count(w.name)) << w.name;
    EXPECT_EQ(cases[w.name]["code"], w.code) << w.name;
    EXPECT_EQ(cases[w.name]["details"], w.details) << w.name;
  }
  // The undecodable CreateVM never reached the hook.
  EXPECT_THAT(hooked, ElementsAre("/varnel.rpc.v1.ManagerService/Status",
                                  "/varnel.rpc.v1.ManagerService/HostPackages",
                                  "/varnel.rpc.v1.ManagerService/UploadISO",
                                  "/varnel.rpc.v1.ManagerService/ProxyVMConsole"));

  // Server reflection names the service and describes it from its schema file.
  EXPECT_THAT(cases["reflection services"]["names"].get<std::vector<std::string>>(),
              Contains("varnel.rpc.v1.ManagerService"));
  EXPECT_EQ(cases["reflection file"]["name"], "api/rpc/manager.proto");
  std::vector<std::string> names;
  for (const auto& m : rpcmeta::kMethods) names.emplace_back(m.name);
  // Compares whole lists, so a method that is missing, extra or out of order in either the schema
  // or kMethods fails here.
  EXPECT_EQ(cases["reflection file"]["methods"].get<std::vector<std::string>>(), names);
  EXPECT_THAT(cases["reflection file"]["streams"].get<std::vector<std::string>>(),
              ElementsAre("UploadISO", "ProxyVMConsole", "ReceiveJailTemplate", "ReceiveVMSnapshot"));
}

// A 1,000,000-byte image goes to a python3-grpcio server as the metadata frame and then chunks of at
// most 262,144 bytes that add up to the file, with the API key as bearer metadata.
TEST_F(Peer, UploadArrivesAsMetadataThenBoundedChunks) {
  const std::string socket = *dir_ + "/upload.sock";
  testing::PythonProcess peer({Script(), "serve-upload", *dir_, socket});
  // The upload starts only after the peer has announced itself; before that, nothing may be
  // listening on the socket.
  ASSERT_TRUE(peer.WaitForLine("ready")) << peer.Stderr();

  std::string content(1000000, '\0');
  // Fills the image with varying bytes instead of zeros, so that misplaced data can change the
  // hash. For i = 1, 7919 >> 3 is 989, which is stored as the byte 221.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const std::string file = *dir_ + "/big.iso";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(file, std::ios::binary) << content;
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  auto client = NewManagerServiceClient(Connection{channel, BearerMetadata("vnk_test")});
  v1::ISOUploadMetadata meta;
  meta.set_name("big.iso");
  meta.set_expected_sha256(Sha256Hex(content));
  // The descriptor has to stay open until the transfer returns. The test closes it before checking
  // the answer, so a failed upload does not leak it.
  auto answer = SendUploadISO(*client, core::Context(), meta, ReadFD(fd));
  ::close(fd);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->name(), "big.iso");
  EXPECT_EQ(answer->size_bytes(), 1000000u);

  auto line = peer.WaitForLine("report ");
  ASSERT_TRUE(line) << peer.Stderr();
  // "report " is 7 characters long; what follows it on the line is the JSON object.
  auto report = nlohmann::json::parse(line->substr(7));
  // Comparing with a one-element array also proves that the key was sent exactly once.
  EXPECT_EQ(report["authorization"], nlohmann::json::array({"Bearer vnk_test"}));
  auto kinds = report["kinds"].get<std::vector<std::string>>();
  // front() and begin() + 1 below need at least one element.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "metadata");
  EXPECT_THAT(std::vector<std::string>(kinds.begin() + 1, kinds.end()), Each(std::string("chunk")));
  auto sizes = report["chunk_sizes"].get<std::vector<std::size_t>>();
  EXPECT_THAT(sizes, Each(Le(kChunkSize)));
  // 3 × 262,144 is 786,432, which leaves 213,568 bytes for the fourth chunk.
  EXPECT_EQ(sizes.size(), 4u);  // 3 full reads and the rest
  EXPECT_EQ(report["total"], 1000000);
  EXPECT_EQ(report["sha256"], Sha256Hex(content));
  EXPECT_EQ(report["expected_sha256"], Sha256Hex(content));
  EXPECT_EQ(peer.Wait(), 0) << peer.Stderr();
}

}  // namespace
}  // namespace varnel::managerrpc
