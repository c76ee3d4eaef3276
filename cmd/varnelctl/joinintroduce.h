// join-introduce, the joining Comb's half of a two-way Colony join: its pieces, for the runner and
// its tests. The command prints; it never submits the first code or the fingerprints anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/joininstall/joininstall.h"

namespace varnel::core {
class Runner;
}  // namespace varnel::core

namespace varnel::varnelctl {

// Fills the buffer from a cryptographic random source.
using RandomSource = std::function<core::Error(uint8_t* buf, size_t n)>;

// The system's cryptographic random source (getrandom(2)).
core::Error SystemRandom(uint8_t* buf, size_t n);

// Six decimal digits, uniform over 000000 to 999999 (values of the last, incomplete run of a
// million among the 2^32 drawn are drawn again), with leading zeros. The source's failure comes
// back as it is.
core::Result<std::string> generateJoinFirstCode(const RandomSource& random);

// Unix seconds as local time, "2006-01-02 15:04 MST".
std::string FormatLocalTime(int64_t unix_seconds);

// A failed call to --target, explained when --plaintext met a member that serves only TLS: the
// message names "error reading server preface", or the call was unavailable and the port
// answers a TLS handshake (probed for at most 2 s under ctx). Otherwise err unchanged.
core::Error translateDialErr(const core::Context& ctx, const std::string& target, bool plaintext,
                             const core::Error& err);

// What the command runs with besides its flags; tests point it at a temporary Comb.
struct JoinIntroduceEnv {
  joininstall::Paths paths;            // paths.keeperd_config is --node-config's default
  core::Runner* runner = nullptr;      // service restarts; null: the real one
  RandomSource random;                 // null: SystemRandom
};

int runJoinIntroduceWith(const Args& args, IO& io, const JoinIntroduceEnv& env);

}  // namespace varnel::varnelctl
