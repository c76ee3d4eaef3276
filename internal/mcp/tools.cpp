/*
 * Builds the MCP server that offers three read-only tools over the manager RPC client: listing
 * cells, reading one cell and reading cluster health. NewVarnelServer joins each tool's texts,
 * schemas and handler, and wraps the handler so that its outcome and duration are logged. A call
 * then goes to ListCells, GetCell or ClusterHealth, which does its RPCs under kToolCallTimeout
 * with the API key and shapes the response into JSON. Failed RPCs go through Unavailable, and an
 * error text inside a response becomes a fixed message or a flag, so neither text is passed on.
 * The JSON built here and the output schemas have to change together.
 */
#include "internal/mcp/tools.h"

#include <set>
#include <utility>

#include <grpcpp/support/status.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/managerrpc/client.h"
#include "internal/rpcmeta/enum_name.h"
#include "internal/rpcstatus/rpcstatus.h"

namespace varnel::mcp {

namespace v1 = rpc::v1;

namespace {

// This text promises behaviour that is kept elsewhere: the "not found" message comes from Lookup
// and the one about the Viewer role from Unavailable. A change to either belongs here too.
constexpr std::string_view kInstructions =
    "This server exposes a read-only view of a Varnel cluster. Every tool is read-only and safe to call at "
    "any time; none of them changes state, and none accepts a mutation.\n"
    "\n"
    "TERMS: a \"cell\" is one Varnel resource, either a VM or a jail; both kinds are addressed by the same "
    "(type, id) pair. A \"node\" is one Comb, that is one host in the cluster.\n"
    "\n"
    "CONVENTIONS: a tool's result is a JSON object; read it by field name. A collection that can be cut "
    "short comes with a boolean that says whether it was; if you need the complete set, say so rather than "
    "presenting a partial list as complete. \"phase\" is where a cell has got to and \"desired_state\" is "
    "where it has been asked to get to: a cell that has not reached its desired state yet is still working "
    "towards it, not failing. A tool error means the call could not be answered, which says nothing about "
    "whether the thing asked for exists. \"Not found\" is reported as its own message for a lookup of a "
    "cell that does not exist, never as a transport or authorization failure. A denied call means the API "
    "key this server uses lacks the Viewer role: that is a configuration problem, and retrying will not fix "
    "it; an unavailable backend may recover, so a later retry can succeed.";

// The 200 is written out here and again in ListCellsOutputSchema, while the cut itself goes by
// kMaxCells. A new cap has to be entered in each place.
constexpr std::string_view kListCellsDescription =
    "List every Varnel VM and jail in the cluster, as identity and lifecycle summaries.\n"
    "\n"
    "Each cell has: id (unique within its type), name (if it has one), type (\"vm\" or \"jail\"), node_id "
    "(the Comb it runs on), desired_state (where it has been asked to get to) and phase (where it has got "
    "to). A cell whose phase has not reached its desired state is still working towards it.\n"
    "\n"
    "truncated is true when the list was cut off at 200 entries: it is then not the whole cluster. The VM "
    "and jail inventories are read separately, and the whole call fails when either cannot be read, rather "
    "than returning a partial list that looks complete.";

constexpr std::string_view kGetCellDescription =
    "Read one Varnel VM or jail by its ID.\n"
    "\n"
    "Arguments: id, the cell's ID as list_cells returns it; type, exactly \"vm\" or \"jail\". An ID is unique "
    "only within its type, so a jail's ID asked for with type \"vm\" finds nothing.\n"
    "\n"
    "The result has the same fields as a list_cells entry. A missing cell fails the call with a \"not "
    "found\" message, which means the cell does not exist - unlike a denied call or an unavailable backend, "
    "which say nothing about it.";

// The 100 stands here and in HealthOutputSchema, while HealthOutput cuts at kMaxNodes; the three
// have to agree.
constexpr std::string_view kHealthDescription =
    "Read the health of every Comb in the cluster.\n"
    "\n"
    "Result: local_node_id (the Comb that answered), unavailable (true when the health read was "
    "incomplete), nodes (node_id, status - keeperd's verdict word -, dialed - whether the Comb answered at "
    "all - and unknown) and truncated (true when the list was cut off at 100 nodes).\n"
    "\n"
    "A node whose status is unknown has not been shown to be healthy. An unreachable Comb and one never "
    "reached look the same: both mean the verdict is absent, not good. Detailed diagnostic text is not "
    "returned: this tool gives verdicts and identifiers, not explanations.";

// States the limits that GetCell checks, so the two change together.
constexpr std::string_view kArgumentMessage = "type must be vm or jail and id must be between 1 and 256 characters";

Json StringProp(std::string_view description) { return {{"type", "string"}, {"description", description}}; }
Json BoolProp(std::string_view description) { return {{"type", "boolean"}, {"description", description}}; }

// These are hints to the client and enforce nothing. The tools are read-only because their
// handlers call nothing but the list, get and health RPCs.
Json Annotations(std::string_view title) {
  return {{"title", title}, {"readOnlyHint", true}, {"openWorldHint", true}};
}

// A known status is not necessarily a good one: "degraded" and "stale" are in the set as well. The
// match is exact, so "Healthy" or an empty status counts as unknown. The set is built once, on
// first use, which the language makes safe for handlers running at the same time.
const std::set<std::string, std::less<>>& KnownStatuses() {
  static const std::set<std::string, std::less<>> known = {"healthy", "degraded", "stale", "contradictory"};
  return known;
}

managerrpc::CallOptions Auth(const ToolConfig& config) {
  return {.metadata = managerrpc::BearerMetadata(config.api_key)};
}

// One template serves VM and jail definitions because their accessors have the same names. Their
// enumerations differ, so the caller passes the descriptors that turn the state and phase numbers
// into names.
template <class Definition>
Json Summary(const Definition& d, std::string_view type, const google::protobuf::EnumDescriptor* state,
             const google::protobuf::EnumDescriptor* phase) {
  Json out;
  out["id"] = d.id();
  out["name"] = d.name();
  out["type"] = type;
  // A cell without a node gets no node_id key at all, whereas an empty name is still written.
  // CellSummarySchema requires name and not node_id for this reason.
  if (!d.node_id().empty()) out["node_id"] = d.node_id();
  // An enumeration always has a text form (the zero value's name included), so both are written.
  out["desired_state"] = rpcmeta::EnumName(state, d.desired_state());
  out["phase"] = rpcmeta::EnumName(phase, d.phase());
  return out;
}

core::Result<Json> ListCells(const ToolConfig& config, const core::Context& parent) {
  // The jail read starts only after the VM read has succeeded, so it gets whatever time that one
  // has left.
  auto [ctx, cancel] = core::WithTimeout(parent, kToolCallTimeout);
  // Both reads share the one deadline.
  auto vms = config.client->ListVMs(ctx, v1::ListVMsRequest(), Auth(config));
  if (!vms.ok()) return Unavailable("VM inventory", vms.error());
  // An RPC can succeed and still carry an error text in its response. Without this check a failed
  // read would pass for an empty or short inventory. The text itself is not passed on.
  if (!vms->error().empty()) return core::Error::New("Varnel VM inventory unavailable");
  auto jails = config.client->ListJails(ctx, v1::ListJailsRequest(), Auth(config));
  // Both responses are held locally by now, and the rest of the work needs no context.
  cancel();
  if (!jails.ok()) return Unavailable("jail inventory", jails.error());
  if (!jails->error().empty()) return core::Error::New("Varnel jail inventory unavailable");

  Json cells = Json::array();
  bool truncated = false;
  // VMs are added first, so a cut takes jails before it takes VMs. With a cap of 200, 150 VMs and
  // 70 jails give 150 VMs, 50 jails and truncated true. Exactly 200 cells leave it false, since no
  // cell was turned away.
  auto add = [&](Json cell) {
    if (cells.size() < kMaxCells) {
      cells.push_back(std::move(cell));
    } else {
      truncated = true;
    }
  };
  for (const auto& vm : vms->vms()) add(CellSummary(vm));
  for (const auto& jail : jails->jails()) add(CellSummary(jail));
  return Json{{"cells", std::move(cells)}, {"truncated", truncated}};
}

// The answer of GetVM or GetJail as the agent sees it; `kind` is "VM" or "jail".
template <class Response, class Definition>
core::Result<Json> Lookup(const core::Result<Response>& got, const std::string& kind, Definition definition) {
  // Failures are sorted out before the found flag is read, so "not found" is said only when the
  // backend did answer.
  if (!got.ok()) return Unavailable(kind + " lookup", got.error());
  if (!got->error().empty()) return core::Error::New("Varnel " + kind + " lookup unavailable");
  // The pointer is null when the response says not found, and also when it says found but holds no
  // definition; both end as "not found". It points into `got`, so it must not be kept beyond this
  // call.
  const auto* d = got->found() ? definition(*got) : nullptr;
  if (d == nullptr) return core::Error::New(kind + " not found");
  return CellSummary(*d);
}

core::Result<Json> GetCell(const ToolConfig& config, const core::Context& parent, const Json& args) {
  // A missing argument becomes an empty string, which the check below refuses before any RPC is
  // made.
  const std::string id = args.value("id", "");
  const std::string type = args.value("type", "");
  if (id.empty() || id.size() > 256 || (type != "vm" && type != "jail")) {
    return core::Error::New(std::string(kArgumentMessage));
  }
  auto [ctx, cancel] = core::WithTimeout(parent, kToolCallTimeout);
  if (type == "vm") {
    v1::GetVMRequest req;
    req.set_id(id);
    // The has_vm test matters because protobuf's accessor returns a default message for an unset
    // field, which would look like a cell with an empty ID.
    return Lookup(config.client->GetVM(ctx, req, Auth(config)), "VM",
                  [](const v1::GetVMResponse& r) { return r.has_vm() ? &r.vm() : nullptr; });
  }
  v1::GetJailRequest req;
  req.set_id(id);
  return Lookup(config.client->GetJail(ctx, req, Auth(config)), "jail",
                [](const v1::GetJailResponse& r) { return r.has_jail() ? &r.jail() : nullptr; });
}

// An error text inside the response does not fail this call, unlike in ListCells. HealthOutput
// turns it into the unavailable flag, so the nodes that were read still reach the agent.
core::Result<Json> ClusterHealth(const ToolConfig& config, const core::Context& parent) {
  auto [ctx, cancel] = core::WithTimeout(parent, kToolCallTimeout);
  auto answer = config.client->ClusterHealth(ctx, v1::ClusterHealthRequest(), Auth(config));
  cancel();
  if (!answer.ok()) return Unavailable("cluster health", answer.error());
  return HealthOutput(*answer);
}

}  // namespace

// Only the name of the status code is taken from the failure, not its message. A refused VM lookup
// reads "Varnel denied VM lookup: the API key must have the Viewer role".
core::Error Unavailable(std::string_view operation, const core::Error& failure) {
  const auto code = static_cast<grpc::StatusCode>(failure.StatusCode());
  // Tested first because the remedy differs: kInstructions tells the agent that a denied call is
  // not worth retrying, while an unavailable backend may be.
  if (code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::UNAUTHENTICATED) {
    return core::Error::New("Varnel denied " + std::string(operation) + ": the API key must have the Viewer role");
  }
  // An error without a call status (an ended context, for one) is mapped the way the call
  // itself would have ended, and anything else counts as Unknown.
  const grpc::StatusCode named = code != grpc::StatusCode::OK ? code : rpcstatus::StatusFromError(failure).error_code();
  return core::Error::New("Varnel " + std::string(operation) + " unavailable (" + rpcstatus::CodeName(named) + ")");
}

// Rounds to the nearest millisecond, and a tie goes to the even one: 1.4 ms becomes 1 ms, 1.5 ms
// and 2.5 ms both become 2 ms, and anything under half a millisecond becomes 0.
std::string AuditDuration(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return core::FormatDuration(ms);
}

// Returns a handler of the same shape that passes the result through unchanged. The log line holds
// neither the arguments nor the error text. A "not found" is logged as outcome=error, like any
// other failed result.
ToolHandler Audited(std::string name, ToolHandler handler) {
  return [name = std::move(name), handler = std::move(handler)](const core::Context& ctx, const Json& args) {
    // The steady clock keeps a change of the system time out of the measured duration.
    const auto start = std::chrono::steady_clock::now();
    core::Result<Json> out = handler(ctx, args);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    core::Logf("audit tool={} outcome={} duration={}", name, out.ok() ? "ok" : "error", AuditDuration(elapsed));
    return out;
  };
}

// The descriptors must belong to the definition's own type, or the numbers would be named from the
// wrong enumeration.
Json CellSummary(const v1::VMDefinition& vm) {
  return Summary(vm, "vm", v1::VMState_descriptor(), v1::VMPhase_descriptor());
}

Json CellSummary(const v1::JailDefinition& jail) {
  return Summary(jail, "jail", v1::JailState_descriptor(), v1::JailPhase_descriptor());
}

Json HealthOutput(const v1::ClusterHealthResponse& answer) {
  Json out;
  if (!answer.local_node_id().empty()) out["local_node_id"] = answer.local_node_id();
  // The in-band text may hold internal detail; the flag is all an agent needs to stop trusting the list.
  out["unavailable"] = !answer.error().empty();
  Json nodes = Json::array();
  for (const auto& n : answer.nodes()) {
    // The cut keeps the first kMaxNodes nodes in the order of the response, so an unhealthy node
    // after them shows only through truncated.
    if (nodes.size() == kMaxNodes) break;
    // The status is passed on as it came, even when it is not a known one: "stale" gives unknown
    // false, an empty status gives unknown true.
    nodes.push_back({{"node_id", n.node_id()},
                     {"status", n.status()},
                     {"dialed", n.dialed()},
                     {"unknown", !KnownStatuses().contains(n.status())}});
  }
  out["nodes"] = std::move(nodes);
  // Compares the full count and not the length of the cut list, which cannot exceed the cap: with
  // a cap of 100, 100 nodes give false and 101 give true.
  out["truncated"] = static_cast<size_t>(answer.nodes_size()) > kMaxNodes;
  return out;
}

// Serves both as get_cell's output and as the item of list_cells, so a change reaches both tools.
// Extra properties are ruled out, so a field added in Summary has to be added here as well.
Json CellSummarySchema() {
  return {{"type", "object"},
          {"properties",
           {{"id", StringProp("The cell's ID, unique within its type.")},
            {"name", StringProp("The cell's name; empty when it has none.")},
            {"type", StringProp("\"vm\" or \"jail\".")},
            {"node_id", StringProp("The Comb the cell runs on.")},
            {"desired_state", StringProp("Where the cell has been asked to get to, such as VM_STATE_RUNNING.")},
            {"phase", StringProp("Where the cell has got to, such as JAIL_PHASE_READY.")}}},
          {"required", {"id", "name", "type"}},
          {"additionalProperties", false}};
}

// The "VMs first" in the description holds because ListCells adds all VMs before the first jail.
Json ListCellsOutputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"cells", {{"type", "array"}, {"items", CellSummarySchema()}, {"description", "The cells, VMs first."}}},
            {"truncated", BoolProp("True when the list was cut off at 200 cells and is not the whole cluster.")}}},
          {"required", {"cells", "truncated"}},
          {"additionalProperties", false}};
}

