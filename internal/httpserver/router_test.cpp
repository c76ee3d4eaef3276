/*
 * Drives Router with small handlers that answer their own pattern, so the body shows which route
 * ran and what its wildcards held. The fixture registers one table of patterns, and its tests send
 * requests through AsHandler and compare status, body and headers. The registration and limit
 * tests build their own router instead, to check which patterns are refused beside others and how
 * large a body a handler may read.
 */
#include <gtest/gtest.h>

#include "internal/httpserver/httptest.h"

namespace varnel::httpserver {
namespace {

// The name is copied into the handler, which adds the id and name wildcards that have a value, as
// in "GET /vms/{id} id=web1"; the final line feed in the expected bodies comes from WriteText.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (auto k : {"id", "name"})
      if (!r.PathValue(k).empty()) out += std::string(" ") + k + "=" + r.PathValue(k);
    WriteText(w, 200, out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "GET /vms/new" and "GET /vms/{id}" may stand together since the first lies inside the
    // second; the error Handle returns is false on success.
    for (auto p : {"GET /vms", "POST /vms", "GET /vms/rows", "GET /vms/new", "GET /vms/{id}", "DELETE /vms/{id}",
                   "POST /vms/{id}/snapshots/{name}/delete", "GET /static/", "GET /{$}", "GET /jails/{id}",
                   "GET /jails/panel", "/any/"})
      ASSERT_FALSE(router.Handle(p, Named(p))) << p;
  }
  Recorder Do(std::string method, std::string target) {
    TestRequest req(std::move(method), std::move(target));
    return Serve(router.AsHandler(), req);
  }
  Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"GET", "/vms/new", "GET /vms/new\n"},
      {"GET", "/vms/rows", "GET /vms/rows\n"},
      {"GET", "/vms/web1", "GET /vms/{id} id=web1\n"},
      {"GET", "/vms/a%2Fb", "GET /vms/{id} id=a/b\n"},  // an escaped slash stays in its segment
      {"GET", "/vms/n%65w", "GET /vms/new\n"},         // literals match the decoded segment
      {"HEAD", "/vms/x", "GET /vms/{id} id=x\n"},
      {"DELETE", "/vms/x", "DELETE /vms/{id} id=x\n"},
      {"POST", "/vms/a/snapshots/s1/delete", "POST /vms/{id}/snapshots/{name}/delete id=a name=s1\n"},
      {"GET", "/jails/panel", "GET /jails/panel\n"},
      {"GET", "/", "GET /{$}\n"},
      {"GET", "/static/htmx.min.js", "GET /static/\n"},
      {"GET", "/static/novnc/core/rfb.js", "GET /static/\n"},
      {"PATCH", "/any/thing", "/any/\n"},
  };
  for (const auto& c : cases) {
    auto rec = Do(c.method, c.target);
    EXPECT_EQ(rec.code(), 200) << c.method << " " << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnmatchedAnswers) {
  auto put = Do("PUT", "/vms");
  EXPECT_EQ(put.code(), 405);
  // PUT fits none of the "/vms" routes; GET brings HEAD along, and the names come out sorted.
  EXPECT_EQ(put.header().Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(put.body(), "Method Not Allowed\n");

  // "/vms/" has an empty last segment, which {id} refuses, and braces in a request are plain text.
  // The path with ".." is cleaned first and so gets a redirect instead of 404.
  for (auto target : {"/nope", "/vms/", "/vms/a/b", "/x/{$}", "/static/../../etc"}) {
    auto rec = Do("GET", target);
    if (std::string(target) == "/static/../../etc") {
      EXPECT_EQ(rec.code(), 301) << target;
      continue;
    }
    EXPECT_EQ(rec.code(), 404) << target;
    EXPECT_EQ(rec.body(), "404 page not found\n") << target;
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
  }
  // "/{$}" matches the path but is registered for GET.
  auto post = Do("POST", "/");
  EXPECT_EQ(post.code(), 405);
  EXPECT_EQ(post.header().Get("Allow"), "GET, HEAD");
}

TEST_F(RouterTest, RedirectsUncleanPathsAndBareSubtrees) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//x", "/x"},
      {"//vms?sort=node", "/vms?sort=node"},
      {"/vms/./rows", "/vms/rows"},
      {"/static/../templates/base.tpl", "/templates/base.tpl"},
      {"/a/b/../../vms/", "/vms/"},
      {"/static", "/static/"},
      {"/static?v=1", "/static/?v=1"},
  };
  // The query is carried over to the new location in both kinds of redirect.
  for (const auto& c : cases) {
    auto rec = Do("GET", c.target);
    EXPECT_EQ(rec.code(), 301) << c.target;
    EXPECT_EQ(rec.header().Get("Location"), c.location) << c.target;
  }
  // The cleaned path is routed afresh: a template path never reaches the static files.
  EXPECT_EQ(Do("GET", "/templates/base.tpl").code(), 404);
}

