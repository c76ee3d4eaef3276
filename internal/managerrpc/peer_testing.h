// Test support: the Debian python with grpcio and protobuf as an independent peer of the binding,
// run in the background while a test talks to it. Only tests link this.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::managerrpc::testing {

// VARNEL_SOURCE_DIR joined with a path inside the source tree.
std::string SourcePath(std::string_view relative);

// Writes the Python modules of the ManagerService schema (api/rpc/manager_pb2.py) and of the
// reflection messages the tests speak (reflection_subset_pb2.py) into dir, with protoc
// (VARNEL_PROTOC, else "protoc" on PATH).
core::Error GenerateManagerPython(const std::string& dir);

// A Python program (VARNEL_PYTHON, else /usr/bin/python3) running on a thread of its own. Its
// standard output arrives line by line; the destructor kills it when it is still running.
class PythonProcess {
 public:
  explicit PythonProcess(std::vector<std::string> args);
  ~PythonProcess();
  PythonProcess(const PythonProcess&) = delete;
  PythonProcess& operator=(const PythonProcess&) = delete;

  // Blocks until a line that starts with prefix has arrived and returns it, or until the program
  // has ended without one (nullopt).
  std::optional<std::string> WaitForLine(std::string_view prefix);
  // Blocks until the program has ended; its exit code (-1 when it could not start).
  int Wait();
  // Every line of standard output so far, and standard error.
  std::vector<std::string> Lines();
  std::string Stderr();

 private:
  void Take(std::string_view piece);

  core::Context ctx_;
  core::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
  std::string stderr_;
  bool ended_ = false;
  int exit_code_ = -1;
  std::thread thread_;
};

}  // namespace varnel::managerrpc::testing
