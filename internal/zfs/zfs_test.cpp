/*
 * Drives the Manager through a scripted runner instead of a real zfs, so that exact argument
 * lists, refusals and error texts can be compared. A test loads the runner with expected argument
 * lists and the results to give back, builds a Manager over it, calls the operations, then looks
 * at the answers and at the calls the runner recorded. The listing parsers are also called
 * directly on literal text, where the odd lines are easier to place. The runner is declared before
 * the Manager that uses it, because it has to outlive it.
 */
#include "internal/zfs/zfs.h"

#include <gtest/gtest.h>

#include "internal/zfs/parse.h"

namespace varnel::zfs {
namespace {

using core::ExitResult;
using core::ScriptedRunner;

const Context kCtx = Context::Background();

using TextReader = core::StringReader;

// The fields are exit code, standard output and standard error, in that order; Ok fills the output
// and Fail the error text, which is where the driver takes its failure messages from.
ExitResult Ok(std::string out = "") { return {0, std::move(out), ""}; }
ExitResult Fail(std::string err, int code = 1) { return {code, "", std::move(err)}; }
// The phrase "dataset does not exist" is what turns this failure into an answer for some readers.
// The quoted name stays the same whatever a test asks for, and the trailing newline shows that the
// driver trims the text.
const std::string kMissing = "cannot open 'zroot/varnel/x': dataset does not exist\n";

TEST(ZfsNames, RefusedBeforeAnyRun) {
  struct Case {
    std::string name, want;
  };
  // The rows follow the order of the checks: empty, leading slash, then the components. "a/" fails
  // because it splits into "a" and an empty part. "@" and "#" are refused since zfs would read
  // such a name as a snapshot or a bookmark, so that a call meant for a dataset would reach
  // something else.
  const Case datasets[] = {
      {"", "zfs: dataset name must not be empty"},
      {"/vm1", "zfs: invalid dataset name \"/vm1\": must be relative to base"},
      {"a//b", "zfs: invalid dataset name \"a//b\""},
      {"a/", "zfs: invalid dataset name \"a/\""},
      {"a/../b", "zfs: invalid dataset name \"a/../b\""},
      {".", "zfs: invalid dataset name \".\""},
      {"vm1@snap", "zfs: invalid dataset name \"vm1@snap\""},
      {"vm1#mark", "zfs: invalid dataset name \"vm1#mark\""},
      {"vm1%", "zfs: invalid dataset name \"vm1%\""},
  };
  for (const auto& c : datasets) {
    ScriptedRunner r;
    Manager m("zroot/varnel", r);
    auto got = m.DatasetExists(kCtx, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(m.CreateDataset(kCtx, c.name).message(), c.want);
    TextReader in("x");
    EXPECT_EQ(m.Receive(kCtx, c.name, in).message(), c.want);
    // No recorded call after a query, a create and a receive shows that the name is checked first.
    // For "a//b" this also covers the parent dataset, which Receive would otherwise create before
    // receiving.
    EXPECT_TRUE(r.Calls().empty()) << c.name;
  }
  // The part after the "@" is judged before the part in front of it: "@snap" has a good snapshot
  // part and so fails on the empty dataset name. "vm1@a@b" is reported as a bad snapshot name, not
  // as a bad dataset "vm1@a".
  const Case snapshots[] = {
      {"vm1", "zfs: invalid snapshot name \"vm1\": must be \"dataset@snapshot\""},
      {"vm1@", "zfs: invalid snapshot name \"vm1@\": must be \"dataset@snapshot\""},
      {"vm1@a/b", "zfs: invalid snapshot name \"vm1@a/b\""},
      {"@snap", "zfs: dataset name must not be empty"},
      {"a//b@s", "zfs: invalid dataset name \"a//b\""},
      // zfs destroy's range and list forms would reach other snapshots than the one named.
      {"vm1@%", "zfs: invalid snapshot name \"vm1@%\""},
      {"vm1@a%b", "zfs: invalid snapshot name \"vm1@a%b\""},
      {"vm1@a,b", "zfs: invalid snapshot name \"vm1@a,b\""},
      {"vm1@a@b", "zfs: invalid snapshot name \"vm1@a@b\""},
  };
  for (const auto& c : snapshots) {
    ScriptedRunner r;
    Manager m("zroot/varnel", r);
    EXPECT_EQ(m.SnapshotExists(kCtx, c.name).error().message(), c.want);
    EXPECT_EQ(m.CreateSnapshot(kCtx, c.name).message(), c.want);
    EXPECT_EQ(m.Send(kCtx, c.name).error().message(), c.want);
    EXPECT_TRUE(r.Calls().empty()) << c.name;
  }
  // Clone reports the snapshot's refusal before the target's.
  ScriptedRunner r;
  Manager m("zroot/varnel", r);
  EXPECT_EQ(m.Clone(kCtx, "bad", "a//b").message(), "zfs: invalid snapshot name \"bad\": must be \"dataset@snapshot\"");
  EXPECT_EQ(m.Clone(kCtx, "t@s", "a//b").message(), "zfs: invalid dataset name \"a//b\"");
  // Other characters are zfs's to judge.
  EXPECT_EQ(*SnapshotPath("zroot/varnel", "a/b@varnel-repl-7:x.y"), "zroot/varnel/a/b@varnel-repl-7:x.y");
}

TEST(ZfsManager, EachOperationRunsItsArgv) {
  ScriptedRunner r;
  // An expectation without a result stands for a run that succeeds and prints nothing.
  r.Expect({"zfs", "create", "-p", "zroot/varnel/hast-vm-7"});
  r.Expect({"zfs", "destroy", "zroot/varnel/vm1"});
  r.Expect({"zfs", "get", "-H", "-o", "value", "quota", "zroot/varnel/vm1"}, Ok("10G\n"));
  r.Expect({"zfs", "set", "quota=20G", "zroot/varnel/vm1"});
  r.Expect({"zfs", "clone", "zroot/varnel/templates/t@varnel-template", "zroot/varnel/j1"});
  r.Expect({"zfs", "snapshot", "zroot/varnel/vm1@s1"});
  r.Expect({"zfs", "rollback", "zroot/varnel/vm1@s1"});
  r.Expect({"zfs", "destroy", "zroot/varnel/vm1@s1"});
  Manager m("zroot/varnel", r);
  EXPECT_FALSE(m.CreateDataset(kCtx, "hast-vm-7"));
  EXPECT_FALSE(m.DestroyDataset(kCtx, "vm1"));
  EXPECT_EQ(*m.GetProperty(kCtx, "vm1", "quota"), "10G");
  EXPECT_FALSE(m.SetProperty(kCtx, "vm1", "quota", "20G"));
  EXPECT_FALSE(m.Clone(kCtx, "templates/t@varnel-template", "j1"));
  EXPECT_FALSE(m.CreateSnapshot(kCtx, "vm1@s1"));
  EXPECT_FALSE(m.RollbackSnapshot(kCtx, "vm1@s1"));
  EXPECT_FALSE(m.DestroySnapshot(kCtx, "vm1@s1"));
  // Success alone would not show that all the listed commands ran; an empty list of unused
  // expectations does.
  EXPECT_TRUE(r.Unused().empty());
}

TEST(ZfsManager, OnlyTheFourReadersTakeAMissingDatasetAsAnAnswer) {
  ScriptedRunner r;
  // The "*" stands for the remaining arguments and the final true lets one expectation answer
  // repeatedly. All five list calls below thus get the same failure, so any difference in their
  // answers comes from the driver.
  r.Expect({"zfs", "list", "*"}, Fail(kMissing), true);
  r.Expect({"zfs", "get", "*"}, Fail(kMissing), true);
  r.Expect({"zfs", "destroy", "*"}, Fail(kMissing), true);
  r.Expect({"zfs", "rollback", "*"}, Fail(kMissing), true);
  Manager m("zroot/varnel", r);
  EXPECT_FALSE(*m.DatasetExists(kCtx, "x"));
  EXPECT_FALSE(*m.SnapshotExists(kCtx, "x@s"));
  EXPECT_TRUE(m.ListSnapshots(kCtx, "x")->empty());
  EXPECT_TRUE(m.ListTemplateNames(kCtx)->empty());
  // This is also a zfs list, but a missing base means that the driver's own tree is gone, which
  // must not look like an empty tree.
  EXPECT_EQ(m.ListDatasets(kCtx).error().message(),
            "zfs list -H -o name -r zroot/varnel: cannot open 'zroot/varnel/x': dataset does not exist");
  EXPECT_EQ(m.GetProperty(kCtx, "x", "quota").error().message(),
            "zfs get -H -o value quota zroot/varnel/x: cannot open 'zroot/varnel/x': dataset does not exist");
  EXPECT_EQ(m.DestroyDataset(kCtx, "x").message(),
            "zfs destroy zroot/varnel/x: cannot open 'zroot/varnel/x': dataset does not exist");
  EXPECT_EQ(m.RollbackSnapshot(kCtx, "x@s").message(),
            "zfs rollback zroot/varnel/x@s: cannot open 'zroot/varnel/x': dataset does not exist");
}

TEST(ZfsManager, ExistenceTestsReturnOtherFailures) {
  ScriptedRunner r;
  r.Expect({"zfs", "list", "-H", "-o", "name", "zroot/varnel/vm1"}, Ok("zroot/varnel/vm1\n"));
  // With nothing on standard error the message falls back to the exit status. Neither this nor the
  // out of memory text below may become false, or a caller would take a dataset that zfs could not
  // look up for one that is absent.
  r.Expect({"zfs", "list", "-H", "-o", "name", "zroot/varnel/vm2"}, Fail("", 2));
  r.Expect({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1@s"},
           Fail("internal error: out of memory\n"));
  Manager m("zroot/varnel", r);
  EXPECT_TRUE(*m.DatasetExists(kCtx, "vm1"));
  EXPECT_EQ(m.DatasetExists(kCtx, "vm2").error().message(), "zfs list -H -o name zroot/varnel/vm2: exit status 2");
  EXPECT_EQ(m.SnapshotExists(kCtx, "vm1@s").error().message(),
            "zfs list -H -o name -t snapshot zroot/varnel/vm1@s: internal error: out of memory");
}

TEST(ZfsManager, WithoutZfsEveryOperationNamesTheStartFailure) {
  ScriptedRunner r;
  // A missing zfs binary also carries ENOENT, yet DatasetExists has to return it as an error: only
  // zfs's own text counts as an answer about a dataset.
  r.Add({.argv = {"zfs", "*"},
         .start_error = core::Error::WithErrno(ENOENT, "exec: \"zfs\": executable file not found in $PATH"),
         .repeat = true});
  Manager m("zroot/varnel", r);
  EXPECT_EQ(m.DatasetExists(kCtx, "vm1").error().message(),
            "zfs list -H -o name zroot/varnel/vm1: exec: \"zfs\": executable file not found in $PATH");
  EXPECT_EQ(m.Send(kCtx, "vm1@s").error().message(),
            "zfs send zroot/varnel/vm1@s: exec: \"zfs\": executable file not found in $PATH");
  TextReader in("x");
  EXPECT_EQ(m.Receive(kCtx, "vm1", in).message(),
            "zfs receive zroot/varnel/vm1: exec: \"zfs\": executable file not found in $PATH");
}

TEST(ZfsParse, Listings) {
  EXPECT_TRUE(ParseDatasetList("zroot/varnel", "zroot/varnel\n").empty());
  // The base itself is dropped and the prefix "zroot/varnel/" is cut from the names below it.
  // Blank lines are skipped, and a name outside the base is trimmed and kept whole, as "other"
  // shows.
  EXPECT_EQ(ParseDatasetList("zroot/varnel", "zroot/varnel\nzroot/varnel/a\nzroot/varnel/a/b\n\n  other\n"),
            (std::vector<std::string>{"a", "a/b", "other"}));
  // The dataset must match in full up to the "@": "vm1/disk" is a child and "vm10" merely begins
  // with the same letters. The last line counts although no newline ends it.
  EXPECT_EQ(ParseSnapshotList("zroot/varnel/vm1",
                              "zroot/varnel/vm1@s1\nzroot/varnel/vm1/disk@s2\nzroot/varnel/vm10@s3\nzroot/varnel/vm1@s4"),
            (std::vector<std::string>{"s1", "s4"}));
  // The first line has the template mark but names the templates dataset itself, which leaves no
  // template name to report. "t1@other" has a name but not the mark, and "a/b" shows that nested
  // names keep their slash.
  EXPECT_EQ(ParseTemplateList("zroot/varnel/templates", "zroot/varnel/templates@varnel-template\n"
                                                        "zroot/varnel/templates/t1@varnel-template\n"
                                                        "zroot/varnel/templates/t1@other\n"
                                                        "zroot/varnel/templates/a/b@varnel-template\n"),
            (std::vector<std::string>{"t1", "a/b"}));
}

TEST(ZfsManager, ListsThroughTheParsers) {
  ScriptedRunner r;
  r.Expect({"zfs", "list", "-H", "-o", "name", "-r", "zroot/varnel"}, Ok("zroot/varnel\nzroot/varnel/vm1\n"));
  r.Expect({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1"}, Ok("zroot/varnel/vm1@a\n"));
  // Templates may be nested, hence -r here; ListSnapshots goes without it because it wants the
  // snapshots of one dataset.
  r.Expect({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "-r", "zroot/varnel/templates"},
           Ok("zroot/varnel/templates/t1@varnel-template\n"));
  Manager m("zroot/varnel", r);
  EXPECT_EQ(*m.ListDatasets(kCtx), std::vector<std::string>{"vm1"});
  EXPECT_EQ(*m.ListSnapshots(kCtx, "vm1"), std::vector<std::string>{"a"});
  EXPECT_EQ(*m.ListTemplateNames(kCtx), std::vector<std::string>{"t1"});
}

TEST(ZfsManager, ReceiveCreatesTheParentOnlyForANestedName) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  // The parent is everything before the last slash, so "a/b/c" creates "a/b", and -p makes zfs
  // create "a" on the way. "vm1" sits directly under the base and needs no create.
  const Case cases[] = {
      {"vm1", {"zfs receive zroot/varnel/vm1"}},
      {"templates/t1", {"zfs create -p zroot/varnel/templates", "zfs receive zroot/varnel/templates/t1"}},
      {"a/b/c", {"zfs create -p zroot/varnel/a/b", "zfs receive zroot/varnel/a/b/c"}},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.Expect({"zfs", "create", "-p", "*"});
    r.Expect({"zfs", "receive", "*"});
    Manager m("zroot/varnel", r);
    TextReader in("the stream");
    ASSERT_FALSE(m.Receive(kCtx, c.name, in)) << c.name;
    // Comparing the whole list also fixes the order: the parent has to exist before zfs receive
    // starts. The last call is therefore the receive, and the stream must have gone to its
    // standard input.
    EXPECT_EQ(r.CallLines(), c.lines);
    EXPECT_EQ(r.Calls().back().stdin_data, "the stream");
  }
  ScriptedRunner r;
  r.Expect({"zfs", "create", "-p", "zroot/varnel/templates"}, Fail("cannot create 'zroot/varnel/templates': out of space\n"));
  r.Expect({"zfs", "receive", "-F", "zroot/varnel/vm1"}, Fail("cannot receive new filesystem stream: checksum mismatch\n"));
  Manager m("zroot/varnel", r);
  TextReader in("x");
  // The command appears twice because two layers add it: the failed run names its own arguments,
  // then the parent step puts its prefix in front.
  EXPECT_EQ(m.Receive(kCtx, "templates/t1", in).message(),
            "zfs create -p zroot/varnel/templates: zfs create -p zroot/varnel/templates: cannot create "
            "'zroot/varnel/templates': out of space");
  EXPECT_EQ(m.ReceiveForce(kCtx, "vm1", in).message(),
            "zfs receive -F zroot/varnel/vm1: cannot receive new filesystem stream: checksum mismatch");
  // The name needs a parent, and without a base the parent's full name cannot be formed, so the
  // refusal comes from that step.
  Manager empty("", r);
  EXPECT_EQ(empty.Receive(kCtx, "a/b", in).message(), "zfs: base dataset must not be empty");
}

TEST(ZfsManager, SendStreamCloseReportsHowZfsEnded) {
  ScriptedRunner r;
  // Three expectations share one argument list and are used up in the order they were added, one
  // for each Send below.
  r.Expect({"zfs", "send", "zroot/varnel/vm1@s"}, Ok("stream"));
  r.Expect({"zfs", "send", "zroot/varnel/vm1@s"}, Fail("warning: cannot send 'zroot/varnel/vm1@s': I/O error\n"));
  // 141 is 128 + 13, the shell's form for an end by SIGPIPE, and with nothing on standard error
  // the signal's text becomes the message.
  r.Expect({"zfs", "send", "zroot/varnel/vm1@s"}, Fail("", 141));
  Manager m("zroot/varnel", r);
  auto s = m.Send(kCtx, "vm1@s");
  ASSERT_TRUE(s);
  char buf[64];
  auto n = (*s)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *n), "stream");
  EXPECT_FALSE((*s)->Close());
  // Send itself succeeds here although zfs will fail: how zfs ended is known only once it has been
  // waited for, so Close is where a caller learns that a stream was not complete.
  s = m.Send(kCtx, "vm1@s");
  EXPECT_EQ((*s)->Close().message(), "zfs send: warning: cannot send 'zroot/varnel/vm1@s': I/O error");
  s = m.Send(kCtx, "vm1@s");
  EXPECT_EQ((*s)->Close().message(), "zfs send: signal: Broken pipe");
  // The sends must be started and left running, not run to their end, since a stream can be far
  // too large to hold.
  for (const auto& c : r.Calls()) EXPECT_TRUE(c.started);
}

}  // namespace
}  // namespace varnel::zfs
