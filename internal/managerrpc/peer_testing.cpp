/*
 * Runs the external programs the tests need: protoc to generate Python modules, and a Python
 * script in the background. The script's output arrives on a runner thread, which stores it under
 * mu_ and signals cv_; the waiting methods sleep on cv_ until a matching line or the end of the
 * program wakes them.
 */
#include "internal/managerrpc/peer_testing.h"

#include <cstdlib>

namespace varnel::managerrpc::testing {

namespace {

// A variable that is set but empty counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

std::string SourcePath(std::string_view relative) {
  return Env("VARNEL_SOURCE_DIR", ".") + "/" + std::string(relative);
}

core::Error GenerateManagerPython(const std::string& dir) {
  core::PosixRunner runner;
  const std::string src = Env("VARNEL_SOURCE_DIR", ".");
  core::Command schema{.name = Env("VARNEL_PROTOC", "protoc"),
                       .args = {"-I", src, "--python_out=" + dir, "api/rpc/manager.proto"},
                       .dir = src};
  // A failure here returns at once, and the second protoc run is not tried.
  if (core::Error err = core::RunOutput(runner, core::Context::Background(), schema).error()) return err;
  core::Command reflection{.name = Env("VARNEL_PROTOC", "protoc"),
                           .args = {"-I", src + "/internal/managerrpc/testdata", "--python_out=" + dir,
                                    "reflection_subset.proto"},
                           .dir = src};
  return core::RunOutput(runner, core::Context::Background(), reflection).error();
}

PythonProcess::PythonProcess(std::vector<std::string> args) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context must be stored before the thread starts, because the thread reads ctx_.
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([this, args = std::move(args)] {
    core::PosixRunner runner;
    core::Command cmd{.name = Env("VARNEL_PYTHON", "/usr/bin/python3"), .args = args};
    cmd.on_stdout = [this](std::string_view piece) { Take(piece); };
    cmd.on_stderr = [this](std::string_view piece) {
      std::lock_guard<std::mutex> lock(mu_);
      stderr_.append(piece);
    };
    // Runs without mu_ held, since both output callbacks lock it.
    core::Result<core::ExitResult> res = runner.Run(ctx_, cmd);
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps a last line that had no newline.
    if (!partial_.empty()) lines_.push_back(partial_);
    if (res.ok()) {
      exit_code_ = res->exit_code;
    } else {
      // exit_code_ stays -1 here, and the reason becomes readable through Stderr().
      stderr_ += res.error().message();
    }
    ended_ = true;
    cv_.notify_all();
  });
}

PythonProcess::~PythonProcess() {
  // Cancelling must precede the join, which would otherwise wait for the program to end by itself.
  cancel_();
  thread_.join();
}

// Pieces need not match lines: "rea" and then "dy\nre" store "ready" and leave "re" in partial_.
void PythonProcess::Take(std::string_view piece) {
  std::lock_guard<std::mutex> lock(mu_);
  partial_.append(piece);
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  cv_.notify_all();
}

std::optional<std::string> PythonProcess::WaitForLine(std::string_view prefix) {
  std::unique_lock<std::mutex> lock(mu_);
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].starts_with(prefix)) return lines_[seen];
    }
    // Tested only after all stored lines, so a match printed just before the exit is still found.
    if (ended_) return std::nullopt;
    cv_.wait(lock);
  }
}

int PythonProcess::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
  return exit_code_;
}

std::vector<std::string> PythonProcess::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string PythonProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

}  // namespace varnel::managerrpc::testing
