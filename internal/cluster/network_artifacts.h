// The host artefacts of managed networks as this Comb records them: the bridge-name rule, the
// bridge-name check that keeps a name from ever becoming an ifconfig option, and the state file
// "network-artifacts.json" that remembers which bridges, VLAN interfaces and NAT anchors this Comb
// created, so that cleanup removes those and nothing else. The network step itself, ensureNetwork
// and reconcileNetworkArtifacts, are Reconciler members (network_artifacts.cpp).
//
// The state file is one JSON object {"networks": {<id>: {"bridge", "vlan_id", "own_bridge",
// "own_vlan", "outbound_nat"}}}: two-blank indentation, ids in sorted order, the five keys always
// present in that order, no final newline, mode 0644. It is replaced by renaming a temporary
// ".network-artifacts-*" of the same directory over it (not synced: a lost write only repeats a
// cleanup), so a reader sees the old or the new file, never a mixture.
//
// Pure functions and file access only; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "api/internalpb/state.pb.h"
#include "internal/cluster/reconciler.h"
#include "internal/core/error.h"

namespace varnel::cluster {

using NetworkArtifactState = std::map<std::string, NetworkArtifact>;  // network id -> record

// The network's bridge_name when set, else "vanet-" and the first 4 bytes of SHA-256 of its id as
// 8 lower-case hexadecimal digits (14 characters, within FreeBSD's 15-character limit).
std::string networkBridgeName(const v1::NetworkDefinition& network);

// A bridge name is ifconfig's first argument, so it must be a plain interface name: at most 15
// bytes of ASCII letters, digits, '.', '_' and '-', not empty and not beginning with '-'.
// "invalid bridge name %q: want 1 to 15 letters, digits, '.', '_' or '-', not beginning with '-'".
core::Error checkBridgeName(const std::string& name);

// A missing file, or one holding only white space, is the empty state. Unknown keys are ignored,
// missing ones read as zero, a null or absent "networks" as empty. Errors: "reading network
// artifact state: %w", "parsing network artifact state: %w".
core::Result<NetworkArtifactState> loadNetworkArtifactState(const std::string& path);

// The file's exact text.
core::Result<std::string> renderNetworkArtifactState(const NetworkArtifactState& state);

// Creates the directory (0755, with parents) and replaces the file. On failure the previous file
// stays and no temporary file is left. Errors: "rendering network artifact state: %w", "creating
// network artifact state directory: %w", "creating network artifact state: %w", "writing network
// artifact state: %w", "setting network artifact state permissions: %w", "closing network artifact
// state: %w", "installing network artifact state: %w".
core::Error saveNetworkArtifactState(const std::string& path, const NetworkArtifactState& state);

// The pf anchor of a network's outbound NAT rule: "varnel/net-" + network id.
std::string networkNATAnchor(const std::string& networkID);

}  // namespace varnel::cluster
