/*
 * Pins the outcome words, the refusal error, the not-attached sentinel and the answers of the
 * inert controller. The error tests work in both directions: a record or an identity is still
 * found through a wrap, and a separate error with the very same text is not mistaken for it. The
 * tests share no fixture and can run in any order.
 */
#include "internal/colonyupdate/colonyupdate.h"

#include <gtest/gtest.h>

namespace varnel::colonyupdate {
namespace {

TEST(Outcome, PredicatesByExactWord) {
  // The last five rows guard the exact comparison: a capital letter, a trailing blank or a
  // shortened word makes all three predicates false, just as the empty word does. "in-progress" is
  // a defined word and still answers false three times.
  struct Case {
    const char* word;
    bool terminal, success, inconclusive;
  } cases[] = {
      {"in-progress", false, false, false},     {"confirmed-complete", true, true, false},
      {"failed", true, false, false},           {"blocked", true, false, false},
      {"unknown", false, false, true},          {"unobserved", false, false, true},
      {"Unknown", false, false, false},         {"UNOBSERVED", false, false, false},
      {"", false, false, false},                {"confirmed-complete ", false, false, false},
      {"complete", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminal(c.word), c.terminal) << c.word;
    EXPECT_EQ(IsSuccess(c.word), c.success) << c.word;
    EXPECT_EQ(IsInconclusive(c.word), c.inconclusive) << c.word;
  }
}

TEST(RefusedError, TextAndFoundThroughWraps) {
  EXPECT_EQ(RefusedError{}.Error(), "colonyupdate: the Colony update request was refused");
  // The holder "op-7" is absent from the expected text, since Error() adds Detail alone; a caller
  // reads Holder from the record.
  EXPECT_EQ((RefusedError{"c2 holds it", "op-7"}).Error(),
            "colonyupdate: the Colony update request was refused: c2 holds it");
  core::Error err = core::Wrap("asking the update system", Refused({"busy", "alice"}));
  EXPECT_EQ(err.message(), "asking the update system: colonyupdate: the Colony update request was refused: busy");
  const RefusedError* r = Refusal(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Detail, "busy");
  EXPECT_EQ(r->Holder, "alice");
  // Same words but no record inside, so the search by type finds nothing.
  EXPECT_EQ(Refusal(core::Error::New("colonyupdate: the Colony update request was refused")), nullptr);
  EXPECT_EQ(Refusal(ErrNotAttached()), nullptr);
}

TEST(ErrNotAttached, IdentityNotText) {
  EXPECT_EQ(ErrNotAttached().message(), "colonyupdate: no Colony update system is attached to this frontend");
  EXPECT_TRUE(core::Is(core::Wrap("x", ErrNotAttached()), ErrNotAttached()));
  // A new error made from the sentinel's own message has another identity and must not match.
  EXPECT_FALSE(core::Is(core::Error::New(ErrNotAttached().message()), ErrNotAttached()));
}

TEST(Inert, UnobservedReadingAndEveryRequestNotAttached) {
  Inert inert;
  auto s = inert.ColonyUpdateState(core::Context::Background());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->Observed);
  EXPECT_EQ(s->Phase, "unobserved");
  EXPECT_TRUE(s->Steps.empty());
  EXPECT_TRUE(s->TargetNodeID.empty());
  EXPECT_TRUE(s->NominatedNodeID.empty());
  EXPECT_FALSE(s->BackendEnforced);
  EXPECT_EQ(s->StartedAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(s->UnavailableReason,
            "no Colony update system is attached to this frontend, so nothing about an update can be read");
  // Checked by a fragment, unlike the reason above, so the rest of the wording may change without
  // failing this test.
  EXPECT_NE(s->Detail.find("(ADR-0145)."), std::string::npos);
  // An empty, an ordinary and an unfamiliar id get the same answer, because Inert never looks at
  // the request.
  for (const char* id : {"", "c1", "stranger"}) {
    auto r = inert.RequestColonyUpdate(core::Context::Background(), {id, "alice"});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::Is(r.error(), ErrNotAttached())) << id;
  }
}

}  // namespace
}  // namespace varnel::colonyupdate
