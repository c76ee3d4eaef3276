/*
 * Drives the controller with a scripted runner, so no host tool is started. The first test scripts
 * two replies for each table row and checks how exit codes and text become status, enabled and
 * detail. The second checks which names reach the restart command and how its failure is worded.
 */
#include "internal/manager/service_controller.h"

#include <gtest/gtest.h>

namespace varnel::manager {
namespace service_controller_test {

core::ExitResult Exit(int code, std::string out) { return {.exit_code = code, .out = std::move(out)}; }

TEST(RcServiceController, ListsTheTableInOrderWithEachProbesVerdict) {
  core::ScriptedRunner runner;
  // The replies stand in the order List asks: the status probe, then the enable probe, row by row.
  runner.Expect({"service", "varnel_tallyd", "onestatus"}, Exit(0, "varnel_tallyd is running as pid 7.\n"))
      .Expect({"sysrc", "-n", "varnel_tallyd_enable"}, Exit(0, "yes\n"))
      .Expect({"service", "varnel_keeperd", "onestatus"}, Exit(1, "varnel_keeperd is not running.\n"))
      .Expect({"sysrc", "-n", "varnel_keeperd_enable"}, Exit(0, "NO\n"))
      .Expect({"service", "varnel_frontend", "onestatus"}, Exit(1, ""))
      .Expect({"sysrc", "-n", "varnel_frontend_enable"}, Exit(1, "sysrc: unknown variable 'varnel_frontend_enable'\n"))
      .Expect({"service", "varnel_ferryd", "onestatus"}, Exit(3, "rc: permission trouble\n"))
      .Expect({"sysrc", "-n", "varnel_ferryd_enable"}, Exit(1, "sysrc: unknown variable 'varnel_ferryd_enable'\n"));
  rcServiceController c(runner);
  auto list = c.List(core::Context::Background());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  const auto& l = *list;
  EXPECT_EQ(l[0].name, "varnel_tallyd");
  EXPECT_EQ(l[0].status, "running");
  EXPECT_TRUE(l[0].enabled);
  EXPECT_TRUE(l[0].restartable);
  EXPECT_EQ(l[0].detail, "");
  EXPECT_EQ(l[1].status, "stopped");
  EXPECT_FALSE(l[1].enabled);
  EXPECT_FALSE(l[1].restartable);
  // Exit 1 with "not running" is an ordinary answer, so it leaves no detail.
  EXPECT_EQ(l[1].detail, "");
  // A failure with no output shows the exit status; both probes failing join their details.
  EXPECT_EQ(l[2].status, "unknown");
  EXPECT_EQ(l[2].detail, "exit status 1; could not read rc.conf: sysrc: unknown variable 'varnel_frontend_enable'");
  // Exit 3 came with text, so the text is shown and the exit status is not.
  EXPECT_EQ(l[3].detail,
            "rc: permission trouble; could not read rc.conf: sysrc: unknown variable 'varnel_ferryd_enable'");
  // No reply is left over, which shows that the enable probe runs even after a failed status
  // probe.
  EXPECT_TRUE(runner.Unused().empty());
}

TEST(RcServiceController, RestartsOnlyRestartableNamesExactly) {
  core::ScriptedRunner runner;
  runner.Expect({"service", "varnel_frontend", "restart"}, Exit(0, ""))
      .Expect({"service", "varnel_ferryd", "restart"}, Exit(1, "Cannot 'restart' varnel_ferryd.\n"));
  rcServiceController c(runner);
  // False means success here, since Restart returns an empty Error when the command exits zero.
  EXPECT_FALSE(c.Restart(core::Context::Background(), "varnel_frontend"));
  EXPECT_EQ(c.Restart(core::Context::Background(), "varnel_ferryd").message(),
            "service varnel_ferryd restart: Cannot 'restart' varnel_ferryd.");
  // The names fail for different reasons: the first is listed but not restartable, the second
  // differs in letter case, the third is not in the table, and the last matches no row because the
  // whole string is compared.
  for (const char* refused : {"varnel_keeperd", "VARNEL_TALLYD", "sshd", "varnel_tallyd; reboot"}) {
    EXPECT_EQ(c.Restart(core::Context::Background(), refused).message(),
              "service \"" + std::string(refused) + "\" cannot be restarted from Varnel");
  }
  // Two lines for six calls: the four refusals started no command.
  EXPECT_EQ(runner.CallLines(), (std::vector<std::string>{"service varnel_frontend restart", "service varnel_ferryd restart"}));
}

}  // namespace service_controller_test
}  // namespace varnel::manager
