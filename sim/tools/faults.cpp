/*
 * Decides whether a configured rule answers a tool call in the tool's place. The text of the rules
 * file is parsed whole, one JSON object per line, and the rules are then tried in file order
 * against the call's argument list. Use counts live in a second file, read and rewritten under a
 * lock, because each tool call may be its own process. Errors come back as results, not
 * exceptions, and one bad line fails the lookup even for calls it would not match.
 */
#include "sim/tools/faults.h"

#include <fnmatch.h>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {
namespace {

using nlohmann::json;

core::Result<FaultRule> ParseRule(const std::string& line) {
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return core::Error::New("not a JSON object");
  FaultRule rule;
  // The key comes from the line's text, so editing a rule starts its count afresh, and two
  // identical lines share one count.
  rule.key = Sha256Hex(line).substr(0, 16);
  for (auto& [k, v] : j.items()) {
    if (k == "argv") {
      if (!v.is_array() || v.empty()) return core::Error::New("\"argv\" must be a non-empty list of texts");
      for (auto& a : v) {
        if (!a.is_string()) return core::Error::New("\"argv\" must be a non-empty list of texts");
        rule.argv.push_back(a.get<std::string>());
      }
    } else if (k == "match") {
      if (v == "exact") {
        rule.prefix = false;
      } else if (v == "prefix") {
        rule.prefix = true;
      } else {
        return core::Error::New("\"match\" must be \"exact\" or \"prefix\"");
      }
    } else if (k == "exit" || k == "times" || k == "delay_ms") {
      // The range is checked at 64 bits before narrowing to int; 1.0 is refused because it is not
      // an integer.
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 1000000000) {
        return core::Error::New("\"" + k + "\" must be a non-negative integer");
      }
      int n = v.get<int>();
      if (k == "exit") {
        if (n > 255) return core::Error::New("\"exit\" must be at most 255");
        rule.exit_code = n;
      } else if (k == "times") {
        rule.times = n;
      } else {
        rule.delay_ms = n;
      }
    } else if (k == "stdout" || k == "stderr") {
      if (!v.is_string()) return core::Error::New("\"" + k + "\" must be a text");
      (k == "stdout" ? rule.out : rule.err) = v.get<std::string>();
    } else {
      return core::Error::New("unknown key \"" + k + "\"");
    }
  }
  // Checked after the loop because keys may come in any order.
  if (rule.argv.empty()) return core::Error::New("\"argv\" is missing");
  return rule;
}

}  // namespace

core::Result<std::vector<FaultRule>> ParseFaultRules(std::string_view text) {
  std::vector<FaultRule> rules;
  int n = 0;
  for (const auto& raw : core::Split(text, "\n")) {
    // Skipped lines count too, so the number in an error is the line's place in the file.
    ++n;
    std::string line(core::TrimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    auto r = ParseRule(line);
    if (!r.ok()) return core::Wrap("faults line " + std::to_string(n), r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

// With the pattern sysctl -n, the call "sysctl -n hw.ncpu" has 3 elements against 2, so it matches
// only as a prefix.
bool FaultMatches(const FaultRule& rule, const std::vector<std::string>& argv) {
  if (argv.size() < rule.argv.size()) return false;
  if (!rule.prefix && argv.size() != rule.argv.size()) return false;
  for (size_t i = 0; i < rule.argv.size(); ++i) {
    if (::fnmatch(rule.argv[i].c_str(), argv[i].c_str(), 0) != 0) return false;
  }
  return true;
}

core::Result<std::optional<FaultRule>> TakeFault(const std::string& state_dir,
                                                  const std::vector<std::string>& argv) {
  auto text = ReadFileOrEmpty(state_dir + "/faults");
  if (!text.ok()) return text.error();
  if (core::TrimSpace(*text).empty()) return std::optional<FaultRule>();
  auto rules = ParseFaultRules(*text);
  if (!rules.ok()) return rules.error();

  // Taken before the counts are read, so that calls running at once cannot both claim a rule's
  // last use.
  auto lock = FileLock::Acquire(state_dir + "/faults.lock");
  if (!lock.ok()) return lock.error();
  const std::string hits_path = state_dir + "/faults.hits";
  auto hits_text = ReadFileOrEmpty(hits_path);
  if (!hits_text.ok()) return hits_text.error();
  json hits = hits_text->empty() ? json::object() : json::parse(*hits_text, nullptr, false);
  // Unparsable counts restart from zero; value() below would throw on anything but an object.
  if (!hits.is_object()) hits = json::object();

  for (const auto& rule : *rules) {
    if (!FaultMatches(rule, argv)) continue;
    int used = hits.value(rule.key, 0);
    // With times 2, counts 0 and 1 answer; at 2 the search moves on to later rules.
    if (rule.times > 0 && used >= rule.times) continue;
    if (rule.times > 0) {
      hits[rule.key] = used + 1;
      if (auto err = core::WriteFileAtomic(hits_path, hits.dump() + "\n", 0644); err) return err;
    }
    return std::optional<FaultRule>(rule);
  }
  return std::optional<FaultRule>();
}

}  // namespace varnel::sim
