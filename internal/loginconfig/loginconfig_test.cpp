/*
 * Checks the role map's Load and Save against a real file in a temporary directory, down to the
 * exact bytes, the mode and the error texts. The tests reach the file through the fixture's
 * Manager, and they read or write it raw where Save would not let the case through. The path lies
 * two directories below the temporary one, so a first Save has to create both.
 */
#include "internal/loginconfig/loginconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"

namespace varnel::loginconfig {
namespace {

using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

class LoginConfigTest : public ::testing::Test {
 protected:
  // The order of these three members matters: path_ is built from dir_ and mgr_ from path_, and
  // C++ initialises members in the order they are declared.
  std::string dir_ = core::testutil::TempDir("loginconfig");
  std::string path_ = dir_ + "/db/varnel/frontend-role-map.json";
  Manager mgr_{path_};

  mode_t Mode() {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100600 compares as plain 0600.
    return st.st_mode & 07777;
  }
};

TEST_F(LoginConfigTest, SavesTheExactBytesAndLoadsThemBack) {
  EXPECT_EQ(Manager{}.path(), "/var/db/varnel/frontend-role-map.json");
  auto missing = mgr_.Load();
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing->second);
  EXPECT_TRUE(missing->first.RoleMap.empty());

  // Save returns an error object that tests as true on failure, so ASSERT_FALSE here means the
  // save worked.
  ASSERT_FALSE(mgr_.Save(Config{{{"alice", "admin"}}}));
  EXPECT_EQ(ReadAll(path_), "{\n  \"role_map\": {\n    \"alice\": \"admin\"\n  }\n}");
  EXPECT_EQ(Mode(), 0600);

  // Keys ascend byte by byte, so capitals come first.
  Config three{{{"bob", "viewer"}, {"Zed", "operator"}, {"alice", "admin"}}};
  ASSERT_FALSE(mgr_.Save(three));
  EXPECT_EQ(ReadAll(path_),
            "{\n  \"role_map\": {\n    \"Zed\": \"operator\",\n    \"alice\": \"admin\",\n    \"bob\": \"viewer\"\n  }\n}");
  auto back = mgr_.Load();
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->second);
  EXPECT_EQ(back->first, three);

  // An operator's chmod survives the next save, and nothing is left beside the file.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_FALSE(mgr_.Save(Config{{{"alice", "admin"}}}));
  EXPECT_EQ(Mode(), 0640);
  auto entries = core::testutil::ListDir(dir_ + "/db/varnel");
  EXPECT_EQ(entries, std::vector<std::string>{"frontend-role-map.json"});
}

TEST_F(LoginConfigTest, SaveRefusesBadEntriesAndWritesNothing) {
  ASSERT_FALSE(mgr_.Save(Config{{{"alice", "admin"}}}));
  const std::string before = ReadAll(path_);
  struct Case {
    Config cfg;
    std::string want;
  };
  // "Admin" shows that roles are compared with case, and the empty role that nothing is filled in
  // for it.
  std::vector<Case> cases = {
      {Config{{{"", "admin"}}}, "loginconfig: username must not be empty"},
      {Config{{{"bob", "Admin"}}}, "loginconfig: role \"Admin\" for user \"bob\" must be admin, operator, or viewer"},
      {Config{{{"bob", ""}}}, "loginconfig: role \"\" for user \"bob\" must be admin, operator, or viewer"},
  };
  for (const auto& c : cases) {
    auto err = mgr_.Save(c.cfg);
    EXPECT_EQ(err.message(), c.want);
    // The earlier good file must still be there byte for byte after each refusal.
    EXPECT_EQ(ReadAll(path_), before);
  }
}

TEST_F(LoginConfigTest, LoadIsStrictButChecksNoNames) {
  // Saving an empty table first creates the directories in which the raw texts below are then
  // written.
  ASSERT_FALSE(mgr_.Save(Config{}));
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    std::map<std::string, std::string> roles;
  };
  std::vector<Case> cases = {
      {"{}", "", {}},
      {R"({"role_map": null, "other": 1})", "", {}},
      {R"({"role_map": {"x": "Root", "": "admin"}})", "", {{"", "admin"}, {"x", "Root"}}},
      {"", "loginconfig: parsing " + path_ + ": ", {}},
      {R"({"role_map": {"a": "admin", "a": "viewer"}})", "loginconfig: parsing " + path_ + ": duplicate key \"a\"", {}},
      {R"({"role_map": {}} {})", "loginconfig: parsing " + path_ + ": ", {}},
      {R"({"role_map": {"a": 1}})", "loginconfig: parsing " + path_ + ": json: cannot unmarshal number", {}},
      {R"({"role_map": []})", "loginconfig: parsing " + path_ + ": json: cannot unmarshal array", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.text);
    auto got = mgr_.Load();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->first.RoleMap, c.roles) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // rfind from position 0 can match only at the start, so this is a prefix test. Cases whose
      // expected text ends in ": " leave the reader's own cause open.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.text << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace varnel::loginconfig
