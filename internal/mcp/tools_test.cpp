/*
 * Drives the three read-only tools end to end: a JSON-RPC tools/call request goes into the server
 * as text, the tool calls an in-memory keeperd, and the tests check the reply, the calls keeperd
 * received and the audit line. A test fills the fake's answers or failures first and calls the
 * tool afterwards, since the fake returns what its fields hold at that moment. Results are also
 * held against the output schema the server itself lists, so a record and its schema cannot drift
 * apart unnoticed. The summary record and the audit duration are checked directly, without a
 * server.
 */
#include "internal/mcp/tools.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/log_testing.h"
#include "internal/managerrpc/client.h"
#include "internal/rpcstatus/rpcstatus.h"

namespace varnel::mcp {
namespace {

namespace v1 = rpc::v1;
using managerrpc::CallOptions;

// A keeperd that answers from fields the test sets, and records what it was sent.
class FakeKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  v1::ListVMsResponse vms;
  v1::ListJailsResponse jails;
  v1::GetVMResponse vm;
  v1::GetJailResponse jail;
  v1::ClusterHealthResponse health;
  // An Error left at its default counts as no failure, so a method answers with its response field
  // unless a test sets its error here. GetVM and GetJail share fail_get.
  core::Error fail_vms, fail_jails, fail_get, fail_health;

  std::atomic<int> calls = 0;
  // Guards auth and budgets, which Note appends to; calls is atomic and is counted outside the
  // lock.
  std::mutex mu;
  // Gets a value only from calls that carried an authorization entry, so a size below calls means
  // that a call went out without the key.
  std::vector<std::string> auth;
  std::vector<std::chrono::nanoseconds> budgets;

  core::Result<v1::ListVMsResponse> ListVMs(const core::Context& ctx, const v1::ListVMsRequest&,
                                            const CallOptions& o) override {
    Note(ctx, o);
    if (fail_vms) return fail_vms;
    return vms;
  }
  core::Result<v1::ListJailsResponse> ListJails(const core::Context& ctx, const v1::ListJailsRequest&,
                                                const CallOptions& o) override {
    Note(ctx, o);
    if (fail_jails) return fail_jails;
    return jails;
  }
  core::Result<v1::GetVMResponse> GetVM(const core::Context& ctx, const v1::GetVMRequest&,
                                        const CallOptions& o) override {
    Note(ctx, o);
    if (fail_get) return fail_get;
    return vm;
  }
  core::Result<v1::GetJailResponse> GetJail(const core::Context& ctx, const v1::GetJailRequest&,
                                            const CallOptions& o) override {
    Note(ctx, o);
    if (fail_get) return fail_get;
    return jail;
  }
  core::Result<v1::ClusterHealthResponse> ClusterHealth(const core::Context& ctx, const v1::ClusterHealthRequest&,
                                                        const CallOptions& o) override {
    Note(ctx, o);
    if (fail_health) return fail_health;
    return health;
  }

 private:
  // Runs before the failure check in each method, so a call that is made to fail is still counted.
  void Note(const core::Context& ctx, const CallOptions& o) {
    ++calls;
    std::lock_guard lock(mu);
    for (const auto& [k, v] : o.metadata) {
      if (k == "authorization") auth.push_back(v);
    }
    // A call without a deadline is recorded as one hour, which is far above the 10 s limit and so
    // fails the budget check instead of passing silently.
    budgets.push_back(ctx.Remaining().value_or(std::chrono::hours(1)));
  }
};

// The members are built in the order they are declared, and that order matters: the server is
// given keeperd, and tools asks the finished server for its list. The fixture keeps its own shared
// pointer to the fake, so a test can still change the answers after the server exists.
struct Fixture {
  std::shared_ptr<FakeKeeperd> keeperd = std::make_shared<FakeKeeperd>();
  std::unique_ptr<Server> server = NewVarnelServer({"the-key", keeperd});