TEST(RouterRegistration, RefusesConflictsAndBadPatterns) {
  Router r;
  ASSERT_FALSE(r.Handle("GET /vms/{id}", Named("a")));
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"GET /vms/{name}", "httpserver: pattern \"GET /vms/{name}\" conflicts with pattern \"GET /vms/{id}\": they match the same requests"},
      {"GET /{x}/web1", "httpserver: pattern \"GET /{x}/web1\" conflicts with pattern \"GET /vms/{id}\": they overlap and neither is more specific"},
      {"vms", "httpserver: pattern \"vms\": path must begin with \"/\""},
      {"get /x", "httpserver: pattern \"get /x\": bad method"},
      {"GET /{a}/{a}", "httpserver: pattern \"GET /{a}/{a}\": duplicate wildcard name \"a\""},
      {"GET /{$}/x", "httpserver: pattern \"GET /{$}/x\": {$} not at end"},
      {"GET /x{y}", "httpserver: pattern \"GET /x{y}\": bad wildcard segment"},
      {"GET /a//b", "httpserver: pattern \"GET /a//b\": empty segment"},
  };
  // Each refusal leaves the router with its one route, so the rows do not affect one another.
  for (const auto& c : cases) EXPECT_EQ(r.Handle(c.pattern, Named("b")).message(), c.error) << c.pattern;
  // More or less specific on one axis only is fine.
  EXPECT_FALSE(r.Handle("/other/{id}", Named("c")));
  // HEAD lies inside GET, so this stands beside "GET /vms/{id}" and wins for HEAD requests.
  EXPECT_FALSE(r.Handle("HEAD /vms/{id}", Named("d")));
  EXPECT_FALSE(r.Handle("GET /vms/", Named("e")));
  // Disjoint from {id}, which takes no empty segment, and inside "/vms/", so it is accepted.
  EXPECT_FALSE(r.Handle("GET /vms/{$}", Named("f")));
  EXPECT_EQ(r.Match("HEAD", "/vms/x"), "HEAD /vms/{id}");
  EXPECT_EQ(r.Match("PUT", "/other/x"), "/other/{id}");
  // More general in method but more specific in path: neither wins, so it is refused.
  EXPECT_NE(r.Handle("/vms/{id}", Named("h")).message().find("neither is more specific"), std::string::npos);
  // Both "/vms/" and "/vms/{$}" match here and the narrower wins; one level deeper the subtree
  // alone is left.
  EXPECT_EQ(r.Match("GET", "/vms/"), "GET /vms/{$}");
  EXPECT_EQ(r.Match("GET", "/vms/x/y"), "GET /vms/");
}

TEST(RouterLimits, RouteBodyLimitAppliesToItsHandler) {
  // The default of 100 bytes applies to "/default", which sets no limit of its own.
  Router r(100);
  auto reader = [](ResponseWriter& w, Request& req) {
    auto body = req.ReadAllBody();
    // ReadAllBody fails past the limit, and ErrBodyTooLarge tells that apart from other failures.
    if (!body.ok()) return WriteText(w, core::Is(body.error(), ErrBodyTooLarge()) ? 413 : 400, body.error().message());
    WriteText(w, 200, std::to_string(body->size()));
  };
  ASSERT_FALSE(r.Handle("POST /small", reader, {.bodyLimit = 10}));
  ASSERT_FALSE(r.Handle("POST /default", reader));
  struct Case {
    const char* target;
    size_t size;
    int code;
  } cases[] = {{"/small", 10, 200}, {"/small", 11, 413}, {"/default", 100, 200}, {"/default", 101, 413}};
  // A body of exactly the limit still passes: 10 bytes are accepted at "/small" and 11 give 413.
  for (const auto& c : cases) {
    TestRequest req("POST", c.target, std::string(c.size, 'x'));
    EXPECT_EQ(Serve(r.AsHandler(), req).code(), c.code) << c.target << " " << c.size;
  }
}

}  // namespace
}  // namespace varnel::httpserver
