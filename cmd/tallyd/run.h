// The tallyd program: its flags and the whole run from loading the configuration to shutdown.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace varnel::core {
class FlagSet;
}

namespace varnel::tallyd {

// The confirmation phrases of the destructive one-shot commands.
inline constexpr char kResetPhrase[] = "xcb-fcsj-qhli-oxxxb";
inline constexpr char kRestorePhrase[] = "frk-sjmbvvj-ezsb-ykvjr";

// The command line. A text flag counts only when its value is not empty.
struct Flags {
  std::string reset;
  std::string export_path;
  std::string restore;
  std::string restore_file;
  std::string restore_dry_run;
  bool status = false;
  bool raft_tls_enabled = true;
  bool status_json = false;
  bool raft_tls_enabled_given = false;  // -raft-tls-enabled was on the command line
  bool* version = nullptr;              // set by DefineFlags
};

// Defines the flags on fs, in this order, then the version flag.
void DefineFlags(core::FlagSet& fs, Flags* flags);

// Everything after the flags: load the configuration (a one-shot command falls back to the
// defaults when it cannot), dispatch a one-shot command or start, serve until SIGINT or SIGTERM
// and shut down. The error is what main logs as "tallyd: <error>" before it exits 1. After the
// Raft node exists, a failure leaves the node and the socket as they are: the process ends.
core::Error run(const Flags& flags);

// The program: parses argv and runs; returns the exit status.
int Main(int argc, char** argv);

}  // namespace varnel::tallyd
