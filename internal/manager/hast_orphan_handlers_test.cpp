/*
 * Runs the listing and cleanup of orphaned HAST datasets against a fake Raft client and a fake
 * ZFS. Each test fills the fixture's datasets and records, calls the server through Orphans or
 * Cleanup, and compares the answers as plain strings. The calls recorded by the fake ZFS show
 * which datasets were really destroyed.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_testing.h"

namespace varnel::manager {
namespace hast_orphan_handlers_test {

namespace api = rpc::v1;
namespace rep = internal::v1;

// The server holds pointers to raft and zfs, so both are declared before it and outlive it on
// destruction.
struct Fixture {
  testing::FakeRaftClient raft;
  testing::FakeZFS zfs;
  std::unique_ptr<Server> server;
  v1::ListVMsResponse vms;
  v1::ListJailsResponse jails;
  Fixture(const std::string& tallyd_id) {
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "host-a";  // keeperd's own id differs from the Raft node's
    deps.tallydNodeID = tallyd_id;
    deps.stores.zfs = &zfs;
    server = NewServer(std::move(deps));
    // The lambdas capture this and copy the lists at call time, so records added after
    // construction are seen; the fixture must stay at its address.
    raft.listVMsLocal = [this] { return core::Result<v1::ListVMsResponse>(vms); };
    raft.listJailsLocal = [this] { return core::Result<v1::ListJailsResponse>(jails); };
  }
  // The id is the record's current name, while resource_id carries the identity that the dataset
  // was named after.
  void VM(const std::string& id, const std::string& resource_id, const std::string& node, const std::string& replica) {
    auto* vm = vms.add_vms();
    vm->set_id(id);
    vm->set_resource_id(resource_id);
    vm->set_node_id(node);
    vm->set_replica_node_id(replica);
  }
  // Each orphan becomes "type:id:used", for example "vm:old:1.5G", in the order of the response.
  std::vector<std::string> Orphans() {
    api::ListOrphanedHASTResourcesResponse r;
    (void)server->ListOrphanedHASTResources({}, {}, &r);
    EXPECT_EQ(r.error(), "");
    std::vector<std::string> out;
    for (const auto& o : r.resources()) out.push_back(o.resource_type() + ":" + o.resource_id() + ":" + o.used_size());
    return out;
  }
  std::string Cleanup(const std::string& type, const std::string& id) {
    api::CleanupOrphanedHASTResourceRequest req;
    req.set_resource_type(type);
    req.set_resource_id(id);
    api::CleanupOrphanedHASTResourceResponse r;
    (void)server->CleanupOrphanedHASTResource({}, req, &r);
    return r.error();
  }
};

// The VM "web2" protects "hast-vm-web" through its resource_id, and "db", with an empty
// resource_id, protects "hast-vm-db" through its id. "old" names two other Combs, so its dataset
// is an orphan here although a record exists.
TEST(OrphanedHAST, RecordsNamingTallydsNodeIdCount) {
  Fixture f("comb1");
  f.zfs.datasets = {"hast-vm-web", "hast-vm-db", "hast-vm-old", "hast-jail-", "hast-jail-j1", "templates",
                    "web", "x/hast-vm-nested"};
  f.VM("web2", "web", "comb1", "comb2");  // renamed, owned here by tallyd's id
  f.VM("db", "", "comb3", "comb1");       // replicated here
  f.VM("old", "", "comb3", "comb2");      // neither
  EXPECT_EQ(f.Orphans(), (std::vector<std::string>{"jail::1.5G", "jail:j1:1.5G", "vm:old:1.5G"}));
  EXPECT_EQ(f.Cleanup("vm", "web"),
            "vm \"web\" is no longer orphaned - a record on this node now references it again; refusing to destroy "
            "its data");
  EXPECT_EQ(f.Cleanup("vm", "old"), "");
  // The refused cleanup of "web" must leave no trace, so the single destroy belongs to "old".
  EXPECT_EQ(f.zfs.calls, std::vector<std::string>{"destroy hast-vm-old"});
}

// The type is case-sensitive, so "VM" is refused. The id "gone" passes the reference check, as no
// jail record exists, and fails only at the existence check.
TEST(OrphanedHAST, CleanupRefusals) {
  Fixture f("comb1");
  EXPECT_EQ(f.Cleanup("VM", "web"), "resource_type must be \"vm\" or \"jail\", got \"VM\"");
  EXPECT_EQ(f.Cleanup("jail", ""), "resource_id must be set");
  EXPECT_EQ(f.Cleanup("jail", "a/b"), "resource_id \"a/b\" must not contain a path separator");
  EXPECT_EQ(f.Cleanup("jail", "a\\b"), "resource_id \"a\\\\b\" must not contain a path separator");
  EXPECT_EQ(f.Cleanup("jail", "gone"), "no such orphaned resource: dataset \"hast-jail-gone\" does not exist");
  // None of the refusals may get as far as a destroy.
  EXPECT_TRUE(f.zfs.calls.empty());
}

}  // namespace hast_orphan_handlers_test
}  // namespace varnel::manager
