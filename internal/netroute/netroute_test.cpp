/*
 * Checks the parser on fixed texts, then the whole call through a scripted runner. The table
 * covers the three outcomes of parseDefaultRouteOutput; the second test shows that
 * DefaultRouteInterface feeds it both streams and the run's failure.
 */
#include "internal/netroute/netroute.h"

#include <gtest/gtest.h>

namespace varnel::netroute {
namespace {

// "route -n get default" on FreeBSD 14 with a default route.
constexpr char kRoute[] =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "        fib: 0\n"
    "  interface: em0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC>\n"
    " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire\n"
    "       0         0         0         0      1500         1         0 \n";

const core::Error kExit1 = core::Error::New("route -n get default: exit status 1");

TEST(ParseDefaultRouteOutput, HasExactlyThreeOutcomes) {
  struct Case {
    std::string name, output;
    core::Error err;
    std::string iface;  // "" with no error: no route
    std::string error;
  };
  // A row with both iface and error empty expects success without a route, as in the three rows
  // that pair kExit1 with a "no route" phrase.
  const std::vector<Case> cases = {
      {"a route", kRoute, {}, "em0", ""},
      {"indented, other case", "\t INTERFACE:   vtnet0  \n", {}, "vtnet0", ""},
      {"not in table, mixed case, failed run", "route: writing to routing socket: Not In Table\n", kExit1, "", ""},
      {"no such process", "route: writing to routing socket: No such process\n", kExit1, "", ""},
      {"current FreeBSD", "route: route has not been found\n", kExit1, "", ""},
      {"three fields do not count", "interface: em0 extra\n", {}, "", unrecognizedOutputError().message()},
      {"no interface line", "   route to: default\n", {}, "", unrecognizedOutputError().message()},
      {"a failed run is returned unchanged", "route: illegal option -- n\n", kExit1, "", kExit1.message()},
  };
  for (const auto& c : cases) {
    auto r = parseDefaultRouteOutput(c.output, c.err);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      // A failed result holds no value, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->value_or(""), c.iface) << c.name;
    EXPECT_EQ(r->has_value(), !c.iface.empty()) << c.name;
  }
  // core::Is compares with the sentinel, where the table compares message texts; empty output
  // without a failure has no "interface:" line and so ends there too.
  EXPECT_TRUE(core::Is(parseDefaultRouteOutput("", {}).error(), unrecognizedOutputError()));
}

TEST(DefaultRouteInterface, ReadsStandardOutputAndErrorTogether) {
  core::Context ctx;
  core::ScriptedRunner runner;
  runner.Expect({"route", "-n", "get", "default"}, {0, kRoute, ""});
  EXPECT_EQ(DefaultRouteInterface(runner, ctx)->value(), "em0");
  runner.Expect({"route", "-n", "get", "default"}, {1, "", "route: route has not been found\n"});
  EXPECT_FALSE(DefaultRouteInterface(runner, ctx)->has_value());
  // None of the three phrases is in this text, so exit 1 becomes an error made of the command line
  // and the printed text without its line break.
  runner.Expect({"route", "-n", "get", "default"}, {1, "", "route: writing to routing socket: Operation not permitted\n"});
  EXPECT_EQ(DefaultRouteInterface(runner, ctx).error().message(),
            "route -n get default: route: writing to routing socket: Operation not permitted");
  // The run itself fails here, so there is no exit code and the error comes back without the
  // command line in front.
  runner.ExpectError({"route", "-n", "get", "default"},
                     core::Error::New("exec: \"route\": executable file not found in $PATH"));
  EXPECT_EQ(DefaultRouteInterface(runner, ctx).error().message(), "exec: \"route\": executable file not found in $PATH");
}

}  // namespace
}  // namespace varnel::netroute
