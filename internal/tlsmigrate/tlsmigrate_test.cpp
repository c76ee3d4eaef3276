// Discovery, application on one file system, a failure between placing and rewriting, and the
// restart order, in a temporary configuration directory.
#include "internal/tlsmigrate/tlsmigrate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::tlsmigrate {
namespace {

using json = nlohmann::json;

// Gives each test its own temporary root with an old TLS directory beside the configuration
// directory. A configuration file exists only if the test writes it with Config, so the tests also
// cover stores whose file is absent.
class TLSMigrateTest : public ::testing::Test {
 protected:
  // The two files get different modes, 0644 and 0600, so a later check can tell a preserved mode
  // from a fixed default. The old directory is 0755 and the configuration directory 0700 for the
  // same reason.
  void SetUp() override {
    ASSERT_FALSE(core::MakeDirs(old_, 0755));
    ASSERT_FALSE(core::MakeDirs(dir_, 0700));
    ASSERT_FALSE(core::WriteFileAtomic(old_ + "/serving.pem", "CERT\n", 0644));
    ASSERT_FALSE(core::WriteFileAtomic(old_ + "/serving.key", "KEY\n", 0600));
  }
  void Config(const std::string& name, const json& j) {
    ASSERT_FALSE(core::WriteFileAtomic(dir_ + "/" + name, j.dump(), 0600));
  }
  // Dereferences the read without a check, so the named file must exist and hold valid JSON.
  json Read(const std::string& name) { return json::parse(*core::ReadFile(dir_ + "/" + name)); }
  // Returns -1 when stat fails, which the tests use as the sign that a file is gone; a real mode
  // is never negative.
  int Mode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  // Members are initialised in declaration order, and each path below builds on an earlier one, so
  // root_ must stay first and dir_ must precede new_.
  const std::string root_ = core::testutil::TempDir("tlsmigrate");
  const std::string dir_ = root_ + "/etc/varnel";
  const std::string old_ = root_ + "/etc/varnel-tls";
  const std::string new_ = dir_ + "/tls";
};

// The cases share one directory. That works because New only reads and because each round
// overwrites both keeperd.json and frontend.json, so nothing carries over. ferryd.json is never
// written here and adds no references.
TEST_F(TLSMigrateTest, Discovery) {
  struct Case {
    std::string name;
    json keeperd, frontend;
    std::string want_error;  // empty: planned
    std::vector<std::string> moves, files;
  };
  const std::string o = old_;
  // The paths in the second case differ as text but both have the cleaned directory o. In the
  // fourth, keeperd.json already names the new directory, so it is missing from the expected
  // files. The last case leaves moves and files empty, since an error ends its round before they
  // are compared.
  const std::vector<Case> cases{
      {"nothing set", json::object(), json::object(), "", {}, {}},
      {"trailing /. and doubled slashes are one directory",
       {{"tls_cert", o + "/./serving.pem"}, {"tls_key", o + "//serving.key"}},
       json::object(), "", {"serving.pem", "serving.key"}, {dir_ + "/keeperd.json"}},
      {"one file named by two fields is moved once",
       {{"tls_cert", o + "/serving.pem"}, {"tls_key", o + "/serving.key"}},
       {{"manager_tls_ca", o + "/serving.pem"}}, "", {"serving.pem", "serving.key"},
       {dir_ + "/keeperd.json", dir_ + "/frontend.json"}},
      {"only frontend.json outside", {{"tls_cert", new_ + "/serving.pem"}}, {{"tls_key", o + "/serving.key"}}, "",
       {"serving.key"}, {dir_ + "/frontend.json"}},
      {"directories that disagree", {{"tls_cert", o + "/serving.pem"}}, {{"tls_key", "/elsewhere/serving.key"}},
       "tlsmigrate: " + dir_ + "/frontend.json's tls_key names a directory (/elsewhere) that disagrees with " + dir_ +
           "/keeperd.json's own TLS directory (" + o + ") - fix the config files by hand so they agree, then re-run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config("keeperd.json", c.keeperd);
    Config("frontend.json", c.frontend);
    auto plan = New(dir_);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // An empty list of moves and NoOp must go together, so the expected flag is derived from the
    // case's moves.
    EXPECT_EQ(plan->NoOp, c.moves.empty());
    EXPECT_EQ(plan->Moves(), c.moves);
    EXPECT_EQ(plan->Files(), c.files);
    if (plan->NoOp) {
      EXPECT_EQ(plan->NoOpWhy, "every TLS path field already names " + new_ + " (or none is set) - nothing to move");
    } else {
      EXPECT_EQ(plan->OldTLSDir, o);
    }
  }
  EXPECT_EQ(CleanPath("/a//b/./c/../"), "/a/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/.."), "/");
}

// keeperd.json and ferryd.json name the same two files, so each file is placed once while both
// configurations are rewritten. The second plan finds all fields in the new directory and has
// nothing left to do.
TEST_F(TLSMigrateTest, AppliesAndTheNextRunIsANoOp) {
  Config("keeperd.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"}});
  Config("ferryd.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"}});
  auto plan = New(dir_);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_FALSE(plan->Apply());
  EXPECT_EQ(*core::ReadFile(new_ + "/serving.key"), "KEY\n");
  EXPECT_EQ(Mode(new_ + "/serving.key"), 0600);
  EXPECT_EQ(Mode(new_ + "/serving.pem"), 0644);
  EXPECT_EQ(Mode(new_), 0700);
  EXPECT_EQ(Mode(old_ + "/serving.key"), -1);
  EXPECT_EQ(Mode(old_), 0755);  // the old directory itself stays
  EXPECT_EQ(Read("keeperd.json")["tls_key"], new_ + "/serving.key");
  EXPECT_EQ(Read("ferryd.json")["tls_cert"], new_ + "/serving.pem");
  auto next = New(dir_);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->NoOp);
}

