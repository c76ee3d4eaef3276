// The shared helpers on core's scripted Runner: the argv each runs and how it reads the answers.
#include <gtest/gtest.h>

#include "internal/install/install.h"

namespace varnel::install {
namespace {

using core::ExitResult;
using core::ScriptedRunner;
const core::Context kCtx = core::Context::Background();

// Takes ensureRcListContains through its outcomes: the word is there, only a longer word is there,
// and the read fails.
TEST(RcList, AppendsOnlyAMissingWholeWord) {
  {
    ScriptedRunner r;
    r.Expect({"sysrc", "-n", "kld_list"}, {0, "vmm nmdm\n", ""});
    EXPECT_FALSE(ensureRcListContains(kCtx, r, "kld_list", "vmm"));
    // The read is the sole call, which shows that nothing is written when the word is already
    // listed.
    EXPECT_EQ(r.CallLines(), std::vector<std::string>({"sysrc -n kld_list"}));
  }
  {
    // vmm2 is another module; a substring match would skip vmm.
    ScriptedRunner r;
    r.Expect({"sysrc", "-n", "kld_list"}, {0, "vmm2\n", ""});
    r.Expect({"sysrc", "kld_list+=vmm"}, {0, "kld_list: vmm2 -> vmm2 vmm\n", ""});
    EXPECT_FALSE(ensureRcListContains(kCtx, r, "kld_list", "vmm"));
    // The append must have run, or its scripted answer would be left over.
    EXPECT_TRUE(r.Unused().empty());
  }
  {
    // An unset variable is a failed read: the word is appended.
    ScriptedRunner r;
    r.Expect({"sysrc", "-n", "kld_list"}, {1, "", "sysrc: unknown variable 'kld_list'\n"});
    r.Expect({"sysrc", "kld_list+=nmdm"}, {1, "", "sysrc: /etc/rc.conf: Read-only file system\n"});
    core::Error err = ensureRcListContains(kCtx, r, "kld_list", "nmdm");
    // The text comes from the append and not from the failed read before it: the command, a colon,
    // then stderr with its newline trimmed.
    EXPECT_EQ(err.message(), "sysrc kld_list+=nmdm: sysrc: /etc/rc.conf: Read-only file system");
  }
}

TEST(RcVar, NamesTheAssignmentOnFailure) {
  ScriptedRunner r;
  // Stderr holding only blanks trims to nothing, so the message ends in the exit text.
  r.Expect({"sysrc", "dnsmasq_enable=NO"}, {1, "", "  \n"});
  EXPECT_EQ(setRcVar(kCtx, r, "dnsmasq_enable=NO").message(), "sysrc dnsmasq_enable=NO: exit status 1");
}

TEST(KldLoaded, FallsBackToTheModuleName) {
  ScriptedRunner r;
  r.Expect({"kldstat", "-n", "vmm"}, {1, "", "kldstat: can't find file vmm: No such file or directory\n"});
  r.Expect({"kldstat", "-m", "vmm"}, {0, "Id  Refs Name\n500     1 vmm\n", ""});
  EXPECT_TRUE(kldLoaded(kCtx, r, "vmm"));

  ScriptedRunner none;
  // One scripted failure answers both lookups, and the call list below fixes their order: file
  // name first, module name second.
  none.Expect({"kldstat", "*"}, {1, "", "kldstat: can't find\n"}, true);
  EXPECT_FALSE(kldLoaded(kCtx, none, "nmdm"));
  EXPECT_EQ(none.CallLines(), std::vector<std::string>({"kldstat -n nmdm", "kldstat -m nmdm"}));
}

TEST(IPForwarding, OnlyASingleOneIsOn) {
  struct Case {
    ExitResult answer;
    // "11" guards against a prefix match, and the last case prints "1" but exits 1, so the exit
    // status must win over the output.
    bool want;
  } cases[] = {{{0, "1\n", ""}, true}, {{0, " 1 ", ""}, true}, {{0, "0\n", ""}, false}, {{0, "11\n", ""}, false},
               {{1, "1\n", "sysctl: unknown oid 'net.inet.ip.forwarding'\n"}, false}};
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.Expect({"sysctl", "-n", "net.inet.ip.forwarding"}, c.answer);
    EXPECT_EQ(ipForwardingLive(kCtx, r), c.want) << c.answer.out;
  }
}

TEST(FirstNonEmpty, ToolWordsElseTheProcessError) {
  ScriptedRunner r;
  r.Expect({"zpool", "list"}, {1, "", " \n\t\n"});
  r.Expect({"zpool", "status"}, {2, "", "\n  cannot open 'tank': no such pool\n"});
  // A start failure leaves no stderr at all, so the error's own message is what firstNonEmpty
  // returns.
  r.ExpectError({"zfs", "list"}, core::Error::New("exec: \"zfs\": executable file not found in $PATH"));
  EXPECT_EQ(firstNonEmpty(runTool(kCtx, r, "zpool", {"list"})), "exit status 1");
  EXPECT_EQ(firstNonEmpty(runTool(kCtx, r, "zpool", {"status"})), "cannot open 'tank': no such pool");
  EXPECT_EQ(firstNonEmpty(runTool(kCtx, r, "zfs", {"list"})), "exec: \"zfs\": executable file not found in $PATH");
  EXPECT_TRUE(always(Options{}));
}

}  // namespace
}  // namespace varnel::install
