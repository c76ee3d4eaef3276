// The template set on ctemplate: every embedded template parsed once into the Server's own cache,
// and pageData turned into the dictionaries the shared defines read.
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include "internal/frontend/embed.h"
#include "internal/frontend/server.h"
#include "internal/frontend/templates.h"

namespace varnel::frontend {

struct Server::Templates {
  ctemplate::TemplateCache cache;
};

namespace tpl {

// Stores each text under its file name, the key that the render functions and SetFilename use
// later. The first text that fails ends the loop, and the partly filled cache is freed with t.
core::Result<std::unique_ptr<Server::Templates>> Parse() {
  auto t = std::make_unique<Server::Templates>();
  for (const auto& f : embed::templateFiles()) {
    std::string text(f.data, f.size);
    // The strip mode is part of ctemplate's cache key. It must equal the mode given to
    // ExpandWithData, or the lookup misses, and a frozen cache cannot load what is missing.
    if (!t->cache.StringToTemplateCache(f.name, text, ctemplate::DO_NOT_STRIP))
      return core::Error::New(std::string("template ") + f.name + " does not parse");
  }
  // Every template is now in the cache: nothing is ever read from disk.
  t->cache.Freeze();
  return t;
}

void FillLeader(ctemplate::TemplateDictionary* d, const colonyLeaderView& l) {
  auto* s = d->AddSectionDictionary("LEADER");
  s->SetValue("LEADER_TOOLTIP", l.Tooltip());
  // SetValueAndShowSection does nothing for an empty value, so an empty source line leaves its
  // section hidden.
  s->SetValueAndShowSection("SOURCE_LINE", l.SourceLine(), "SOURCE_LINE");
  s->SetValue("BADGE_CLASS", l.BadgeClass());
  s->SetValue("LABEL", l.Label());
  // The two conditions exclude each other: the mark for this Comb needs a known leader, while the
  // Raft state is shown only when the leader is not known.
  if (l.IsLocal && l.State == "known") s->ShowSection("THIS_COMB");
  if (!l.RaftState.empty() && l.State != "known") s->SetValueAndShowSection("RAFT_STATE", l.RaftState, "RAFT_STATE");
}

// Each call adds one more repetition of the section named by list, so the order of the calls is
// the order on the page.
void FillRailSection(ctemplate::TemplateDictionary* parent, const char* list, const railSectionView& s) {
  auto* d = parent->AddSectionDictionary(list);
  d->SetValue("HREF", s.Href);
  d->SetValue("LABEL", s.Label);
  if (s.Active) d->ShowSection("ACTIVE");
  if (s.Alert) d->ShowSection("ALERT");
  auto* icon = d->AddIncludeDictionary("RAIL_ICON");
  icon->SetFilename("layout/rail_icon.tpl");
  // The icon is chosen by section name, "ICON_" plus s.Icon. ctemplate ignores a section that the
  // template does not have, so a misspelt icon gives an empty place and no error.
  icon->ShowSection("ICON_" + s.Icon);
}

// Goes through p.Nav twice: first for the rail, where pinned and main entries go to separate lists
// that each keep the input order, then for the tabs of the active section.
void FillNav(ctemplate::TemplateDictionary* d, const pageData& p) {
  for (const auto& s : p.Nav) FillRailSection(d, s.Pinned ? "RAIL_PINNED" : "RAIL_MAIN", s);
  d->SetValue("TOPBAR_TITLE", p.ColonyName.empty() ? "Varnel" : p.ColonyName);
  // The full name is shown only beside a short name; without one the fallback title stands alone.
  if (!p.ColonyName.empty() && !p.ColonyNameFull.empty())
    d->SetValueAndShowSection("COLONY_NAME_FULL", p.ColonyNameFull, "COLONY_NAME_FULL");
  if (!p.ChipLabel.empty()) {
    auto* chip = d->AddSectionDictionary("CHIP");
    chip->SetValue("CHIP_STATE", p.ChipState);
    chip->SetValue("CHIP_LABEL", p.ChipLabel);
    chip->SetValue("CHIP_DETAIL", p.ChipDetail);
  }
  FillLeader(d, p.ColonyLeader);
  // Login being on is not enough: a page rendered without a user name shows no signed-in block,
  // though AUTH_ENABLED is still set below.
  if (p.AuthEnabled && !p.Username.empty()) {
    auto* u = d->AddSectionDictionary("SIGNED_IN");
    u->SetValue("USERNAME", p.Username);
    u->SetValue("ROLE", p.Role);
  }
  if (!p.AuthEnabled) d->ShowSection("LOGIN_DISABLED");
  if (p.CanOperate) d->ShowSection("CAN_OPERATE");
  if (p.AuthEnabled) d->ShowSection("AUTH_ENABLED");
  // Only the first active section gets a tab strip, hence the break. A section without tabs still
  // yields a strip with its label.
  for (const auto& s : p.Nav) {
    if (!s.Active) continue;
    auto* strip = d->AddSectionDictionary("TABSTRIP");
    strip->SetValue("SECTION_LABEL", s.Label);
    for (const auto& t : s.Tabs) {
      auto* tab = strip->AddSectionDictionary("TAB");
      tab->SetValue("HREF", t.Href);
      tab->SetValue("LABEL", t.Label);
      if (t.Active) tab->ShowSection("ACTIVE");
    }
    break;
  }
}

void FillPageHeader(ctemplate::TemplateDictionary* d, const pageHeaderData& h) {
  d->SetValue("TITLE", h.Title);
  // Skipped when empty so that the page gets no empty subtitle element.
  if (!h.Subtitle.empty()) d->SetValueAndShowSection("SUBTITLE", h.Subtitle, "SUBTITLE");
  // The one place trusted markup enters a page: a typed value, under a name the template test
  // allows to be written unescaped.
  if (!h.Extra.html.empty()) d->SetValueAndShowSection("EXTRA_TRUSTED_HTML", h.Extra.html, "EXTRA");
}

void FillGauge(ctemplate::TemplateDictionary* d, const gaugeView& g) {
  d->SetValue("STATE", g.State);
  d->SetValue("LABEL", g.Label);
  d->SetIntValue("PERCENT", g.Percent);
  d->SetValue("DASH", g.Dash);
  d->SetValue("DASH_OFFSET", g.DashOffset);
  // Exactly one of the two sections is shown. The numbers above are set in either case, but a
  // gauge in state "unknown" must not draw them as a measurement.
  d->ShowSection(g.State == "unknown" ? "NO_DATA" : "HAS_DATA");
  if (!g.Detail.empty()) d->SetValueAndShowSection("DETAIL", g.Detail, "DETAIL");
}

void FillCopyButton(ctemplate::TemplateDictionary* d, const copyButtonData& c) {
  // Without a value the section stays hidden, and expansion gives only the template's text around
  // it.
  if (c.Value.empty()) return;
  auto* s = d->AddSectionDictionary("COPY");
  s->SetValue("VALUE", c.Value);
  s->SetValue("LABEL", c.Label);
}

}  // namespace tpl

// Here, where the template set's type is complete.
Server::Server(Deps deps) : deps_(std::move(deps)), mux_(10 << 20) {}
Server::~Server() = default;

// Must succeed before any render call, since those dereference tmpl_ unchecked. On an error tmpl_
// is left as it was.
core::Error Server::parseTemplates() {
  auto t = tpl::Parse();
  if (!t.ok()) return t.error();
  tmpl_ = std::move(*t);
  return {};
}

// Builds a whole page: the shared layout parts first, then the page's own values. The define
// argument is both the dictionary's name and the cache key of the template file.
core::Result<std::string> Server::renderToString(const std::string& define, const pageData& data) {
  ctemplate::TemplateDictionary dict(define);
  // Fills an include marker of the page template and returns its dictionary. Included templates do
  // not inherit values from the including dictionary, so each part needs its own: PATH set on dict
  // below is not visible in the nav.
  auto include = [&](const char* name, const char* file) {
    auto* d = dict.AddIncludeDictionary(name);
    d->SetFilename(file);
    return d;
  };
  include("HEAD", "layout/head.tpl");
  tpl::FillNav(include("NAV", "layout/nav.tpl"), data);
  tpl::FillPageHeader(include("PAGE_HEADER", "layout/page_header.tpl"), data.Header);
  include("FOOTER", "layout/footer.tpl");
  include("OP_PROGRESS", "layout/op_progress.tpl");
  dict.SetValue("PATH", data.Path);
  if (!data.ScriptJSON.empty()) dict.SetValueAndShowSection("PAGE_JSON", data.ScriptJSON, "PAGE_DATA");
  // Runs last and on the page's top dictionary, so a value it sets under a name used above, such
  // as PATH, replaces the earlier one.
  if (data.Fill) data.Fill(&dict);
  std::string out;
  if (!tmpl_->cache.ExpandWithData(define, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out))
    return core::Error::New("template \"" + define + "\" failed to expand");
  return out;
}

// Calls fill unconditionally, and an empty std::function would throw; callers with an optional
// fill go through renderFragmentToString, which checks it.
core::Result<std::string> renderFragment(Server::Templates& t, const std::string& file,
                                         const std::function<void(ctemplate::TemplateDictionary*)>& fill) {
  ctemplate::TemplateDictionary dict(file);
  fill(&dict);
  std::string out;
  if (!t.cache.ExpandWithData(file, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out))
    return core::Error::New("template \"" + file + "\" failed to expand");
  return out;
}

core::Result<std::string> Server::renderFragmentToString(const std::string& file, const dictFill& fill) {
  return renderFragment(*tmpl_, file, [&](ctemplate::TemplateDictionary* d) {
    if (fill) fill(d);
  });
}

void Server::writeFragment(httpserver::ResponseWriter& w, const std::string& file, const dictFill& fill, int status) {
  // Expands into a string before touching the response, so a failure can still be answered with a
  // clean 500; status is used only on success.
  auto text = renderFragmentToString(file, fill);
  if (!text.ok()) return httpserver::WriteText(w, 500, "template error: " + text.error().message());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*text);
}

core::Result<std::string> Server::renderGauge(const gaugeView& g) {
  return renderFragment(*tmpl_, "layout/gauge.tpl", [&](ctemplate::TemplateDictionary* d) { tpl::FillGauge(d, g); });
}

core::Result<std::string> Server::renderCopyButton(const copyButtonData& c) {
  return renderFragment(*tmpl_, "layout/copy_button.tpl",
                        [&](ctemplate::TemplateDictionary* d) { tpl::FillCopyButton(d, c); });
}

}  // namespace varnel::frontend
