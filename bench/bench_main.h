// The main of the benchmarks written as gtest cases over the process-test fixtures: the lab finds
// the build and the generated client through the environment CTest gives the process tests; a
// benchmark run by hand gets the build's own ("K=V|K=V", set where not set already).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace varnel::bench {

inline int RunBenchCases(int argc, char** argv, const char* build_env) {
  std::istringstream env(build_env);
  for (std::string kv; std::getline(env, kv, '|');) {
    auto eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace varnel::bench