// Files are rewritten in reference order, so keeperd.json is already saved when the save of
// frontend.json fails. The configurations then name different directories, and both sets of files
// must exist, because removal comes after the last rewrite.
TEST_F(TLSMigrateTest, AFailedRewriteLeavesEveryOldPathWorking) {
  Config("keeperd.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"}});
  // Loads, but its save is refused: the rewrite fails after keeperd.json was rewritten.
  Config("frontend.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"},
                           {"http_addr", "not an address"}});
  auto plan = New(dir_);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  core::Error err = plan->Apply();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("tlsmigrate: writing " + dir_ + "/frontend.json: ", 0), 0u) << err.message();
  // Every path any configuration names still holds its file.
  for (const char* name : {"keeperd.json", "frontend.json"}) {
    json cfg = Read(name);
    for (const char* key : {"tls_cert", "tls_key"}) {
      EXPECT_NE(Mode(cfg[key].get<std::string>()), -1) << name << " " << key << " " << cfg.dump();
    }
  }
  EXPECT_EQ(*core::ReadFile(old_ + "/serving.key"), "KEY\n");

  // Mended, a re-run takes the placed files as they are and finishes.
  Config("frontend.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"}});
  auto again = New(dir_);
  ASSERT_TRUE(again.ok());
  // keeperd.json was rewritten by the failed run, so its fields are skipped and only frontend.json
  // is left. Its two fields still give both moves, and placeFile accepts both destinations because
  // their bytes match.
  EXPECT_EQ(again->Files(), std::vector<std::string>{dir_ + "/frontend.json"});
  ASSERT_FALSE(again->Apply());
  EXPECT_EQ(Mode(old_ + "/serving.pem"), -1);
  EXPECT_EQ(*core::ReadFile(new_ + "/serving.pem"), "CERT\n");
  EXPECT_EQ(Read("frontend.json")["tls_key"], new_ + "/serving.key");
}

// STALE differs from CERT, so the shortcut for equal contents does not apply and the rename must
// replace the destination.
TEST_F(TLSMigrateTest, ADestinationWithOtherBytesIsReplacedOnOneFileSystem) {
  ASSERT_FALSE(core::MakeDirs(new_, 0700));
  ASSERT_FALSE(core::WriteFileAtomic(new_ + "/serving.pem", "STALE\n", 0644));
  Config("keeperd.json", {{"tls_cert", old_ + "/serving.pem"}});
  auto plan = New(dir_);
  ASSERT_TRUE(plan.ok());
  ASSERT_FALSE(plan->Apply());
  EXPECT_EQ(*core::ReadFile(new_ + "/serving.pem"), "CERT\n");
  // The exact listing also proves that the temporary link name is gone after the rename.
  EXPECT_EQ(core::testutil::ListDir(new_), std::vector<std::string>{"serving.pem"});
}

// Notes each call before deciding its result, so the service that fails appears in calls too. With
// fail left empty no service name matches and every restart succeeds.
class Recorder : public Restarter {
 public:
  std::vector<std::string> calls;
  std::string fail;
  core::Error Restart(const std::string& service) override {
    calls.push_back(service);
    return service == fail ? core::Error::New("boom") : core::Error();
  }
};

// The configurations are written in the reverse of the restart order to show that writing order
// has no influence. Apply is not called, since Restart needs only the references in the plan.
TEST_F(TLSMigrateTest, RestartsInOrderAndStopsAtTheFirstFailure) {
  Config("ferryd.json", {{"tls_cert", old_ + "/serving.pem"}, {"tls_key", old_ + "/serving.key"}});
  Config("frontend.json", {{"manager_tls_ca", old_ + "/serving.pem"}});
  Config("keeperd.json", {{"tls_cert", old_ + "/serving.pem"}});
  auto plan = New(dir_);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  Recorder all;
  auto [done, err] = plan->Restart(all);
  EXPECT_FALSE(err);
  EXPECT_EQ(done, (std::vector<std::string>{"varnel_keeperd", "varnel_frontend", "varnel_ferryd"}));
  Recorder failing;
  failing.fail = "varnel_frontend";
  // The same plan serves twice because Restart is const and keeps no progress. The failing service
  // is in calls but not in the returned list, and varnel_ferryd is in neither.
  auto [some, failed] = plan->Restart(failing);
  EXPECT_EQ(failed.message(), "boom");
  EXPECT_EQ(some, std::vector<std::string>{"varnel_keeperd"});
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"varnel_keeperd", "varnel_frontend"}));
}

}  // namespace
}  // namespace varnel::tlsmigrate
