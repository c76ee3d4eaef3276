// A VM's serial log: the page and the fragment it polls, both read from the Comb that runs the VM,
// whichever Comb serves the page.
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Shown in the error's place when the owner answers without an error but has no log available.
constexpr char kNoSerialLogYet[] =
    "this VM has no captured serial log yet (not yet reconciled, or created before serial logging existed)";

// Fills the one template that the full page includes and the polled fragment sends alone, so both
// show the same thing. Error and log exclude each other: with an error, content and truncated are
// ignored.
void fillSerialLogContent(ctemplate::TemplateDictionary* d, const std::string& content, bool truncated,
                          const std::string& error) {
  if (!error.empty()) {
    d->SetValueAndShowSection("ERROR", error, "SERIAL_ERROR");
    return;
  }
  // Adding the section's dictionary is what makes it show, so a log that exists but is still empty
  // shows as an empty log rather than as nothing.
  auto* log = d->AddSectionDictionary("SERIAL_LOG");
  if (truncated) log->ShowSection("TRUNCATED");
  log->SetValue("CONTENT", content);
}

}  // namespace

core::Result<api::GetVMSerialLogResponse> Server::serialLogForVM(const core::Context& ctx, const std::string& id) {
  // Reading changes nothing, so an owner that cannot be told apart falls back to this Comb, whose
  // keeperd names the owner in its refusal.
  vmOwner owner = lookupVMOwner(ctx, id);
  // The address is set only for another Comb's keeperd, and only when there is a peer client, so
  // vmPeers is not null here.
  if (!owner.address.empty()) return deps_.vmPeers->GetVMSerialLog(ctx, owner.address, id);
  if (!deps_.client) return core::Error::New("keeperd client is not configured");
  api::GetVMSerialLogRequest req;
  req.set_id(id);
  return deps_.client->GetVMSerialLog(ctx, req);
}

// Folds three kinds of failure into one text, in order: the call's own error, keeperd's in-band
// error, then no log available. The first check must come first, since the answer may be read only
// after a successful call.
Server::serialLogResult Server::resolveSerialLog(const core::Context& ctx, const std::string& id) {
  auto answer = serialLogForVM(ctx, id);
  if (!answer.ok()) return {"", false, answer.error().message()};
  if (!answer->error().empty()) return {"", false, answer->error()};
  if (!answer->available()) return {"", false, kNoSerialLogYet};
  return {answer->content(), answer->truncated(), ""};
}

void Server::handleSerialLogPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  std::string name;
  // The name serves the subtitle alone. If this lookup fails it stays empty and the log is still
  // read and shown.
  if (deps_.client) {
    api::GetVMRequest req;
    req.set_id(id);
    auto vm = deps_.client->GetVM(r.Context(), req);
    if (vm.ok() && vm->found()) name = vm->vm().name();
  }
  serialLogResult log = resolveSerialLog(r.Context(), id);
  pageData data;
  // Set before the shell fill, which builds the navigation from it.
  data.ActivePage = "vms";
  withAuthFieldsFrom(r, nullptr, nullptr, data);
  data.Header = pageHeader("Serial Log", vmSubtitle(name, id),
                           {{"<a class=\"btn btn-secondary\" href=\"/vms\">Back to VMs</a>"}});
  // Captures the locals by reference, which holds because render runs it before this function
  // returns.
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    d->SetValue("ID_PATH", pathSegment(id));
    auto* content = d->AddIncludeDictionary("SERIAL_LOG_CONTENT");
    content->SetFilename("vmdetail/serial_log_content.tpl");
    fillSerialLogContent(content, log.content, log.truncated, log.error);
  };
  render(w, "vmdetail/serial_log_page.tpl", data);
}

void Server::handleSerialLogContent(httpserver::ResponseWriter& w, httpserver::Request& r) {
  serialLogResult log = resolveSerialLog(r.Context(), r.PathValue("id"));
  // Has to be set before writeFragment, which sends the answer.
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "vmdetail/serial_log_content.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillSerialLogContent(d, log.content, log.truncated, log.error);
  });
}

}  // namespace varnel::frontend