  // The tools/call result.
  Json Call(std::string_view tool, const Json& args = Json::object()) {
    Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    // The request is serialised first, so parsing and the argument schema check are exercised too.
    // The parsed reply is returned whole: it holds "result" when a tool ran and "error" when the
    // request was refused, and the caller picks.
    Reply r = server->Handle(core::Context::Background(), req.dump());
    return Json::parse(r.message);
  }
  // The reference points into tools and is valid while the fixture lives. An unknown name throws,
  // so a misspelt tool cannot pass as a missing schema.
  const Json& Schema(std::string_view tool) {
    for (const Json& t : tools) {
      if (t["name"] == tool) return t["outputSchema"];
    }
    throw std::runtime_error("no tool");
  }
  Json tools = server->ListTools();
};

void AddVM(v1::ListVMsResponse* r, const std::string& id) {
  auto* vm = r->add_vms();
  vm->set_id(id);
  vm->set_name("name-" + id);
  vm->set_node_id("comb1");
  vm->set_desired_state(v1::VM_STATE_RUNNING);
}

// Name and node id stay unset, so a list with jails also shows that a record with these gaps fits
// the listed schema.
void AddJail(v1::ListJailsResponse* r, const std::string& id) {
  auto* j = r->add_jails();
  j->set_id(id);
  j->set_desired_state(v1::JAIL_STATE_STOPPED);
}

// Takes the whole reply, not its "result" member. A tool that fails still answers with a result,
// marked isError, with the text for the agent in its first content item.
std::string ErrorText(const Json& result) {
  EXPECT_EQ(result["result"]["isError"], true) << result.dump();
  return result["result"]["content"][0]["text"];
}

TEST(Tools, ListedWithTitlesHintsAndSchemas) {
  Fixture f;
  ASSERT_EQ(f.tools.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"list_cells", "List cells"}, {"get_cell", "Get cell"}, {"get_cluster_health", "Get cluster health"}};
  for (size_t i = 0; i < want.size(); ++i) {
    const Json& t = f.tools[i];
    EXPECT_EQ(t["name"], want[i].first);
    EXPECT_EQ(t["title"], want[i].second);
    EXPECT_EQ(t["annotations"]["title"], want[i].second);
    EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(t["annotations"]["openWorldHint"], true);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_EQ(t["outputSchema"]["type"], "object");
  }
  // The dump fixes the order of the required names as well as their set.
  EXPECT_EQ(f.tools[1]["inputSchema"]["required"].dump(), R"(["id","type"])");
  // Without an enum a wrong type such as "VM" passes the schema check and reaches the tool, which
  // then answers with its own argument text instead of a protocol error.
  EXPECT_FALSE(f.tools[1]["inputSchema"]["properties"]["type"].contains("enum"));
}

TEST(Tools, ListCellsCapsAtTwoHundredVMsFirst) {
  struct Case {
    int vms, jails;
    size_t want;
    bool truncated;
  };
  // 201 VMs lose one and are marked truncated, while exactly 200 fill the cap without being
  // truncated. 150 VMs and 60 jails make 210, so ten jails are dropped.
  for (const Case c : {Case{0, 0, 0, false}, Case{201, 0, 200, true}, Case{150, 60, 200, true},
                       Case{200, 0, 200, false}, Case{3, 2, 5, false}}) {
    SCOPED_TRACE(testing::Message() << c.vms << " VMs, " << c.jails << " jails");
    Fixture f;
    for (int i = 0; i < c.vms; ++i) AddVM(&f.keeperd->vms, "v" + std::to_string(i));
    for (int i = 0; i < c.jails; ++i) AddJail(&f.keeperd->jails, "j" + std::to_string(i));
    Json r = f.Call("list_cells")["result"];
    const Json& out = r["structuredContent"];
    EXPECT_EQ(CheckSchema(f.Schema("list_cells"), out, "result"), "");
    EXPECT_EQ(r["content"][0]["text"], out.dump());
    ASSERT_EQ(out["cells"].size(), c.want);
    EXPECT_EQ(out["truncated"], c.truncated);
    // All 150 VMs come first, at indexes 0 to 149, which leaves 50 places for j0 to j49.
    if (c.vms == 150) {
      EXPECT_EQ(out["cells"][149]["id"], "v149");
      EXPECT_EQ(out["cells"][150]["id"], "j0");
      EXPECT_EQ(out["cells"][199]["id"], "j49");
    }
    // Both inventories are read in each case, even when the VMs alone exceed the cap.
    EXPECT_EQ(f.keeperd->calls, 2);
  }
}

