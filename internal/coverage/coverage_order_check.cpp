// BuildReport's ordering under the checked standard library (which tests a sort's comparison for
// strict weak ordering) and the undefined-behaviour sanitizer: many scenarios whose statuses are
// partly outside the known five, equal keys among them, sorted from several input orders. Built
// without GoogleTest, whose library is not compiled in the checked mode.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/coverage/coverage.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

bool ordered(const std::vector<varnel::coverage::Scenario>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    if (a.Tier != b.Tier) {
      if (a.Tier < b.Tier) return false;
      continue;
    }
    const int ra = varnel::coverage::Rank(a.Status), rb = varnel::coverage::Rank(b.Status);
    if (ra != rb) {
      if (ra > rb) return false;
      continue;
    }
    if (a.Status != b.Status) {
      if (a.Status > b.Status) return false;
      continue;
    }
    if (a.Kind != b.Kind) {
      if (a.Kind > b.Kind) return false;
      continue;
    }
    if (a.Target > b.Target) return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::vector<std::string> statuses = {"unsafe_or_impossible", "simulated", "untested", "physically_rehearsed",
                                             "stale", "bogus", "other", "", "zzz"};
  std::mt19937 rng(7);
  std::vector<varnel::coverage::Scenario> in;
  for (int i = 0; i < 400; ++i) {
    varnel::coverage::Scenario s;
    s.Kind = std::string(1, static_cast<char>('a' + rng() % 3));
    s.Target = std::string(1, static_cast<char>('p' + rng() % 3));
    s.Status = statuses[rng() % statuses.size()];
    s.Tier = static_cast<int>(rng() % 3);
    s.Label = std::to_string(i);
    in.push_back(s);
  }
  const auto first = varnel::coverage::BuildReport(in);
  check(ordered(first.Scenarios), "the report is in tier, rank, status, kind, target order");
  check(first.Scenarios.size() == in.size(), "no scenario is lost");
  int64_t total = 0;
  for (const auto& [status, n] : first.Counts) total += n;
  check(total == static_cast<int64_t>(in.size()), "the counts add up to the scenarios");
  check(first.Counts.size() == statuses.size(), "five statuses plus each other one seen");
  for (int round = 0; round < 5; ++round) {
    std::shuffle(in.begin(), in.end(), rng);
    const auto again = varnel::coverage::BuildReport(in);
    check(ordered(again.Scenarios), "ordered from a shuffled input");
  }
  if (failures == 0) std::puts("coverage ordering: ok");
  return failures == 0 ? 0 : 1;
}
