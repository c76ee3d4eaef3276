/*
 * Runs the store against a real temporary directory: an absent record, a save and its exact bytes
 * and mode, a load, a clear, and then two failures whose wording is checked by prefix.
 */
#include "internal/manager/restart_confirm_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::manager {
namespace restart_confirm_store_test {

TEST(RestartConfirmStore, WritesThePendingStoresBytesAndTellsFailuresInItsOwnWords) {
  // The guardrail subdirectory does not exist yet, so Save has to create it.
  const std::string dir = core::testutil::TempDir("confirm-store") + "/guardrail";
  RestartConfirmStore store{dir};
  auto none = store.Load("varnel_keeperd");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // An Error is true when it holds a failure, so EXPECT_FALSE means success here.
  EXPECT_FALSE(store.Clear("varnel_keeperd"));

  ASSERT_FALSE(store.Save({"varnel_tallyd", "comb1", 12}));
  // The full listing also shows that no temporary file is left behind.
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"pending-restart-varnel_tallyd.json"});
  EXPECT_EQ(core::ReadFile(dir + "/pending-restart-varnel_tallyd.json").value(),
            R"({"service":"varnel_tallyd","node_id":"comb1","lease_id":12})");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/pending-restart-varnel_tallyd.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store.Load("varnel_tallyd");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->lease_id, 12u);
  EXPECT_FALSE(store.Clear("varnel_tallyd"));
  EXPECT_TRUE(core::testutil::ListDir(dir).empty());

  // Written around the store, to give Load a file it cannot parse.
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/pending-restart-varnel_keeperd.json", "{nope", 0600));
  EXPECT_EQ(store.Load("varnel_keeperd").error().message().rfind("restartconfirm: parsing pending restart: ", 0), 0u);
  // No directory can be made under /proc, which brings out the reworded directory error.
  core::Error refused = RestartConfirmStore{"/proc/none"}.Save({"varnel_tallyd", "comb1", 1});
  EXPECT_EQ(refused.message().rfind("restartconfirm: creating state directory: ", 0), 0u) << refused.message();
}

}  // namespace restart_confirm_store_test
}  // namespace varnel::manager
