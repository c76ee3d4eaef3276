// A jail's firewall: its rules loaded into the jail's own pf anchor "varnel/jail/<jail id>"
// through a pf loader (the pf manager), and whether the jail ends up filtered.
//
// Firewall holds no state of its own; the loader serialises what it keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/pf/pf.h"
#include "internal/pf/rules.h"

namespace varnel::jailnet {

// "filtered" (rules loaded) or "unfiltered" (no rules, nothing loaded); an error stands for
// "unknown" and never comes with one of these.
using FirewallStatus = std::string;
inline constexpr char kFiltered[] = "filtered";
inline constexpr char kUnfiltered[] = "unfiltered";
inline constexpr char kUnknown[] = "unknown";

// What the firewall needs of the pf manager.
class PFLoader {
 public:
  virtual ~PFLoader() = default;
  virtual core::Error Apply(const core::Context& ctx, std::string_view anchor, const std::vector<pf::Rule>& rules) = 0;
  virtual core::Error Flush(const core::Context& ctx, std::string_view anchor) = 0;
};

// The pf manager as a loader.
class ManagerLoader final : public PFLoader {
 public:
  explicit ManagerLoader(pf::Manager& m) : m_(m) {}
  core::Error Apply(const core::Context& ctx, std::string_view anchor, const std::vector<pf::Rule>& rules) override {
    return m_.Apply(ctx, anchor, rules);
  }
  core::Error Flush(const core::Context& ctx, std::string_view anchor) override { return m_.Flush(ctx, anchor); }

 private:
  pf::Manager& m_;
};

class Firewall {
 public:
  // loader may be null: a node without pf support.
  explicit Firewall(PFLoader* loader) : loader_(loader) {}

  // In order: an empty jail id, "no jail id, so there is no pf anchor to load rules into"; no
  // rules, "unfiltered" (nothing loaded or flushed, also without a loader); no loader, "no pf
  // support is configured on this node, so jail %q's rules could not be loaded"; rules that do not
  // render, "jail %q's firewall rules do not render: %w"; a failed load, "loading rules into jail
  // %q's pf anchor %s: %w". Otherwise "filtered".
  core::Result<FirewallStatus> Apply(const core::Context& ctx, std::string_view jail_id,
                                     const std::vector<pf::Rule>& rules) const;

  // Empties the jail's anchor; with an empty id or without a loader it does nothing. Error:
  // "flushing jail %q's pf anchor %s: %w".
  core::Error Flush(const core::Context& ctx, std::string_view jail_id) const;

 private:
  PFLoader* loader_;
};

// "varnel/jail/" + the jail id.
std::string JailAnchor(std::string_view jail_id);

}  // namespace varnel::jailnet
