// Small helpers for tests: fresh temporary directories and directory listings.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace varnel::core::testutil {

// A new empty directory under /tmp, named for the test's purpose.
inline std::string TempDir(const std::string& purpose = "test") {
  std::string tmpl = "/tmp/varnel-" + purpose + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnel::core::testutil
