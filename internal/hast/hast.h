// The HAST driver: renders and writes hastd's whole configuration file, restarts the daemon,
// creates resources, sets a resource's role and reads its status, with service(8) and hastctl(8)
// run through a core::Runner (argv only, bound to the caller's context). It keeps no state.
//
// Tool lines and errors (a tool failure is "<tool> <args>: <trimmed stderr>", core/toolrun.h):
//   RestartService   service hastd onerestart
//   CreateResource   hastctl create <name>
//   SetRole          hastctl role <role> <name>; a zero exit whose output holds "[ERROR]" fails as
//                    "hastctl role %s %s: %s" (role, name, output)
//   Status           hastctl list <name>; without a "role" line "hast: could not parse resource
//                    status from hastctl output: %q"
//
// Threads: no lock. The reconcile task is the only writer of the file; Status may run from any task.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::hast {

inline constexpr char kDefaultConfigPath[] = "/etc/hast.conf";

// A role as hastctl takes it ("primary", "secondary").
using Role = std::string;

struct Node {
  std::string Name;    // the host's name as hastd knows it
  std::string Local;   // local provider path
  std::string Remote;  // address of the other side
};

struct Resource {
  std::string Name;
  std::vector<Node> Nodes;  // exactly two
};

// The values exactly as hastctl prints them.
struct Status {
  std::string Role;
  std::string LocalPath;
  std::string RemoteAddr;
  std::string Replication;
  std::string ExtentSize;
  std::string Dirty;
  std::string ResourceStatus;
};

// The whole file: per resource "resource <name> {", per node "  on <node> {", "    local <Local>",
// "    remote <Remote>", "  }", and "}", each line ended by one line feed; nothing for no resources.
// Refusals, at the first bad resource: "hast: resource name must not be empty", "hast: resource
// name %q must not contain newlines", "hast: resource %q must have exactly 2 nodes, got %d",
// "hast: resource %q: node Name, Local, and Remote must all be set", "hast: resource %q: node
// Name/Local/Remote must not contain newlines" (newlines: a line feed or a carriage return, which
// would start a line of the file's own syntax).
core::Result<std::string> RenderConfig(const std::vector<Resource>& resources);

// Reads hastctl list output: lines cut at their first ":", keys "role", "localpath",
// "remoteaddr", "replication", "extentsize", "dirty", "status"; a later line of a key wins.
core::Result<Status> ParseStatus(const std::string& output);

class Manager {
 public:
  // An empty config_path means kDefaultConfigPath.
  explicit Manager(core::Runner& runner, std::string config_path = "");

  // Renders first (a refusal leaves the file untouched), then replaces the file atomically (a
  // temporary file in the same directory, synced, mode 0644, renamed over it): hastd drops every
  // resource that a truncated file lacks at its next restart.
  core::Error WriteConfig(const std::vector<Resource>& resources) const;
  core::Error RestartService(const core::Context& ctx) const;
  // Whether "service hastd onestatus" reports hastd running; any failure of it counts as not.
  core::Result<bool> ServiceRunning(const core::Context& ctx) const;
  core::Error CreateResource(const core::Context& ctx, const std::string& name) const;
  core::Error SetRole(const core::Context& ctx, const std::string& name, const Role& role) const;
  core::Result<hast::Status> Status(const core::Context& ctx, const std::string& name) const;

  const std::string& ConfigPath() const { return config_path_; }

 private:
  core::Runner& runner_;
  std::string config_path_;
};

}  // namespace varnel::hast
