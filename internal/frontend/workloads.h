// The plain rules behind the VM list, the networks page and the jail pages: reading numbers and
// records from posted forms, the rows fragment's error header, lifecycle words. Pure functions over
// values; the handlers in vm_pages.cpp, network_pages.cpp and jail_pages.cpp call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace ctemplate {
class TemplateDictionary;
}  // namespace ctemplate

namespace varnel::httpserver {
class Values;
}  // namespace varnel::httpserver

namespace varnel::rpc::v1 {
class VMDefinition;
class JailDefinition;
class NetworkDefinition;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

struct FirewallRuleView;

// An id as one path segment of a link: every byte outside the unreserved set %-escaped, '/'
// included, so an id never reaches another route, and "." and ".." escaped so that a browser does
// not resolve them.
std::string pathSegment(std::string_view id);

// What every answer of these pages carries, fragments included, so no browser or proxy keeps one.
inline constexpr char kNoStoreFragment[] = "no-store, no-cache, must-revalidate, max-age=0";

// A posted number field of a given width: "" reads as 0; otherwise only decimal digits whose value
// fits in max. Anything else (a sign, a blank, a letter, too large) is refused with
// "invalid <field>: <text>", so a typo is never sent as 0 or as the largest value.
core::Result<uint64_t> formNumber(std::string_view field, std::string_view text, uint64_t max);

// A rule row's priority: an optional '-' and decimal digits within the signed 32-bit range; every
// other text (empty included) reads as 0.
int32_t rulePriority(std::string_view text);

// The "HX-Trigger" value carrying a rows fragment's error: the JSON object {"vmError": text},
// written in ASCII alone (every other character, control characters and bytes that are not UTF-8
// as \u escapes), so no text can end the header or break the browser's parse of it.
std::string vmErrorTrigger(std::string_view text);

// A jail lifecycle word to its desired state: "stop" 1, "start" 2, "restart" 4; any other text
// (another letter case, empty) gives nothing.
std::optional<int> jailStateForAction(std::string_view action);

// The VM record of the create form (values first from the body, then the query): the texts as
// posted, vcpus 32-bit and memory_mb and disk_size_mb 64-bit by formNumber, the desired state
// "running" or "stopped" (anything else unspecified), clone_from_snapshot "<vm>@<snapshot>" only
// when both are set. Firewall rules are the caller's (the rule rows). Errors: formNumber's.
core::Result<rpc::v1::VMDefinition> vmFromCreateForm(const httpserver::Values& form);

// The jail record of the create form: the texts as posted, requested_ip_address from ip_address
// trimmed of blanks, vnet only when network_id is set and vnet is non-empty; no rules.
rpc::v1::JailDefinition jailFromCreateForm(const httpserver::Values& form);

// The network record of the create form: id, name, subnet and external_gateway as posted, vlan_id
// as an unsigned 32-bit number by formNumber; nothing else set. Errors: formNumber's.
core::Result<rpc::v1::NetworkDefinition> networkFromCreateForm(const httpserver::Values& form);


// One editable firewall rule row (section RULE_ROW of parent) of a Cell's detail page; a value the
// choices do not offer stays selected as itself, so saving the form never changes a rule the
// operator did not touch.
void fillFirewallRuleRow(ctemplate::TemplateDictionary* parent, const FirewallRuleView& rule);

// The error chaining of the panels after an action: the action's error, then
// "; additionally failed to refresh list: " and the re-read's error; either alone when the other
// is empty.
std::string withRefreshError(const std::string& actionError, const std::string& refreshError);

// An action's error for its panel: the call's error text, else keeperd's in-band refusal, else "".
template <class Answer>
std::string actionError(const core::Result<Answer>& answer) {
  return answer.ok() ? answer->error() : answer.error().message();
}

}  // namespace varnel::frontend
