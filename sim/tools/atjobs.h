// The at(1) queue of the host model: time texts as at, atq and atrm print them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::sim {

// "Wed Jan 10 12:39:00 2024" (at's confirmation) and "Wed Jan 10 12:39:00 UTC 2024" (atq).
std::string AtTime(int64_t unix_seconds, bool with_zone);

// The time an at(1) time specification names, relative to now: "now", "now + 5 minutes" (as one
// text or as separate words), "+ 1 hour", "HH:MM" (today, or tomorrow when past). nullopt when
// at would call it garbled.
std::optional<int64_t> ParseAtSpec(const std::vector<std::string>& words, int64_t now);

// The current time for the at queue: the clock, or VARNEL_SIM_NOW (unix seconds) when set, which
// lets a test run queued jobs as if they were due.
int64_t AtNow();

}  // namespace varnel::sim
