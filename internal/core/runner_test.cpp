/*
 * Runs the same kinds of commands through two runners: PosixRunner, which starts real processes
 * through sh, and ScriptedRunner, which answers from expectations queued beforehand. Run waits and
 * returns the whole result, in which a nonzero exit is no error; RunOutput turns such an exit into
 * one. Start returns a process whose output is read first and whose exit is then collected with
 * Wait. PieceSource supplies standard input in small reads, and ReadAll drains a started process.
 */
#include "internal/core/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "internal/core/text.h"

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
  // The message joins the program and its arguments with spaces, unquoted, and adds the stderr
  // text without its newline. With nothing on stderr, as in the next command, it names the exit
  // status instead.
  EXPECT_EQ(CommandError(cmd, *res).message(), "sh -c cat; echo oops >&2; exit 3: oops");
  auto out = RunOutput(r, Context::Background(), Command{"sh", {"-c", "exit 1"}});
  EXPECT_EQ(out.error().message(), "sh -c exit 1: exit status 1");
}

TEST(PosixRunner, MissingToolAndCancellation) {
  PosixRunner r;
  auto missing = r.Run(Context::Background(), Command{"no-such-tool-here", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");

  // The deadline passes long before the sleep is over, so Run has to give an error and not an exit
  // code. The text names the command, and Is still finds the deadline error beneath it.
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
  // Output given to the callback is not collected as well, so out stays empty. Appending keeps the
  // check independent of how the output is split into calls.
  cmd.on_stdout = [&](std::string_view s) { got.append(s); };
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res);
  EXPECT_EQ(got, "a\nb\n");
  EXPECT_EQ(res->out, "");
}

TEST(ScriptedRunner, AnswersInOrderAndRecords) {
  ScriptedRunner r;
  // The "*" stands for the arguments after "list", here "-H".
  r.Expect({"zfs", "list", "*"}, {0, "tank\n", ""});
  r.Expect({"service", "x", "restart"}, {1, "", "no such service\n"});
  auto a = RunOutput(r, Context::Background(), Command{"zfs", {"list", "-H"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "tank\n");
  auto b = RunOutput(r, Context::Background(), Command{"service", {"x", "restart"}});
  EXPECT_EQ(b.error().message(), "service x restart: no such service");
  // Both expectations are used up, so a tool that was answered before is now unexpected. The
  // refused call is still recorded, as CallLines shows.
  auto c = r.Run(Context::Background(), Command{"zfs", {"list"}});
  EXPECT_EQ(c.error().message(), "unexpected command: zfs list");
  EXPECT_EQ(r.CallLines(), (std::vector<std::string>{"zfs list -H", "service x restart", "zfs list"}));
  EXPECT_TRUE(r.Unused().empty());
}


// A source handing out a text in small pieces, then failing when asked to.
class PieceSource final : public Reader {
 public:
  PieceSource(std::string text, std::optional<Error> fail = std::nullopt) : text_(std::move(text)), fail_(fail) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read of 0 means the end of the input, so the failure comes only after the whole text has
    // been handed out.
    if (pos_ == text_.size()) {
      if (fail_) return *fail_;
      return size_t{0};
    }
    // Small pieces force the reader to loop: the 16 characters of "the whole stream" arrive as 7,
    // 7 and 2.
    size_t k = std::min({n, size_t{7}, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::optional<Error> fail_;
  size_t pos_ = 0;
};

std::string ReadAll(Process& p) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    // An error ends the loop just as the end of the output does, so callers check Wait to learn
    // how the process ended.
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(PosixRunner, PullsStdinFromASource) {
  PosixRunner r;
  std::string big(300000, 'x');
  PieceSource src(big);
  Command cmd{"sh", {"-c", "wc -c"}};
  cmd.stdin_source = &src;
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(TrimSpace(res->out), "300000");
  EXPECT_FALSE(res->input_error);

  // A failing source does not fail the run: the child gets the 7 bytes of "partial", then the end
  // of its input, and exits normally. The source's error is reported apart, in input_error.
  PieceSource cut("partial", Error::New("stream cut"));
  cmd.stdin_source = &cut;
  res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res);
  EXPECT_EQ(TrimSpace(res->out), "7");
  EXPECT_EQ(res->input_error.message(), "stream cut");
}

// A tool that ends without reading its input cuts the writer off: the run ends with the tool's
// exit, and this program goes on (the pipe's signal would otherwise end it).
TEST(PosixRunner, AToolThatStopsReadingEndsTheRunNotTheProgram) {
  PosixRunner r;
  // 8 MiB is more than a pipe buffers by default, so the writer still has data left when the child
  // exits. The second command repeats this with the input given as a string.
  PieceSource src(std::string(8 << 20, 'x'));
  Command cmd{"sh", {"-c", "exit 3"}};
  cmd.stdin_source = &src;
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 3);
  Command given{"sh", {"-c", "exit 4"}};
  given.stdin_data = std::string(8 << 20, 'y');
  res = r.Run(Context::Background(), given);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->exit_code, 4);
}

TEST(PosixRunner, MergesStderrIntoStdout) {
  PosixRunner r;
  Command cmd{"sh", {"-c", "echo one; echo two >&2; echo three"}};
  // The order of lines across the two streams survives only when both go into one pipe; collected
  // apart, "two" could not be placed between the others.
  cmd.merge_stderr = true;
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "one\ntwo\nthree\n");
  EXPECT_EQ(res->err, "");
}

TEST(PosixRunner, WaitDelayEndsAWaitOnPipesAGrandchildHolds) {
  PosixRunner r;
  // The background sleep keeps stdout open long after sh has exited.
  Command cmd{"sh", {"-c", "echo hi; sleep 30 & exit 4"}};
  // Waiting for the end of the output would take the full 30 seconds. The delay cuts that short,
  // and the output already written and sh's own exit code are still returned.
  cmd.wait_delay = 100ms;
  auto res = r.Run(Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->out, "hi\n");
  EXPECT_EQ(res->exit_code, 4);

  // Here sleep holds only stderr, since its stdout is redirected there. ReadAll therefore sees the
  // end of stdout when sh exits, and it is Wait that needs the delay.
  auto p = r.Start(Context::Background(), Command{"sh", {"-c", "echo hi; echo bad >&2; sleep 30 >&2 & exit 2"},
                                                  "", "", {}, nullptr, nullptr, nullptr, false, 100ms});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(**p), "hi\n");
  auto end = (*p)->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 2);
  EXPECT_EQ(end->err, "bad\n");
}

