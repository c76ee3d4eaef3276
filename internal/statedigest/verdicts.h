// Whether the Combs' replicas of the Colony state agree: the comparison of the state digests that
// the Combs report, one verdict for the Colony and one per Comb, each with a sentence for the
// operator.
//
// Pure: no I/O, no clock, no locks; the same observations always give the same verdicts, and any
// number of threads may call at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnel::statedigest {

// "match", "mismatch", "unsettled" or "unobserved"; nothing here produces any other word.
using Verdict = std::string;
inline constexpr const char* kMatch = "match";
inline constexpr const char* kMismatch = "mismatch";
inline constexpr const char* kUnsettled = "unsettled";
inline constexpr const char* kUnobserved = "unobserved";

// One Comb's report. An empty Digest means its digest could not be read.
struct Observation {
  std::string NodeID;
  std::string Digest;
  uint64_t AppliedIndex = 0;
};

struct NodeVerdict {
  std::string NodeID;
  statedigest::Verdict Verdict;
  std::string Digest;
  uint64_t AppliedIndex = 0;
  int Agreeing = 0;  // other Combs with a digest that report this Comb's digest
  int Others = 0;    // other Combs with a digest that report a different one
  int Observed = 0;  // Combs that reported a digest
  int Total = 0;     // observations
  std::string Detail;
};

struct ColonyDigestVerdict {
  statedigest::Verdict Verdict;
  bool Agreed = false;  // exactly when Verdict is "match"
  int Observed = 0;
  int Total = 0;
  std::string Detail;
};

// Every digest is compared byte for byte with the first reported one; the replicas "match" when all
// are equal, whatever their applied indexes. Unequal digests at one applied index are a "mismatch",
// at different indexes "unsettled" (the sample may have caught a moving Colony). Fewer than two
// digests decide nothing ("unobserved"). The map holds one entry per distinct node id; when two
// observations share one, those without a digest are written first and the later one stays.
std::pair<std::map<std::string, NodeVerdict>, ColonyDigestVerdict> Verdicts(const std::vector<Observation>& observations);

// The verdict of a Comb that takes part in no comparison: "unobserved", counts zero but Total.
NodeVerdict UnobservedNode(const std::string& nodeID, const std::string& digest, uint64_t appliedIndex, int total);

}  // namespace varnel::statedigest
