// Method-and-path routing with most-specific-wins precedence, decided once at registration.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/httpserver/request_impl.h"

namespace varnel::httpserver {
namespace {

// One part of a pattern between slashes. "/static/" becomes Literal "static" and Rest, and "/{$}"
// a Literal with empty text. Rest can only come last, which PathRelation and MatchPath rely on
// when they stop there.
struct Segment {
  enum Kind { Literal, Wild, Rest };  // Rest: everything below a trailing slash
  Kind kind;
  std::string text;  // the literal, or the wildcard's name
};

struct Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;
};

// How the requests two patterns match relate: equal sets, the first a subset (moreSpecific) or a
// superset (moreGeneral) of the second, none in common, or an overlap with neither inside the other.
enum class Relation { Equivalent, MoreSpecific, MoreGeneral, Disjoint, Overlaps };

// Joins the relations found on two axes, method and path or one segment and the next. Disjoint on
// either settles it and Equivalent leaves the other unchanged; MoreSpecific with MoreGeneral gives
// Overlaps, since each side then matches requests the other does not.
Relation Combine(Relation a, Relation b) {
  if (a == Relation::Disjoint || b == Relation::Disjoint) return Relation::Disjoint;
  if (a == Relation::Equivalent) return b;
  if (b == Relation::Equivalent || a == b) return a;
  return Relation::Overlaps;
}

// Must agree with MatchMethod: a GET route also answers HEAD, so HEAD counts as a subset of GET,
// and an empty method is a superset of each named one.
Relation MethodRelation(const std::string& a, const std::string& b) {
  if (a == b) return Relation::Equivalent;
  if (a.empty()) return Relation::MoreGeneral;
  if (b.empty()) return Relation::MoreSpecific;
  if (a == "HEAD" && b == "GET") return Relation::MoreSpecific;
  if (a == "GET" && b == "HEAD") return Relation::MoreGeneral;
  return Relation::Disjoint;
}

// Walks both patterns side by side and adjusts rel at each step. For "/{x}/web1" against
// "/vms/{id}" the first segment gives MoreGeneral and the second MoreSpecific, so the result is
// Overlaps: both match "/vms/web1".
Relation PathRelation(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  Relation rel = Relation::Equivalent;
  for (size_t i = 0;; ++i) {
    bool aEnd = i == a.size(), bEnd = i == b.size();
    if (aEnd && bEnd) return rel;
    if (aEnd || bEnd) return Relation::Disjoint;  // a Rest needs a segment where the other has none
    const Segment& x = a[i];
    const Segment& y = b[i];
    if (x.kind == Segment::Rest || y.kind == Segment::Rest) {
      if (x.kind == y.kind) return rel;
      // Rest takes in whatever the other pattern still asks for, so later segments need no look.
      return Combine(rel, x.kind == Segment::Rest ? Relation::MoreGeneral : Relation::MoreSpecific);
    }
    if (x.kind == Segment::Literal && y.kind == Segment::Literal) {
      if (x.text != y.text) return Relation::Disjoint;
      continue;
    }
    if (x.kind == Segment::Wild && y.kind == Segment::Wild) continue;
    // A literal against a wildcard: the literal's requests are a subset, unless the literal is the
    // empty segment, which a wildcard never matches.
    const Segment& lit = x.kind == Segment::Literal ? x : y;
    if (lit.text.empty()) return Relation::Disjoint;
    rel = Combine(rel, x.kind == Segment::Literal ? Relation::MoreSpecific : Relation::MoreGeneral);
    if (rel == Relation::Disjoint) return rel;
  }
}

Relation RouteRelation(const Route& a, const Route& b) {
  Relation m = MethodRelation(a.method, b.method);
  if (m == Relation::Disjoint) return m;
  return Combine(m, PathRelation(a.segments, b.segments));
}

bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) { return std::isupper(c) || c == '-'; });
}

