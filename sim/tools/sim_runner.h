// A Runner that dispatches each call to the simulated tools of a scratch directory, in-process:
// tests of a driver feed it what the simulation prints, so the two cannot drift apart.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>

#include "internal/core/runner.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

// Run gathers a command's whole input, hands it to Dispatch with string streams standing in for
// the two outputs, and returns what they collected beside the exit code. Start has no concurrency:
// it calls Run to the end and wraps the finished result in a Done, so reading and waiting only
// replay it. The ToolEnv is held by reference and must outlive the runner.
class SimRunner final : public core::Runner {
 public:
  explicit SimRunner(const ToolEnv& env) : env_(env) {}

  core::Result<core::ExitResult> Run(const core::Context&, const core::Command& cmd) override {
    std::string input = cmd.stdin_data;
    core::ExitResult res;
    if (cmd.stdin_source != nullptr) {
      input.clear();
      char buf[65536];
      for (;;) {
        auto n = cmd.stdin_source->Read(buf, sizeof buf);
        if (!n) {
          // A failed read does not abort the call: the tool still runs on the bytes gathered so
          // far, and the error travels in input_error.
          res.input_error = n.error();
          break;
        }
        if (*n == 0) break;
        input.append(buf, *n);
      }
    }
    std::ostringstream out, err;
    Invocation inv{cmd.name, cmd.args, input, out, err, env_};
    res.exit_code = Dispatch(inv);
    res.out = out.str();
    res.err = err.str();
    return res;
  }

  core::Result<std::unique_ptr<core::Process>> Start(const core::Context& ctx, const core::Command& cmd) override {
    auto res = Run(ctx, cmd);
    if (!res) return res.error();
    return std::unique_ptr<core::Process>(std::make_unique<Done>(std::move(*res)));
  }

 private:
  class Done final : public core::Process {
   public:
    explicit Done(core::ExitResult r) : r_(std::move(r)) {}
    core::Result<size_t> Read(char* buf, size_t n) override {
      // Ten bytes of output read with n = 4 come back as 4, 4, 2 and then 0, which marks the end.
      size_t k = std::min(n, r_.out.size() - pos_);
      std::copy_n(r_.out.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    core::Result<core::ExitResult> Wait() override { return r_; }

   private:
    core::ExitResult r_;
    size_t pos_ = 0;
  };
  const ToolEnv& env_;
};

}  // namespace varnel::sim
