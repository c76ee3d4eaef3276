/*
 * Checks how the start-up settings are read, trimmed and refused, and how the trust roots for the
 * manager connection are put together. The loadConfig tests pass in a lookup function over a map
 * instead of the process environment, so each case states the variables it depends on. The
 * trust-root test works on real files in a temporary directory and does change the process
 * environment, holding SSL_CERT_FILE set while it runs.
 */
#include "cmd/varnel-mcp/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/hostcert/hostcert.h"

namespace varnel::mcpcmd {
namespace {

// The lambda owns the map, moved into its capture, so the returned Getenv stays usable after the
// argument is gone. A name that is not in the map gives nullopt, which is distinct from a variable
// set to an empty string.
Getenv From(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Exactly the minimum length that is accepted; the case with 31 characters is one short of it.
const std::string kToken32(32, 'k');

TEST(LoadConfig, ChecksInOrder) {
  const std::string loopback = "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or private tunnel";
  const std::string shortToken = "VARNEL_MCP_TOKEN is required for HTTP mode and must be at least 32 characters";
  struct Case {
    std::string transport;
    std::map<std::string, std::string> env;
    std::string want;  // "" for success
  };
  const std::map<std::string, std::string> base = {{"VARNEL_MANAGER_ADDR", "127.0.0.1:17700"}, {"VARNEL_API_KEY", "key"}};
  // Works on a copy, so base stays the same for the later cases; a value given here replaces the
  // one in base.
  auto with = [&](std::map<std::string, std::string> more) {
    auto m = base;
    for (auto& [k, v] : more) m[k] = v;
    return m;
  };
  const std::vector<Case> cases = {
      {"stdio", {}, "VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required"},
      {"stdio", {{"VARNEL_MANAGER_ADDR", "  \t"}, {"VARNEL_API_KEY", "k"}}, "VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required"},
      {"sse", {}, "VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required"},
      {"sse", base, "unsupported MCP transport \"sse\" (use stdio or http)"},
      {" SSE\n", base, "unsupported MCP transport \"sse\" (use stdio or http)"},
      {"", base, "unsupported MCP transport \"\" (use stdio or http)"},
      {"stdio", base, ""},
      {"stdio", with({{"VARNEL_MCP_LISTEN", "0.0.0.0:1"}}), ""},
      {" HTTP ", base, shortToken},
      {"http", with({{"VARNEL_MCP_TOKEN", std::string(31, 'k')}}), shortToken},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}}), ""},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "0.0.0.0:8787"}}), loopback},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", ":8787"}}), loopback},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "LOCALHOST:8787"}}), loopback},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "[::]:8787"}}), loopback},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "10.0.0.1:8787"}}), loopback},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "localhost:8787"}}), ""},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "127.9.8.7:1"}}), ""},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "[::1]:8787"}}), ""},
      {"http", with({{"VARNEL_MCP_TOKEN", kToken32}, {"VARNEL_MCP_LISTEN", "127.0.0.1"}}),
       "invalid VARNEL_MCP_LISTEN: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport + " " + testing::PrintToString(c.env));
    auto got = loadConfig(c.transport, From(c.env));
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(LoadConfig, TrimsWhatItShouldAndKeepsTheRest) {
  // The API key and the token must come back with their spaces, because they are secrets compared
  // as given; the address, the CA path and the server name lose theirs.
  auto got = loadConfig("http", From({{"VARNEL_MANAGER_ADDR", " comb1:17700 "},
                                      {"VARNEL_API_KEY", " key "},
                                      {"VARNEL_MANAGER_CA", " /ca.pem\n"},
                                      {"VARNEL_MANAGER_SERVER_NAME", " keeperd.example "},
                                      {"VARNEL_MCP_TOKEN", " " + kToken32}}));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->managerAddr, "comb1:17700");
  EXPECT_EQ(got->apiKey, " key ");
  EXPECT_EQ(got->caFile, "/ca.pem");
  EXPECT_EQ(got->serverName, "keeperd.example");
  EXPECT_EQ(got->mcpToken, " " + kToken32);
  EXPECT_EQ(got->listen, "127.0.0.1:8787");
  EXPECT_EQ(got->transport, "http");
  EXPECT_EQ(verifiedServerName(*got), "keeperd.example");
  // Without an explicit name the host part of the manager address is used, and an address that has
  // no port yields no name at all.
  got->serverName.clear();
  EXPECT_EQ(verifiedServerName(*got), "comb1");
  got->managerAddr = "comb1";
  EXPECT_EQ(verifiedServerName(*got), "");
}

TEST(TrustRoots, AddsTheCAFileToTheSystemRoots) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("mcp-config-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  auto gen = hostcert::Generate("keeperd", {"keeperd"}, {}, std::chrono::hours(1));
  ASSERT_TRUE(gen.ok());
  // A bundle with nothing but a comment line makes the combined result predictable to the byte.
  const std::string system = write("system.pem", "# empty bundle\n");
  ::setenv("SSL_CERT_FILE", system.c_str(), 1);

  config c;
  EXPECT_EQ(*trustRoots(c), "") << "no CA file: the TLS library's own roots";
  // The junk line and the private key must both be dropped: only the certificate block is appended
  // to the system bundle.
  c.caFile = write("ca.pem", "junk\n" + gen->KeyPEM + gen->CertPEM);
  auto roots = trustRoots(c);
  ASSERT_TRUE(roots.ok()) << roots.error().message();
  EXPECT_EQ(*roots, "# empty bundle\n" + gen->CertPEM);

  // A file that can be read but holds no certificate is an error, not an empty addition.
  c.caFile = write("none.pem", gen->KeyPEM);
  EXPECT_EQ(trustRoots(c).error().message(), "VARNEL_MANAGER_CA contains no usable certificates");
  c.caFile = (dir / "missing.pem").string();
  EXPECT_EQ(trustRoots(c).error().message(),
            "read VARNEL_MANAGER_CA: open " + c.caFile + ": no such file or directory");
  EXPECT_FALSE(dialManager(c).ok());
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel::mcpcmd
