// The fixture of the simulated tools' unit tests: a scratch simulator directory, /etc and Comb
// root, a Run that dispatches one call the way a Comb's tool program would, and file helpers.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

// One call of a golden table: the argv and what it must answer.
struct Golden {
  std::vector<std::string> argv;
  int code;
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Daemons that the service tool starts become our children, so none outlives the test.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = core::testutil::TempDir("simtools");
    env_.state_dir = dir_ + "/sim";
    env_.etc_dir = dir_ + "/etc";
    env_.path = std::getenv("PATH");
    env_.root = dir_ + "/root";
    ASSERT_FALSE(core::MakeDirs(env_.state_dir + "/rc.d", 0755));
    ASSERT_FALSE(core::MakeDirs(env_.etc_dir + "/defaults", 0755));
  }
  void TearDown() override {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  struct Out {
    int code;
    std::string out, err;
  };
  Out Run(std::vector<std::string> argv, const std::string& input = "") {
    std::ostringstream out, err;
    Invocation inv{argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), input, out, err, env_};
    int code = Dispatch(inv);
    return {code, out.str(), err.str()};
  }
  void Write(const std::string& rel, const std::string& text) {
    std::string path = dir_ + "/" + rel;
    ASSERT_FALSE(core::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    ASSERT_FALSE(core::WriteFileAtomic(path, text, 0644));
  }
  std::string Read(const std::string& rel) {
    auto r = core::ReadFile(dir_ + "/" + rel);
    return r.ok() ? *r : "";
  }
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> out;
    for (const auto& line : core::Split(Read("sim/commands.log"), "\n")) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Runs each call in order and holds it to its answer.
  void Check(const std::vector<Golden>& table);

  std::string dir_;
  ToolEnv env_;
};


inline void ToolTest::Check(const std::vector<Golden>& table) {
  for (const auto& g : table) {
    auto r = Run(g.argv);
    std::string call = core::Join(g.argv, " ");
    EXPECT_EQ(r.code, g.code) << call << "\n" << r.err;
    EXPECT_EQ(r.out, g.out) << call;
    EXPECT_EQ(r.err, g.err) << call;
  }
}

}  // namespace varnel::sim
