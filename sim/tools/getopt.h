// getopt(3) for the simulated tools, on an argument vector: options come before the operands,
// may be bundled ("-4l"), take a value when the spec has a ':' after the letter ("-f file" or
// "-ffile"), and "--" ends them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::sim {

struct Options {
  std::vector<std::pair<char, std::string>> given;  // in command-line order
  std::vector<std::string> operands;
  char bad = 0;  // the unknown option, or the option missing its value

  bool Has(char c) const {
    for (const auto& g : given) {
      if (g.first == c) return true;
    }
    return false;
  }
  // The value of the last occurrence, or empty.
  std::string Value(char c) const {
    std::string v;
    for (const auto& g : given) {
      if (g.first == c) v = g.second;
    }
    return v;
  }
};

// False when an option is unknown or lacks its value (Options::bad names it).
inline bool ParseOptions(const std::vector<std::string>& args, std::string_view spec, Options* out) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    for (size_t j = 1; j < a.size(); ++j) {
      size_t pos = spec.find(a[j]);
      if (pos == std::string_view::npos || a[j] == ':') {
        out->bad = a[j];
        return false;
      }
      bool takes_value = pos + 1 < spec.size() && spec[pos + 1] == ':';
      if (!takes_value) {
        out->given.emplace_back(a[j], "");
        continue;
      }
      if (j + 1 < a.size()) {
        out->given.emplace_back(a[j], a.substr(j + 1));
      } else if (i + 1 < args.size()) {
        out->given.emplace_back(a[j], args[++i]);
      } else {
        out->bad = a[j];
        return false;
      }
      break;
    }
  }
  out->operands.assign(args.begin() + static_cast<long>(i), args.end());
  return true;
}

}  // namespace varnel::sim
