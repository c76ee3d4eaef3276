// What the host's rc.d scripts do besides switching a service on and off, for the base services
// whose effects other simulated tools show. service(8) calls these; each lives with the tool
// whose state it changes.
#pragma once

#include <optional>
#include <string>

#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

// rc.d/pf start: loads the main ruleset from /etc/pf.conf and enables pf. nullopt on success,
// else the words the script and pfctl print (pfctl.cpp).
std::optional<std::string> PfServiceStart(Invocation& inv, HostState& host);
void PfServiceStop(HostState& host);
// rc.d/pf reload: loads /etc/pf.conf again (checked first, so a bad file keeps the loaded rules);
// whether pf is enabled stays as it is.
std::optional<std::string> PfServiceReload(Invocation& inv, HostState& host);

// rc.d/hastd start: checks /etc/hast.conf names this host in every resource; a (re)start drops
// every resource to role init and its /dev/hast device (hastctl.cpp).
std::optional<std::string> HastdServiceStart(Invocation& inv, HostState& host);
void HastdServiceStop(Invocation& inv, HostState& host);

// rc.d/dnsmasq start: runs the real `dnsmasq --test` on /usr/local/etc/dnsmasq.conf first and
// fails with its words (passthrough.cpp).
std::optional<std::string> DnsmasqServiceStart(Invocation& inv);

}  // namespace varnel::sim
