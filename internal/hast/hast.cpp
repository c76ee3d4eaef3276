/*
 * Turns resource lists into hastd's configuration text, turns hastctl's listing into fields, and
 * runs the service and hastctl commands. Manager joins these parts: WriteConfig renders before it
 * writes, and Status parses what the list command printed. Writing the file does not restart the
 * daemon, so a caller that wants the new resources loaded calls RestartService afterwards.
 * Failures are returned as Error values, and a default-built Error means success.
 */
#include "internal/hast/hast.h"

#include <fmt/format.h>
#include <utility>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::hast {

using core::Error;
using core::Result;

namespace {

bool HasNewline(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Result<std::string> RenderConfig(const std::vector<Resource>& resources) {
  std::string out;
  for (const auto& r : resources) {
    if (r.Name.empty()) return Error::New("hast: resource name must not be empty");
    // Quoted first so that the refusal below shows a line break as an escape and stays on one line
    // itself.
    const std::string q = core::Quote(r.Name);
    if (HasNewline(r.Name)) return Error::New(fmt::format("hast: resource name {} must not contain newlines", q));
    if (r.Nodes.size() != 2) {
      return Error::New(fmt::format("hast: resource {} must have exactly 2 nodes, got {}", q, r.Nodes.size()));
    }
    // If a later check fails, the error is returned in place of the text, so a half-rendered file
    // does not reach the caller.
    out += "resource " + r.Name + " {\n";
    for (const auto& n : r.Nodes) {
      if (n.Name.empty() || n.Local.empty() || n.Remote.empty()) {
        return Error::New(fmt::format("hast: resource {}: node Name, Local, and Remote must all be set", q));
      }
      if (HasNewline(n.Name) || HasNewline(n.Local) || HasNewline(n.Remote)) {
        return Error::New(fmt::format("hast: resource {}: node Name/Local/Remote must not contain newlines", q));
      }
      // The values go in without quoting or escaping, which is why the empty and line break checks
      // must come before this.
      out += "  on " + n.Name + " {\n    local " + n.Local + "\n    remote " + n.Remote + "\n  }\n";
    }
    out += "}\n";
  }
  return out;
}

Result<Status> ParseStatus(const std::string& output) {
  Status st;
  bool sawRole = false;
  for (const auto& raw : core::Split(output, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, colon));
    std::string value(core::TrimSpace(line.substr(colon + 1)));
    // Keys are compared whole and case-sensitively, so "roles" or "Role" fills nothing, and a
    // heading such as "r1:" is passed over.
    if (key == "role") {
      st.Role = std::move(value);
      sawRole = true;
    } else if (key == "localpath") {
      st.LocalPath = std::move(value);
    } else if (key == "remoteaddr") {
      st.RemoteAddr = std::move(value);
    } else if (key == "replication") {
      st.Replication = std::move(value);
    } else if (key == "extentsize") {
      st.ExtentSize = std::move(value);
    } else if (key == "dirty") {
      st.Dirty = std::move(value);
    } else if (key == "status") {
      st.ResourceStatus = std::move(value);
    }
  }
  // The role line is the one required sign of a usable listing. Other missing keys leave their
  // fields empty, and a role line with an empty value still counts as seen.
  if (!sawRole) {
    return Error::New("hast: could not parse resource status from hastctl output: " + core::Quote(output));
  }
  return st;
}

// The runner is kept by reference and must outlive the Manager.
Manager::Manager(core::Runner& runner, std::string config_path)
    : runner_(runner), config_path_(config_path.empty() ? kDefaultConfigPath : std::move(config_path)) {}

Error Manager::WriteConfig(const std::vector<Resource>& resources) const {
  auto text = RenderConfig(resources);
  if (!text) return text.error();
  return core::WriteFileAtomic(config_path_, *text, 0644);
}

Error Manager::RestartService(const core::Context& ctx) const {
  // The "one" prefix makes rc act even when hastd is not enabled in rc.conf.
  return core::RunTool(runner_, ctx, "service", {"hastd", "onerestart"}).error();
}

core::Result<bool> Manager::ServiceRunning(const core::Context& ctx) const {
  return core::RunTool(runner_, ctx, "service", {"hastd", "onestatus"}).ok();
}

Error Manager::CreateResource(const core::Context& ctx, const std::string& name) const {
  return core::RunTool(runner_, ctx, "hastctl", {"create", name}).error();
}

Error Manager::SetRole(const core::Context& ctx, const std::string& name, const Role& role) const {
  // hastctl reports some refusals with "[ERROR]" and a zero exit, on either stream.
  auto out = core::RunToolMerged(runner_, ctx, "hastctl", {"role", role, name});
  if (!out) return out.error();
  if (out->find("[ERROR]") != std::string::npos) {
    return Error::New(fmt::format("hastctl role {} {}: {}", role, name, *out));
  }
  return Error();
}

Result<hast::Status> Manager::Status(const core::Context& ctx, const std::string& name) const {
  auto out = core::RunTool(runner_, ctx, "hastctl", {"list", name});
  if (!out) return out.error();
  return ParseStatus(*out);
}

}  // namespace varnel::hast
