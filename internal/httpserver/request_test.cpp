/*
 * Checks how a request's target, path, escapes and form values are parsed, and that WriteText ends
 * its text with one line feed. The request tests build a TestRequest from a method, a target and,
 * where needed, a body, then call the parsed request through its arrow operator. What form parsing
 * depends on, the Content-Type field and the body limit, is put in place before ParseForm runs.
 */
#include <gtest/gtest.h>

#include "internal/httpserver/httptest.h"

namespace varnel::httpserver {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},         {"", "/"},           {"//x", "/x"},          {"/a/./b", "/a/b"},
               {"/a/../b/", "/b/"}, {"/../..", "/"},    {"/a//b//", "/a/b/"},  {"/a/.", "/a"},
               {"/\\x", "/\\x"},   {"///", "/"},        {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ParseTarget, RefusesBadEscapesAndControlBytes) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
  } cases[] = {
      {"/a%20b?x=1", true, "/a b"},
      {"/%zz", false, ""},
      {"/a%2", false, ""},
      {std::string("/a\x01", 3), false, ""},
      {"/a\x7f", false, ""},
      {"http://host:8080/p?q", true, "/p"},
      {"nope", false, ""},
  };
  for (const auto& c : cases) {
    // The constructor already parses the target, so a refusal shows in ok(); the path is compared
    // for accepted targets alone.
    TestRequest r("GET", c.target);
    EXPECT_EQ(r.ok(), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(r->Path(), c.path) << c.target;
    }
  }
  TestRequest abs("GET", "http://host:8080/p?q=1");
  EXPECT_EQ(abs->Host(), "host:8080");  // an absolute target's authority stands over Host
  EXPECT_EQ(abs->RawQuery(), "q=1");
}

TEST(Forms, BodyFirstBodyOnlyApartAndEmptyToldFromAbsent) {
  TestRequest r("POST", "/x?a=query&q=1&e=", "a=body&b=two+words&c=%2F&empty=&a=again");
  r.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  ASSERT_FALSE(r->ParseForm());
  EXPECT_EQ(r->FormValue("a"), "body");
  // All lists the body's values in their order and then the query's, so FormValue, which gives the
  // first, answers "body" and not "query".
  EXPECT_EQ(*r->Form().All("a"), (std::vector<std::string>{"body", "again", "query"}));
  EXPECT_EQ(r->FormValue("q"), "1");
  // q came in the query alone, so the body-only view answers the same empty text as for an empty
  // field; Has tells the two apart.
  EXPECT_EQ(r->PostFormValue("q"), "");
  EXPECT_FALSE(r->PostForm().Has("q"));
  EXPECT_EQ(r->PostFormValue("b"), "two words");
  EXPECT_EQ(r->PostFormValue("c"), "/");
  EXPECT_TRUE(r->PostForm().Has("empty"));
  EXPECT_EQ(r->PostFormValue("empty"), "");
  EXPECT_FALSE(r->PostForm().Has("absent"));
  EXPECT_TRUE(r->Form().Has("e"));
}

TEST(Forms, BodyReadOnlyForPostPutPatchWithFormType) {
  struct Case {
    const char* method;
    const char* type;
    bool readsBody;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", true},
      {"PUT", "application/x-www-form-urlencoded", true},
      {"PATCH", "Application/X-WWW-Form-Urlencoded", true},
      {"DELETE", "application/x-www-form-urlencoded", false},
      {"GET", "application/x-www-form-urlencoded", false},
      {"POST", "application/json", false},
      {"POST", "", false},
  };
  for (const auto& c : cases) {
    TestRequest r(c.method, "/x", "k=v");
    // The row with an empty type sends no Content-Type field at all.
    if (*c.type) r.Set("Content-Type", c.type);
    ASSERT_FALSE(r->ParseForm());
    // An unread body leaves k absent, so the comparison is false, as readsBody then expects.
    EXPECT_EQ(r->FormValue("k") == "v", c.readsBody) << c.method << " " << c.type;
  }
}

TEST(Forms, Errors) {
  struct Case {
    const char* query;
    const char* body;
    const char* error;
  } cases[] = {
      {"", "a=%zz", "invalid URL escape \"%zz\""},
      {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"", "ok=1&bad=%4", "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    TestRequest r("POST", std::string("/x?") + c.query, c.body);
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(r->ParseForm().message(), c.error);
  }
  TestRequest big("POST", "/x", std::string(20, 'a'));
  big.Set("Content-Type", "application/x-www-form-urlencoded");
  // Twenty bytes against a limit of ten: ParseForm must report the body limit's own error, not a
  // parse error.
  big->LimitBody(10);
  EXPECT_TRUE(core::Is(big->ParseForm(), ErrBodyTooLarge()));
}

TEST(Escapes, RoundTrip) {
  EXPECT_EQ(QueryEscape("/vms?sort=node"), "%2Fvms%3Fsort%3Dnode");
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(PathEscape("/a b/ü"), "/a%20b/%C3%BC");
  // The flag chooses whether a plus sign is read as a blank.
  EXPECT_EQ(*Unescape("a+b%2f", true), "a b/");
  EXPECT_EQ(*Unescape("a+b", false), "a+b");
}

TEST(WriteText, AddsOneFinalLineFeed) {
  for (auto [in, out] : {std::pair{"x", "x\n"}, {"x\n", "x\n"}, {"", "\n"}}) {
    Recorder rec;
    WriteText(rec, 403, in);
    EXPECT_EQ(rec.body(), out);
    EXPECT_EQ(rec.code(), 403);
  }
}

}  // namespace
}  // namespace varnel::httpserver