TEST(Tools, CellSummaryFields) {
  v1::VMDefinition vm;
  vm.set_id("web");
  vm.set_name("Web");
  vm.set_node_id("comb2");
  vm.set_desired_state(v1::VM_STATE_RUNNING);
  // A number outside the enum, as a newer keeperd might send; the summary must show it as the text
  // "99" and not fail or drop the field.
  vm.set_phase(static_cast<v1::VMPhase>(99));
  vm.set_vcpus(4);
  // Comparing the whole dump also pins the field order and shows that vcpus is left out.
  EXPECT_EQ(CellSummary(vm).dump(),
            R"({"id":"web","name":"Web","type":"vm","node_id":"comb2","desired_state":"VM_STATE_RUNNING","phase":"99"})");
  v1::JailDefinition jail;
  jail.set_id("j1");
  Json j = CellSummary(jail);
  // The two empty fields are treated differently: an empty name is kept as "", while an empty
  // node_id is omitted.
  EXPECT_EQ(j["name"], "");
  EXPECT_FALSE(j.contains("node_id"));
  EXPECT_EQ(j["type"], "jail");
  EXPECT_EQ(CheckSchema(CellSummarySchema(), j), "");
}

TEST(Tools, EveryKeeperdCallCarriesTheKeyAndATenSecondDeadline) {
  Fixture f;
  (void)f.Call("list_cells");
  (void)f.Call("get_cell", {{"id", "x"}, {"type", "vm"}});
  (void)f.Call("get_cell", {{"id", "x"}, {"type", "jail"}});
  (void)f.Call("get_cluster_health");
  // list_cells makes two calls, one for each inventory; the two get_cell calls and the health call
  // make one each, so 2 + 1 + 1 + 1 = 5.
  ASSERT_EQ(f.keeperd->auth.size(), 5u);
  for (const auto& a : f.keeperd->auth) EXPECT_EQ(a, "Bearer the-key");
  for (auto b : f.keeperd->budgets) {
    EXPECT_LE(b, std::chrono::seconds(10));
    // The lower bound leaves five seconds of slack for a slow machine and still catches a deadline
    // that is much too short.
    EXPECT_GT(b, std::chrono::seconds(5));
  }
}

TEST(Tools, GetCellArgumentsAndAnswers) {
  const std::string arg = "type must be vm or jail and id must be between 1 and 256 characters";
  struct Case {
    Json args;
    std::string want;  // the error text, or "" for a result
    int calls;
  };
  // The first four are refused before keeperd is called, hence 0 calls: the type is matched
  // exactly, without folding case or trimming blanks, and the id may not be empty or 257
  // characters long. An id of 256 characters is still accepted, so it reaches keeperd and gets the
  // fake's default answer, in which no VM is found.
  const std::vector<Case> cases = {
      {{{"id", "j1"}, {"type", "VM"}}, arg, 0},
      {{{"id", std::string(257, 'a')}, {"type", "vm"}}, arg, 0},
      {{{"id", ""}, {"type", "jail"}}, arg, 0},
      {{{"id", "x"}, {"type", " vm"}}, arg, 0},
      {{{"id", std::string(256, 'a')}, {"type", "vm"}}, "VM not found", 1},
      {{{"id", "j1"}, {"type", "jail"}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Fixture f;
    f.keeperd->jail.set_found(true);
    f.keeperd->jail.mutable_jail()->set_id("j1");
    // Capturing starts after the server is built, so the one line expected below belongs to the
    // call.
    core::testing::LogCapture logs;
    Json r = f.Call("get_cell", c.args);
    if (c.want.empty()) {
      EXPECT_EQ(r["result"]["structuredContent"]["id"], "j1");
      EXPECT_EQ(CheckSchema(f.Schema("get_cell"), r["result"]["structuredContent"], "result"), "");
    } else {
      EXPECT_EQ(ErrorText(r), c.want);
    }
    EXPECT_EQ(f.keeperd->calls, c.calls);
    // An argument refusal by the tool itself is audited too, with outcome=error, although keeperd
    // was never called.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with(c.want.empty() ? "audit tool=get_cell outcome=ok duration="
                                                           : "audit tool=get_cell outcome=error duration="))
        << logs.lines()[0];
  }
}