core::Result<Route> ParsePattern(std::string_view pattern) {
  auto fail = [&](std::string_view why) {
    return core::Error::New("httpserver: pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  // The first blank ends the method, so a path holding a plain blank, such as "/a b", is refused
  // with "/a" as a bad method.
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
    while (path.starts_with(" ")) path.remove_prefix(1);
    if (!ValidMethod(route.method)) return fail("bad method");
  }
  if (!path.starts_with("/")) return fail("path must begin with \"/\"");
  path.remove_prefix(1);
  std::set<std::string> names;
  for (size_t i = 0;;) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    bool last = slash == std::string_view::npos;
    if (seg.empty() && last) {
      route.segments.push_back({Segment::Rest, ""});
    } else if (seg == "{$}") {
      if (!last) return fail("{$} not at end");
      // SplitPath gives a trailing slash an empty last segment, which this empty literal matches,
      // and nothing below it.
      route.segments.push_back({Segment::Literal, ""});
    } else if (seg.starts_with("{")) {
      // The size check refuses "{}", so name[0] below exists.
      if (!seg.ends_with("}") || seg.size() < 3) return fail("bad wildcard segment");
      std::string name(seg.substr(1, seg.size() - 2));
      bool ok = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }) &&
                !std::isdigit(static_cast<unsigned char>(name[0]));
      if (!ok) return fail("bad wildcard name \"" + name + "\"");
      if (!names.insert(name).second) return fail("duplicate wildcard name \"" + name + "\"");
      route.segments.push_back({Segment::Wild, name});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) return fail("bad wildcard segment");
      if (seg.empty()) return fail("empty segment");
      // Decoded the way SplitPath decodes a request, with plus signs kept, so that literals
      // compare equal however either side was escaped.
      auto decoded = Unescape(seg, false);
      if (!decoded.ok()) return fail(decoded.error().message());
      route.segments.push_back({Segment::Literal, std::move(*decoded)});
    }
    if (last) break;
    i = slash + 1;
  }
  return route;
}

// The request path's segments, each decoded on its own so that "%2F" stays inside its segment.
// "/" is one empty segment, and a trailing slash adds one.
std::optional<std::vector<std::string>> SplitPath(std::string_view rawPath) {
  std::vector<std::string> out;
  // Also turns away "*", which Serve lets through uncleaned and then answers with 400.
  if (!rawPath.starts_with("/")) return std::nullopt;
  rawPath.remove_prefix(1);
  for (size_t i = 0;;) {
    size_t slash = rawPath.find('/', i);
    auto seg = Unescape(rawPath.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i), false);
    if (!seg.ok()) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) return out;
    i = slash + 1;
  }
}

// Values are appended as wildcards match, so a failed match may leave some behind; Find passes
// null, and Serve asks for values just for a route already known to match.
bool MatchPath(const Route& route, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t i = 0;
  for (; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    // At least one segment must remain, even an empty one: "/static/" splits into "static" and ""
    // and matches, while "/static" does not.
    if (s.kind == Segment::Rest) return i < segs.size();
    if (i >= segs.size()) return false;
    if (s.kind == Segment::Literal) {
      if (segs[i] != s.text) return false;
    } else {
      if (segs[i].empty()) return false;
      if (values) values->emplace_back(s.text, segs[i]);
    }
  }
  return i == segs.size();
}

bool MatchMethod(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

}  // namespace

struct Router::Impl {
  uint64_t defaultBodyLimit;
  std::vector<Route> routes;

  struct Found {
    // Points into routes, so it holds until the next Handle, whose push_back may move the
    // elements.
    const Route* route = nullptr;
    // Methods that would have matched this path; the set drops duplicates and sorts the names for
    // the Allow field.
    std::set<std::string> allow;
  };

  // Scans the whole table and keeps the most specific match. Handle has refused Equivalent and
  // Overlaps pairs, so of two routes matching one request one lies inside the other, and the
  // result does not depend on registration order.
  Found Find(std::string_view method, const std::vector<std::string>& segs) const {
    Found found;
    for (const Route& route : routes) {
      if (!MatchPath(route, segs, nullptr)) continue;
      if (MatchMethod(route, method)) {
        if (found.route == nullptr || RouteRelation(route, *found.route) == Relation::MoreSpecific) found.route = &route;
      } else {
        // Never empty here, since a route without a method matches every method.
        found.allow.insert(route.method);
        if (route.method == "GET") found.allow.insert("HEAD");
      }
    }
    return found;
  }
};

