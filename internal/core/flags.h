// Command-line flags with the system's rules: "-flag" or "--flag", "-flag=value" or "-flag value",
// booleans without a value ("-v", or "-v=false"), "--" ends the flags, parsing stops at the first
// argument that is not a flag. "-h" and "-help" print the usage and ask the program to exit 0; an
// unknown or malformed flag prints the error and the usage and asks it to exit 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace varnel::core {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Each registration binds a flag to a variable that holds its default and receives its value.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int* target, std::string usage);
  void Int64(std::string name, int64_t* target, std::string usage);
  void Uint64(std::string name, uint64_t* target, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string usage);
  // A flag with a parser of its own; is_bool makes it take no value (the parser then gets "true").
  void Func(std::string name, std::string usage, std::function<std::string(const std::string&)> parse,
            bool is_bool = false, std::string default_text = "");

  enum class Outcome { kOk, kHelp, kError };
  // Parses args (without the program name). On kHelp the usage went to `out`, on kError the error
  // and the usage did; the caller exits 0 or 2.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);
  Outcome Parse(int argc, char** argv, std::ostream& out);

  // Whether the flag was given on the command line (not merely left at its default).
  bool Given(const std::string& name) const;
  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // The error text of the last failed Parse ("flag provided but not defined: -x").
  const std::string& ErrorText() const { return error_; }

  void PrintUsage(std::ostream& out) const;
  void SetUsageHeader(std::string header) { header_ = std::move(header); }

 private:
  struct Flag {
    std::string usage;
    std::string type_name;  // "string", "int", "duration", "value"; empty for booleans
    std::string default_text;
    bool is_bool = false;
    std::function<std::string(const std::string&)> set;  // returns an error text, empty when fine
  };
  void Add(std::string name, Flag flag);

  std::string program_;
  std::string header_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> given_;
  std::vector<std::string> args_;
  std::string error_;
};

// Uses the flag set the way every main does: parses, and on help or error returns the exit code
// to use (0 or 2); on success returns -1.
int ParseFlagsOrExitCode(FlagSet& flags, int argc, char** argv);

}  // namespace varnel::core
