// docs/add-node-to-colony.md against the programs it tells an operator to run: every varnelctl
// command in it, in a code block or inline, goes through varnelctl's own dispatcher and the
// runner's own parser with the run stopped at its accepted command line; every tallyd command
// through tallyd's flags; every varnelinstall command through varnelinstall's own run with no
// checks in its table; and the web UI labels it names are in the templates that render them.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tallyd/run.h"
#include "cmd/varnelctl/varnelctl.h"
#include "cmd/varnelinstall/run.h"
#include "internal/core/atomic_file.h"
#include "internal/core/flags.h"
#include "internal/core/runner.h"
#include "internal/core/text.h"

namespace varnel {
namespace {

std::string SourceFile(const std::string& relative) {
  const char* root = std::getenv("VARNEL_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "VARNEL_SOURCE_DIR is not set";
  auto text = core::ReadFile(std::string(root != nullptr ? root : ".") + "/" + relative);
  EXPECT_TRUE(text.ok()) << relative << ": " << (text.ok() ? "" : text.error().message());
  return text.ok() ? *text : "";
}

struct Command {
  int line;  // 1-based line of the document where it starts
  std::string text;
};

// The commands of the fenced code blocks, a trailing backslash joining a line to the next, and
// the inline code spans of the prose, each as written.
std::vector<Command> Commands(const std::string& doc) {
  std::vector<Command> out;
  std::istringstream in(doc);
  std::string raw;
  bool fenced = false;
  int number = 0;
  Command pending{0, ""};
  while (std::getline(in, raw)) {
    ++number;
    std::string line(core::TrimSpace(raw));
    if (core::StartsWith(line, "```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (pending.text.empty()) pending.line = number;
      bool more = !line.empty() && line.back() == '\\';
      if (more) line.pop_back();
      pending.text += (pending.text.empty() ? "" : " ") + std::string(core::TrimSpace(line));
      if (!more) {
        if (!pending.text.empty()) out.push_back(pending);
        pending = {0, ""};
      }
      continue;
    }
    for (size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
      size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.push_back({number, line.substr(open + 1, close - open - 1)});
      open = close;
    }
  }
  return out;
}

// Words as a POSIX shell splits a line without expansions: blanks separate, quotes group.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  EXPECT_EQ(quote, 0) << "unbalanced quote in: " << text;
  if (in_word) words.push_back(word);
  return words;
}

bool IsProgram(const std::string& word, const std::string& program) {
  return word == program || word == "/usr/local/sbin/" + program || word == "/usr/local/bin/" + program;
}

class AddNodeDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = SourceFile("docs/add-node-to-colony.md");
    ASSERT_FALSE(doc_.empty());
  }
  std::string doc_;
};

bool Has(const varnelctl::Args& args, const std::string& word) {
  for (const std::string& a : args) {
    if (a == word || core::StartsWith(a, word + "=")) return true;
  }
  return false;
}

TEST_F(AddNodeDoc, EveryVarnelctlCommandParses) {
  std::vector<varnelctl::Args> checked;
  for (const Command& c : Commands(doc_)) {
    std::vector<std::string> words = Words(c.text);
    if (words.empty() || !IsProgram(words.front(), "varnelctl")) continue;
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.text);
    varnelctl::Args args(words.begin() + 1, words.end());
    if (args.empty()) continue;  // the program named, not run
    std::ostringstream out, err;
    varnelctl::IO io{out, err, [] { return uid_t{0}; }, /*check_only=*/true};
    const int status = varnelctl::Main(args, io);
    EXPECT_EQ(status, 0) << err.str().substr(0, err.str().find('\n'));
    if (status == 0) {
      EXPECT_EQ(err.str(), "");
    }
    checked.push_back(args);
  }
  // The steps of a join that the document exists to explain, each shown by a command.
  struct Step {
    const char* what;
    std::function<bool(const varnelctl::Args&)> shows;
  } steps[] = {
      {"install --apply --colony-member",
       [](const varnelctl::Args& a) { return a[0] == "install" && Has(a, "--apply") && Has(a, "--colony-member"); }},
      {"join-introduce starting a request",
       [](const varnelctl::Args& a) { return a[0] == "join-introduce" && !Has(a, "--request-id"); }},
      {"join-introduce polling for the second PIN",
       [](const varnelctl::Args& a) {
         return a[0] == "join-introduce" && Has(a, "--request-id") && !Has(a, "--install-credentials") &&
                !Has(a, "--field");
       }},
      {"join-introduce installing the credentials",
       [](const varnelctl::Args& a) { return a[0] == "join-introduce" && Has(a, "--install-credentials"); }},
      {"join-authorize", [](const varnelctl::Args& a) { return a[0] == "join-authorize"; }},
      {"pin-trusted-peers of one member",
       [](const varnelctl::Args& a) { return a[0] == "pin-trusted-peers" && Has(a, "--node"); }},
      {"colony-ca issue-raft",
       [](const varnelctl::Args& a) { return a[0] == "colony-ca" && a.size() > 1 && a[1] == "issue-raft"; }},
  };
  for (const Step& step : steps) {
    bool shown = false;
    for (const varnelctl::Args& a : checked) shown |= step.shows(a);
    EXPECT_TRUE(shown) << "no command shows: " << step.what;
  }
}

