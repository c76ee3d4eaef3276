/*
 * Rewrites a pf statement into the text pfctl prints for it once loaded. pfctlForm first has
 * Expand turn lists in braces into separate statements, then passes each to Line, which splits it
 * with Words, walks the words once from left to right while building a new list, and lastly
 * patches that list. The patches depend on what the walk found: the address family, the protocol,
 * and whether state or flags were already given. Each addition is made only if it is absent, so
 * printed text passes through unchanged.
 */
#include "internal/pf/pfctlform.h"

#include <arpa/inet.h>

#include <algorithm>

#include "internal/core/text.h"

namespace varnel::pf {
namespace {

// Words, a double-quoted text (a label's) kept whole with its quotes.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    size_t start = i;
    if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      // A quote that is never closed takes the rest of the text as one word, so the loop still
      // ends.
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The statement once per item of its first list in braces, with that list replaced by the item;
// pfctl loads a list as that many rules.
std::vector<std::string> Expand(const std::string& s) {
  // The first list varies slowest: "{ a b }" followed by "{ 1 2 }" gives a 1, a 2, b 1, b 2. Each
  // level of recursion removes one closing brace, so it comes to an end.
  size_t open = s.find('{');
  if (open == std::string::npos) return {s};
  size_t close = s.find('}', open);
  if (close == std::string::npos) return {s};
  std::string inner = s.substr(open + 1, close - open - 1);
  std::replace(inner.begin(), inner.end(), ',', ' ');
  auto items = core::Fields(inner);
  // With no items the loop below would return nothing and the statement would vanish from the
  // comparison, so it is kept as written.
  if (items.empty()) return {s};
  std::vector<std::string> out;
  for (const auto& item : items) {
    for (auto& e : Expand(s.substr(0, open) + item + s.substr(close + 1))) out.push_back(std::move(e));
  }
  return out;
}

// 4 or 6 for an address (or prefix) of that family, else 0; *text becomes pfctl's spelling of it.
int Address(std::string* text) {
  // Parsing and printing again gives one spelling per address: "2001:db8:0:0::1" becomes
  // "2001:db8::1". Text that is no address, such as "any", "<trusted>" or "(em0)", is left
  // untouched.
  std::string host = *text, bits;
  if (auto slash = host.find('/'); slash != std::string::npos) {
    bits = host.substr(slash + 1);
    host = host.substr(0, slash);
  }
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  int family = 0;
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    family = 4;
    inet_ntop(AF_INET, buf, out, sizeof out);
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    family = 6;
    inet_ntop(AF_INET6, buf, out, sizeof out);
  } else {
    return 0;
  }
  *text = out;
  if (!bits.empty() && !(family == 4 && bits == "32") && !(family == 6 && bits == "128")) *text += "/" + bits;
  return family;
}

bool Has(const std::vector<std::string>& w, std::string_view word) {
  return std::find(w.begin(), w.end(), word) != w.end();
}

std::string Line(const std::string& statement) {
  auto w = Words(statement);
  if (w.empty()) return "";
  const std::string action = w[0];
  // Other statements, such as an anchor line, only get their blanks collapsed.
  if (action != "pass" && action != "block" && action != "match") return core::Join(w, " ");

  std::vector<std::string> out;
  size_t i = 0;
  out.push_back(w[i++]);
  if (action == "block" && (i >= w.size() || (w[i] != "drop" && w[i] != "return" && w[i] != "return-rst" &&
                                               w[i] != "return-icmp" && w[i] != "return-icmp6"))) {
    out.push_back("drop");
  }
  int family = 0;
  bool family_named = false;
  std::string proto;
  for (; i < w.size(); ++i) {
    std::string word = w[i];
    if (word == "inet" || word == "inet6") family_named = true;
    if (word == "proto" && i + 1 < w.size()) {
      // The protocol is kept for the end, where it decides whether TCP flags belong to the default
      // state.
      proto = w[i + 1];
      out.push_back(word);
      out.push_back(w[++i]);
      continue;
    }
    if (word == "from" || word == "to") {
      // An end left out is "any", and pfctl names both.
      if (word == "to" && !Has(out, "from")) {
        out.push_back("from");
        out.push_back("any");
      }
      // "to port 22" becomes "to any" here, and the next round of the loop handles "port".
      if (i + 1 >= w.size() || w[i + 1] == "port") {
        out.push_back(word);
        out.push_back("any");
        continue;
      }
      std::string addr = w[++i];
      bool negated = !addr.empty() && addr[0] == '!';
      // The "!" has to come off before the address can be parsed, and is put back afterwards.
      if (negated) addr = addr.substr(1);
      if (int f = Address(&addr)) family = f;
      out.push_back(word);
      out.push_back((negated ? "!" : "") + addr);
      continue;
    }
    if (word == "port" && i + 1 < w.size()) {
      const std::string& p = w[i + 1];
      static constexpr std::string_view kOps[] = {"=", "!=", "<", "<=", ">", ">="};
      bool op = std::find(std::begin(kOps), std::end(kOps), p) != std::end(kOps);
      // A range is known by its colon or by "<>" or "><" after the first number, hence the look
      // two words ahead. Only a single port gets "="; the number itself is copied by the next
      // round.
      bool range = p.find(':') != std::string::npos || (i + 2 < w.size() && (w[i + 2] == "<>" || w[i + 2] == "><"));
      out.push_back(word);
      if (!op && !range) out.push_back("=");
      continue;
    }
    if (word == "label" && i + 1 < w.size()) {
      std::string l = w[++i];
      if (l.empty() || l[0] != '"') l = "\"" + l + "\"";
      out.push_back(word);
      out.push_back(l);
      continue;
    }
    if (word == "nat-to" && i + 1 < w.size()) {
      out.push_back(word);
      out.push_back(w[++i]);
      // An interface's address is a pool of one, which pfctl prints with its pool type.
      bool pooled = i + 1 < w.size() && (w[i + 1] == "round-robin" || w[i + 1] == "random" ||
                                         w[i + 1] == "source-hash" || w[i + 1] == "bitmask");
      if (!pooled && out.back().front() == '(') out.push_back("round-robin");
      continue;
    }
    out.push_back(word);
  }

  // "from any to any" with nothing after either end is pfctl's "all".
  for (size_t k = 0; k + 3 < out.size(); ++k) {
    if (out[k] == "from" && out[k + 1] == "any" && out[k + 2] == "to" && out[k + 3] == "any" &&
        (k + 4 >= out.size() || out[k + 4] != "port")) {
      // Drops three of the four words and overwrites the remaining one.
      out.erase(out.begin() + static_cast<long>(k) + 1, out.begin() + static_cast<long>(k) + 4);
      out[k] = "all";
      break;
    }
  }
  // An address implies its family, which goes before the protocol or, without one, before the ends
  // of the rule. A family already written is not repeated.
  if (family != 0 && !family_named) {
    auto at = std::find_if(out.begin() + 1, out.end(),
                           [](const std::string& x) { return x == "proto" || x == "from" || x == "all"; });
    out.insert(at, family == 4 ? "inet" : "inet6");
  }
  if (action == "pass" && !Has(out, "no") && !Has(out, "state")) {
    // pfctl prints the state ahead of a rule's label.
    auto at = std::find(out.begin(), out.end(), "label");
    std::vector<std::string> state;
    // Flags concern TCP only, so "pass out proto udp" gets just "keep state", while a rule without
    // a protocol may match TCP and gets both.
    if ((proto.empty() || proto == "tcp") && !Has(out, "flags")) state = {"flags", "S/SA"};
    state.insert(state.end(), {"keep", "state"});
    out.insert(at, state.begin(), state.end());
  } else if (action == "pass" && Has(out, "keep") && !Has(out, "flags") && (proto.empty() || proto == "tcp")) {
    // The state was written out but not its flags, which belong directly before it.
    auto keep = std::find(out.begin(), out.end(), "keep");
    out.insert(keep, {"flags", "S/SA"});
  }
  return core::Join(out, " ");
}

}  // namespace

std::vector<std::string> pfctlForm(std::string_view statement) {
  std::vector<std::string> out;
  for (const auto& one : Expand(std::string(statement))) {
    std::string l = Line(one);
    // A blank statement gives no line at all, so it cannot count as a rule.
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace varnel::pf
