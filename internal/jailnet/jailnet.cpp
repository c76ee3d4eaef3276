/*
 * Turns a jail id into a pf anchor name and passes the jail's rules, or the request to empty the
 * anchor, to the loader. Apply settles what needs no pf before it touches the loader, and loader
 * failures are wrapped with the jail and anchor while keeping the cause.
 */
#include "internal/jailnet/jailnet.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::jailnet {

std::string JailAnchor(std::string_view jail_id) { return "varnel/jail/" + std::string(jail_id); }

core::Result<FirewallStatus> Firewall::Apply(const core::Context& ctx, std::string_view jail_id,
                                             const std::vector<pf::Rule>& rules) const {
  if (jail_id.empty()) return core::Error::New("no jail id, so there is no pf anchor to load rules into");
  // Comes before the loader check so that a jail without rules also works on a node without pf.
  // Removing rules loaded earlier takes a Flush.
  if (rules.empty()) return FirewallStatus(kUnfiltered);
  if (loader_ == nullptr) {
    return core::Error::New(fmt::format(
        "no pf support is configured on this node, so jail {}'s rules could not be loaded", core::Quote(jail_id)));
  }
  // Checked here so a rule that cannot render is reported as the jail's, before the loader runs.
  if (auto text = pf::RenderRules(rules); !text) {
    return core::WrapMessage(
        fmt::format("jail {}'s firewall rules do not render: {}", core::Quote(jail_id), text.error().message()),
        text.error());
  }
  const std::string anchor = JailAnchor(jail_id);
  if (core::Error e = loader_->Apply(ctx, anchor, rules)) {
    return core::WrapMessage(
        fmt::format("loading rules into jail {}'s pf anchor {}: {}", core::Quote(jail_id), anchor, e.message()), e);
  }
  return FirewallStatus(kFiltered);
}

core::Error Firewall::Flush(const core::Context& ctx, std::string_view jail_id) const {
  // Apply loads nothing in either of these cases, so there is nothing to empty.
  if (jail_id.empty() || loader_ == nullptr) return {};
  const std::string anchor = JailAnchor(jail_id);
  if (core::Error e = loader_->Flush(ctx, anchor)) {
    return core::WrapMessage(
        fmt::format("flushing jail {}'s pf anchor {}: {}", core::Quote(jail_id), anchor, e.message()), e);
  }
  return {};
}

}  // namespace varnel::jailnet
