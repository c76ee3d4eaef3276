/*
 * Looks up a call's canned answer in a JSON file chosen by the tool's name and keyed by the joined
 * arguments, then plays it back on the call's streams, keeping "no answer" apart from "broken
 * file".
 */
#include "sim/tools/fixtures.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {

core::Result<std::optional<FixtureAnswer>> FindFixture(const Invocation& inv) {
  const std::string path = inv.env.state_dir + "/fixtures/" + inv.name + ".json";
  auto text = ReadFileOrEmpty(path);
  if (!text.ok()) return text.error();
  if (text->empty()) return std::optional<FixtureAnswer>();
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next check.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return core::Error::New(path + ": not a JSON object");
  auto it = doc.find(core::Join(inv.args, " "));
  if (it == doc.end()) return std::optional<FixtureAnswer>();
  const nlohmann::json& a = *it;
  if (!a.is_object()) return core::Error::New(path + ": the answer of " + core::Quote(it.key()) + " is not an object");
  FixtureAnswer out;
  try {
    // value() uses its default only for an absent key; a present one of the wrong type throws.
    out.out = a.value("stdout", "");
    out.err = a.value("stderr", "");
    out.exit_code = a.value("exit", 0);
  } catch (const nlohmann::json::exception&) {
    return core::Error::New(path + ": the answer of " + core::Quote(it.key()) + " has a field of the wrong type");
  }
  return std::optional<FixtureAnswer>(std::move(out));
}

bool AnswerFromFixture(Invocation& inv, int* code) {
  auto found = FindFixture(inv);
  if (!found.ok()) {
    inv.err << inv.name << ": " << found.error().message() << "\n";
    *code = 70;
    return true;
  }
  // Here *code and both streams are still untouched, so the caller can run the tool itself.
  if (!found->has_value()) return false;
  inv.out << (*found)->out;
  inv.err << (*found)->err;
  *code = (*found)->exit_code;
  return true;
}

}  // namespace varnel::sim
