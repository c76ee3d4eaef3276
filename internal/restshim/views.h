// The JSON views of keeperd's records and the request bodies read into them. A view has
// lower-snake-case keys in a fixed order, names enumerations by short words and leaves out what the
// REST interface does not offer; "omitted" keys are left out when empty (empty text, zero, false,
// absent). Every converter takes an absent record (nullptr) and gives the view of an empty one.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/error.h"

namespace varnel::restshim {

using Json = nlohmann::ordered_json;

// "running" and "stopped" both ways; other states give "" in answers, other words UNSPECIFIED.
std::string desiredStateWord(int state);
rpc::v1::VMState vmStateFromWord(const std::string& word);
rpc::v1::JailState jailStateFromWord(const std::string& word);
// VM "vm", JAIL "jail", anything else "".
std::string cellTypeWord(int type);
// By the word tables; a number outside them gives "".
std::string factorWord(int factor);
std::string confidenceWord(int confidence);

Json fromRPCVM(const rpc::v1::VMDefinition* vm);
Json fromRPCJail(const rpc::v1::JailDefinition* jail);
Json fromRPCNetwork(const rpc::v1::NetworkDefinition* network);
Json fromRPCStatus(const rpc::v1::StatusResponse& status);
Json fromRPCClusterHealth(const rpc::v1::ClusterHealthResponse* health);
Json fromRPCCreateCellResponse(const rpc::v1::CreateCellResponse* resp);
Json fromRPCRecommendation(const rpc::v1::RecommendCellTypeResponse* resp);
Json fromRPCMonitoringCluster(const rpc::v1::GetMonitoringClusterResponse& resp);
Json fromRPCMonitoringNodes(const rpc::v1::GetMonitoringNodesResponse& resp);
Json fromRPCMonitoringNode(const rpc::v1::MonitoringNodeReport* report);
Json fromRPCUploadISO(const rpc::v1::UploadISOResponse& resp);

// The subsystems a node report names as failed: the text before the first colon of each
// `unavailable` entry, trimmed, when it is exactly one of cpu, memory, zfs, disks, net or pf.
std::set<std::string> monitoringFailedSubsystems(const google::protobuf::RepeatedPtrField<std::string>& unavailable);

// Request bodies. A body is one JSON value (an object, or null for an empty record); unknown keys
// are ignored, missing ones keep their zero value, null leaves a key at its zero value, and a
// value of the wrong JSON type fails with "json: cannot unmarshal <kind> into field <key> of type
// <type>".
core::Result<rpc::v1::VMDefinition> vmFromBody(const nlohmann::json& body);
core::Result<rpc::v1::JailDefinition> jailFromBody(const nlohmann::json& body);
core::Result<rpc::v1::NetworkDefinition> networkFromBody(const nlohmann::json& body);
core::Result<rpc::v1::CreateCellRequest> cellFromBody(const nlohmann::json& body);
core::Result<rpc::v1::WorkloadDescription> workloadFromBody(const nlohmann::json& body);
core::Result<std::string> migrateTargetFromBody(const nlohmann::json& body);

// Reads one JSON value from the front of text; what follows it is not looked at. Errors: "EOF"
// for a text without a value, else the parser's message.
core::Result<nlohmann::json> parseOneValue(const std::string& text);

}  // namespace varnel::restshim
