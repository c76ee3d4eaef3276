// Child processes. Every host tool runs through a Runner, so unit tests can script the tools'
// answers (ScriptedRunner) and the programs run them for real (PosixRunner).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::core {

struct Command {
  std::string name;               // looked up in PATH unless it holds a '/'
  std::vector<std::string> args;  // without the name
  std::string stdin_data;         // written to the child's standard input, which is then closed
  std::string dir;                // working directory; empty means the caller's
  std::vector<std::string> env;   // extra "KEY=value" entries on top of the caller's environment
  // When set, output is handed over in pieces as it arrives instead of only being collected.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;

  // "name arg1 arg2": the form error texts use.
  std::string Line() const;
};

struct ExitResult {
  int exit_code = 0;  // 128 + signal number when the child was killed by a signal
  std::string out;    // standard output (empty when streamed)
  std::string err;    // standard error (empty when streamed)
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the command to its end. A non-zero exit is not an error here (the caller decides what the
  // tool's words mean); errors are failures to start ("exec: \"x\": executable file not found in
  // $PATH") and the context ending, which kills the child ("<line>: context canceled").
  virtual Result<ExitResult> Run(const Context& ctx, const Command& cmd) = 0;
};

// The error for a finished command that failed: "<command> <args joined by blanks>: <trimmed
// stderr>", or "...: exit status N" when it wrote nothing to standard error.
Error CommandError(const Command& cmd, const ExitResult& res);

// Runs the command and returns its standard output when it exits 0, else CommandError.
Result<std::string> RunOutput(Runner& runner, const Context& ctx, const Command& cmd);

// The real runner on posix_spawn.
class PosixRunner final : public Runner {
 public:
  Result<ExitResult> Run(const Context& ctx, const Command& cmd) override;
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
  };
  struct Call {
    std::vector<std::string> argv;
    std::string stdin_data;
  };

  // Adds an expectation; expectations are tried in the order they were added.
  ScriptedRunner& Expect(std::vector<std::string> argv, ExitResult result = {}, bool repeat = false);
  ScriptedRunner& ExpectError(std::vector<std::string> argv, Error start_error);
  ScriptedRunner& Add(Expectation e);

  Result<ExitResult> Run(const Context& ctx, const Command& cmd) override;

  std::vector<Call> Calls() const;
  // Lines ("name arg1 arg2") of every call in order.
  std::vector<std::string> CallLines() const;
  // Expectations that are not repeatable and were never used.
  std::vector<std::string> Unused() const;

 private:
  mutable std::mutex mu_;
  std::vector<Expectation> expectations_;
  std::vector<bool> used_;
  std::vector<Call> calls_;
};

}  // namespace varnel::core
