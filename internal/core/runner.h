// Child processes. Every host tool runs through a Runner, so unit tests can script the tools'
// answers (ScriptedRunner) and the programs run them for real (PosixRunner).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::core {

// A source of bytes read in pieces: Read fills at most n bytes of buf and returns how many it
// filled, 0 at the end of the source; an error ends the source.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads r to its end in pieces of at most 1 MiB, handing each piece to sink in order. The first
// error, of a read or of the sink, ends the pass and is returned as it is, so that each caller
// words it.
Error Pump(Reader& r, const std::function<Error(std::string_view)>& sink);

// A Reader over a text held in memory; with fail_after, that error follows the text instead of its
// end (a cut stream).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s, Error fail_after = Error())
      : s_(std::move(s)), fail_after_(std::move(fail_after)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == s_.size() && fail_after_) return fail_after_;
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  Error fail_after_;
  size_t pos_ = 0;
};

struct Command {
  std::string name;               // looked up in PATH unless it holds a '/'
  std::vector<std::string> args;  // without the name
  std::string stdin_data;         // written to the child's standard input, which is then closed
  std::string dir;                // working directory; empty means the caller's
  std::vector<std::string> env;   // extra "KEY=value" entries on top of the caller's environment
  // When set, output is handed over in pieces as it arrives instead of only being collected.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // When set, standard input is pulled from this source in pieces until it ends, so a stream of
  // any size passes without being held (stdin_data is then unused). A source that fails closes
  // the child's input at that point; the failure is reported in ExitResult::input_error.
  Reader* stdin_source = nullptr;
  // Standard error goes into the pipe of standard output, interleaved as the tool wrote it.
  bool merge_stderr = false;
  // How long to keep reading after the child has exited or the context has ended: a grandchild
  // that inherited the pipes could otherwise hold them open and the wait would never end. When it
  // has passed, the child is killed if it still runs and the pipes are closed. Zero: no limit.
  std::chrono::nanoseconds wait_delay{0};

  // "name arg1 arg2": the form error texts use.
  std::string Line() const;
};

struct ExitResult {
  int exit_code = 0;  // 128 + signal number when the child was killed by a signal
  std::string out;    // standard output (empty when streamed)
  std::string err;    // standard error (empty when streamed)
  Error input_error;  // the failure of Command::stdin_source, which cut the child's input short
};

// A started child whose standard output the caller reads. Belongs to one thread at a time.
class Process : public Reader {
 public:
  // Reads the child's standard output (with standard error when merged); 0 at its end. When the
  // context ends the child is killed and Read fails with "<line>: context canceled".
  Result<size_t> Read(char* buf, size_t n) override = 0;
  // Closes the read end (an unread rest is cut off: the child's next write fails), waits for the
  // child and answers its exit with its collected standard error, as Runner::Run does. Call it
  // once; a Process dropped without it kills its child.
  virtual Result<ExitResult> Wait() = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end. A non-zero exit is not an error here (the caller decides what the
  // tool's words mean); errors are failures to start ("exec: \"x\": executable file not found in
  // $PATH") and the context ending, which kills the child ("<line>: context canceled").
  virtual Result<ExitResult> Run(const Context& ctx, const Command& cmd) = 0;
  // Starts the command with its standard input at its end and hands its standard output over as
  // a stream; standard error is collected meanwhile (or handed to on_stderr; on_stdout is unused). Errors are the start failures of Run.
  virtual Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd);
};

// The error for a finished command that failed: "<command> <args joined by blanks>: <trimmed
// stderr>", or "...: exit status N" when it wrote nothing to standard error.
Error CommandError(const Command& cmd, const ExitResult& res);
// How a child ended, as those texts say it: "exit status N" or "signal: <name>".
std::string ExitText(const ExitResult& res);

// Runs the command and returns its standard output when it exits 0, else CommandError.
Result<std::string> RunOutput(Runner& runner, const Context& ctx, const Command& cmd);

// The real runner on posix_spawn.
class PosixRunner final : public Runner {
 public:
  Result<ExitResult> Run(const Context& ctx, const Command& cmd) override;
  Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd) override;
};

// A scripted fake for unit tests: each expectation matches a command line and answers it; every
// call is recorded. A command no expectation matches fails with "unexpected command: <line>".
class ScriptedRunner final : public Runner {
 public:
  struct Expectation {
    std::vector<std::string> argv;  // name and args; a last element "*" matches any further args
    ExitResult result;
    std::optional<Error> start_error;  // fail as if the tool could not be started
    bool repeat = false;               // answer every matching call, not only the first
    std::string want_stdin;            // when non-empty, the call's stdin must equal it
    // Started commands: after result.out has been read, Read fails with this (a cut stream).
    std::optional<Error> read_error;
  };
  struct Call {
    std::vector<std::string> argv;
    std::string stdin_data;  // stdin_data, or all that was pulled from stdin_source
    bool started = false;    // through Start
  };

  // Adds an expectation; expectations are tried in the order they were added.
  ScriptedRunner& Expect(std::vector<std::string> argv, ExitResult result = {}, bool repeat = false);
  ScriptedRunner& ExpectError(std::vector<std::string> argv, Error start_error);
  ScriptedRunner& Add(Expectation e);

  // A stdin_source is read to its end (or failure) first and recorded as the call's stdin.
  Result<ExitResult> Run(const Context& ctx, const Command& cmd) override;
  // The matching expectation's output is the stream; Wait answers its exit code and stderr.
  Result<std::unique_ptr<Process>> Start(const Context& ctx, const Command& cmd) override;

  std::vector<Call> Calls() const;
  // Lines ("name arg1 arg2") of every call in order.
  std::vector<std::string> CallLines() const;
  // Expectations that are not repeatable and were never used.
  std::vector<std::string> Unused() const;

 private:
  // Records the call and takes the expectation that answers it, if any.
  std::optional<Expectation> Match(const Command& cmd, std::string stdin_data, bool started);

  mutable std::mutex mu_;
  std::vector<Expectation> expectations_;
  std::vector<bool> used_;
  std::vector<Call> calls_;
};

}  // namespace varnel::core
