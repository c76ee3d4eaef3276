// One-line log records on standard error, each prefixed with the local date and time
// ("2026/12/16 21:30:00 "). The message itself starts with the program's name and a colon
// ("keeperd: shutting down"); the logger adds nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace varnel::core {

// Writes one record. A message with line feeds inside is written as it is, with one line feed at
// the end; records from several threads never interleave.
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for a moment: "YYYY/MM/DD HH:MM:SS " in local time.
std::string LogPrefix(std::chrono::system_clock::time_point t);

// Replaces where records go (tests); the sink gets the whole line with prefix and line feed.
// An empty function restores standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace varnel::core