Json HealthOutputSchema() {
  // All four fields are required, as HealthOutput writes them for each node it lists.
  Json node = {{"type", "object"},
               {"properties",
                {{"node_id", StringProp("The Comb's node ID.")},
                 {"status", StringProp("keeperd's verdict word for the Comb.")},
                 {"dialed", BoolProp("Whether the Comb answered at all.")},
                 {"unknown", BoolProp("True when the status is not a known verdict: not shown to be healthy.")}}},
               {"required", {"node_id", "status", "dialed", "unknown"}},
               {"additionalProperties", false}};
  // local_node_id is left out of the required fields because HealthOutput omits it when it is
  // empty.
  return {{"type", "object"},
          {"properties",
           {{"local_node_id", StringProp("The Comb that answered.")},
            {"unavailable", BoolProp("True when keeperd could not read the health of the whole cluster.")},
            {"nodes", {{"type", "array"}, {"items", std::move(node)}}},
            {"truncated", BoolProp("True when the list was cut off at 100 nodes.")}}},
          {"required", {"unavailable", "nodes", "truncated"}},
          {"additionalProperties", false}};
}

// The schema itself asks only for two strings and no others. The choice between vm and jail and
// the limit of 256 are enforced in GetCell.
Json GetCellInputSchema() {
  return {{"type", "object"},
          {"properties",
           {{"id", StringProp("The ID of the cell to read, as returned by list_cells.")},
            {"type", StringProp("Which kind of cell the ID names: exactly 'vm' or 'jail'.")}}},
          {"required", {"id", "type"}},
          {"additionalProperties", false}};
}

