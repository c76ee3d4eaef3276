// The Cell path trace page: one question in the query string (so an answer can be bookmarked),
// checked here before keeperd works it out from configuration and observations. Nothing is sent to
// the destination.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <cctype>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// The question as text, kept so the form can be filled in again after an error. The port stays a
// string until the handler parses it.
struct traceQuestion {
  std::string cellID, destination, protocol, port;
  bool asked = false;
};

// Trims the fields and notes whether anything was asked at all, which separates a first visit from
// an incomplete question.
traceQuestion readQuestion(httpserver::Request& r) {
  const auto& q = r.Query();
  traceQuestion t;
  t.cellID = std::string(core::TrimSpace(q.Get("cell_id")));
  t.destination = std::string(core::TrimSpace(q.Get("destination")));
  t.port = std::string(core::TrimSpace(q.Get("port")));
  // Whitespace is dropped and letters are lowered, so " TcP " becomes "tcp" and matches an option
  // value. The unsigned char matters: isspace and tolower are undefined for negative values.
  for (unsigned char c : q.Get("protocol")) {
    if (std::isspace(c)) continue;
    t.protocol.push_back(static_cast<char>(std::tolower(c)));
  }
  // One filled field is enough: "?protocol=TCP" counts as asked and so gets the message about the
  // missing Cell.
  t.asked = !t.cellID.empty() || !t.destination.empty() || !t.protocol.empty() || !t.port.empty();
  return t;
}

// Draws the form first, with the question put back into it, and then either the error, the result
// or neither.
void fillTrace(ctemplate::TemplateDictionary* d, const std::vector<VMView>& vms, const traceQuestion& t,
               const std::string& error, const std::optional<pathTraceView>& result) {
  // With no VMs to choose from, a text field takes the place of the list, so an id can still be
  // typed.
  if (vms.empty()) {
    d->SetValueAndShowSection("CELL_ID", t.cellID, "CELL_TEXT");
  } else {
    auto* sel = d->AddSectionDictionary("CELL_SELECT");
    for (const auto& vm : vms) {
      auto* o = sel->AddSectionDictionary("CELL");
      o->SetValue("ID", vm.ID);
      o->SetValue("LABEL", vm.Name + " (" + vm.ID + ") \u00b7 " + vm.NodeID);
      if (vm.ID == t.cellID) o->ShowSection("SELECTED");
    }
  }
  d->SetValue("DESTINATION", t.destination);
  d->SetValue("PORT", t.port);
  // A protocol outside these four selects no option here, but the handler still sends it to
  // keeperd as it was read.
  for (auto [value, label] : {std::pair{"", "Unspecified"}, std::pair{"tcp", "TCP"}, std::pair{"udp", "UDP"},
                              std::pair{"icmp", "ICMP"}}) {
    auto* o = d->AddSectionDictionary("PROTOCOL");
    o->SetValue("VALUE", value);
    o->SetValue("LABEL", label);
    if (t.protocol == value) o->ShowSection("SELECTED");
  }
  if (!error.empty()) {
    d->SetValueAndShowSection("ERROR", error, "HAS_ERROR");
    return;
  }
  // Neither an error nor a result means that nothing has been asked yet.
  if (!result) return;
  auto* res = d->AddSectionDictionary("RESULT");
  const pathTraceView& v = *result;
  res->SetValue("CELL_NAME", v.Cell.Name.empty() ? v.Cell.ID : v.Cell.Name);
  res->SetValue("DESTINATION", t.destination);
  res->SetValue("STATUS", v.Status);
  res->SetValue("STATUS_CLASS", v.StatusClass);
  res->SetValue("SUMMARY", v.Summary);
  res->SetValue("OWNER", v.Cell.NodeID);
  if (!v.Network.ID.empty())
    res->SetValueAndShowSection("NETWORK", core::NameWithID(v.Network.Name, v.Network.ID), "HAS_NETWORK");
  if (v.Steps.empty()) res->ShowSection("NO_STEPS");
  for (const auto& s : v.Steps) {
    auto* row = res->AddSectionDictionary("STEP");
    row->SetValue("STAGE", s.Stage);
    row->SetValue("STATUS", s.Status);
    row->SetValue("STATUS_CLASS", s.StatusClass);
    row->SetValue("SUMMARY", s.Summary);
    row->SetValue("EVIDENCE", s.Evidence);
    row->SetValue("EXPLANATION", s.Explanation);
  }
}

}  // namespace

// Loads the VM list, checks the question, asks keeperd only when the checks pass, and renders the
// same page for each outcome.
void Server::handleTracePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // 1. The VMs this Comb's replica knows; jails are not traced.
  auto [vms, listError] = currentVMs(r.Context(), "id", "asc");
  // 2-3. The question, then the front end's own checks in order.
  const traceQuestion t = readQuestion(r);
  // A failed VM list fills the error first, and that alone holds back the trace.
  std::string error = listError;
  std::optional<pathTraceView> result;
  if (t.asked && error.empty()) {
    // Parsed before the checks but reported last, so a blank Cell with port 99999 gets the message
    // about the Cell. A blank port is accepted and goes out as unset.
    std::optional<uint32_t> port = parseTracePort(t.port);
    if (t.cellID.empty()) {
      error = "Choose a Cell to trace.";
    } else if (t.destination.empty()) {
      error = "Enter a destination host or IPv4 address.";
    } else if (!port) {
      error = "Destination port must be a number from 1 to 65535.";
    } else {
      // 4.
      api::TraceCellPathRequest req;
      req.set_cell_id(t.cellID);
      req.set_destination(t.destination);
      req.set_protocol(t.protocol);
      req.set_port(*port);
      // A missing client becomes a failed result, so the branches below handle it like a failed
      // call.
      core::Result<api::TraceCellPathResponse> answer =
          deps_.client ? deps_.client->TraceCellPath(r.Context(), req)
                       : core::Result<api::TraceCellPathResponse>(core::Error::New("keeperd client is not configured"));
      if (!answer.ok()) {
        // An empty message needs words of its own, because an empty error string means success to
        // fillTrace.
        error = answer.error().message().empty() ? "The path trace returned no result." : answer.error().message();
      } else if (!answer->error().empty()) {
        error = answer->error();
      } else {
        // The result is set only while the error is empty, so the page never has both.
        result = fromRPCPathTrace(&*answer);
      }
    }
  }
  // 5.
  pageData data;
  data.ActivePage = "trace";
  data.Header = pageHeader("Cell Path Trace",
                           "Explains the first known blocker or evidence gap between a VM Cell and a destination. "
                           "Read-only: no packets are sent.");
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  // The closure owns its data: the list, error and result are moved in, and the const question is
  // copied.
  data.Fill = [vms = std::move(vms), t, error = std::move(error),
               result = std::move(result)](ctemplate::TemplateDictionary* d) { fillTrace(d, vms, t, error, result); };
  render(w, "update/trace_page.tpl", data);
}

}  // namespace varnel::frontend