TEST_F(AddNodeDoc, EveryTallydCommandParses) {
  int checked = 0;
  for (const Command& c : Commands(doc_)) {
    std::vector<std::string> words = Words(c.text);
    if (words.empty() || !IsProgram(words.front(), "tallyd")) continue;
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.text);
    core::FlagSet fs("tallyd");
    tallyd::Flags flags;
    tallyd::DefineFlags(fs, &flags);
    std::ostringstream err;
    EXPECT_EQ(fs.Parse(std::vector<std::string>(words.begin() + 1, words.end()), err), core::FlagSet::Outcome::kOk)
        << err.str();
    EXPECT_TRUE(fs.Args().empty());
    if (!flags.reset.empty()) {
      EXPECT_EQ(flags.reset, tallyd::kResetPhrase);
    }
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

// The flags and the confirmation phrase as varnelinstall reads them; with an empty table nothing is
// probed, so the run answers 0 exactly when the command line is accepted.
TEST_F(AddNodeDoc, EveryVarnelinstallCommandParses) {
  bool applies = false;
  for (const Command& c : Commands(doc_)) {
    std::vector<std::string> words = Words(c.text);
    if (words.empty() || !IsProgram(words.front(), "varnelinstall")) continue;
    std::vector<std::string> args(words.begin() + 1, words.end());
    if (args.empty()) continue;  // the program named, not run
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.text);
    core::ScriptedRunner runner;
    const std::vector<install::Check> none;
    std::ostringstream out;
    auto [code, err] = varnelinstall::runWith(args, out, &runner, &none);
    EXPECT_EQ(code, 0) << err.message();
    EXPECT_TRUE(runner.Calls().empty());
    applies |= std::find(args.begin(), args.end(), "-apply") != args.end();
  }
  EXPECT_TRUE(applies) << "no command applies the installer's fixes";
}

// The labels an operator is told to look for, and the template that shows each.
TEST_F(AddNodeDoc, NamedWebLabelsAreOnTheirPages) {
  struct Label {
    const char* text;
    const char* tpl;
  } labels[] = {
      {"Join window", "web/templates/machine/join_colony_panel.tpl"},
      {"Open join window", "web/templates/machine/join_colony_panel.tpl"},
      {"Close now", "web/templates/machine/join_colony_panel.tpl"},
      {"Pending join requests", "web/templates/join/pending_join_requests.tpl"},
      {"Stage 1: first code and fingerprints", "web/templates/join/pending_join_requests.tpl"},
      {"Verify introduction", "web/templates/join/pending_join_requests.tpl"},
      {"Approve", "web/templates/join/pending_join_requests.tpl"},
      {"Preflight approval", "web/templates/join/pending_join_requests.tpl"},
      {"Reissue second PIN", "web/templates/join/pending_join_requests.tpl"},
      {"hqj-bnqby-ssi-pwta", "web/templates/join/pending_join_requests.tpl"},
      {"Convert this Comb to a joiner", "web/templates/settings/section_cluster.tpl"},
  };
  // The prose wraps lines anywhere.
  const std::string prose = core::Join(core::Fields(doc_), " ");
  for (const Label& l : labels) {
    SCOPED_TRACE(l.text);
    EXPECT_NE(prose.find(l.text), std::string::npos) << "the document no longer names it";
    EXPECT_NE(SourceFile(l.tpl).find(l.text), std::string::npos) << l.tpl << " no longer shows it";
  }
}

}  // namespace
}  // namespace varnel
