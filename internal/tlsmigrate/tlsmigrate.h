// The move of a Comb's serving certificate and key out of the old "/usr/local/etc/varnel-tls"
// into "tls" under the configuration directory, and the rewrite of the TLS path fields of
// keeperd.json, frontend.json and ferryd.json that name them.
//
// Every configuration keeps naming a file that exists at every moment: each file is first placed
// in the new directory while the old one stays, then the configurations are rewritten, and only
// then are the old files removed. A failure or a crash before the removal leaves every old path
// working; a re-run takes a destination that already holds the same bytes as placed.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::tlsmigrate {

inline constexpr char kDefaultConfigDir[] = "/usr/local/etc/varnel";

struct Paths {
  std::string ConfigDir;  // empty: kDefaultConfigDir
};

// One TLS path field of one configuration file.
struct FileRef {
  std::string file;
  std::string key;
  std::string path;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual core::Error Restart(const std::string& service) = 0;
};

// "service <name> restart", output collected.
class ServiceRestarter final : public Restarter {
 public:
  explicit ServiceRestarter(core::Runner& runner) : runner_(runner) {}
  core::Error Restart(const std::string& service) override;

 private:
  core::Runner& runner_;
};

struct Plan {
  Paths paths;
  bool NoOp = false;
  std::string NoOpWhy;
  std::string OldTLSDir;
  std::string NewTLSDir;
  std::vector<FileRef> refs;        // the fields outside NewTLSDir, in table order
  std::vector<std::string> moves;   // their distinct base names

  // Places the files, rewrites the configurations, then removes the old files. Nothing for NoOp.
  core::Error Apply() const;
  // The distinct configuration files of the references, in order of first appearance.
  std::vector<std::string> Files() const;
  std::vector<std::string> Moves() const { return moves; }
  // keeperd, frontend, ferryd (those whose file is rewritten), in that order; the first failure
  // stops. The services restarted before it, and the failure.
  std::pair<std::vector<std::string>, core::Error> Restart(Restarter& restarter) const;
};

// Reads the three files (a missing one is its store's empty record) and plans. Reads only.
core::Result<Plan> New(const std::string& config_dir);

// A directory in lexical canonical form: repeated and trailing slashes dropped, "." and ".."
// resolved; "" is ".".
std::string CleanPath(const std::string& path);

}  // namespace varnel::tlsmigrate
