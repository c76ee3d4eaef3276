/*
 * Guards the escaping of the embedded templates and the shape of the shared page shell. One test
 * scans the template sources for the autoescape marker and for raw output, the next renders pages
 * and fragments with hostile text in their fields and inspects the resulting HTML, and the last
 * checks which optional parts appear. They render through a real Server without listening on a
 * port. Many checks look for exact markup, so a change in a layout template can call for a change
 * here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "internal/core/testutil.h"

#include "internal/frontend/embed.h"
#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

std::unique_ptr<Server> newServer(bool login) {
  Deps d;
  if (login) d.auth = nullptr;
  d.hostname = [] { return "h"; };
  auto s = Server::NewServer(std::move(d));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(*s);
}

TEST(Templates, EveryOneDeclaresHTMLAutoescapeAndWritesOnlyTrustedValuesRaw) {
  // Finds variables whose modifiers end in "none", ctemplate's way to skip escaping:
  // "{{EXTRA_TRUSTED_HTML:none}}" captures EXTRA_TRUSTED_HTML, and earlier modifiers in between
  // are allowed for.
  std::regex raw(R"(\{\{([A-Za-z0-9_]+)(:[^}]*)?:none)");
  for (const auto& f : embed::templateFiles()) {
    std::string text(f.data, f.size);
    // rfind at position 0 is a prefix test: the marker has to be the very first bytes of the
    // template.
    EXPECT_EQ(text.rfind("{{%AUTOESCAPE context=\"HTML\"}}", 0), 0u) << f.name;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), raw); it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      EXPECT_TRUE(name.ends_with("_TRUSTED_HTML")) << f.name << ": " << name << " is written unescaped";
    }
  }
}

using testing::kHostile;

std::string injected(const std::string& html) { return testing::injectedMarkup(html); }

void expectNoInjection(const std::string& html, const std::string& where) {
  EXPECT_EQ(injected(html), "") << where;
  // No value ever opens or closes a script of its own.
  size_t opens = 0, pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) ++opens, ++pos;
  size_t closes = 0;
  pos = 0;
  while ((pos = html.find("</script", pos)) != std::string::npos) ++closes, ++pos;
  EXPECT_EQ(opens, closes) << where;
  // An upper bound on the script elements of the rendered HTML. Equal counts alone would miss a
  // complete injected pair; a layout that needs more scripts must raise it.
  EXPECT_LE(opens, 4u) << where;
}

TEST(Templates, HostileValuesStayText) {
  auto s = newServer(false);
  for (const char* bad : kHostile) {
    pageData data;
    data.Path = bad;
    data.Header = pageHeader(bad, bad);
    data.AuthEnabled = true;
    data.Username = bad;
    data.Role = bad;
    data.ColonyLeader = {"known", bad, false, bad, bad, bad, bad, true, {}};
    // The hostile text is passed as a Comb id, so it ends up in a tab's link as well as in plain
    // text.
    data.Nav = buildNav("vms", "", true, true, nullptr, {bad});
    // The text is not escaped for JSON here, and need not be: the page is only expanded, and no
    // script runs.
    data.ScriptJSON = std::string("{\"name\":\"") + bad + "\"}";
    auto page = s->renderToString("pages/not_implemented.tpl", data);
    ASSERT_TRUE(page.ok()) << page.error().message();
    expectNoInjection(*page, bad);
    // The per-Comb tab's link is a URL attribute: a javascript: id cannot become a scheme there.
    EXPECT_EQ(page->find("href=\"javascript"), std::string::npos);
    // The script data is one JavaScript string: no quote, angle bracket or line separator of the
    // value stands in the script as itself.
    size_t at = page->find("JSON.parse(\"");
    ASSERT_NE(at, std::string::npos);
    // 12 is the length of JSON.parse(" including the quote, so the literal holds just what stands
    // between the string's own quotes.
    std::string literal = page->substr(at + 12, page->find("\");</script>", at) - at - 12);
    EXPECT_EQ(literal.find_first_of("<>'\n"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\u2028"), std::string::npos) << literal;
    // Proves that the bracket arrived in escaped form and was not simply dropped.
    if (std::string(bad).find('<') != std::string::npos) {
      EXPECT_NE(literal.find("\\x3c"), std::string::npos) << literal;
    }
    for (size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] == '"') {
        // A quote without a backslash before it would end the string and let the rest run as code.
        EXPECT_EQ(literal[i - 1], '\\') << literal;
      }
    }

    auto button = s->renderCopyButton(copyButton(bad, bad));
    ASSERT_TRUE(button.ok());
    expectNoInjection(*button, bad);
    auto gauge = s->renderGauge(gaugeFromPercent(bad, bad, 50));
    ASSERT_TRUE(gauge.ok());
    expectNoInjection(*gauge, bad);
  }
  // Trusted markup passes as markup, and only through its own field.
  pageData data;
  data.Header = pageHeader("t", "s", {{"<a class=\"btn\" href=\"/x\">X</a>"}});
  auto page = s->renderToString("pages/not_implemented.tpl", data);
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("<div class=\"page-header-extra\"><a class=\"btn\" href=\"/x\">X</a></div>"), std::string::npos);
}

TEST(Templates, ShellParts) {
  auto s = newServer(false);
  pageData data;
  data.CanOperate = true;
  data.Header = pageHeader("Title", "");
  data.Nav = buildNav("vms", "", true, true, nullptr, {});
  auto page = *s->renderToString("pages/not_implemented.tpl", data);
  EXPECT_NE(page.find("Login disabled"), std::string::npos);
  EXPECT_EQ(page.find("Log out"), std::string::npos);
  EXPECT_NE(page.find("Create cell"), std::string::npos);
  EXPECT_NE(page.find("aria-label=\"Cells section pages\""), std::string::npos);
  // An empty Extra and an empty subtitle must leave no wrapper elements behind.
  EXPECT_EQ(page.find("page-header-extra"), std::string::npos);
  EXPECT_EQ(page.find("page-subtitle"), std::string::npos);

  // With no value the COPY section is hidden. The newline is the template's own, kept because
  // nothing is stripped.
  EXPECT_EQ(*s->renderCopyButton(copyButton("", "x")), "\n");
  // A total of 0 gives no percentage, so the gauge must say that there is no data and draw no arc,
  // not show 0 percent.
  auto none = *s->renderGauge(gaugeFromUsedTotal("Memory %", 1, 0, ""));
  EXPECT_EQ(none.find("gauge-fill"), std::string::npos);
  EXPECT_NE(none.find(">-</text>"), std::string::npos);
  EXPECT_NE(none.find("Memory %: no data"), std::string::npos);
  auto half = *s->renderGauge(gaugeFromPercent("CPU %", "2.00 load, 4 cores", 50));
  EXPECT_NE(half.find("stroke-dashoffset=\"50.265\""), std::string::npos);
  EXPECT_NE(half.find("gauge-fill-ok"), std::string::npos);
  EXPECT_NE(half.find("evidence-note"), std::string::npos);
}

}  // namespace
}  // namespace varnel::frontend
