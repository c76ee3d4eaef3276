#include "internal/acme/acme.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "internal/cloudflare/client.h"
#include "internal/cloudflare/emulator_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/origincert/store.h"

namespace varnel::acme {
namespace {

using nlohmann::json;
namespace tc = hostcert::testcerts;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Debian's pebble with pebble-challtestsrv as its DNS, the Cloudflare emulator feeding TXT records
// into challtestsrv, and a listener certificate made here.
class Pebble {
 public:
  explicit Pebble(std::vector<std::string> env) : dir_(core::testutil::TempDir("pebble")) {
    const int dns = FreePort(), mgmt = FreePort(), listen = FreePort(), pmgmt = FreePort();
    tc::Spec ca;
    ca.key = tc::ECKey("P-256");
    ca.subject = {{"CN", "pebble listener CA"}};
    ca.ca = true;
    ca.key_usage = "keyCertSign,cRLSign";
    ca.not_before = tc::At("2020-01-01T00:00:00Z");
    ca.not_after = tc::At("2040-01-01T00:00:00Z");
    auto ca_cert = tc::Make(ca);
    tc::Spec leaf;
    leaf.key = tc::ECKey("P-256");
    leaf.subject = {{"CN", "localhost"}};
    leaf.issuer = &ca_cert;
    leaf.dns = {"localhost"};
    leaf.ips = {"127.0.0.1"};
    leaf.not_before = ca.not_before;
    leaf.not_after = ca.not_after;
    auto leaf_cert = tc::Make(leaf);
    (void)core::WriteFileAtomic(dir_ + "/ca.pem", ca_cert.pem, 0644);
    (void)core::WriteFileAtomic(dir_ + "/cert.pem", leaf_cert.pem, 0644);
    (void)core::WriteFileAtomic(dir_ + "/key.pem", tc::PKCS8PEM(leaf.key), 0600);
    json cfg = {{"pebble",
                 {{"listenAddress", "127.0.0.1:" + std::to_string(listen)},
                  {"managementListenAddress", "127.0.0.1:" + std::to_string(pmgmt)},
                  {"certificate", dir_ + "/cert.pem"},
                  {"privateKey", dir_ + "/key.pem"},
                  {"httpPort", FreePort()},
                  {"tlsPort", FreePort()},
                  {"ocspResponderURL", ""},
                  {"externalAccountBindingRequired", false}}}};
    (void)core::WriteFileAtomic(dir_ + "/pebble.json", cfg.dump(), 0644);
    pids_.push_back(Spawn({"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns), "-management",
                           "127.0.0.1:" + std::to_string(mgmt), "-http01", "", "-https01", "", "-tlsalpn01", ""},
                          {}, dir_ + "/challtestsrv.log"));
    env.push_back("PEBBLE_VA_NOSLEEP=1");
    pids_.push_back(Spawn({"/usr/bin/pebble", "-config", dir_ + "/pebble.json", "-dnsserver",
                           "127.0.0.1:" + std::to_string(dns)},
                          env, dir_ + "/pebble.log"));
    directory_ = "https://127.0.0.1:" + std::to_string(listen) + "/dir";
    roots_ = "https://127.0.0.1:" + std::to_string(pmgmt) + "/roots/0";
    emu_ = std::make_unique<cloudflare::testing::Emulator>("dns-token", "http://127.0.0.1:" + std::to_string(mgmt));
    for (int i = 0; i < 100 && !Reachable(directory_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dns_client_ = std::make_unique<cloudflare::Client>(emu_->settings());
  }
  ~Pebble() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  bool Reachable(const std::string& url) const {
    httpc::Request req;
    req.url = url;
    req.ca_file = dir_ + "/ca.pem";
    auto r = httpc::Do(core::Context::Background(), req);
    return r.ok() && r->status == 200;
  }
  std::string Root() const {
    httpc::Request req;
    req.url = roots_;
    req.ca_file = dir_ + "/ca.pem";
    auto r = httpc::Do(core::Context::Background(), req);
    return r.ok() ? r->body : "";
  }

  Issuer MakeIssuer(const std::string& key_dir) const {
    Issuer iss;
    iss.DirectoryURL = directory_;
    iss.AccountKeyFile = key_dir + "/acme/account.key";
    iss.Email = "ops@example.test";
    iss.ZoneID = "zone1";
    iss.PropagationWait = std::chrono::milliseconds(10);
    iss.CAFile = dir_ + "/ca.pem";
    iss.DNS = dns_client_.get();
    iss.PollInterval = std::chrono::milliseconds(100);
    return iss;
  }
  const cloudflare::testing::Emulator& emu() const { return *emu_; }

 private:
  std::string dir_;
  std::vector<pid_t> pids_;
  std::string directory_, roots_;
  std::unique_ptr<cloudflare::testing::Emulator> emu_;
  std::unique_ptr<cloudflare::Client> dns_client_;
};

// Whether the chain verifies up to root, with the chain's own intermediates as the path.
bool Verifies(const std::string& chain_pem, const std::string& root_pem) {
  auto blocks = hostcert::DecodeAllPEM(chain_pem);
  auto parse = [](const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509_STORE* store = X509_STORE_new();
  for (const auto& b : hostcert::DecodeAllPEM(root_pem)) X509_STORE_add_cert(store, parse(b.Bytes));
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < blocks.size(); ++i) sk_X509_push(rest, parse(blocks[i].Bytes));
  X509* leaf = parse(blocks.at(0).Bytes);
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, leaf, rest);
  bool ok = X509_verify_cert(vctx) == 1;
  X509_STORE_CTX_free(vctx);
  X509_free(leaf);
  sk_X509_pop_free(rest, X509_free);
  X509_STORE_free(store);
  return ok;
}

std::string LeafSerial(const std::string& pem) {
  auto blocks = hostcert::DecodeAllPEM(pem);
  const auto* p = reinterpret_cast<const unsigned char*>(blocks.at(0).Bytes.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(blocks[0].Bytes.size()));
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* dec = BN_bn2dec(bn);
  std::string out(dec);
  OPENSSL_free(dec);
  BN_free(bn);
  X509_free(x);
  return out;
}

std::vector<json> TXTPosts(const json& log) {
  std::vector<json> out;
  for (const auto& r : log) {
    if (r["method"] == "POST" && core::EndsWith(r["path"].get<std::string>(), "/dns_records")) {
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
  }
  return out;
}

TEST(ACME, IssuesThroughDNS01AndCleansUp) {
  Pebble pebble({"PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"});
  ASSERT_TRUE(pebble.emu().ok());
  std::string dir = core::testutil::TempDir("acmekey");
  Issuer iss = pebble.MakeIssuer(dir);
  const std::vector<std::string> names = {"comb1.example.test", "www.example.test"};
  auto csr = origincert::NewCSR(names).value();
  auto cert = iss.Issue(core::Context::Background(), "dns-token", names, 0, csr.csr_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_TRUE(Verifies(cert->PEM, pebble.Root()));
  EXPECT_EQ(cert->ID, LeafSerial(cert->PEM));
  EXPECT_GT(cert->ExpiresAt, std::chrono::system_clock::now());
  EXPECT_TRUE(origincert::WritePair(dir + "/store", "serving", cert->PEM, csr.key_pem).ok());

  auto posts = TXTPosts(pebble.emu().Log());
  ASSERT_EQ(posts.size(), 2u);
  std::set<std::string> published;
  for (const auto& p : posts) {
    published.insert(p["name"].get<std::string>());
    EXPECT_EQ(p, json({{"type", "TXT"}, {"name", p["name"]}, {"content", p["content"]}, {"proxied", false}, {"ttl", 60}}));
  }
  EXPECT_EQ(published, (std::set<std::string>{"_acme-challenge.comb1.example.test", "_acme-challenge.www.example.test"}));
  EXPECT_TRUE(pebble.emu().Records().empty());

  auto key = core::ReadFile(iss.AccountKeyFile).value();
  EXPECT_TRUE(core::StartsWith(key, "-----BEGIN EC PRIVATE KEY-----"));
  struct stat st{};
  ::stat(iss.AccountKeyFile.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::testutil::ListDir(dir + "/acme"), std::vector<std::string>{"account.key"});

  // The second call finds the account by its key.
  auto again = iss.Issue(core::Context::Background(), "dns-token", {names[0]}, 0,
                         origincert::NewCSR({names[0]}).value().csr_pem);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(core::ReadFile(iss.AccountKeyFile).value(), key);
}

// Pebble rejects 5% of good nonces by default: each refusal must be retried with its fresh nonce.
TEST(ACME, SurvivesDefaultNonceRejection) {
  Pebble pebble({"PEBBLE_AUTHZREUSE=0"});
  std::string dir = core::testutil::TempDir("acmekey");
  Issuer iss = pebble.MakeIssuer(dir);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> names = {"n" + std::to_string(i) + ".example.test", "m" + std::to_string(i) + ".example.test"};
    auto cert = iss.Issue(core::Context::Background(), "dns-token", names, 0, origincert::NewCSR(names).value().csr_pem);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
  }
}

TEST(ACME, AllValidAuthorizationsPublishNothing) {
  Pebble pebble({"PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=100"});
  std::string dir = core::testutil::TempDir("acmekey");
  Issuer iss = pebble.MakeIssuer(dir);
  const std::vector<std::string> names = {"reuse.example.test"};
  ASSERT_TRUE(iss.Issue(core::Context::Background(), "dns-token", names, 0, origincert::NewCSR(names).value().csr_pem).ok());
  pebble.emu().ResetLog();
  auto cert = iss.Issue(core::Context::Background(), "dns-token", names, 0, origincert::NewCSR(names).value().csr_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_TRUE(TXTPosts(pebble.emu().Log()).empty());
}

TEST(ACME, CancelDuringTheWaitStillDeletesTheRecord) {
  Pebble pebble({"PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"});
  std::string dir = core::testutil::TempDir("acmekey");
  Issuer iss = pebble.MakeIssuer(dir);
  iss.PropagationWait = std::chrono::minutes(5);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&, c = cancel] {
    // A busy machine can take a while to reach the record: wait for it, then cancel.
    for (int i = 0; i < 2400 && TXTPosts(pebble.emu().Log()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c();
  });
  const std::vector<std::string> names = {"cancel.example.test"};
  auto cert = iss.Issue(ctx, "dns-token", names, 0, origincert::NewCSR(names).value().csr_pem);
  canceller.join();
  EXPECT_EQ(cert.error().message(), "context canceled");
  EXPECT_EQ(TXTPosts(pebble.emu().Log()).size(), 1u);
  EXPECT_TRUE(pebble.emu().Records().empty());
}

// An issuer of the emulator's ACME stub at the given directory path.
Issuer StubIssuer(cloudflare::testing::Emulator& stub, const cloudflare::Client& dns, const std::string& path) {
  Issuer iss;
  iss.DirectoryURL = stub.base() + path;
  iss.AccountKeyFile = core::testutil::TempDir("acmekey") + "/account.key";
  iss.ZoneID = "zone1";
  iss.CAFile = stub.ca_file();
  iss.DNS = &dns;
  return iss;
}

TEST(ACME, NoDNS01ChallengeOffered) {
  cloudflare::testing::Emulator stub("dns-token");
  ASSERT_TRUE(stub.ok());
  cloudflare::Client dns(stub.settings());
  Issuer iss = StubIssuer(stub, dns, "/acme/directory");
  auto cert = iss.Issue(core::Context::Background(), "dns-token", {"only-http.example"}, 0,
                        origincert::NewCSR({"only-http.example"}).value().csr_pem);
  EXPECT_EQ(cert.error().message(), "acme: no dns-01 challenge offered for only-http.example");
  EXPECT_TRUE(stub.Records().empty());
  EXPECT_TRUE(core::StartsWith(json::parse(json(stub.Log())[1]["body"].get<std::string>()).value("protected", ""), "eyJ"));
}

// An answer of another shape than the protocol's is the authority's refusal, not an exception
// that would end the renewal loop's thread.
TEST(ACME, AMalformedAnswerIsAnError) {
  cloudflare::testing::Emulator stub("dns-token");
  ASSERT_TRUE(stub.ok());
  cloudflare::Client dns(stub.settings());
  Issuer iss = StubIssuer(stub, dns, "/acme/bad/directory");
  auto cert = iss.Issue(core::Context::Background(), "dns-token", {"only-http.example"}, 0,
                        origincert::NewCSR({"only-http.example"}).value().csr_pem);
  ASSERT_FALSE(cert.ok());
  EXPECT_TRUE(core::StartsWith(cert.error().message(), "acme: malformed answer from the CA: ")) << cert.error().message();
  EXPECT_TRUE(stub.Records().empty());
}

TEST(ACME, ChecksBeforeAnyExchange) {
  std::string dir = core::testutil::TempDir("acmekey");
  Issuer base;
  base.ZoneID = "z";
  base.AccountKeyFile = dir + "/k";
  struct Case {
    std::string zone, key, token;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {" ", "k", "t", {"a"}, "acme: cloudflare zone ID is not configured"},
      {"z", "", "t", {"a"}, "acme: account key file is not configured"},
      {"z", "k", "\t", {"a"}, "acme: cloudflare DNS token is empty"},
      {"z", "k", "t", {}, "acme: at least one hostname is required"},
  };
  for (const auto& c : cases) {
    Issuer iss = base;
    iss.ZoneID = c.zone;
    iss.AccountKeyFile = c.key.empty() ? "" : dir + "/" + c.key;
    EXPECT_EQ(iss.Issue(core::Context::Background(), c.token, c.names, 0, "").error().message(), c.want);
  }
  EXPECT_TRUE(core::testutil::ListDir(dir).empty());
}

TEST(AccountKey, RefusesKeysOfTheWrongKindAndKeepsThem) {
  std::string dir = core::testutil::TempDir("acmekey");
  tc::Spec spec;
  spec.key = tc::ECKey("P-256");
  spec.not_before = tc::At("2026-01-01T00:00:00Z");
  spec.not_after = tc::At("2027-01-01T00:00:00Z");
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {tc::PKCS8PEM(tc::RSAKey(2048)), "account key file " + dir + "/k does not hold an ECDSA key"},
      {tc::Make(spec).pem, "account key file " + dir + "/k is not a PEM-encoded private key"},
      {"junk", "account key file " + dir + "/k is not a PEM-encoded private key"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(core::WriteFileAtomic(dir + "/k", c.pem, 0600));
    EXPECT_EQ(loadOrCreateAccountKey(dir + "/k").error().message(), c.want);
    EXPECT_EQ(core::ReadFile(dir + "/k").value(), c.pem);
  }
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/k", tc::PKCS8PEM(spec.key), 0600));
  EXPECT_TRUE(loadOrCreateAccountKey(dir + "/k").ok());
  EXPECT_EQ(csrDERFromPEM("nothing").error().message(), "not a PEM-encoded certificate request");
}

}  // namespace
}  // namespace varnel::acme
