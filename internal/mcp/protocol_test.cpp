/*
 * Feeds raw message texts to a server with a single echo tool and checks the replies, mostly after
 * parsing them back. The tool counts its runs in an atomic owned by the test, which lets the
 * refusal tests show that no handler was reached. One test pins the nesting bound to the exact
 * level, and the last calls CheckSchema directly to fix the wording and the place in its messages.
 */
#include "internal/mcp/protocol.h"

#include <atomic>

#include <gtest/gtest.h>

namespace varnel::mcp {
namespace {

// The handler keeps the pointer, so the counter must outlive the server; the tests declare it
// first for that reason.
Server EchoServer(std::atomic<int>* runs) {
  Tool t;
  t.name = "echo";
  t.title = "Echo";
  t.description = "Echoes its word.";
  // A braced list with one string becomes a JSON array, so "required" is ["word"], while the lists
  // of pairs become objects.
  t.input_schema = {{"type", "object"},
                    {"properties", {{"word", {{"type", "string"}}}}},
                    {"required", {"word"}},
                    {"additionalProperties", false}};
  t.output_schema = {{"type", "object"}};
  t.annotations = {{"title", "Echo"}, {"readOnlyHint", true}};
  t.handler = [runs](const core::Context&, const Json& args) -> core::Result<Json> {
    // Counted before the branch, so a call that fails inside the tool is still a run.
    ++*runs;
    if (args["word"] == "fail") return core::Error::New("it failed");
    return Json{{"word", args["word"]}};
  };
  return Server({"test-server", "9.9.9", "Be nice."}, {t});
}

// A null result stands for no reply. Json::parse throws on text that is not JSON, so a broken
// reply fails the test by itself.
Json Call(const Server& s, std::string_view text) {
  Reply r = s.Handle(core::Context::Background(), text);
  if (r.message.empty()) return nullptr;
  return Json::parse(r.message);
}

TEST(Protocol, InitializeAnswersTheClientsVersionWhenSpokenElseTheNewest) {
  std::atomic<int> runs = 0;
  Server s = EchoServer(&runs);
  // The loop variable is a std::string so that + can join it to the raw literals around it.
  for (const std::string v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    Json r = Call(s, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + v +
                         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r["result"]["protocolVersion"], v);
  }
  // The string id also checks that an id comes back with the type it was sent with.
  Json r = Call(s, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  EXPECT_EQ(r["id"], "a");
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(r["result"]["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(r["result"]["serverInfo"].dump(), R"({"name":"test-server","version":"9.9.9"})");
  EXPECT_EQ(r["result"]["instructions"], "Be nice.");
}

TEST(Protocol, ErrorsAndSilences) {
  std::atomic<int> runs = 0;
  Server s = EchoServer(&runs);
  struct Case {
    std::string in;
    int code;  // 0: a result; 1: no reply at all
    bool malformed;
    Json id;
  };
  // The rows go from unusable text to usable requests and then to silences. Where malformed is
  // true the id is null, except for id 7, which is valid and is echoed although the method is a
  // number. The four tools/call rows for a tool that exists or not fail in turn on the tool's
  // name, the missing word, the word's type and the extra property, and malformed stays false for
  // them.
  const std::vector<Case> cases = {
      {"{not json", kParseError, true, nullptr},
      {"", kParseError, true, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, true, nullptr},
      {R"("hello")", kInvalidRequest, true, nullptr},
      {R"({"id":1,"method":"ping"})", kInvalidRequest, true, nullptr},
      {R"({"jsonrpc":"2.0","id":1})", kInvalidRequest, true, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, true, nullptr},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", kInvalidRequest, true, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":5})", kInvalidRequest, true, 7},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", kMethodNotFound, false, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, false, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{}}})", kInvalidParams, false, 4},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"word":3}}})", kInvalidParams, false, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"word":"a","x":1}}})", kInvalidParams, false, 6},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", kInvalidParams, false, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", 0, false, 9},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{}}})", 0, false, "p"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, false, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 1, false, nullptr},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", 1, false, nullptr},
      {R"({"jsonrpc":"2.0","id":10,"result":{}})", 1, false, nullptr},
      {R"({"jsonrpc":"2.0","id":11,"error":{"code":1,"message":"x"}})", 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No Cancellations is given, so the notifications/cancelled row checks only that nothing is
    // sent back.
    Reply r = s.Handle(core::Context::Background(), c.in);
    EXPECT_EQ(r.malformed, c.malformed);
    if (c.code == 1) {
      EXPECT_EQ(r.message, "");
      // There is no text to parse for a silent case, so the checks below must be skipped.
      continue;
    }
    ASSERT_NE(r.message, "");
    Json j = Json::parse(r.message);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["id"], c.id);
    if (c.code == 0) {
      EXPECT_TRUE(j.contains("result"));
    } else {
      EXPECT_EQ(j["error"]["code"], c.code);
      EXPECT_TRUE(j["error"]["message"].is_string());
    }
  }
  EXPECT_EQ(runs, 0) << "no refused call may reach its tool";
}

