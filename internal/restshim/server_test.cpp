/*
 * Checks the shim's HTTP side against a client whose answers are set by the test: which keeperd
 * call a request leads to, what that call carries, and how its outcome becomes a status and a JSON
 * body. Each test builds its own client and server, so no state passes between tests. Requests
 * enter through the server's routes, and the assertions look at the recorded answer on one side
 * and at what the client received or counted on the other. Many bodies are compared as whole
 * strings, so key order and the final line feed are part of what is held fixed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/restshim/fake_client_testing.h"

namespace varnel::restshim {
namespace {

using testing::Do;
using testing::FakeClient;
namespace pb = rpc::v1;

TEST(Routes, EachRouteMakesItsOneCall) {
  // The base client fails every call with "method <Name> not implemented", so the 502 text names
  // the call a route made.
  managerrpc::UnimplementedManagerServiceClient client;
  auto s = NewServer(client);
  const std::string form = "multipart/form-data; boundary=b";
  const std::string file = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nx\r\n--b--\r\n";
  // The call is the bare method name, spliced into the expected "method <Name> not implemented"
  // text.
  struct Case {
    std::string method, path, call;
  };
  const Case cases[] = {
      {"GET", "/v1/status", "Status"},
      {"GET", "/v1/health", "ClusterHealth"},
      {"GET", "/v1/monitoring/health", "GetMonitoringCluster"},
      {"GET", "/v1/monitoring/nodes", "GetMonitoringNodes"},
      {"POST", "/v1/vms", "CreateVM"},
      {"GET", "/v1/vms", "ListVMs"},
      {"HEAD", "/v1/vms", "ListVMs"},
      {"GET", "/v1/vms/a%20b", "GetVM"},
      {"PUT", "/v1/vms/a", "UpdateVM"},
      {"DELETE", "/v1/vms/a", "DeleteVM"},
      {"POST", "/v1/vms/a/migrate", "MigrateVM"},
      {"POST", "/v1/cells", "CreateCell"},
      {"POST", "/v1/cells/recommend", "RecommendCellType"},
      {"POST", "/v1/jails", "CreateJail"},
      {"GET", "/v1/jails", "ListJails"},
      {"GET", "/v1/jails/j", "GetJail"},
      {"PUT", "/v1/jails/j", "UpdateJail"},
      {"DELETE", "/v1/jails/j", "DeleteJail"},
      {"POST", "/v1/jails/j/migrate", "MigrateJail"},
      {"POST", "/v1/networks", "CreateNetwork"},
      {"GET", "/v1/networks", "ListNetworks"},
      {"DELETE", "/v1/networks/n", "DeleteNetwork"},
      {"POST", "/v1/isos", "UploadISO"},
  };
  // There are more rows than routes because HEAD on /v1/vms is served by the GET pattern. A new
  // route changes this count, which is the reminder to add a row for it above.
  EXPECT_EQ(RoutePatterns().size(), 22u);
  for (const auto& c : cases) {
    bool upload = c.call == "UploadISO";
    // The key matters here. Without one, a route that takes a body would first make the keyless
    // RecommendCellType call, whose failure would be the 502, and the text would name that call
    // instead of the route's own.
    auto rec = Do(*s, c.method, c.path, upload ? file : "{}", upload ? form : "application/json", "Bearer k");
    EXPECT_EQ(rec.code(), 502) << c.method << " " << c.path;
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
    // An answer to HEAD carries no body, so there is no error text to parse; status and content
    // type are all that can be checked.
    if (c.method == "HEAD") continue;
    auto body = nlohmann::json::parse(rec.body());
    // A search rather than an equality, because the upload route wraps the client's error in
    // context of its own ("opening upload stream").
    EXPECT_NE(body["error"].get<std::string>().find("method " + c.call + " not implemented"), std::string::npos)
        << c.path << ": " << rec.body();
    EXPECT_EQ(rec.body().back(), '\n');
  }
}

TEST(Routes, RouterAnswersUnknownPathsAndMethodsInPlainText) {
  FakeClient client;
  auto s = NewServer(client);
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // An empty {id} does not match, so "/v1/vms/" is a 404. A known path with the wrong method is a
  // 405 whose Allow lists the methods in alphabetical order, with HEAD wherever GET is served.
  const Case cases[] = {
      {"GET", "/v1/vms/", 404, ""},        {"GET", "/v1/vms/a/b", 404, ""},
      {"GET", "/v1/isos", 405, "POST"},    {"PATCH", "/v1/vms/x", 405, "DELETE, GET, HEAD, PUT"},
      {"GET", "/v1/networks/n", 405, "DELETE"}, {"PUT", "/v1/status", 405, "GET, HEAD"},
      {"GET", "/v2/status", 404, ""},
  };
  for (const auto& c : cases) {
    auto rec = Do(*s, c.method, c.path);
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(rec.header().Get("Allow"), c.allow) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(rec.body(), "404 page not found\n");
    }
  }
  // The router answers before a handler runs, so keeperd sees none of these requests.
  EXPECT_EQ(client.calls, 0);
}

TEST(Routes, AuthorizationGoesThroughVerbatim) {
  FakeClient client;
  auto s = NewServer(client);
  // The lower-case scheme and the trailing space would both show any trimming or normalising on
  // the way to the metadata.
  Do(*s, "GET", "/v1/vms", "", "", "bearer Some-Key ");
  ASSERT_EQ(client.lastOptions.metadata.size(), 1u);
  EXPECT_EQ(client.lastOptions.metadata[0].first, "authorization");
  EXPECT_EQ(client.lastOptions.metadata[0].second, "bearer Some-Key ");
  Do(*s, "GET", "/v1/status");
  // With no header the metadata entry is left out altogether, not sent with an empty value.
  EXPECT_TRUE(client.lastOptions.metadata.empty());
}

// The order of precedence is a failed call, then a leader hint, then a plain refusal, then a
// missing VM, then success. Rows for in-band refusals still supply a diagnosis, so one wrongly
// applied to them would show up in the body.
TEST(ErrorMapping, OutcomesInOrder) {
  struct Case {
    std::string name;
    core::Result<pb::GetVMResponse> answer;
    bool diagnose;
    LinkDiagnosis diagnosis;
    int status;
    std::string body;
  };
  pb::GetVMResponse refused;
  refused.set_error("not the leader");
  refused.set_leader_hint("comb2");
  pb::GetVMResponse refusedPlain;
  refusedPlain.set_error("bad id");
  pb::GetVMResponse missing;
  pb::GetVMResponse found;
  found.set_found(true);
  found.mutable_vm()->set_id("a");
  // The expected body of the "found" row has no desired_state: this state is left out of the view.
  found.mutable_vm()->set_desired_state(pb::VM_STATE_DELETING);
  const core::Error callErr = core::Error::New("rpc error: code = Unavailable desc = connection refused");
  const Case cases[] = {
      {"call failed, no diagnosis", callErr, false, {}, 502,
       R"({"error":"rpc error: code = Unavailable desc = connection refused"})"},
      {"call failed, unreachable", callErr, true, {"manager_unreachable", "keeperd is down", false}, 502,
       R"({"error":"rpc error: code = Unavailable desc = connection refused","error_class":"manager_unreachable","hint":"keeperd is down"})"},
      {"call failed, mismatch", callErr, true, {"manager_tls_scheme_mismatch", "set manager_tls", true}, 500,
       R"({"error":"rpc error: code = Unavailable desc = connection refused","error_class":"manager_tls_scheme_mismatch","hint":"set manager_tls"})"},
      {"call failed, empty class", callErr, true, {"", "ignored", true}, 502,
       R"({"error":"rpc error: code = Unavailable desc = connection refused"})"},
      {"leader hint", refused, true, {"x", "y", false}, 503, R"({"error":"not the leader","leader_hint":"comb2"})"},
      {"refusal", refusedPlain, true, {"x", "y", false}, 400, R"({"error":"bad id"})"},
      {"not found", missing, true, {}, 404, R"({"error":"VM not found"})"},
      {"found", found, true, {}, 200, R"({"id":"a"})"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    client.getVMAnswer = c.answer;
    std::vector<Option> opts;
    int diagnosed = 0;
    if (c.diagnose) {
      // The callback captures the row and the counter by reference, which holds because the server
      // that keeps it is destroyed at the end of the same iteration.
      opts.push_back(WithDiagnosis([&](const core::Error& err) {
        ++diagnosed;
        EXPECT_EQ(err.message(), callErr.message());
        return c.diagnosis;
      }));
    }
    auto s = NewServer(client, opts);
    auto rec = Do(*s, "GET", "/v1/vms/a");
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(rec.body(), c.body + "\n") << c.name;
    // A diagnosis is asked for once per failed call and not at all for an answer that keeperd gave
    // in band, even when that answer is a refusal.
    EXPECT_EQ(diagnosed, c.diagnose && !c.answer.ok() ? 1 : 0) << c.name;
  }
}

TEST(Bodies, UndecodableBodiesMakeNoCall) {
  struct Case {
    std::string body;
    std::string error;  // after "invalid JSON body: "
  };
  // 4294967296 is 2^32, one past the largest uint32, so it is refused rather than wrapped to 0. A
  // body of white space alone counts as empty and gives the same EOF.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{\"vcpus\": -1}", "json: cannot unmarshal number -1 into field vcpus of type uint32"},
      {"{\"vcpus\": \"2\"}", "json: cannot unmarshal string into field vcpus of type uint32"},
      {"{\"vcpus\": 4294967296}", "json: cannot unmarshal number 4294967296 into field vcpus of type uint32"},
      {"{\"vcpus\": 1.5}", "json: cannot unmarshal number 1.5 into field vcpus of type uint32"},
      {"{\"name\": 3}", "json: cannot unmarshal number 3 into field name of type string"},
      {"[1]", "json: cannot unmarshal array into a value of type object"},
  };
  for (const auto& c : cases) {
    FakeClient client;
    auto s = NewServer(client);
    auto rec = Do(*s, "POST", "/v1/vms", c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    auto body = nlohmann::json::parse(rec.body());
    EXPECT_EQ(body["error"], "invalid JSON body: " + c.error) << c.body;
    // These requests carry no key, so a keyless RecommendCellType may come first; the fake counts
    // that one in recommendCalls, which leaves this counter to the routes' own calls.
    EXPECT_EQ(client.calls, 0) << c.body;
  }
  // A value cut off in the middle is checked by prefix only, which leaves the decoder's wording
  // for syntax errors free to change.
  FakeClient client;
  auto s = NewServer(client);
  auto rec = Do(*s, "POST", "/v1/vms", "{\"name\": \"x\"");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(nlohmann::json::parse(rec.body())["error"].get<std::string>().rfind("invalid JSON body: ", 0), 0u);
  EXPECT_EQ(client.calls, 0);
}

TEST(Bodies, VMBodyBuildsTheDefinition) {
  FakeClient client;
  auto s = NewServer(client);
  pb::CreateVMResponse answer;
  answer.mutable_vm()->set_id("web");
  answer.mutable_vm()->set_desired_state(pb::VM_STATE_RUNNING);
  answer.mutable_vm()->set_ip_address("10.0.0.5");
  client.createVMAnswer = answer;
  // Only the first JSON value is read, so the trailing text does no harm, and neither do unknown
  // keys or a null field.
  auto rec = Do(*s, "POST", "/v1/vms",
                R"({"id":"web","vcpus":2,"memory_mb":1024,"desired_state":"Running","ip_address":"1.2.3.4",
                    "mac_address":"m","unknown":{"deep":[1]},"iso_name":null} trailing garbage)");
  EXPECT_EQ(rec.code(), 201);
  EXPECT_EQ(rec.body(), R"({"id":"web","desired_state":"running","ip_address":"10.0.0.5"})"
                        "\n");
  const auto& vm = client.createVM.vm();
  EXPECT_EQ(vm.id(), "web");
  EXPECT_EQ(vm.vcpus(), 2u);
  EXPECT_EQ(vm.memory_mb(), 1024u);
  EXPECT_EQ(vm.desired_state(), pb::VM_STATE_UNSPECIFIED);  // the words are case-sensitive
  // The addresses in the request are dropped, not forwarded; the one in the answer above came from
  // keeperd.
  EXPECT_EQ(vm.ip_address(), "");
  EXPECT_EQ(vm.mac_address(), "");

  // The id in the path wins over the one in the body: "b" is sent and "a" is updated.
  rec = Do(*s, "PUT", "/v1/vms/a", R"({"id":"b","desired_state":"stopped"})");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(client.updateVM.vm().id(), "a");
  EXPECT_EQ(client.updateVM.vm().desired_state(), pb::VM_STATE_STOPPED);
}

TEST(Bodies, CellHintsOnlyWhenObjects) {
  FakeClient client;
  auto s = NewServer(client);
  Do(*s, "POST", "/v1/cells", R"({"id":"c","workload_hint":null,"resource_profile":{"vcpus":2}})");
  // A null hint is treated as absent, so keeperd can tell "not given" from an empty message.
  EXPECT_FALSE(client.createCell.has_workload_hint());
  ASSERT_TRUE(client.createCell.has_resource_profile());
  EXPECT_EQ(client.createCell.resource_profile().vcpus(), 2u);
  Do(*s, "POST", "/v1/cells", R"({"id":"c","workload_hint":{"density_priority":true}})");
  ASSERT_TRUE(client.createCell.has_workload_hint());
  EXPECT_TRUE(client.createCell.workload_hint().density_priority());
  EXPECT_FALSE(client.createCell.has_resource_profile());
  // Range checks reach into nested objects as well, so a negative count inside a hint refuses the
  // whole body.
  auto rec = Do(*s, "POST", "/v1/cells", R"({"workload_hint":{"estimated_vcpus":-2}})");
  EXPECT_EQ(rec.code(), 400);
}

TEST(Views, StatusHasTheTenKeys) {
  FakeClient client;
  pb::StatusResponse st;
  st.set_manager_node_id("comb1");
  st.set_raft_last_log_index(7);
  st.add_known_node_ids("hidden");
  client.statusAnswer = st;
  auto s = NewServer(client);
  auto rec = Do(*s, "GET", "/v1/status");
  EXPECT_EQ(rec.code(), 200);
  // Zero, false and empty values are written out here, unlike in the VM view, which leaves empty
  // fields out. known_node_ids is set above to show that it does not reach the answer.
  EXPECT_EQ(rec.body(),
            R"({"manager_node_id":"comb1","raft_reachable":false,"raft_error":"","raft_is_leader":false,)"
            R"("raft_leader_id":"","raft_node_id":"","raft_last_log_index":7,"raft_applied_index":0,"raft_state":"",)"
            R"("raft_membership_error":""})"
            "\n");
}

TEST(Views, ListsAreNeverNull) {
  FakeClient client;
  auto s = NewServer(client);
  EXPECT_EQ(Do(*s, "GET", "/v1/vms").body(), "[]\n");
  pb::ListVMsResponse two;
  two.add_vms()->set_id("a");
  two.add_vms();
  // Set after the server was built: the server keeps a reference to the client, so the next
  // request sees the new answer.
  client.listVMsAnswer = two;
  // The second VM is wholly empty and still shows its id, the one key that the VM view keeps when
  // it has no value.
  EXPECT_EQ(Do(*s, "GET", "/v1/vms").body(), R"([{"id":"a"},{"id":""}])"
                                              "\n");
}

}  // namespace
}  // namespace varnel::restshim
