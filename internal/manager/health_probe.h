// What the health and monitoring calls share: reading the membership out of this Comb's Status
// answer and putting verdict observations on the wire.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "api/rpc/manager.pb.h"
#include "internal/health/health.h"

namespace varnel::manager {

inline constexpr char kMembershipUnreadError[] =
    "raft membership could not be read from this node - every Comb's verdict is capped at unknown";

// tallyd answered and named no membership error.
bool MembershipRead(const rpc::v1::StatusResponse& status);
// The members by node id; a later entry with the same id replaces an earlier one. The pointers
// point into status.
std::map<std::string, const rpc::v1::RaftMember*> MembersByID(const rpc::v1::StatusResponse& status);
// known_node_ids in tallyd's order, else this Comb alone (nothing without a node id).
std::vector<std::string> NodesToJudge(const rpc::v1::StatusResponse& status, const std::string& local);
// The zero time as 0; the freshness limit in whole seconds, truncated.
void ToRPCHealthObservations(const std::vector<health::Observation>& in,
                             google::protobuf::RepeatedPtrField<rpc::v1::HealthObservation>* out);

}  // namespace varnel::manager

namespace varnel::manager {

// The parts a HostStats answer names as failed: the text before the first colon of each entry,
// trimmed, when it is "cpu", "memory", "zfs", "disks", "net" or "pf".
std::set<std::string> monitoringFailedSubsystems(const google::protobuf::RepeatedPtrField<std::string>& errors);
// One node's report: without statistics only the health and "host statistics could not be read
// from this node"; with them every part that was read and not failed, and the errors unchanged.
rpc::v1::MonitoringNodeReport monitoringNodeReportFromStats(const std::string& node_id,
                                                            const rpc::v1::HostStatsResponse* stats,
                                                            const rpc::v1::MonitoringHealthStatus& health);
// degraded (any degraded or contradictory) > stale > unknown (anything not healthy, or no node) >
// healthy; observed at the earliest positive time among available nodes.
rpc::v1::MonitoringHealthStatus monitoringClusterVerdict(const std::vector<rpc::v1::MonitoringNodeReport>& reports);

}  // namespace varnel::manager