// For tools without arguments: any property at all is outside the schema. The explicit
// Json::object() makes "properties" an empty object.
Json EmptyInputSchema() {
  return {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
}

std::unique_ptr<Server> NewVarnelServer(const ToolConfig& config) {
  std::vector<Tool> tools;
  auto add = [&](std::string name, std::string title, std::string_view description, Json input, Json output,
                 ToolHandler handler) {
    Tool t;
    t.name = name;
    t.title = title;
    t.description = std::string(description);
    t.input_schema = std::move(input);
    t.output_schema = std::move(output);
    t.annotations = Annotations(title);
    // The name is moved only here, after t.name has taken its copy; moving it earlier would spoil
    // the tool's name.
    t.handler = Audited(std::move(name), std::move(handler));
    tools.push_back(std::move(t));
  };
  // Each handler captures its own copy of config, because it runs after this function has returned
  // and the caller's reference may be gone by then.
  add("list_cells", "List cells", kListCellsDescription, EmptyInputSchema(), ListCellsOutputSchema(),
      [config](const core::Context& ctx, const Json&) { return ListCells(config, ctx); });
  add("get_cell", "Get cell", kGetCellDescription, GetCellInputSchema(), CellSummarySchema(),
      [config](const core::Context& ctx, const Json& args) { return GetCell(config, ctx, args); });
  add("get_cluster_health", "Get cluster health", kHealthDescription, EmptyInputSchema(), HealthOutputSchema(),
      [config](const core::Context& ctx, const Json&) { return ClusterHealth(config, ctx); });
  return std::make_unique<Server>(
      ServerIdentity{std::string(kServerName), std::string(kServerVersion), std::string(kInstructions)},
      std::move(tools));
}

}  // namespace varnel::mcp
