// varnel-mcp as a process, driven by the official MCP TypeScript SDK (mcp_sdk_client.mjs) over
// standard input and output and over HTTP, against the scriptable fake keeperd (fake_keeperd.py):
// every tool and every failure an agent can see.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/testutil.h"
#include "internal/managerrpc/peer_testing.h"
#include "tests/e2e/mcp_fixture.h"

namespace varnel::e2e {
namespace {

using mcp::Env;
using mcp::FreePort;
using mcp::RunTool;

TEST(McpProcess, SdkClientAgainstFakeKeeperd) {
  const std::string dir = core::testutil::TempDir("mcp");
  ASSERT_FALSE(dir.empty());
  ASSERT_FALSE(managerrpc::testing::GenerateManagerPython(dir));
  const std::string cert = dir + "/keeperd.pem", key = dir + "/keeperd.key";
  auto made = RunTool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-days", "2", "-subj", "/CN=fake keeperd", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->out : made.error().message());

  const std::string src = Env("VARNEL_SOURCE_DIR");
  core::testutil::PortPeer fake({Env("VARNEL_PYTHON").empty() ? "/usr/bin/python3" : Env("VARNEL_PYTHON"),
                                 src + "/tests/e2e/fake_keeperd.py", dir, cert, key});
  ASSERT_GT(fake.port(), 0) << "the fake keeperd did not start";

  const std::string bin = Env("VARNEL_BINARY_DIR") + "/cmd/varnel-mcp/varnel-mcp";
  const int httpPort = FreePort();
  auto r = RunTool("node", {src + "/tests/e2e/mcp_sdk_client.mjs", "fake", bin, "127.0.0.1:" + std::to_string(fake.port()),
                        cert, "127.0.0.1:" + std::to_string(FreePort()), std::to_string(httpPort),
                        std::to_string(FreePort())});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::cout << r->out;
  EXPECT_EQ(r->exit_code, 0) << r->out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::e2e