Router::Router(uint64_t defaultBodyLimit) : impl_(std::make_unique<Impl>()) {
  impl_->defaultBodyLimit = defaultBodyLimit;
}
Router::~Router() = default;

// Checks the new pattern against all registered ones before it stores anything, so a refused
// pattern leaves the table as it was. Disjoint, MoreSpecific and MoreGeneral pairs may stand
// together.
core::Error Router::Handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto route = ParsePattern(pattern);
  if (!route.ok()) return route.error();
  for (const Route& other : impl_->routes) {
    Relation rel = RouteRelation(*route, other);
    if (rel == Relation::Equivalent || rel == Relation::Overlaps) {
      return core::Error::New("httpserver: pattern \"" + std::string(pattern) + "\" conflicts with pattern \"" +
                              other.pattern + "\": " +
                              (rel == Relation::Equivalent ? "they match the same requests"
                                                           : "they overlap and neither is more specific"));
    }
  }
  route->handler = std::move(handler);
  route->options = options;
  impl_->routes.push_back(std::move(*route));
  return {};
}

// Looks the path up as given, without the cleaning or redirects of Serve; "" means no route or a
// path that cannot be split.
std::string Router::Match(std::string_view method, std::string_view rawPath) const {
  auto segs = SplitPath(rawPath);
  if (!segs) return "";
  auto found = impl_->Find(method, *segs);
  return found.route ? found.route->pattern : "";
}

// Must be true only when Serve would go straight to the route's handler, so an unclean path, which
// Serve redirects, and a path without a route give false.
bool Router::RunsInline(const Request& r) const {
  const std::string& raw = r.RawPath();
  if (CleanPath(raw) != raw) return false;
  auto segs = SplitPath(raw);
  if (!segs) return false;
  auto found = impl_->Find(r.Method(), *segs);
  return found.route != nullptr && found.route->options.nonBlocking;
}

// The order matters: an unclean path is redirected before any lookup, then a route is sought, then
// the subtree redirect is tried before 405 and 404.
void Router::Serve(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.RawPath();
  auto withQuery = [&](std::string path) {
    if (!r.RawQuery().empty()) path += "?" + r.RawQuery();
    return path;
  };
  if (r.Method() != "CONNECT" && raw != "*") {
    std::string clean = CleanPath(raw);
    if (clean != raw) {
      Redirect(w, withQuery(clean), 301);
      return;
    }
  }
  auto segs = SplitPath(raw);
  if (!segs) {
    WriteText(w, 400, "400 Bad Request");
    return;
  }
  auto found = impl_->Find(r.Method(), *segs);
  if (found.route == nullptr) {
    // "/static" when only "/static/" exists: send the client to the subtree.
    auto slashed = SplitPath(raw + "/");
    if (slashed) {
      auto below = impl_->Find(r.Method(), *slashed);
      // Equal sizes mean that Rest stands for the very segment the added slash made: "/static/"
      // splits into two and its pattern has two.
      if (below.route && below.route->segments.back().kind == Segment::Rest &&
          below.route->segments.size() == slashed->size()) {
        Redirect(w, withQuery(raw + "/"), 301);
        return;
      }
    }
    if (!found.allow.empty()) {
      std::string allow;
      for (const auto& m : found.allow) allow += (allow.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", allow);
      WriteText(w, 405, "Method Not Allowed");
      return;
    }
    WriteText(w, 404, "404 page not found");
    return;
  }
  const Route& route = *found.route;
  // MatchPath only appends, so values from an earlier routing of this request must go first.
  r.impl().pathValues.clear();
  MatchPath(route, *segs, &r.impl().pathValues);
  r.impl().pattern = route.pattern;
  r.LimitBody(route.options.bodyLimit.value_or(impl_->defaultBodyLimit));
  route.handler(w, r);
}

// Holds a bare pointer to this router, which must outlive the handler.
Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace varnel::httpserver
