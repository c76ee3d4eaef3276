/*
 * Checks the text RunTool and RunToolMerged give back, both the value on success and the message
 * on failure. The first test scripts each command's answer in a ScriptedRunner, while the second
 * starts real sh processes through PosixRunner.
 */
#include "internal/core/toolrun.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

TEST(RunToolTest, FailuresNameTheCommandLineAndTheToolsOwnWordsOrTheRunError) {
  ScriptedRunner r;
  r.Expect({"ifconfig", "tap", "create"}, {0, "  tap0\n", ""});
  r.Expect({"jls", "-j", "x"}, {1, "", "jls: jail \"x\" not found\n"});
  // With both streams empty, the message falls back to the exit status.
  r.Expect({"hastctl", "list"}, {2, "", ""});
  r.ExpectError({"kill", "7"}, Error::New("exec: \"kill\": executable file not found in $PATH"));
  Context ctx;
  EXPECT_EQ(*RunTool(r, ctx, "ifconfig", {"tap", "create"}), "tap0");
  EXPECT_EQ(RunTool(r, ctx, "jls", {"-j", "x"}).error().message(), "jls -j x: jls: jail \"x\" not found");
  EXPECT_EQ(RunTool(r, ctx, "hastctl", {"list"}).error().message(), "hastctl list: exit status 2");
  EXPECT_EQ(RunTool(r, ctx, "kill", {"7"}).error().message(),
            "kill 7: exec: \"kill\": executable file not found in $PATH");
}

TEST(RunToolTest, MergedOutputHoldsBothStreamsAndAFailureCarriesIt) {
  PosixRunner r;
  Context ctx;
  auto merged = RunToolMerged(r, ctx, "sh", {"-c", "echo a; echo b >&2; echo c"});
  ASSERT_TRUE(merged.ok());
  // Both a and c go to standard output, so a precedes c; b may land anywhere, giving three orders.
  EXPECT_TRUE(*merged == "a\nb\nc" || *merged == "a\nc\nb" || *merged == "b\na\nc") << *merged;
  EXPECT_EQ(RunToolMerged(r, ctx, "sh", {"-c", "echo no such; exit 1"}).error().message(), "sh -c echo no such; exit 1: no such");
  auto [cctx, cancel] = WithCancel(ctx);
  // Cancelled before the run, so even "true" fails.
  cancel();
  EXPECT_EQ(RunTool(r, cctx, "sh", {"-c", "true"}).error().message(), "sh -c true: context canceled");
}

}  // namespace
}  // namespace varnel::core
