// How zfs and zpool print sizes: "512B", "96K", "1.50M", "10.2G" (three significant figures, a
// whole number of units without decimals).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace varnel::sim {

inline std::string NiceNumber(uint64_t n) {
  static const char kUnits[] = "BKMGTPE";
  if (n < 1024) return std::to_string(n) + "B";
  int u = 0;
  double v = static_cast<double>(n);
  uint64_t div = 1;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    div *= 1024;
    ++u;
  }
  char buf[32];
  if (n % div == 0) {
    std::snprintf(buf, sizeof buf, "%llu%c", static_cast<unsigned long long>(n / div), kUnits[u]);
  } else if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.2f%c", v, kUnits[u]);
  } else if (v < 100) {
    std::snprintf(buf, sizeof buf, "%.1f%c", v, kUnits[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f%c", v, kUnits[u]);
  }
  return buf;
}

}  // namespace varnel::sim
