/*
 * Drives the certificate listing and issuing calls directly on a Server, with fake issuers in
 * place of the authorities and a temporary directory for the config, tokens and stores. The
 * fixture writes the token files and the node config, builds the server and then sets its issuers;
 * tests that need another setup rewrite the config file, which the next call loads. Since the
 * calls return an OK status even when they refuse, refusals are read from the response's error
 * field. Successes are checked in the response, in what the fakes recorded and in the files on
 * disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/origincert/issuer_testing.h"
#include "internal/origincert/store.h"

namespace varnel::manager {
namespace certificate_handlers_test {

using nlohmann::json;

class CertificateCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same file that Configure writes, so a rewritten config is what the server's next Load
    // sees.
    store_.Path = root_ + "/keeperd.json";
    // The newline matters: the tests expect the issuers to receive "cf-origin" and "cf-dns"
    // without it.
    ASSERT_FALSE(core::WriteFileAtomic(root_ + "/origin.token", "cf-origin\n", 0600));
    ASSERT_FALSE(core::WriteFileAtomic(root_ + "/dns.token", "cf-dns\n", 0600));
    // keeperd's pair lies in the Origin CA directory as "serving", so at first that is the only
    // name that can be issued, and only into that store.
    Configure({{"node_id", "comb-a"},
               {"origin_ca_directory", root_ + "/origin"},
               {"origin_ca_token_file", root_ + "/origin.token"},
               {"acme_directory", root_ + "/acme"},
               {"cloudflare_token_file", root_ + "/dns.token"},
               {"tls_cert", root_ + "/origin/serving.crt"},
               {"tls_key", root_ + "/origin/serving.key"}});
    ServerDeps deps;
    deps.raft = &raft_;
    deps.nodeID = "comb-a";
    deps.nodeConfig = &store_;
    server_ = NewServer(std::move(deps));
    server_->SetCertificateIssuers(&origin_, &acme_);
  }
  // The write returns an error that converts to true on failure, hence ASSERT_FALSE. A failed
  // assertion leaves only this helper, not the test that called it.
  void Configure(const json& cfg) { ASSERT_FALSE(core::WriteFileAtomic(root_ + "/keeperd.json", cfg.dump(), 0600)); }
  json Config() { return json::parse(core::ReadFile(root_ + "/keeperd.json").value()); }

  // Checks the gRPC status only and leaves the error text to the caller. It uses EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  rpc::v1::IssueOriginCertificateResponse IssueOrigin(const std::string& name, int days) {
    rpc::v1::IssueOriginCertificateRequest req;
    req.set_name(name);
    req.add_hostnames("comb-a.example");
    req.set_validity_days(days);
    req.set_auto_renew(true);
    rpc::v1::IssueOriginCertificateResponse resp;
    EXPECT_TRUE(server_->IssueOriginCertificate(call_, req, &resp).ok());
    return resp;
  }

  std::string root_ = core::testutil::TempDir("certcalls");
  nodeconfig::Manager store_;
  testing::FakeRaftClient raft_;
  origincert::testing::FakeIssuer origin_, acme_;
  // Declared after the store, the raft client and the issuers, so it is destroyed before the
  // objects it points to.
  std::unique_ptr<Server> server_;
  managerrpc::CallContext call_;
};

TEST_F(CertificateCalls, IssueOriginInstallsServingPairAndLists) {
  auto resp = IssueOrigin("serving", 90);
  ASSERT_EQ(resp.error(), "");
  EXPECT_FALSE(resp.restart_scheduled());
  EXPECT_EQ(resp.restart_required_msg(),
            "certificate installed and already live: keeperd (and frontend/ferryd, if their tls_cert/tls_key name this "
            "same path) reload a renewed certificate on their next TLS handshake, with no restart");
  EXPECT_EQ(resp.certificate().service(), "varnel_keeperd");
  EXPECT_EQ(resp.certificate().cert_path(), root_ + "/origin/serving.crt");
  // Comparing the whole vector also proves that the issuer was called exactly once.
  EXPECT_EQ(origin_.tokens, std::vector<std::string>{"cf-origin"});
  struct stat st{};
  ::stat((root_ + "/origin/serving.key").c_str(), &st);
  // The mask drops the file type bits; what remains must let the owner alone read and write the
  // key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  rpc::v1::ListOriginCertificatesResponse list;
  ASSERT_TRUE(server_->ListOriginCertificates(call_, {}, &list).ok());
  ASSERT_EQ(list.certificates_size(), 1);
  EXPECT_EQ(list.certificates(0).id(), resp.certificate().id());
  EXPECT_TRUE(list.certificates(0).auto_renew());
  // ToInfo does not copy the validity, so it has to be looked up in the inventory file itself.
  EXPECT_NE(core::ReadFile(root_ + "/origin/inventory.json").value().find("\"validity_days\": 90"), std::string::npos);
}

// The steps share one config object and build on each other's edits, so their order matters.
TEST_F(CertificateCalls, RefusalsWriteNothing) {
  EXPECT_EQ(IssueOrigin("other", 90).error(), "keeperd TLS certificate and key paths must match this Origin CA certificate name");
  json cfg = Config();
  // Names the same file, but the handler compares the configured path as text.
  cfg["tls_cert"] = root_ + "//origin/serving.crt";
  Configure(cfg);
  EXPECT_EQ(IssueOrigin("serving", 90).error(),
            "keeperd TLS certificate and key paths must match this Origin CA certificate name");
  // tls_cert is still the mismatching one, so this also shows that a missing directory is reported
  // before the path check. Listing with the same config succeeds with nothing in it.
  cfg.erase("origin_ca_directory");
  Configure(cfg);
  EXPECT_EQ(IssueOrigin("serving", 90).error(), "configure the dedicated Origin CA token file and certificate directory first");
  rpc::v1::ListOriginCertificatesResponse list;
  ASSERT_TRUE(server_->ListOriginCertificates(call_, {}, &list).ok());
  EXPECT_EQ(list.error(), "");
  EXPECT_EQ(list.certificates_size(), 0);
  cfg["origin_ca_directory"] = root_ + "/origin";
  // Restored so that the path check passes and the missing token file is what refuses.
  cfg["tls_cert"] = root_ + "/origin/serving.crt";
  cfg["origin_ca_token_file"] = root_ + "/missing.token";
  Configure(cfg);
  EXPECT_TRUE(core::StartsWith(IssueOrigin("serving", 90).error(), "reading Origin CA token file: "));
  // Four attempts have been refused by now, and none of them reached the issuer or left a file.
  EXPECT_EQ(origin_.calls, 0);
  EXPECT_TRUE(core::testutil::ListDir(root_ + "/origin").empty());
  // The token file is still missing, yet the null issuer is reported, because that check comes
  // first.
  server_->SetCertificateIssuers(nullptr, nullptr);
  EXPECT_EQ(IssueOrigin("serving", 90).error(), "Origin CA issuance is not configured on this Comb");
}

TEST_F(CertificateCalls, LetsEncryptRecordsNoValidity) {
  json cfg = Config();
  // Moves keeperd's pair into the ACME directory, without which the path check would refuse the
  // name "le".
  cfg["tls_cert"] = root_ + "/acme/le.crt";
  cfg["tls_key"] = root_ + "/acme/le.key";
  Configure(cfg);
  rpc::v1::IssueLetsEncryptCertificateRequest req;
  req.set_name("le");
  req.add_hostnames("comb-a.example");
  rpc::v1::IssueLetsEncryptCertificateResponse resp;
  ASSERT_TRUE(server_->IssueLetsEncryptCertificate(call_, req, &resp).ok());
  ASSERT_EQ(resp.error(), "");
  EXPECT_FALSE(resp.restart_scheduled());
  EXPECT_EQ(acme_.tokens, std::vector<std::string>{"cf-dns"});
  const std::string inventory = core::ReadFile(root_ + "/acme/inventory.json").value();
  // A validity of 0 is left out of the inventory altogether, not written as 0.
  EXPECT_EQ(inventory.find("validity_days"), std::string::npos);
  EXPECT_NE(inventory.find("\"service\": \"varnel_keeperd\""), std::string::npos);
  // The response is reused and still holds the first certificate, so only its error is examined.
  req.set_name("serving");
  ASSERT_TRUE(server_->IssueLetsEncryptCertificate(call_, req, &resp).ok());
  EXPECT_EQ(resp.error(), "keeperd TLS certificate and key paths must match this Let's Encrypt certificate name");
}

TEST_F(CertificateCalls, ZeroExpiryListsAsYearOne) {
  origincert::InventoryEntry e;
  e.name = "old";
  // The fixture names this directory in the config but does not create it.
  ASSERT_FALSE(core::MakeDirs(root_ + "/acme", 0700));
  ASSERT_FALSE(origincert::SaveInventory(root_ + "/acme", {e}));
  rpc::v1::ListLetsEncryptCertificatesResponse list;
  ASSERT_TRUE(server_->ListLetsEncryptCertificates(call_, {}, &list).ok());
  ASSERT_EQ(list.certificates_size(), 1);
  // This is 0001-01-01 00:00:00 UTC in Unix seconds, which keeps an unset time distinct from 1970.
  EXPECT_EQ(list.certificates(0).expires_at_unix(), -62135596800);
}

// With neither a store nor issuers, listing and issuing refuse with different texts.
TEST(CertificateCallsWithoutStore, SayWhy) {
  testing::FakeRaftClient raft;
  ServerDeps deps;
  deps.raft = &raft;
  auto s = NewServer(std::move(deps));
  managerrpc::CallContext call;
  rpc::v1::ListOriginCertificatesResponse list;
  ASSERT_TRUE(s->ListOriginCertificates(call, {}, &list).ok());
  EXPECT_EQ(list.error(), "this node has no node-config store configured");
  rpc::v1::IssueLetsEncryptCertificateResponse le;
  ASSERT_TRUE(s->IssueLetsEncryptCertificate(call, {}, &le).ok());
  EXPECT_EQ(le.error(), "Let's Encrypt issuance is not configured on this Comb");
}

}  // namespace certificate_handlers_test
}  // namespace varnel::manager
