/*
 * Parses command-line flags straight into variables that the caller owns. Each registration stores
 * a setter that returns empty text on success or an error text, and Parse finds the flag, works
 * out its value and runs that setter. Targets must therefore outlive parsing. Parsing ends at the
 * first error, help request or positional argument, and flags handled before an error keep the
 * values they were given.
 */
#include "internal/core/flags.h"

#include <charconv>
#include <iostream>

#include "internal/core/text.h"

namespace varnel::core {

namespace {

// Reads a decimal or 0x hexadecimal integer and writes the target only on success. from_chars
// takes neither a plus sign nor a 0x prefix, so both are stripped and a minus is put back: "-0x10"
// becomes "-10" in base 16, which is -16.
template <class T>
std::string ParseInt(const std::string& text, T* target) {
  T v{};
  const char* b = text.data();
  const char* e = b + text.size();
  int base = 10;
  bool neg = false;
  std::string digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  // A digit must follow the prefix: a bare "0x" stays in base 10, stops at the x and fails as a
  // parse error.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.erase(0, 2);
  }
  std::string norm = (neg ? "-" : "") + digits;
  b = norm.data();
  e = b + norm.size();
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (norm.empty() || ec == std::errc::result_out_of_range) return "value out of range";
  // Stopping short of the end means trailing characters, so "12k" is refused instead of being read
  // as 12.
  if (ec != std::errc() || p != e) return "parse error";
  *target = v;
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Add(std::string name, Flag flag) { flags_[std::move(name)] = std::move(flag); }

// The default shown in the usage text is the target's value at this moment, so the variable must
// hold its default before it is registered. The other typed flags work the same way.
void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Flag f{std::move(usage), "string", *target, false, [target](const std::string& v) {
           *target = v;
           return std::string();
         }};
  f.default_text = target->empty() ? "" : Quote(*target);
  Add(std::move(name), std::move(f));
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Flag f{std::move(usage), "", *target ? "true" : "", true, [target](const std::string& v) {
           if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
             *target = true;
           } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
             *target = false;
           } else {
             return std::string("parse error");
           }
           return std::string();
         }};
  Add(std::move(name), std::move(f));
}

// A zero default gives empty default text, which makes PrintUsage leave the "(default ...)" part
// out.
void FlagSet::Int(std::string name, int* target, std::string usage) {
  Add(std::move(name), Flag{std::move(usage), "int", *target ? std::to_string(*target) : "", false,
                            [target](const std::string& v) { return ParseInt(v, target); }});
}

void FlagSet::Int64(std::string name, int64_t* target, std::string usage) {
  Add(std::move(name), Flag{std::move(usage), "int", *target ? std::to_string(*target) : "", false,
                            [target](const std::string& v) { return ParseInt(v, target); }});
}

void FlagSet::Uint64(std::string name, uint64_t* target, std::string usage) {
  Add(std::move(name), Flag{std::move(usage), "uint", *target ? std::to_string(*target) : "", false,
                            [target](const std::string& v) {
                              // Refuses a leading minus outright, so even "-0" is a parse error.
                              if (!v.empty() && v[0] == '-') return std::string("parse error");
                              return ParseInt(v, target);
                            }});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  Add(std::move(name), Flag{std::move(usage), "duration", target->count() ? FormatDuration(*target) : "", false,
                            [target](const std::string& v) {
                              auto d = ParseDuration(v);
                              if (!d) return std::string("parse error");
                              *target = *d;
                              return std::string();
                            }});
}

// The callback has to store the value itself, and any non-empty text it returns makes Parse fail.
void FlagSet::Func(std::string name, std::string usage, std::function<std::string(const std::string&)> parse,
                   bool is_bool, std::string default_text) {
  Add(std::move(name), Flag{std::move(usage), is_bool ? "" : "value", std::move(default_text), is_bool, std::move(parse)});
}

FlagSet::Outcome FlagSet::Parse(int argc, char** argv, std::ostream& out) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name, not an argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args, out);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  args_.clear();
  error_.clear();
  auto fail = [&](std::string text) {
    error_ = std::move(text);
    out << error_ << "\n";
    PrintUsage(out);
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and counts as the first positional argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the flags
      break;
    }
    std::string body = a.substr(dashes);
    // Catches a third dash or a missing name, as in "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a program can define its own -h or -help.
      if (name == "h" || name == "help") {
        PrintUsage(out);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as
      // the first positional argument. Turning it off needs "-v=false".
      if (!has_value) value = "true";
      if (std::string err = f.set(value); !err.empty()) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5; the
        // increment keeps the loop from reading it again as a flag.
        value = args[++i];
      }
      if (std::string err = f.set(value); !err.empty()) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      }
    }
    given_[name] = true;
  }
  // i stands at the first positional argument, or just past "--". Everything from there on is kept
  // as is, so a flag that follows a positional argument is not parsed.
  args_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

bool FlagSet::Given(const std::string& name) const { return given_.count(name) > 0; }

void FlagSet::PrintUsage(std::ostream& out) const {
  if (!header_.empty()) {
    out << header_;
    if (header_.back() != '\n') out << "\n";
  } else {
    out << "Usage of " << program_ << ":\n";
  }
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.type_name.empty()) line += " " + f.type_name;
    // One-letter boolean flags keep their usage on the same line.
    if (line.size() <= 4) {
      // Two spaces, a dash and one letter make exactly 4 characters; a type name would push the
      // line past that.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f.usage;
    if (!f.default_text.empty()) line += " (default " + f.default_text + ")";
    out << line << "\n";
  }
}

// Returns -1 when the program should carry on, and otherwise the exit code to use: 0 after help, 2
// after a bad flag. Help goes to stderr as errors do.
int ParseFlagsOrExitCode(FlagSet& flags, int argc, char** argv) {
  switch (flags.Parse(argc, argv, std::cerr)) {
    case FlagSet::Outcome::kOk: return -1;
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
  }
  return 2;
}

}  // namespace varnel::core
