// The recovery edition's fingerprint: a canonical JSON encoding written by hand, so that the
// bytes hashed depend on nothing but the rules below (a general JSON library chooses its own
// escaping, number forms and empty-list spelling), then SHA-256.
#include <algorithm>
#include <cstdio>

#include "internal/core/sha256.h"
#include "internal/frontend/handbook.h"

namespace varnel::frontend {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there begins none.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  // Past the end at() gives 0x100, which lies outside each range tested below, so a sequence cut
  // short by the end of the string fails its test and no byte past the view is read.
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. Like a lone
  // continuation byte (80 to BF), they match no branch and reach the final 0.
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    // No overlong forms after E0, no surrogates after ED.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    // No overlong forms after F0, nothing past U+10FFFF after F4.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    // F0 9F 98 80 gives 4, since 9F is not below 90 and the other two are continuation bytes. F4
    // 90 80 80 gives 0, since 90 is above 8F.
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// A compact JSON writer that puts the commas itself; the caller opens and closes in order.
class canonicalWriter {
 public:
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view k) {
    // The key takes the comma for the whole pair, and afterKey_ then keeps its value from writing
    // another. In {"A":1,"B":2} the comma comes from Key("B"), and Int(2) adds none.
    value();
    out_ += canonicalJSONString(k);
    out_ += ':';
    afterKey_ = true;
  }
  void String(std::string_view s) {
    value();
    out_ += canonicalJSONString(s);
  }
  void Bool(bool b) {
    value();
    out_ += b ? "true" : "false";
  }
  // 64 signed bits hold both a negative step order and an unsigned 32-bit voter count such as
  // 4294967295 without changing either.
  void Int(int64_t n) {
    value();
    out_ += std::to_string(n);
  }
  void Null() {
    value();
    out_ += "null";
  }
  void StringField(std::string_view k, std::string_view v) {
    Key(k);
    String(v);
  }
  void BoolField(std::string_view k, bool v) {
    Key(k);
    Bool(v);
  }
  void IntField(std::string_view k, int64_t v) {
    Key(k);
    Int(v);
  }
  // Moves the text out, so this is the last call on a writer, made once the outermost object is
  // closed.
  std::string Take() { return std::move(out_); }

 private:
  void value() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    // first_ has one flag per open container, true until something is written in it. Outside any
    // container it is empty and no comma is due.
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void open(char c) {
    // value() has to run before the push: the comma belongs to the enclosing container, while the
    // new flag is for the one being opened.
    value();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    // Needs a matching open(), as popping an empty vector is undefined. The enclosing container's
    // flag, already false, is on top again, so its next element gets a comma.
    first_.pop_back();
    out_ += c;
  }
  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

// A list as an array of objects, or null when it has no elements.
template <typename T, typename Fn>
void writeList(canonicalWriter& w, const char* key, const std::vector<T>& items, Fn fields) {
  w.Key(key);
  // The hash is over bytes, so writing [] here instead would change the fingerprint of each
  // edition that has an empty list.
  if (items.empty()) return w.Null();
  w.BeginArray();
  for (const auto& item : items) {
    w.BeginObject();
    fields(item);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string canonicalJSONString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, for this one byte
      // Stepping one byte, not the length the lead byte promised, lets the scan pick up again at
      // once: E2 82 41 gives two U+FFFD and then a plain A.
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, n);
    i += n;
    // These two are valid UTF-8, so they must be caught before the general multi-byte branch
    // below, which would copy them raw.
    if (n == 3 && (ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9")) {
      out += ch == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
      continue;
    }
    if (n > 1) {
      out += ch;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u00%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Key names, key order and value forms are all part of what is hashed. A change to any of them
// makes printed copies stop matching, and the Python encoder and its golden file have to change
// with it.
std::string encodeRecoveryFingerprintEnvelope(const recoveryFingerprintEnvelope& e) {
  canonicalWriter w;
  w.BeginObject();
  w.StringField("FormatVersion", e.FormatVersion);
  w.StringField("TargetNodeID", e.TargetNodeID);
  w.BoolField("IsCurrentLeader", e.IsCurrentLeader);
  w.Key("Quorum");
  w.BeginObject();
  w.BoolField("TargetIsVoter", e.Quorum.TargetIsVoter);
  w.IntField("TotalVoters", e.Quorum.TotalVoters);
  w.IntField("RemainingVoters", e.Quorum.RemainingVoters);
  w.IntField("RemainingReachable", e.Quorum.RemainingReachable);
  w.IntField("RemainingUnknown", e.Quorum.RemainingUnknown);
  w.IntField("QuorumSize", e.Quorum.QuorumSize);
  w.EndObject();
  // The list is written in the order it came in. Unlike the Raft members it is not sorted for the
  // hash, so the same Cells in another order give another fingerprint.
  writeList(w, "OwnedResources", e.OwnedResources, [&](const recovery::ResourceFact& r) {
    w.StringField("ID", r.ID);
    w.StringField("Name", r.Name);
    w.StringField("Kind", r.Kind);
    w.StringField("ReplicaNodeID", r.ReplicaNodeID);
    w.BoolField("ReplicaConfigured", r.ReplicaConfigured);
  });
  writeList(w, "ReplicaBacked", e.ReplicaBacked, [&](const recovery::ReplicaBackedFact& r) {
    w.StringField("ID", r.ID);
    w.StringField("Name", r.Name);
    w.StringField("Kind", r.Kind);
    w.StringField("OwnerNodeID", r.OwnerNodeID);
  });
  writeList(w, "Images", e.Images, [&](const recovery::ImageFact& i) {
    w.StringField("ResourceID", i.ResourceID);
    w.StringField("ResourceName", i.ResourceName);
    w.StringField("ImageName", i.ImageName);
    w.StringField("Verdict", i.Verdict);
  });
  writeList(w, "Steps", e.Steps, [&](const recovery::Step& s) {
    w.IntField("Order", s.Order);
    w.StringField("Title", s.Title);
    w.StringField("Detail", s.Detail);
    w.BoolField("Irreversible", s.Irreversible);
    w.StringField("StopCondition", s.StopCondition);
  });
  writeList(w, "RaftMembers", e.RaftMembers, [&](const recoveryMemberView& m) {
    w.StringField("NodeID", m.NodeID);
    w.StringField("Suffrage", m.Suffrage);
  });
  w.EndObject();
  return w.Take();
}

std::string computeRecoveryFingerprint(const std::vector<recovery::Step>& steps,
                                       const std::vector<recoveryMemberView>& members,
                                       const recovery::HandbookInput& input) {
  // FormatVersion keeps its default "v1", so the format itself is hashed along with the content.
  recoveryFingerprintEnvelope e;
  e.TargetNodeID = input.TargetNodeID;
  e.IsCurrentLeader = input.IsCurrentLeader;
  e.Quorum = input.Quorum;
  e.OwnedResources = input.OwnedResources;
  e.ReplicaBacked = input.ReplicaBacked;
  e.Images = input.Images;
  e.Steps = steps;
  // keeperd may list the members in any order; the edition says the same either way.
  e.RaftMembers = members;
  // Sorts the envelope's copy, which leaves the caller's list in its own order. Being stable, it
  // keeps members with equal NodeIDs in the order given.
  std::stable_sort(e.RaftMembers.begin(), e.RaftMembers.end(),
                   [](const recoveryMemberView& a, const recoveryMemberView& b) { return a.NodeID < b.NodeID; });
  core::Sha256 h;
  h.Update(encodeRecoveryFingerprintEnvelope(e));
  return h.HexDigest().substr(0, 16);
}

}  // namespace varnel::frontend