// Nested(3) gives "[[[]]]".
std::string Nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Protocol, NestingIsBoundedBeforeTheMessageIsWalked) {
  std::atomic<int> runs = 0;
  Server s = EchoServer(&runs);
  // The message's own object and its params count: 2 levels besides the arrays.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)";
  struct Case {
    std::string name;
    std::string in;
    bool refused;
  };
  // With a bound of 64, the first row holds 62 arrays and reaches exactly 64 levels; the second
  // holds 63 and reaches 65. The row with brackets inside a string begins its id with an escaped
  // quote: if the scan took that for the end of the string, the 1000 brackets after it would count
  // and the ping would be refused.
  const Case cases[] = {
      {"64 levels", ping + Nested(kMaxNestingDepth - 2) + "}}", false},
      {"65 levels", ping + Nested(kMaxNestingDepth - 1) + "}}", true},
      {"a deep id", R"({"jsonrpc":"2.0","id":)" + Nested(100000) + R"(,"method":"ping"})", true},
      {"deep arguments",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"word":)" +
           Nested(100000) + "}}}",
       true},
      {"unclosed", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":)" + std::string(100000, '{'), true},
      {"brackets inside strings", R"({"jsonrpc":"2.0","id":"\"[{)" + std::string(1000, '[') + R"(","method":"ping"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Handle(core::Context::Background(), c.in);
    EXPECT_EQ(r.malformed, c.refused);
    Json j = Json::parse(r.message);
    if (c.refused) {
      EXPECT_EQ(j["error"]["code"], kParseError);
      // The id is null even where the message carried 1, 2 or 3, because the scan refuses the text
      // before any id is read.
      EXPECT_EQ(j["id"], nullptr);
    } else {
      EXPECT_TRUE(j.contains("result")) << r.message;
    }
  }
  // Shows that the deep arguments were stopped ahead of the tool, not by it.
  EXPECT_EQ(runs, 0);
}

TEST(Protocol, ToolResultsCarryStructuredContentAndTheSameText) {
  std::atomic<int> runs = 0;
  Server s = EchoServer(&runs);
  Json ok = Call(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"word":"hi"}}})");
  EXPECT_EQ(ok["result"]["structuredContent"].dump(), R"({"word":"hi"})");
  // The text item is the structured content written out as JSON, so its quotes appear escaped once
  // more inside the outer message.
  EXPECT_EQ(ok["result"]["content"].dump(), R"([{"type":"text","text":"{\"word\":\"hi\"}"}])");
  EXPECT_FALSE(ok["result"].contains("isError"));

  // The word "fail" fits the schema, so the handler runs and its error comes back inside a result,
  // not as a JSON-RPC error.
  Json bad = Call(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"word":"fail"}}})");
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["content"].dump(), R"([{"type":"text","text":"it failed"}])");
  EXPECT_FALSE(bad["result"].contains("structuredContent"));
  // Both calls reached the handler, the failing one included.
  EXPECT_EQ(runs, 2);
}

TEST(Protocol, ToolsListShowsEveryField) {
  std::atomic<int> runs = 0;
  Server s = EchoServer(&runs);
  Json r = Call(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  // ASSERT stops the test here, since the next line indexes the first element.
  ASSERT_EQ(r["result"]["tools"].size(), 1u);
  const Json& t = r["result"]["tools"][0];
  for (const char* key : {"name", "title", "description", "inputSchema", "outputSchema", "annotations"}) {
    EXPECT_TRUE(t.contains(key)) << key;
  }
}

TEST(CheckSchema, NamesThePlaceOfTheFirstMismatch) {
  // The outer object is closed and the list's items are not: an item needs "a" but may hold other
  // members too.
  Json schema = {{"type", "object"},
                 {"properties",
                  {{"list", {{"type", "array"}, {"items", {{"type", "object"}, {"required", {"a"}}}}}},
                   {"flag", {{"type", "boolean"}}}}},
                 {"required", {"list"}},
                 {"additionalProperties", false}};
  // Each value below breaks one rule at a time. The second list element has index 1, hence
  // "list[1]". A null list counts as present, so it passes "required" and fails on its type. The
  // empty list passes because there are no items to check, which leaves the flag or the extra
  // property as the first mismatch. The bare array is refused on its type before the missing
  // "list" could matter.
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"({"list":[{"a":1}],"flag":true})")), "");
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"({"list":[{"a":1},{}]})")), "arguments.list[1]: missing required property \"a\"");
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"({"list":null})")), "arguments.list: must be an array, not null");
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"({"list":[],"flag":"yes"})")), "arguments.flag: must be a boolean, not a string");
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"({"list":[],"more":1})")), "arguments: unexpected property \"more\"");
  EXPECT_EQ(CheckSchema(schema, Json::parse(R"([])")), "arguments: must be an object, not an array");
}

}  // namespace
}  // namespace varnel::mcp
