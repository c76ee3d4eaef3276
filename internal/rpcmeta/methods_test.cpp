/*
 * Holds the compile-time table kMethods to the service descriptor that protobuf generates. Size,
 * kind counts and two lookups are settled while compiling; the entry-by-entry comparison needs the
 * descriptor pool and so runs as a test. Further tests cover lookup by path and name, and the
 * order left when streaming entries are dropped.
 */
#include "internal/rpcmeta/methods.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "api/rpc/manager.pb.h"

namespace varnel::rpcmeta {
namespace {

namespace pb = google::protobuf;

static_assert(kMethods.size() == 129);
// The three kind counts add up to the whole table, 125 + 3 + 1 = 129, which leaves no entry of
// another kind.
static_assert(CountMethods(MethodKind::kUnary) == 125);
static_assert(CountMethods(MethodKind::kClientStreaming) == 3);
static_assert(CountMethods(MethodKind::kBidiStreaming) == 1);
static_assert(FindMethodByName("ProxyVMConsole")->kind == MethodKind::kBidiStreaming);
// This compares addresses, so the lookup has to return a pointer into kMethods itself.
static_assert(FindMethodByPath("/varnel.rpc.v1.ManagerService/Status") == &kMethods[0]);

// The two-flag test must come first, or a bidirectional method would be taken for
// client-streaming. A method that streams only from the server would come out as kUnary.
MethodKind KindOf(const pb::MethodDescriptor* md) {
  if (md->client_streaming() && md->server_streaming()) return MethodKind::kBidiStreaming;
  if (md->client_streaming()) return MethodKind::kClientStreaming;
  return MethodKind::kUnary;
}

// The table is the generated service, entry for entry and in the same order.
TEST(Methods, TableEqualsServiceDescriptor) {
  const pb::ServiceDescriptor* svc =
      pb::DescriptorPool::generated_pool()->FindServiceByName(std::string(kServiceName));
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->file(), rpc::v1::StatusRequest::descriptor()->file());
  // Fatal on a mismatch, because the loop below indexes kMethods by the descriptor's count.
  ASSERT_EQ(static_cast<std::size_t>(svc->method_count()), kMethods.size());
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* md = svc->method(i);
    const Method& m = kMethods[i];
    SCOPED_TRACE(md->name());
    EXPECT_EQ(m.name, md->name());
    EXPECT_EQ(m.path, "/" + svc->full_name() + "/" + md->name());
    // Together with the check above, this ties kMethodPathPrefix to the service's full name.
    EXPECT_EQ(m.path, std::string(kMethodPathPrefix) + md->name());
    EXPECT_EQ(m.kind, KindOf(md));
    EXPECT_EQ(m.request, md->input_type()->full_name());
    EXPECT_EQ(m.response, md->output_type()->full_name());
  }
}

TEST(Methods, LookupIsExactAndCaseSensitive) {
  struct Case {
    std::string_view path;
    const char* want;  // method name, or null for no method
  };
  const Case cases[] = {
      {"/varnel.rpc.v1.ManagerService/Status", "Status"},
      {"/varnel.rpc.v1.ManagerService/ProxyVMConsole", "ProxyVMConsole"},
      {"/varnel.rpc.v1.ManagerService/HostPackages", "HostPackages"},
      {"/varnel.rpc.v1.ManagerService/status", nullptr},
      {"varnel.rpc.v1.ManagerService/Status", nullptr},
      {"/ManagerService/Status", nullptr},
      {"/varnel.internal.v1.RaftInternal/Status", nullptr},
      {"Status", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const Method* m = FindMethodByPath(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(m, nullptr) << c.path;
    } else {
      ASSERT_NE(m, nullptr) << c.path;
      EXPECT_EQ(m->name, c.want);
    }
  }
  EXPECT_EQ(FindMethodByName("UploadISO")->kind, MethodKind::kClientStreaming);
  EXPECT_EQ(FindMethodByName("uploadiso"), nullptr);
}

// Leaving the four stream methods out keeps the order of the rest: the unary handler list.
TEST(Methods, UnaryListSkipsStreams) {
  std::vector<std::string_view> unary;
  for (const Method& m : kMethods) {
    if (m.kind == MethodKind::kUnary) unary.push_back(m.name);
  }
  ASSERT_EQ(unary.size(), 125u);
  // Gives the unary name that follows the given one, or an empty view if that name is last or
  // absent.
  auto after = [&](std::string_view name) {
    for (std::size_t i = 0; i + 1 < unary.size(); ++i) {
      if (unary[i] == name) return unary[i + 1];
    }
    return std::string_view();
  };
  EXPECT_EQ(after("ListVMsLocal"), "ListISOs");
  EXPECT_EQ(after("PushVMSnapshotTo"), "GetLocalNetworkBridgeStatus");
  EXPECT_EQ(KindName(MethodKind::kBidiStreaming), "bidirectional");
  EXPECT_EQ(KindName(MethodKind::kClientStreaming), "client-streaming");
}

}  // namespace
}  // namespace varnel::rpcmeta