TEST(Tools, SchemaRefusalsRunNoToolAndWriteNoAuditLine) {
  Fixture f;
  core::testing::LogCapture logs;
  // A missing type, an id that is a number and an unknown extra key each break the input schema.
  // The refusal is a protocol error, so the audited handler does not run.
  for (const Json& args : {Json{{"id", "x"}}, Json{{"id", 1}, {"type", "vm"}}, Json{{"id", "x"}, {"type", "vm"}, {"z", 1}}}) {
    Json r = f.Call("get_cell", args);
    EXPECT_EQ(r["error"]["code"], kInvalidParams) << r.dump();
  }
  EXPECT_EQ(f.Call("list_cells", {{"all", true}})["error"]["code"], kInvalidParams);
  EXPECT_EQ(f.keeperd->calls, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Tools, FailureTexts) {
  // Builds the error of a failed gRPC call. Its message "boom" is a marker that must turn up
  // neither in the agent's text nor in the log.
  const auto status = [](grpc::StatusCode code) { return rpcstatus::StatusError(grpc::Status(code, "boom")); };
  struct Case {
    std::string name;
    std::function<void(FakeKeeperd&)> set;
    std::string tool;
    Json args;
    std::string want;
  };
  const Json vm = {{"id", "a"}, {"type", "vm"}}, jail = {{"id", "a"}, {"type", "jail"}};
  // Three kinds of failure are covered: a call that fails, whose text names the status code or the
  // denied role; an answer with its error field set, whose text has no code; and an answer without
  // a record. A deadline error that did not come from a gRPC status is still named
  // DeadlineExceeded, and found=true without a VM counts as not found.
  const std::vector<Case> cases = {
      {"denied", [&](FakeKeeperd& k) { k.fail_vms = status(grpc::StatusCode::PERMISSION_DENIED); }, "list_cells", {},
       "Varnel denied VM inventory: the API key must have the Viewer role"},
      {"unauthenticated", [&](FakeKeeperd& k) { k.fail_jails = status(grpc::StatusCode::UNAUTHENTICATED); },
       "list_cells", {}, "Varnel denied jail inventory: the API key must have the Viewer role"},
      {"unavailable", [&](FakeKeeperd& k) { k.fail_get = status(grpc::StatusCode::UNAVAILABLE); }, "get_cell", vm,
       "Varnel VM lookup unavailable (Unavailable)"},
      {"deadline", [&](FakeKeeperd& k) { k.fail_get = core::ErrDeadlineExceeded(); }, "get_cell", jail,
       "Varnel jail lookup unavailable (DeadlineExceeded)"},
      {"no status", [&](FakeKeeperd& k) { k.fail_health = core::Error::New("weird"); }, "get_cluster_health", {},
       "Varnel cluster health unavailable (Unknown)"},
      {"internal", [&](FakeKeeperd& k) { k.fail_health = status(grpc::StatusCode::INTERNAL); }, "get_cluster_health",
       {}, "Varnel cluster health unavailable (Internal)"},
      {"in-band vms", [&](FakeKeeperd& k) { k.vms.set_error("raft down"); }, "list_cells", {},
       "Varnel VM inventory unavailable"},
      {"in-band jails", [&](FakeKeeperd& k) { k.jails.set_error("raft down"); }, "list_cells", {},
       "Varnel jail inventory unavailable"},
      {"in-band vm", [&](FakeKeeperd& k) { k.vm.set_error("x"); }, "get_cell", vm, "Varnel VM lookup unavailable"},
      {"in-band jail", [&](FakeKeeperd& k) { k.jail.set_error("x"); }, "get_cell", jail,
       "Varnel jail lookup unavailable"},
      {"found without vm", [&](FakeKeeperd& k) { k.vm.set_found(true); }, "get_cell", vm, "VM not found"},
      {"jail absent", [&](FakeKeeperd&) {}, "get_cell", jail, "jail not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.set(*f.keeperd);
    core::testing::LogCapture logs;
    // A case written with {} holds a JSON null, which is replaced by an empty object because the
    // tools take their arguments as an object.
    EXPECT_EQ(ErrorText(f.Call(c.tool, c.args.is_null() ? Json::object() : c.args)), c.want);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.lines()[0].starts_with("audit tool=" + c.tool + " outcome=error duration="));
    EXPECT_EQ(logs.lines()[0].find("boom"), std::string::npos);
  }
}

TEST(Tools, HealthVerdictsCapAndInBandError) {
  Fixture f;
  f.keeperd->health.set_error("comb3 unreachable: secret detail");
  f.keeperd->health.set_local_node_id("comb1");
  // Only the exact lower-case words healthy, degraded, stale and contradictory count as known.
  // "unknown", the empty string and "Healthy" with a capital all set the flag.
  for (const std::string s : {"healthy", "degraded", "stale", "contradictory", "unknown", "", "Healthy"}) {
    auto* n = f.keeperd->health.add_nodes();
    n->set_node_id("n-" + s);
    n->set_status(s);
    n->set_explanation("why");
    n->set_dialed(s == "healthy");
  }
  core::testing::LogCapture logs;
  Json r = f.Call("get_cluster_health")["result"];
  const Json& out = r["structuredContent"];
  EXPECT_EQ(CheckSchema(f.Schema("get_cluster_health"), out, "result"), "");
  // Unlike the inventories, an in-band error does not fail this tool: the nodes are still
  // returned, unavailable is set and the audit outcome is ok. The error's text is withheld.
  EXPECT_EQ(out["unavailable"], true);
  EXPECT_EQ(out["local_node_id"], "comb1");
  EXPECT_EQ(out["truncated"], false);
  std::vector<bool> unknown;
  for (const Json& n : out["nodes"]) unknown.push_back(n["unknown"]);
  EXPECT_EQ(unknown, (std::vector<bool>{false, false, false, false, true, true, true}));
  // The exact dump shows that the explanation is not passed on.
  EXPECT_EQ(out["nodes"][0].dump(), R"({"node_id":"n-healthy","status":"healthy","dialed":true,"unknown":false})");
  EXPECT_EQ(r["content"][0]["text"].get<std::string>().find("secret"), std::string::npos);
  EXPECT_TRUE(logs.lines().at(0).starts_with("audit tool=get_cluster_health outcome=ok duration="));

  Fixture big;
  // One node more than the cap of 100, with no local node id set, so that field must be absent
  // rather than empty.
  for (int i = 0; i < 101; ++i) big.keeperd->health.add_nodes()->set_node_id("n" + std::to_string(i));
  Json b = big.Call("get_cluster_health")["result"]["structuredContent"];
  EXPECT_EQ(b["nodes"].size(), 100u);
  EXPECT_EQ(b["truncated"], true);
  EXPECT_FALSE(b.contains("local_node_id"));
  EXPECT_EQ(CheckSchema(big.Schema("get_cluster_health"), b, "result"), "");

  Fixture none;
  Json e = none.Call("get_cluster_health")["result"]["structuredContent"];
  // An empty answer still gives an empty nodes array, not a missing field.
  EXPECT_EQ(e.dump(), R"({"unavailable":false,"nodes":[],"truncated":false})");
}

// 850.4 ms rounds down to 850ms and 1203.6 ms rounds up to 1204 ms, written as 1.204s. Anything
// that rounds to zero prints as 0s, and whole seconds carry no fraction.
TEST(Tools, AuditDurationRoundsToMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(AuditDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(AuditDuration(microseconds(400)), "0s");
  EXPECT_EQ(AuditDuration(microseconds(850400)), "850ms");
  EXPECT_EQ(AuditDuration(microseconds(1203600)), "1.204s");
  EXPECT_EQ(AuditDuration(milliseconds(10000)), "10s");
}

}  // namespace
}  // namespace varnel::mcp
