// varnel-mcp against the real keeperd over TLS in a simulated Comb, with VMs and jails made through
// keeperd, a viewer key and a key keeperd refuses; the MCP TypeScript SDK is the client.
#include <iostream>

#include <gtest/gtest.h>

#include "tests/e2e/keeperd_fixture.h"
#include "tests/e2e/mcp_fixture.h"

namespace varnel::e2e {
namespace {

using mcp::FreePort;
using mcp::RunTool;

class McpRealKeeperdTest : public KeeperdLabTest {};

TEST_F(McpRealKeeperdTest, SdkClientAgainstKeeperdOverTLS) {
  // The Comb on the host's network, so that varnel-mcp and the SDK run outside it.
  StartLab({"comb1"}, /*netns=*/false);
  MakeCertificates();
  StartTallydColony({"comb1"});
  ConfigureKeeperd("comb1", TLSSettings());
  k1_ = StartKeeperd("comb1");
  AddKey("comb1", "ops", "operator-key-0123456789", "operator");
  AddKey("comb1", "view", "viewer-key-0123456789", "viewer");
  json vm = AwaitCall("comb1", "operator-key-0123456789", "CreateVM",
                      {{"vm", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256}, {"node_id", "comb1"}}}},
                      [](const json& r) { return r.value("code", "") == "OK"; });
  ASSERT_EQ(vm["response"].value("error", ""), "") << vm.dump();
  json jail = C("comb1", "operator-key-0123456789", "CreateJail",
                {{"jail", {{"id", "j1"}, {"name", "j1"}, {"node_id", "comb1"}}}});
  ASSERT_EQ(jail.value("code", ""), "OK") << jail.dump();
  ASSERT_EQ(jail["response"].value("error", ""), "") << jail.dump();

  const std::string bin = mcp::Env("VARNEL_BINARY_DIR") + "/cmd/varnel-mcp/varnel-mcp";
  auto r = RunTool("node", {Script("mcp_sdk_client.mjs"), "real", bin, RPCAddr("comb1"), pki_ + "/ca.pem", "comb1",
                            "viewer-key-0123456789", "not-a-key-of-this-colony", "web", "j1",
                            std::to_string(FreePort())});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::cout << r->out;
  EXPECT_EQ(r->exit_code, 0) << r->out << k1_->Log();
}

}  // namespace
}  // namespace varnel::e2e
