/*
 * Runs StopIfRunning against a scratch run directory, with real files and real locks but scripted
 * "ps" and "kill". The test process plays the connector: its own pid goes into the pid file and a
 * descriptor it keeps open holds the lock. The calls the runner recorded and the files left behind
 * then show which checks passed and whether a kill was asked for.
 */
#include "internal/cloudflare/tunnel_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/testutil.h"

namespace varnel::cloudflare {
namespace {

class TunnelStopTest : public ::testing::Test {
 protected:
  TunnelStopTest() : dir(core::testutil::TempDir("cloudflared")) {
    std::ofstream(dir + "/config.yml") << "tunnel: t\n";
  }
  ~TunnelStopTest() override {
    if (lockFD >= 0) ::close(lockFD);
    std::error_code ignored;  // scratch only
    std::filesystem::remove_all(dir, ignored);
  }
  // A pid file naming pid; locked as daemon(8) holds it while it supervises.
  void PidFile(const std::string& text, bool locked) {
    std::ofstream(dir + "/cloudflared.pid") << text;
    if (locked) {
      // The descriptor stays open because closing it would drop the lock. flock locks belong to
      // the open file, so the code under test, opening the file again, meets a conflict even
      // within this same process.
      lockFD = ::open((dir + "/cloudflared.pid").c_str(), O_RDONLY);
      ASSERT_EQ(::flock(lockFD, LOCK_EX | LOCK_NB), 0);
    }
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return ::stat((dir + "/" + name).c_str(), &st) == 0;
  }

  std::string dir;
  int lockFD = -1;
  core::ScriptedRunner runner;
  core::Context ctx;
  const std::string self = std::to_string(::getpid());  // a live process id
};

TEST_F(TunnelStopTest, KillsOnlyALockedLiveConnector) {
  struct Case {
    std::string name;
    std::string pidText;
    bool locked;
    std::string comm;  // what ps names the process; empty: ps is not asked
    bool killed;
  };
  // The pid text and the lock vary apart from each other: "abc" is locked but no number, while the
  // unlocked case names a live process. 999999999 parses as an int, yet no process has it.
  const std::vector<Case> cases = {
      {"no pid file", "", false, "", false},
      {"connector", self + "\n", true, "/usr/local/bin/cloudflared", true},
      {"another program", self, true, "sshd", false},
      {"unlocked after a reboot", self, false, "", false},
      {"not a number", "abc", true, "", false},
      {"gone", "999999999", true, "", false},
  };
  for (const Case& c : cases) {
    core::ScriptedRunner runner;
    // Closing the descriptor releases the previous case's lock, so that no case inherits one.
    if (lockFD >= 0) ::close(lockFD);
    lockFD = -1;
    ::unlink((dir + "/cloudflared.pid").c_str());
    std::ofstream(dir + "/config.yml") << "tunnel: t\n";
    if (!c.pidText.empty()) PidFile(c.pidText, c.locked);
    if (!c.comm.empty()) runner.Expect({"ps", "-o", "comm=", "-p", self}, {0, c.comm + "\n"});
    if (c.killed) runner.Expect({"kill", self});
    EXPECT_FALSE(StopIfRunning(runner, ctx, dir)) << c.name;
    std::vector<std::string> want;
    if (!c.comm.empty()) want.push_back("ps -o comm= -p " + self);
    if (c.killed) want.push_back("kill " + self);
    EXPECT_EQ(runner.CallLines(), want) << c.name;
    // The pid file goes only along with a kill; a file that names another program stays, while the
    // config is removed either way.
    EXPECT_EQ(Exists("cloudflared.pid"), !c.pidText.empty() && !c.killed) << c.name;
    EXPECT_FALSE(Exists("config.yml")) << c.name;
  }
}

TEST_F(TunnelStopTest, AnUnreadablePidFileFailsAndKeepsTheConfig) {
  // A directory in the pid file's place makes the read fail even for root, whom file permissions
  // would not stop.
  ASSERT_EQ(::mkdir((dir + "/cloudflared.pid").c_str(), 0700), 0);
  core::Error err = StopIfRunning(runner, ctx, dir);
  EXPECT_TRUE(err);
  EXPECT_TRUE(Exists("config.yml"));
  EXPECT_TRUE(runner.CallLines().empty());
}

}  // namespace
}  // namespace varnel::cloudflare