TEST(PosixRunner, StartStreamsOutputAndWaitReportsTheExit) {
  PosixRunner r;
  auto p = r.Start(Context::Background(), Command{"sh", {"-c", "head -c 200000 /dev/zero; echo done >&2"}});
  ASSERT_TRUE(p) << p.error().message();
  // The output is read to its end before Wait, because Wait on a stream still being written cuts
  // the child off, as the next command shows.
  EXPECT_EQ(ReadAll(**p).size(), 200000u);
  auto end = (*p)->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 0);
  EXPECT_EQ(end->err, "done\n");

  // Closing early cuts the writer off: it dies of SIGPIPE, which Wait reports.
  p = r.Start(Context::Background(), Command{"sh", {"-c", "exec cat /dev/zero"}});
  ASSERT_TRUE(p);
  char buf[10];
  ASSERT_TRUE((*p)->Read(buf, sizeof buf));
  end = (*p)->Wait();
  ASSERT_TRUE(end);
  // The exec makes cat the child itself, so no shell stands between it and the signal. Death by a
  // signal is reported as 128 plus its number: 141 where SIGPIPE is 13.
  EXPECT_EQ(end->exit_code, 128 + SIGPIPE);

  auto missing = r.Start(Context::Background(), Command{"no-such-tool-here", {}});
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool-here\": executable file not found in $PATH");
}

TEST(PosixRunner, StartedChildIsKilledWhenTheContextEnds) {
  PosixRunner r;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto p = r.Start(ctx, Command{"sh", {"-c", "sleep 30"}});
  ASSERT_TRUE(p);
  char buf[10];
  // The child writes nothing, so this read blocks until the deadline. It must then fail, since a 0
  // would look like a normal end of output.
  auto n = (*p)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "sh -c sleep 30: context deadline exceeded");
  EXPECT_FALSE((*p)->Wait());
}

TEST(ScriptedRunner, StreamsSourcesAndStartedCommands) {
  ScriptedRunner r;
  r.Expect({"zfs", "receive", "tank/a"}, {0, "", ""});
  ExitResult sent{1, "stream-bytes", "broken pipe\n"};
  // For a started command the script plays out in order: Read gives the output, the next Read
  // gives read_error, and Wait still reports the exit code and stderr.
  r.Add({.argv = {"zfs", "send", "tank/a@s"}, .result = sent, .read_error = Error::New("cut")});
  r.Expect({"dumpfs", "/dev/x"}, {1, "out ", "err"});

  PieceSource src("the whole stream");
  Command recv{"zfs", {"receive", "tank/a"}};
  recv.stdin_source = &src;
  ASSERT_TRUE(r.Run(Context::Background(), recv));

  auto p = r.Start(Context::Background(), Command{"zfs", {"send", "tank/a@s"}});
  ASSERT_TRUE(p);
  char buf[64];
  auto n = (*p)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "stream-bytes");
  EXPECT_EQ((*p)->Read(buf, sizeof buf).error().message(), "cut");
  auto end = (*p)->Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_code, 1);
  EXPECT_EQ(end->err, "broken pipe\n");

  Command merged{"dumpfs", {"/dev/x"}};
  // Merging appends the scripted err to out: "out " and "err" become "out err".
  merged.merge_stderr = true;
  auto m = r.Run(Context::Background(), merged);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->out, "out err");

  auto calls = r.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The scripted Run drains the source although no process reads it, so the recorded call holds
  // the full input.
  EXPECT_EQ(calls[0].stdin_data, "the whole stream");
  EXPECT_TRUE(calls[1].started);
  EXPECT_TRUE(r.Unused().empty());
}

}  // namespace
}  // namespace varnel::core
