// The template functions whose results the pages and the shell place.
#include <string>

#include "internal/frontend/labels.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

// Builds small pieces of text and markup for page headers, hints, links and legends. The functions
// that return trustedHTML join markup by hand, so they pass their input through escapeHTML first;
// those that return plain strings leave the text unescaped.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Each input character is mapped once, so the ampersand that starts an inserted entity is not
    // escaped again. Both quote characters are covered because the results are placed inside
    // attributes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

trustedHTML hint(std::string_view text) {
  std::string t = escapeHTML(text);
  return {"<span class=\"hint\" tabindex=\"0\" role=\"note\" aria-label=\"" + t + "\" title=\"" + t + "\">?</span>"};
}

pageHeaderData pageHeader(std::string title, std::string subtitle, std::vector<trustedHTML> extras) {
  pageHeaderData h{std::move(title), std::move(subtitle), {}};
  // Only the first extra is kept and later ones are dropped; with none, Extra stays empty.
  if (!extras.empty()) h.Extra = std::move(extras.front());
  return h;
}

copyButtonData copyButton(std::string value, std::string label) { return {std::move(value), std::move(label)}; }

std::string vmSubtitle(std::string_view name, std::string_view id) {
  // An unnamed VM shows its id alone, which avoids a leading separator.
  if (name.empty()) return std::string(id) + " · refreshes every 3 seconds";
  return std::string(name) + " · " + std::string(id) + " · refreshes every 3 seconds";
}

std::string nodeSubtitle(std::string_view nodeID) {
  return nodeID.empty() ? "Local manager node" : "Node " + std::string(nodeID);
}

trustedHTML hostPackagesLink(std::string_view nodeID) {
  // The id is one path segment: escaped for the path first, so "/", "?" or "#" in it cannot lead
  // elsewhere, then for the attribute.
  return {"<a href=\"/host/" + escapeHTML(pathSegment(nodeID)) + "/packages\">Packages</a> &middot; <a href=\"/\">Back to overview</a>"};
}

std::vector<std::string> combViewNames() { return {"table", "cards", "matrix"}; }

std::string combViewLabel(std::string_view view) { return labelOf(packageLabels().combViewLabels, view); }

std::vector<statusLegendEntry> statusLegend() {
  return {{"critical", "Critical"}, {"contradictory", "Contradictory"}, {"warn", "Warning"}, {"stale", "Stale"},
          {"unknown", "Unknown"},   {"not-applicable", "Not applicable"}, {"ok", "OK"}};
}

}  // namespace varnel::frontend
