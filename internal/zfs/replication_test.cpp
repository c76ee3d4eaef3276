/*
 * Pins down the replication rules without needing a pool. Record and token functions are called
 * directly, while the Manager's methods run against a ScriptedRunner that is told which argv to
 * expect and which exit code, output and stderr to answer with. Where one argv is scripted several
 * times, the answers are used in the order they were added. Error texts are compared word for
 * word, so rewording a message in the implementation means changing it here too. Beside the texts,
 * core::Is and core::As check that a caller can still tell a refusal, a plain zfs answer and an
 * undetermined outcome apart.
 */
#include "internal/zfs/replication.h"

#include <gtest/gtest.h>

namespace varnel::zfs {
namespace {

using core::ExitResult;
using core::ScriptedRunner;

// No test here ends this context, so the failed runs below come from zfs exits, start errors and
// the stream, not from cancellation.
const Context kCtx = Context::Background();

using TextReader = core::StringReader;

// The caller's relative "vm1" must reach zfs as a full path under the Manager's base. With -H and
// "-o value" the answer is the bare token, or "-" when the property is unset.
const std::vector<std::string> kTokenQuery = {"zfs", "get", "-H", "-o", "value", "receive_resume_token",
                                              "zroot/varnel/vm1"};

TEST(ReplSnapshots, NamesAndGenerations) {
  EXPECT_EQ(ReplSnapshotPart(42), "varnel-repl-00000042");
  // Surrounding white space is dropped before the shape is judged, so a name cut from a line of
  // output still parses.
  EXPECT_EQ(ParseReplSnapshotName("  varnel-repl-00000042 \n"), 42u);
  // Generation 0 parses although RecordAck refuses to record it: the parser judges only the form
  // of the name.
  EXPECT_EQ(ParseReplSnapshotName("varnel-repl-00000000"), 0u);
  // In order: seven digits, nine digits, a name still carrying its dataset, and a non-digit in the
  // last place. Exactly eight digits are accepted, so that a generation has only one spelling.
  for (std::string_view bad : {"varnel-repl-0000042", "varnel-repl-000000042", "vm1@varnel-repl-00000042",
                               "varnel-repl-0000004x"}) {
    EXPECT_FALSE(ParseReplSnapshotName(bad)) << bad;
  }
}

TEST(LastAckedRecord, GenerationsMoveStrictlyForward) {
  // HaveGeneration is false here, so the 0 in Generation means "nothing acked" and the first
  // generation handed out is 1.
  LastAcked none{"p1", "vm1"};
  EXPECT_EQ(*none.NextGeneration(), 1u);
  // 99999998 still has a successor that fits eight digits. At 99999999 the counter must stop with
  // an error, because a ninth digit would give a name that ParseReplSnapshotName rejects.
  LastAcked at{"p1", "vm1", 99999998, true, "vm1@varnel-repl-99999998"};
  EXPECT_EQ(*at.NextGeneration(), 99999999u);
  at.Generation = 99999999;
  auto next = at.NextGeneration();
  ASSERT_FALSE(next);
  EXPECT_TRUE(core::Is(next.error(), ErrGenerationExhausted()));
  EXPECT_EQ(next.error().message(),
            "zfs: replication generation counter exhausted: policy p1 is at generation 99999999, and generation "
            "99999999 is the largest the \"varnel-repl-00000000\" snapshot convention can represent");

  EXPECT_EQ(none.RecordAck(0).error().message(),
            "zfs: policy p1: generation 0 is not a valid acked generation (it is the 'nothing acked' sentinel)");
  // Acking the same generation twice counts as a rollback: with 5 recorded, 5 is refused and 6 is
  // the lowest value accepted.
  LastAcked five{"p1", "vm1", 5, true, "vm1@varnel-repl-00000005"};
  auto back = five.RecordAck(5);
  EXPECT_TRUE(core::Is(back.error(), ErrAckRollback()));
  EXPECT_EQ(back.error().message(),
            "zfs: refusing to roll the acked generation backwards: policy p1 has acked generation 5 and was asked to "
            "record 5");
  // 100000000 is above 5 and so passes the forward rule; it is the eight-digit limit that refuses
  // it.
  EXPECT_EQ(five.RecordAck(100000000).error().message(),
            "zfs: policy p1: generation 100000000 has no representable \"varnel-repl-\" snapshot name, so acking it "
            "would record a point this package can never find again");
  // RecordAck is const and hands back a new record. The policy is carried over, and the snapshot
  // name is built anew from the dataset and the generation.
  auto six = five.RecordAck(6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->Snapshot, "vm1@varnel-repl-00000006");
  EXPECT_TRUE(six->HaveGeneration);
  EXPECT_EQ(six->PolicyID, "p1");

  // Both an equal generation (7) and a lower one (3) are stale. The extra Wrap checks that the
  // FenceError is still found beneath another layer of context.
  LastAcked seven{"p1", "vm1", 7, true, ""};
  for (uint32_t g : {7u, 3u}) {
    Error e = seven.FenceCheck(g);
    ASSERT_TRUE(e);
    const FenceError* f = core::As<FenceError>(Wrap("planning", e));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Reason, kRefuseStale);
    EXPECT_EQ(f->Requested, g);
    EXPECT_TRUE(core::Is(e, ErrGenerationFenceRefused()));
  }
  EXPECT_EQ(seven.FenceCheck(3).message(),
            "zfs: generation fence refused vm1 at generation 3: last acked generation is already 7, and a stream must "
            "move the target strictly forward");
  // 8 is above the acked 7 and passes. With nothing acked there is nothing to compare with, so
  // even 0 gets through the fence.
  EXPECT_FALSE(seven.FenceCheck(8));
  EXPECT_FALSE(none.FenceCheck(0));

