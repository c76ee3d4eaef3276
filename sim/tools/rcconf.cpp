/*
 * Reads and edits rc.conf-style text, treating each line as at most one shell assignment.
 * ParseLine is the single reader behind lookup, setting and deleting, so they agree on which lines
 * assign a variable, and lines that do not are kept when the text is edited. RcConf layers several
 * files, a later one overriding an earlier one. UpdateRcFile changes one file by taking a lock,
 * reading, editing the text in memory and replacing the file atomically.
 */
#include "sim/tools/rcconf.h"

#include <cctype>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {
namespace {

struct Assignment {
  std::string name;
  std::string value;
};

// The assignment a line makes, if it makes one.
std::optional<Assignment> ParseLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
  // The equals sign must follow the name directly, so "foo = x" is no assignment.
  if (i == start || i >= line.size() || line[i] != '=') return std::nullopt;
  Assignment a{std::string(line.substr(start, i - start)), ""};
  // The scan above also accepts a leading digit; this test turns down a name such as "1abc".
  if (!ValidRcName(a.name)) return std::nullopt;
  ++i;
  // Quoted and bare pieces are joined as a shell does, so a"b c"'d' gives "ab cd".
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Between double quotes a backslash escapes just these four characters; before any other
        // it stays in the value.
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) ++i;
        a.value += line[i];
      }
      ++i;
    } else if (c == '\'') {
      for (++i; i < line.size() && line[i] != '\''; ++i) a.value += line[i];
      ++i;
    } else if (c == ' ' || c == '\t' || c == '#' || c == ';') {
      break;
    } else {
      if (c == '\\' && i + 1 < line.size()) ++i;
      a.value += line[i++];
    }
  }
  return a;
}

// Escapes exactly the characters ParseLine unescapes between double quotes, so a$b is written as
// "a\$b" and read back as a$b.
std::string Assign(const std::string& name, const std::string& value) {
  std::string out = name + "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines = core::Split(text, "\n");
  // Text ending in a newline leaves an empty last piece, which is no line; kept, it would add a
  // blank line at each edit.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

bool ValidRcName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Case is ignored, and any other value, the empty one included, counts as no.
bool RcYes(std::string_view value) {
  std::string v = core::ToLower(value);
  return v == "yes" || v == "true" || v == "on" || v == "1";
}

std::map<std::string, std::string> ParseRcConf(std::string_view text) {
  std::map<std::string, std::string> vars;
  for (const auto& line : Lines(text)) {
    if (auto a = ParseLine(line)) vars[a->name] = a->value;
  }
  return vars;
}

// The last assignment is the one in effect, so it is rewritten in place and earlier ones are
// dropped; a variable not yet assigned is appended.
std::string SetRcVar(std::string_view text, const std::string& name, const std::string& value) {
  std::vector<std::string> lines = Lines(text);
  int last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto a = ParseLine(lines[i]);
    if (a && a->name == name) last = static_cast<int>(i);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto a = ParseLine(lines[i]);
    if (a && a->name == name) {
      if (static_cast<int>(i) == last) out.push_back(Assign(name, value));
      continue;
    }
    out.push_back(lines[i]);
  }
  if (last < 0) out.push_back(Assign(name, value));
  return JoinLines(out);
}

std::string DeleteRcVar(std::string_view text, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    auto a = ParseLine(line);
    if (!(a && a->name == name)) out.push_back(line);
  }
  return JoinLines(out);
}

// The order matters: Load lets later files win, and WriteTarget recognises this list by its first
// entry.
RcConf RcConf::Defaults(const std::string& etc_dir) {
  return RcConf{{etc_dir + "/defaults/rc.conf", etc_dir + "/rc.conf", etc_dir + "/rc.conf.local"}};
}

std::string RcConf::WriteTarget() const {
  // Without explicit files sysrc writes /etc/rc.conf, the second of the default three.
  if (files.size() == 3 && core::EndsWith(files[0], "/defaults/rc.conf")) return files[1];
  return files.empty() ? std::string() : files.back();
}

core::Result<std::map<std::string, std::string>> RcConf::Load() const {
  std::map<std::string, std::string> vars;
  for (const auto& f : files) {
    auto text = ReadFileOrEmpty(f);
    if (!text.ok()) return text.error();
    for (auto& [k, v] : ParseRcConf(*text)) vars[k] = v;
  }
  return vars;
}

// An error means a file could not be read; an empty optional means the variable is not set, which
// differs from being set to "".
core::Result<std::optional<std::string>> RcConf::Get(const std::string& name) const {
  auto vars = Load();
  if (!vars.ok()) return vars.error();
  auto it = vars->find(name);
  if (it == vars->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// A value of nullopt deletes the variable.
core::Error UpdateRcFile(const std::string& path, const std::string& name,
                         const std::optional<std::string>& value, const std::string& lock_path) {
  // Held until return, so another update using the same lock cannot slip in between the read and
  // the write and be lost.
  auto lock = FileLock::Acquire(lock_path);
  if (!lock.ok()) return lock.error();
  auto text = ReadFileOrEmpty(path);
  if (!text.ok()) return text.error();
  std::string next = value ? SetRcVar(*text, name, *value) : DeleteRcVar(*text, name);
  struct stat st;
  // Keeps the permissions of an existing file; a new one gets 0644.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return core::WriteFileAtomic(path, next, mode);
}

}  // namespace varnel::sim
