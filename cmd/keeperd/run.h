// keeperd: the manager daemon of every Comb. The program's steps, so that tests can run them.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "internal/core/flags.h"

namespace varnel::keeperd {

inline constexpr char kResetManagedPhrase[] = "ifz-ietq-wfogrcp-nyyzlezku";
inline constexpr char kFactoryResetPhrase[] = "goe-yrrr-tokfacykzt";

struct Flags {
  std::string reset_managed;
  std::string factory_reset;
  std::string factory_reset_extra_jails;
  std::string factory_reset_extra_datasets;
  std::string export_host_config;
  bool* version = nullptr;
};

void DefineFlags(core::FlagSet& fs, Flags* f);

// Everything after the flags: a one-shot command, or start-up, serving and shutdown. Returns the
// error that ends the process with status 1 (logged by Main as "keeperd: <text>").
core::Error run(const Flags& flags);

int Main(int argc, char** argv);

}  // namespace varnel::keeperd