  // Lag is 10 - 4 = 6. A generation of 11 is ahead of the ack, where the unsigned subtraction
  // would wrap, so it gives (0, false), as does an unknown generation. Callers must look at the
  // flag, since a 0 alone could also mean "caught up".
  LastAcked ten{"p1", "vm1", 10, true, ""};
  EXPECT_EQ(ten.Lag(4, true), (std::pair<uint32_t, bool>{6, true}));
  EXPECT_EQ(ten.Lag(11, true), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_EQ(ten.Lag(4, false), (std::pair<uint32_t, bool>{0, false}));
}

TEST(ReplErrors, TextsByReason) {
  struct Case {
    FenceError f;
    std::string want;
  };
  // The values follow FenceError's field order: reason, requested generation, last acked, whether
  // that is valid, dataset, detail. The first row is stale without a valid ack, so its text cannot
  // cite an acked generation. The second and third differ only in Detail, which replaces the
  // default explanation when present. The last shows an unlisted reason printed as it is.
  const Case cases[] = {
      {{"refuse_stale", 3, 0, false, "vm1"},
       "zfs: generation fence refused vm1: requested generation 3 is not a valid starting point"},
      {{"refuse_no_generation", 4, 0, false, "vm1", "too big"}, "zfs: generation fence refused vm1 at generation 4: too big"},
      {{"refuse_no_generation", 4, 0, false, "vm1"},
       "zfs: generation fence refused vm1 at generation 4: that generation cannot be represented as a replication "
       "snapshot name"},
      {{"refuse_no_resync_origin", 0, 8, true, "vm1"},
       "zfs: vm1 cannot be sent incrementally: the last acked generation is 8 but this source holds no replication "
       "snapshot at or before it, so the only remaining stream is a full send from origin that a destination holding a "
       "snapshot will reject, and it must not be forced"},
      {{"refuse_incremental_source_missing", 0, 8, true, "vm1"},
       "zfs: vm1 cannot be sent incrementally: last acked generation 8 has no usable snapshot on this source, so a full "
       "send is required"},
      {{"odd", 0, 0, false, "vm1"}, "zfs: generation fence refused vm1: odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.ToError().message(), c.want);
  // The detail "d" is kept on the record but does not appear in the message.
  Error r = ResumableDestError{"vm1", "live", "d"}.ToError();
  EXPECT_EQ(r.message(),
            "zfs: destination has a live receive resume token: vm1 is mid-receive; resume it with its token or "
            "overwrite it with -F");
  EXPECT_TRUE(core::Is(r, ErrDestinationResumable()));
  // With an empty Detail the text ends after the quoted Op, without a trailing colon.
  EXPECT_EQ((UnobservedError{"list x", "", Error()}.Message()), "zfs: no usable answer from \"list x\"");
}

TEST(ReplObserveSource, FallsBackToTheNewestReplicationSnapshotAtOrBeforeTheAck) {
  ScriptedRunner r;
  // Generation 8 is acked but absent. 9 lies beyond the ack and "manual" has no generation, so of
  // 3 and 5 the higher one, 5, becomes the resync origin.
  r.Expect({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1"},
           {0,
            "zroot/varnel/vm1@varnel-repl-00000003\nzroot/varnel/vm1@varnel-repl-00000005\n"
            "zroot/varnel/vm1@varnel-repl-00000009\nzroot/varnel/vm1@manual\n",
            ""});
  // Here the acked snapshot itself is present, so no fallback is offered.
  r.Expect({"zfs", "list", "-H", "-o", "name", "-t", "snapshot", "zroot/varnel/vm1"},
           {0, "zroot/varnel/vm1@varnel-repl-00000008\n", ""});
  // A missing dataset is a real answer, meaning no snapshots. The permission failure after it says
  // nothing about the snapshots and must come back as unobserved, or the fence would decide on a
  // guess.
  r.Expect({"zfs", "list", "*"}, {1, "", "cannot open 'zroot/varnel/vm1': dataset does not exist\n"});
  r.Expect({"zfs", "list", "*"}, {1, "", "permission denied\n"});
  Manager m("zroot/varnel", r);
  LastAcked acked{"p1", "vm1", 8, true, "vm1@varnel-repl-00000008"};
  auto st = m.ObserveSource(kCtx, acked);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->LastAckedSnapshotPresent);
  EXPECT_EQ(st->FallbackFromSnapshot, "vm1@varnel-repl-00000005");
  st = m.ObserveSource(kCtx, acked);
  EXPECT_TRUE(st->LastAckedSnapshotPresent);
  EXPECT_EQ(st->FallbackFromSnapshot, "");
  st = m.ObserveSource(kCtx, acked);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->LastAckedSnapshotPresent);
  auto unobserved = m.ObserveSource(kCtx, acked);
  ASSERT_FALSE(unobserved);
  const UnobservedError* u = core::As<UnobservedError>(unobserved.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Op, "list -H -o name -t snapshot zroot/varnel/vm1");
  EXPECT_EQ(unobserved.error().message(),
            "zfs: no usable answer from \"list -H -o name -t snapshot zroot/varnel/vm1\": the source's own snapshot "
            "list could not be observed, so the generation fence cannot decide what this run may send: permission "
            "denied");
  // The four scripted answers are spent by now; a record with no dataset has to be refused before
  // any run.
  EXPECT_EQ(m.ObserveSource(kCtx, LastAcked{}).error().message(),
            "zfs: cannot observe a replication source with no dataset");
}

TEST(ReplOpen, PlansBecomeArgv) {
  ScriptedRunner r;
  r.Expect({"zfs", "send", "zroot/varnel/vm1@varnel-repl-00000002"});
  r.Expect({"zfs", "send", "-t", "1-abc"});
  r.Expect({"zfs", "send", "-i", "zroot/varnel/vm1@a", "zroot/varnel/vm1@b"});
  r.Expect({"zfs", "send", "-I", "zroot/varnel/vm1@a", "zroot/varnel/vm1@b"});
  Manager m("zroot/varnel", r);
  // Closing at once folds both failure points into one result: an error from Open itself, or the
  // exit status that Close reports. An empty Error means both went well.
  auto open = [&](SendPlan p) {
    auto s = m.Open(kCtx, p);
    return s ? (*s)->Close() : s.error();
  };
  EXPECT_FALSE(open({.Kind = "full", .ToSnapshot = "vm1@varnel-repl-00000002"}));
  // The blanks around the token must be gone by the time it reaches argv.
  EXPECT_FALSE(open({.Kind = "resume", .ToSnapshot = "vm1@x", .Token = " 1-abc "}));
  // Incremental maps to -i, a single step from one snapshot to the other; full_incremental maps to
  // -I, which also carries the snapshots in between.
  EXPECT_FALSE(open({.Kind = "incremental", .ToSnapshot = "vm1@b", .FromSnapshot = "vm1@a"}));
  EXPECT_FALSE(open({.Kind = "full_incremental", .ToSnapshot = "vm1@b", .FromSnapshot = "vm1@a"}));
  // A resume plan needs a valid ToSnapshot even though only the token is passed to zfs.
  EXPECT_EQ(open({.Kind = "resume", .Dataset = "vm1", .ToSnapshot = "", .Token = "1-abc"}).message(),
            "zfs: invalid snapshot name \"\": must be \"dataset@snapshot\"");
  EXPECT_EQ(open({.Kind = "resume", .Dataset = "vm1", .ToSnapshot = "vm1@x"}).message(),
            "zfs: resume plan for vm1 has an empty token");
  EXPECT_EQ(open({.Kind = "sideways", .ToSnapshot = "vm1@x"}).message(), "zfs: unknown send kind \"sideways\"");
  EXPECT_EQ(m.SendResume(kCtx, "  ").error().message(), "zfs: resume token must not be empty");
  // The four accepted plans must have used up the four scripted sends.
  EXPECT_TRUE(r.Unused().empty());
}

TEST(ReplOpen, FailuresAreClassified) {
  ScriptedRunner r;
  // zfs never started, so there is no answer of its own: SendResume fails at once with an
  // UnobservedError.
  r.Add({.argv = {"zfs", "send", "-t", "tok"},
         .start_error = core::Error::WithErrno(ENOENT, "exec: \"zfs\": executable file not found in $PATH")});
  // This send does start, so SendResume succeeds and the refusal only surfaces at Close. It is
  // zfs's own answer and must not be classed as unobserved.
  r.Expect({"zfs", "send", "-t", "tok"}, {1, "", "cannot resume send: 'zroot/varnel/vm1@s' used in the initial send no longer exists\n"});
  Manager m("zroot/varnel", r);
  auto s = m.SendResume(kCtx, "tok");
  ASSERT_FALSE(s);
  const UnobservedError* u = core::As<UnobservedError>(s.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(s.error().message(),
            "zfs: no usable answer from \"send -t tok\": exec: \"zfs\": executable file not found in $PATH");
  s = m.SendResume(kCtx, "tok");
  ASSERT_TRUE(s);
  Error closed = (*s)->Close();
  EXPECT_EQ(closed.message(),
            "zfs send -t tok: cannot resume send: 'zroot/varnel/vm1@s' used in the initial send no longer exists");
  EXPECT_EQ(core::As<UnobservedError>(closed), nullptr);
}

TEST(ReplPump, ACutCopyIsUnobserved) {
  ScriptedRunner r;
  // Both sends exit with 0; what differs is whether the consumer takes all the bytes.
  r.Expect({"zfs", "send", "zroot/varnel/vm1@s"}, {0, "all of it", ""});
  r.Expect({"zfs", "send", "zroot/varnel/vm1@s"}, {0, "part", ""});
  Manager m("zroot/varnel", r);
  // Args does not choose the command, which follows from Kind and ToSnapshot. It is the text that
  // Pump quotes when the stream fails.
  SendPlan plan{.Kind = "full", .ToSnapshot = "vm1@s", .Args = {"send", "zroot/varnel/vm1@s"}};
  std::string got;
  EXPECT_FALSE(m.Pump(kCtx, plan, [&](std::string_view b) {
    got.append(b);
    return Error();
  }));
  EXPECT_EQ(got, "all of it");
  // Once the consumer gives up, zfs's exit status no longer shows whether the stream was good, so
  // the outcome is undetermined even with a scripted exit of 0.
  Error e = m.Pump(kCtx, plan, [](std::string_view) { return Error::New("peer went away"); });
  ASSERT_NE(core::As<UnobservedError>(e), nullptr);
  EXPECT_EQ(e.message(),
            "zfs: no usable answer from \"send zroot/varnel/vm1@s\": the replication stream was not delivered in "
            "full, so whether zfs send succeeded is undetermined: peer went away");
}

TEST(ReplResumeToken, States) {
  struct Case {
    ExitResult answer;
    std::string state, detail;
    bool unobserved;
  };
  // "-" is how zfs prints an unset property, so it is a definite "none". "NONE" is neither that
  // nor a plausible token, and 4097 characters are one over the limit, so both are unknown. A
  // missing dataset cannot be in the middle of a receive and counts as "none" without an error;
  // other failures of the query leave the state unknown.
  const Case cases[] = {
      {{0, "-\n", ""}, "none", "zfs reports no receive_resume_token: this destination is not in a resumable receive state", false},
      {{0, "1-e604ea4bf-e0-789c\n", ""}, "live", "a receive on this destination was interrupted and is resumable", false},
      {{0, "NONE\n", ""}, "unknown",
       "zfs reported a receive_resume_token this code does not recognise, so the destination's resume state is "
       "undetermined",
       true},
      {{0, std::string(4097, 'a'), ""}, "unknown",
       "zfs reported a receive_resume_token this code does not recognise, so the destination's resume state is "
       "undetermined",
       true},
      {{1, "", "cannot open 'zroot/varnel/vm1': dataset does not exist\n"}, "none",
       "destination dataset does not exist, so no receive is in progress", false},
      {{1, "", "pool is suspended\n"}, "unknown", "zfs get receive_resume_token could not be answered: pool is suspended",
       true},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    r.Expect(kTokenQuery, c.answer);
    Manager m("zroot/varnel", r);
    // The observation is filled in even when an error comes with it, so State and Detail are
    // checked in the failing rows too.
    auto [obs, err] = m.ResumeToken(kCtx, "vm1");
    EXPECT_EQ(obs.State, c.state) << c.answer.out;
    EXPECT_EQ(obs.Detail, c.detail);
    EXPECT_EQ(obs.Dataset, "vm1");
    EXPECT_EQ(core::As<UnobservedError>(err) != nullptr, c.unobserved);
  }
  // 4096 is the longest length allowed. The rejected values are a blank, which sorts just below
  // "!", a placeholder word in capitals, and bytes above "~".
  EXPECT_TRUE(IsPlausibleToken(std::string(4096, 'a')));
  EXPECT_FALSE(IsPlausibleToken("a b"));
  EXPECT_FALSE(IsPlausibleToken("(NULL)"));
  EXPECT_FALSE(IsPlausibleToken("caf\xc3\xa9"));
}

TEST(ReplObserveToken, TheDestinationsTokenWins) {
  // The fields are dataset, state, token, raw output and detail. The raw "-" of the second record
  // is what the "stale" text quotes below.
  ResumeTokenObservation live{"vm1", "live", "T1", "T1", "a receive ..."};
  ResumeTokenObservation none{"vm1", "none", "", "-", ""};
  ResumeTokenObservation unknown{"vm1", "unknown", "", "", "zfs get failed"};
  TokenRecord stored_live{"p1", "live", "T1", 5};
  TokenRecord stored_other{"p1", "live", "T0", 5};
  TokenRecord stored_none{"p1", "none", "", 0};
  struct Case {
    TokenRecord stored;
    ResumeTokenObservation live;
    std::string state, token, detail;
  };
  // An unknown on either side makes the result unknown and drops the token, even a stored T1. A
  // live destination always yields its own T1, and the stored record only changes the explanation.
  // A stored token facing "none" is stale: T1 is still reported, but Usable() is true only for
  // "live".
  const Case cases[] = {
      {stored_live, unknown, "unknown", "",
       "the resume state of this destination could not be established, so it is unknown whether a receive is in "
       "progress: zfs get failed"},
      {TokenRecord{"p1", "unknown"}, none, "unknown", "",
       "the resume state of this destination could not be established, so it is unknown whether a receive is in "
       "progress: this node's store could not be read"},
      {stored_live, live, "live", "T1",
       "the destination reports a live receive_resume_token, matching the token this node stored"},
      {stored_none, live, "live", "T1",
       "the destination reports a live receive_resume_token that this node had not stored; the destination's own "
       "token wins"},
      {stored_other, live, "live", "T1",
       "the destination reports a live receive_resume_token that differs from the token this node stored; the "
       "destination's own token wins"},
      {stored_none, none, "none", "",
       "the destination reports no receive in progress and this node has no stored token: there is nothing to resume"},
      {stored_live, none, "stale", "T1",
       "this node stored a resume token but the destination now reports no receive in progress (zfs reported -): the "
       "token is stale and must not be used"},
  };
  for (const auto& c : cases) {
    auto got = ObserveToken("p1", c.stored, c.live);
    EXPECT_EQ(got.State, c.state);
    EXPECT_EQ(got.Token, c.token);
    EXPECT_EQ(got.Detail, c.detail);
  }
}

TEST(ReplReceiveInto, AlwaysResumableAndNeverPassesAToken) {
  struct Case {
    ReceiveOptions opts;
    std::string live_answer;  // empty: not asked
    std::vector<std::string> receive;  // empty: refused before receiving
    std::string refusal;
  };
  const std::string full = "zroot/varnel/vm1";
  // The first four rows go ahead. Force overrides a live token and adds -F, while a given
  // ResumeToken is only compared with the destination's and never reaches argv, since the stream
  // itself carries the resume. The rest are refused: no receive to resume, a different token, a
  // live token nobody mentioned, and Force together with ResumeToken, which fails before the
  // destination is even asked.
  const Case cases[] = {
      {{}, "-", {"zfs", "receive", "-s", full}, ""},
      {{.NoMount = true, .Force = true}, "1-tok", {"zfs", "receive", "-s", "-u", "-F", full}, ""},
      {{.ResumeToken = "1-tok"}, "1-tok", {"zfs", "receive", "-s", full}, ""},
      {{.SkipResumeCheck = true}, "", {"zfs", "receive", "-s", full}, ""},
      {{.ResumeToken = "1-tok"}, "-", {},
       "zfs: the supplied resume token is stale: the destination reports no receive in progress: zroot/varnel/vm1"},
      {{.ResumeToken = "1-old"}, "1-tok", {},
       "zfs receive zroot/varnel/vm1: the supplied resume token does not match the destination's live "
       "receive_resume_token"},
      {{}, "1-tok", {},
       "zfs: destination has a live receive resume token: vm1 is mid-receive; resume it with its token or overwrite "
       "it with -F"},
      {{.Force = true, .ResumeToken = "1-tok"}, "", {},
       "zfs receive zroot/varnel/vm1: opts.Force and opts.ResumeToken are mutually exclusive"},
  };
  for (const auto& c : cases) {
    ScriptedRunner r;
    if (!c.live_answer.empty()) r.Expect(kTokenQuery, {0, c.live_answer + "\n", ""});
    if (!c.receive.empty()) r.Expect(c.receive);
    Manager m("zroot/varnel", r);
    TextReader in("stream");
    Error e = m.ReceiveInto(kCtx, "vm1", in, c.opts);
    EXPECT_EQ(e.message(), c.refusal);
    EXPECT_TRUE(r.Unused().empty()) << c.refusal;
    // The count proves that a refusal stops early: a mismatched token costs one run, the query
    // alone, and the option conflict costs none.
    size_t runs = (c.live_answer.empty() ? 0 : 1) + (c.receive.empty() ? 0 : 1);
    EXPECT_EQ(r.Calls().size(), runs) << c.refusal;
  }
  // The records behind the refusals are findable.
  ScriptedRunner r;
  r.Expect(kTokenQuery, {0, "1-tok\n", ""});
  r.Expect(kTokenQuery, {1, "", "pool is suspended\n"});
  Manager m("zroot/varnel", r);
  TextReader in("stream");
  Error e = m.ReceiveInto(kCtx, "vm1", in, {});
  const ResumableDestError* d = core::As<ResumableDestError>(e);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->State, "live");
  e = m.ReceiveInto(kCtx, "vm1", in, {});
  const UnobservedError* u = core::As<UnobservedError>(e);
  ASSERT_NE(u, nullptr);
  // Op lacks the "-s" here because the refusal came before any receive was run; a receive that was
  // attempted is named with its real arguments.
  EXPECT_EQ(u->Op, "receive zroot/varnel/vm1");
  EXPECT_EQ(e.message(),
            "zfs: no usable answer from \"receive zroot/varnel/vm1\": refusing to receive into zroot/varnel/vm1: its "
            "receive_resume_token could not be observed (zfs get receive_resume_token could not be answered: pool is "
            "suspended)");
}

TEST(ReplReceiveInto, FailedRunsAreClassified) {
  ScriptedRunner r;
  // An exit of 1 is zfs's own answer and stays a plain error, whereas the start error scripted
  // next leaves the outcome unobserved.
  r.Expect({"zfs", "receive", "-s", "zroot/varnel/vm1"}, {1, "", "cannot receive: failed to read from stream\n"});
  r.Add({.argv = {"zfs", "receive", "-s", "zroot/varnel/vm1"},
         .start_error = core::Error::WithErrno(EACCES, "exec: \"zfs\": permission denied")});
  Manager m("zroot/varnel", r);
  TextReader in("stream");
  Error e = m.ReceiveInto(kCtx, "vm1", in, {.SkipResumeCheck = true});
  EXPECT_EQ(e.message(), "zfs receive -s zroot/varnel/vm1: cannot receive: failed to read from stream");
  e = m.ReceiveInto(kCtx, "vm1", in, {.SkipResumeCheck = true});
  ASSERT_NE(core::As<UnobservedError>(e), nullptr);
  EXPECT_EQ(e.message(),
            "zfs: no usable answer from \"receive -s zroot/varnel/vm1\": zfs could not be executed: exec: \"zfs\": "
            "permission denied");
}

// Returns a live "1-tok" for whatever policy is asked, the same token the destination is scripted
// to report. Setting fail makes Load return an error instead.
class FakeStore final : public TokenStore {
 public:
  Error Delete(std::string_view) override { return Error(); }
  Result<TokenRecord> Load(std::string_view id) override {
    if (fail) return Error::New("store: unreadable");
    return TokenRecord{std::string(id), "live", "1-tok", 9};
  }
  Error Save(std::string_view, std::string_view) override { return Error(); }
  bool fail = false;
};

TEST(ReplObserveTokenFor, CombinesDestinationAndStore) {
  ScriptedRunner r;
  // The final true lets this one answer serve repeated queries.
  r.Expect(kTokenQuery, {0, "1-tok\n", ""}, true);
  Manager m("zroot/varnel", r);
  FakeStore store;
  auto [c, err] = m.ObserveTokenFor(kCtx, &store, "p1", "vm1");
  EXPECT_FALSE(err);
  EXPECT_TRUE(c.Usable());
  EXPECT_EQ(c.Stored.SavedUnix, 9);
  // A null store is allowed and counts as nothing stored, not as a failure.
  auto [c2, err2] = m.ObserveTokenFor(kCtx, nullptr, "p1", "vm1");
  EXPECT_FALSE(err2);
  EXPECT_EQ(c2.Stored.State, "none");
  // An unreadable store makes the combined state unknown although the destination is scripted with
  // a live token, and the store's error comes back with its text unchanged.
  store.fail = true;
  auto [c3, err3] = m.ObserveTokenFor(kCtx, &store, "p1", "vm1");
  EXPECT_EQ(err3.message(), "store: unreadable");
  EXPECT_EQ(c3.State, "unknown");
}

}  // namespace
}  // namespace varnel::zfs
