// Test support: the Debian python with grpcio and protobuf as an independent peer of the C++ code.
// Only tests link this.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::internalpb::testing {

// A new private directory under TMPDIR (or /tmp), removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The source tree (VARNEL_SOURCE_DIR) and a file in it.
std::string SourcePath(const std::string& relative);

// Writes state_pb2.py and tallyd_pb2.py (as the package api.internalpb) into dir with protoc
// (VARNEL_PROTOC, else "protoc" on PATH).
core::Error GeneratePythonModules(const std::string& dir);

// Runs VARNEL_PYTHON (else /usr/bin/python3) with args and returns its exit and output.
core::Result<core::ExitResult> RunPython(const std::vector<std::string>& args);

}  // namespace varnel::internalpb::testing
