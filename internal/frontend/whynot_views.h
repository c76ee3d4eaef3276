// The why-not answers as the page shows them, a Cell's lookup and the Cell choices of its first
// form. Pure.
#pragma once

#include <string>
#include <vector>

#include "internal/whynot/whynot.h"

namespace varnel::frontend {

struct whyNotEvidenceView {
  std::string Source;
  std::string Detail;
  std::string ObservedAt;      // local "YYYY-MM-DD HH:MM:SS ZONE"; empty when not observed
  bool NeverObserved = false;  // the evidence time is zero
};

struct whyNotBlockerView {
  std::string Invariant;
  std::string Detail;
  std::vector<whyNotEvidenceView> Evidence;
};

struct whyNotRemedyView {
  std::string Detail;
  bool Proven = false;
};

struct whyNotAnswerView {
  std::string Question;
  std::string Scope;
  std::string Verdict;
  std::vector<whyNotBlockerView> Blockers;
  std::vector<whyNotRemedyView> Remedies;
  std::vector<whyNotEvidenceView> Caveats;
};

struct whyNotCellChoiceView {
  std::string ID;
  std::string Name;
  std::string Kind;  // "VM" or "Jail"
  std::string NodeID;
};

// What looking a Cell up found: the fact when found; otherwise error says why it could not be
// told (empty: both lists answered that they do not know it).
struct cellLookup {
  whynot::CellFact fact;
  bool found = false;
  std::string error;
};

whyNotEvidenceView fromWhyNotEvidence(const whynot::Evidence& e);
whyNotAnswerView fromWhyNotAnswer(const whynot::Answer& a);

// The option text of a choice: the kind, a blank, "name (id)" or the id alone, then " · " and the
// Comb when there is one.
std::string whyNotCellChoiceLabel(const whyNotCellChoiceView& c);
// Stable, by Kind, then Name, then ID, each byte for byte (so every jail precedes every VM).
void sortWhyNotCellChoices(std::vector<whyNotCellChoiceView>& choices);

}  // namespace varnel::frontend
