/*
 * Turns at(1) time specifications into unix seconds, and unix seconds back into the text the at
 * tools print. The parser takes the current time as an argument, so its result depends on its
 * arguments and the local time zone alone. Both directions work in local time.
 */
#include "sim/tools/atjobs.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "internal/core/text.h"

namespace varnel::sim {

std::string AtTime(int64_t t, bool with_zone) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, with_zone ? "%a %b %e %H:%M:%S %Z %Y" : "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

int64_t AtNow() {
  const char* v = std::getenv("VARNEL_SIM_NOW");
  // An empty variable counts as unset, and the clock is used.
  if (v != nullptr && *v != '\0') return std::atoll(v);
  return static_cast<int64_t>(::time(nullptr));
}

std::optional<int64_t> ParseAtSpec(const std::vector<std::string>& words, int64_t now) {
  std::vector<std::string> w;
  for (const auto& x : words) {
    // "now+5minutes" and "now + 5 minutes" read alike.
    std::string s;
    // A space goes in wherever a letter meets a digit, so "5minutes" becomes "5" and "minutes",
    // while "12:39" has no such border and stays one word.
    for (char c : x) {
      if (c == '+') {
        s += " + ";
      } else if (std::isdigit(static_cast<unsigned char>(c)) && !s.empty() && std::isalpha(static_cast<unsigned char>(s.back()))) {
        s += std::string(" ") + c;
      } else if (std::isalpha(static_cast<unsigned char>(c)) && !s.empty() && std::isdigit(static_cast<unsigned char>(s.back()))) {
        s += std::string(" ") + c;
      } else {
        s += c;
      }
    }
    for (const auto& f : core::Fields(s)) w.push_back(core::ToLower(f));
  }
  if (w.empty()) return std::nullopt;
  size_t k = 0;
  int64_t base = now;
  if (w[0] == "now") {
    k = 1;
  } else if (w[0].size() == 5 && w[0][2] == ':') {
    int h = std::atoi(w[0].substr(0, 2).c_str()), m = std::atoi(w[0].substr(3).c_str());
    if (h > 23 || m > 59) return std::nullopt;
    time_t tt = static_cast<time_t>(now);
    struct tm tm;
    ::localtime_r(&tt, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = 0;
    base = static_cast<int64_t>(::mktime(&tm));
    // A time equal to now counts as past: at 12:39:00 sharp, "12:39" means tomorrow.
    if (base <= now) base += 86400;
    k = 1;
  } else if (w[0] != "+") {
    return std::nullopt;
  }
  if (k == w.size()) return base;
  // After the base there must be exactly three words: "+", a number and a unit.
  if (w[k] != "+" || k + 3 != w.size()) return std::nullopt;
  const std::string& n = w[k + 1];
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int64_t count = std::atoll(n.c_str());
  std::string unit = w[k + 2];
  if (unit.back() == 's') unit.pop_back();
  int64_t secs = unit == "minute" ? 60 : unit == "hour" ? 3600 : unit == "day" ? 86400 : unit == "week" ? 604800 : 0;
  if (secs == 0) return std::nullopt;
  // at runs jobs on the minute.
  return (base + count * secs) / 60 * 60;
}

}  // namespace varnel::sim
