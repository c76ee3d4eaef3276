/*
 * Tests the sidecar on real files in temporary directories. The first test writes through the
 * production function and checks text, modes and values read back. The others plant content by
 * hand, or a directory in the file's place, to reach states that the writer never produces. Where
 * an error ends in a cause from the JSON parser or the system, only the text before it is
 * compared.
 */
#include "internal/raft/colonysidecar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "internal/core/atomic_file.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using testing::TempDir;

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next call reads it.
void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ColonySidecarTest, WritesTheThreeKeysInOrderAndReadsThemBack) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so the writer must create both.
  std::string dir = tmp.path() + "/a/b";
  ASSERT_FALSE(WriteColonySidecar(dir, "c0ffee", "n1"));
  auto text = core::ReadFile(dir + "/colony-identity.json");
  ASSERT_TRUE(text.ok());
  // regex_match has to cover the whole text, so extra keys, other indentation or a missing final
  // line feed all fail. Only the time is left open.
  EXPECT_TRUE(std::regex_match(*text, std::regex("\\{\n  \"colony_id\": \"c0ffee\",\n  \"node_id\": \"n1\",\n"
                                                 "  \"written_at_unix\": [0-9]+\n\\}\n")))
      << *text;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/colony-identity.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = ReadColonySidecar(dir);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->ColonyID, "c0ffee");
  EXPECT_EQ((*read)->NodeID, "n1");
  // A floor far above 0 shows that the host's clock was used and not the field's default.
  EXPECT_GT((*read)->WrittenAtUnix, 1700000000);

  // A rewrite keeps a mode the operator chose.
  ASSERT_EQ(::chmod((dir + "/colony-identity.json").c_str(), 0640), 0);
  ASSERT_FALSE(WriteColonySidecar(dir, "c0ffee", "n2"));
  ASSERT_EQ(::stat((dir + "/colony-identity.json").c_str(), &st), 0);
  // A new file would get 0600, so 0640 can only come from the existing one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ((*ReadColonySidecar(dir))->NodeID, "n2");

  auto empty = WriteColonySidecar(dir, "", "n1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.message(), "refusing to write a Colony sidecar with an empty colony_id");
}

// Each case replaces the sidecar in the same directory, so the loop removes the previous file
// first; otherwise "no sidecar" would depend on its place in the list.
TEST(ColonySidecarTest, GuardSelfBootstrap) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string file = dir + "/colony-identity.json";
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string error;    // empty: the bootstrap may go ahead
  };
  // Besides the two allowed forms, this covers a record with an unknown key, which still refuses,
  // and two broken files: JSON cut off inside a key, and valid JSON that is not an object.
  std::vector<Case> cases = {
      {"no sidecar", nullptr, ""},
      {"empty colony_id", R"({"colony_id": "", "node_id": "n1", "written_at_unix": 5})", ""},
      {"extra keys", R"({"colony_id": "c1", "node_id": "n1", "written_at_unix": 5, "later": [1]})",
       "raft: this data directory already belonged to a Colony: " + dir +
           " records that it belonged to Colony c1 (node n1), so bootstrapping a new single-node cluster here would "
           "form a second, unrelated Colony that nothing in the system could detect. Join that Colony instead, or "
           "declare a new Colony deliberately by moving the whole data directory aside (tallyd -reset), which "
           "carries the sidecar with it"},
      {"truncated", R"({"colony_id": "c1", "node_)",
       "refusing to self-bootstrap: the Colony sidecar in " + dir + " exists but could not be parsed: "},
      {"not an object", "[]",
       "refusing to self-bootstrap: the Colony sidecar in " + dir + " exists but could not be parsed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (c.content != nullptr) Put(file, c.content);
    auto err = GuardSelfBootstrap(dir);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    // Compares only as many characters as the expected text has, since the parser's own wording
    // follows in the broken cases.
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    // The sentinel marks only a recorded Colony; a file that cannot be parsed refuses without it,
    // so callers can tell the two apart.
    EXPECT_EQ(core::Is(err, ErrDataDirInColony()), std::string(c.name) == "extra keys");
  }
}

TEST(ColonySidecarTest, UnreadableSidecarIsAReadError) {
  TempDir tmp;
  // The path exists, so this must not be taken for a missing sidecar.
  ASSERT_EQ(::mkdir((tmp.path() + "/colony-identity.json").c_str(), 0700), 0);  // a directory cannot be read
  auto read = ReadColonySidecar(tmp.path());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message().rfind("reading the Colony sidecar in " + tmp.path() + ": ", 0), 0u)
      << read.error().message();
}

}  // namespace
}  // namespace varnel::raft
