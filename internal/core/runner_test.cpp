#include "internal/core/runner.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(PosixRunner, CapturesOutputStdinAndExitCode) {
  PosixRunner r;
  Command cmd{"sh", {"-c", "cat; echo oops >&2; exit 3"}, "hello"};
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->out, "hello");
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(CommandError(cmd, *res).message(), "sh -c cat; echo oops >&2; exit 3: oops");
  auto out = RunOutput(r, Context::Background(), Command{"sh", {"-c", "exit 1"}});
  EXPECT_EQ(out.error().message(), "sh -c exit 1: exit status 1");
}

TEST(PosixRunner, MissingToolAndCancellation) {
  PosixRunner r;
  auto missing = r.Run(Context::Background(), Command{"no-such-tool-here", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto slow = r.Run(ctx, Command{"sh", {"-c", "sleep 30"}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sh -c sleep 30: context deadline exceeded");
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded()));
}

TEST(PosixRunner, StreamsOutput) {
  PosixRunner r;
  std::string got;
  Command cmd{"sh", {"-c", "echo a; echo b"}};
  cmd.on_stdout = [&](std::string_view s) { got.append(s); };
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res);
  EXPECT_EQ(got, "a\nb\n");
  EXPECT_EQ(res->out, "");
}

TEST(ScriptedRunner, AnswersInOrderAndRecords) {
  ScriptedRunner r;
  r.Expect({"zfs", "list", "*"}, {0, "tank\n", ""});
  r.Expect({"service", "x", "restart"}, {1, "", "no such service\n"});
  auto a = RunOutput(r, Context::Background(), Command{"zfs", {"list", "-H"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "tank\n");
  auto b = RunOutput(r, Context::Background(), Command{"service", {"x", "restart"}});
  EXPECT_EQ(b.error().message(), "service x restart: no such service");
  auto c = r.Run(Context::Background(), Command{"zfs", {"list"}});
  EXPECT_EQ(c.error().message(), "unexpected command: zfs list");
  EXPECT_EQ(r.CallLines(), (std::vector<std::string>{"zfs list -H", "service x restart", "zfs list"}));
  EXPECT_TRUE(r.Unused().empty());
}

}  // namespace
}  // namespace varnel::core
