// The settings area: the full page at /machine and its six section pages, all from one view model.
#include <ctemplate/template_dictionary.h>

#include "internal/frontend/server.h"
#include "internal/frontend/settings_fill.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace {

using Dict = ctemplate::TemplateDictionary;

constexpr char kSubtitle[] = "This node's own local settings - not replicated to other cluster members.";

// The page title of each section page, in the order of machineSections.
const char* sectionPageTitle(const std::string& slug) {
  if (slug == "operations") return "Machine: Operations";
  if (slug == "networking") return "Machine: Networking";
  if (slug == "workloads") return "Machine: Storage and Provisioning";
  if (slug == "cluster") return "Machine: Colony Membership and Peers";
  if (slug == "security") return "Machine: TLS and Security";
  if (slug == "exposure") return "Machine: Service Exposure";
  // An unknown slug gives null, which renderMachinePage answers with a 404. A section added to
  // machineSections also needs a title here, a branch in fillSection, a template named by
  // sectionFile and a handler.
  return nullptr;
}

// Adds one use of file under the include marker name. The parent dictionary owns the result, so
// callers must not delete it. An included template does not inherit the parent's values, so a
// panel must be given whatever it shows.
Dict* include(Dict* parent, const char* name, const std::string& file) {
  auto* d = parent->AddIncludeDictionary(name);
  d->SetFilename(file);
  return d;
}

Dict* panel(Dict* section, const char* name, const std::string& define) {
  return include(section, name, settingsPanelFile(define));
}

// One section's panels. full: the section stands on the full page (anchors, links of its own).
void fillSection(Dict* s, const std::string& slug, const machinePageView& v, bool canAdmin, bool full) {
  // Many panels show the same node configuration, so one failed read puts NodeConfigFormError in
  // each of them. A slug with no branch below adds no panel.
  const auto& nc = v.NodeConfig;
  if (full) s->ShowSection("FULL");
  if (canAdmin) s->ShowSection("ADMIN");
  if (slug == "operations") {
    fillNodeServicesPanel(panel(s, "NODE_SERVICES_PANEL", "node_services_panel"), v.NodeServices, v.ServiceFormError,
                          "", canAdmin);
    // This panel is given four configurations but only the node configuration's error; read
    // failures of the other three are shown by their own panels in the security section.
    fillKeeperdBindPanel(panel(s, "KEEPERD_BIND_PANEL", "keeperd_bind_panel"), nc, v.FrontendConfig, v.FerrydConfig,
                         v.TallydConfig, v.NodeConfigFormError, "", canAdmin);
    fillNodeConfigPanel(panel(s, "ASSUMPTION_TUNING_PANEL", "assumption_tuning_panel"), nc, v.NodeConfigFormError,
                        canAdmin);
    fillNodeConfigPanel(panel(s, "PULSEKITE_PANEL", "pulsekite_panel"), nc, v.NodeConfigFormError, canAdmin);
  } else if (slug == "networking") {
    fillNodeConfigPanel(panel(s, "NODECONFIG_PANEL", "nodeconfig_panel"), nc, v.NodeConfigFormError, canAdmin);
    fillMachineVMsPanel(panel(s, "MACHINE_VMS_PANEL", "machine_vms_panel"), v.MachineVMs, v.MachineFirewallError);
  } else if (slug == "workloads") {
    // These four differ only in include name and define, so one loop fills them from the same
    // configuration and error.
    for (auto [name, define] : {std::pair{"RESOURCE_SCOPE_PANEL", "resource_scope_panel"},
                                std::pair{"BHYVE_CONFIG_PANEL", "bhyve_config_panel"},
                                std::pair{"JAIL_PROVISIONING_PANEL", "jail_provisioning_panel"},
                                std::pair{"HAST_PANEL", "hast_panel"}})
      fillNodeConfigPanel(panel(s, name, define), nc, v.NodeConfigFormError, canAdmin);
    fillQuotaPanel(panel(s, "QUOTA_PANEL", "quota_panel"), "", "");
  } else if (slug == "cluster") {
    fillNodeConfigPanel(panel(s, "PEER_FORWARDING_PANEL", "peer_forwarding_panel"), nc, v.NodeConfigFormError,
                        canAdmin);
    // Joining is offered to admins only; for anyone else the join panels are not added, and the
    // section shows just peer forwarding.
    if (canAdmin) fillMachineJoinPanels(s, v, full);
  } else if (slug == "security") {
    fillNodeConfigPanel(panel(s, "TLS_PANEL", "tls_panel"), nc, v.NodeConfigFormError, canAdmin);
    // The advice texts take no values, so they are included with empty dictionaries.
    include(s, "ORIGIN_CA_ADVICE", settingsPanelFile("origin_ca_advice"));
    fillCertificatePanel(panel(s, "ORIGIN_CA_PANEL", "origin_ca_panel"), nc, v.OriginCertificates, v.OriginCAError,
                         "", canAdmin);
    include(s, "ACME_ADVICE", settingsPanelFile("acme_advice"));
    fillCertificatePanel(panel(s, "ACME_PANEL", "acme_panel"), nc, v.LetsEncryptCertificates, v.ACMEError, "",
                         canAdmin);
    fillNodeConfigPanel(panel(s, "INTERNAL_SECURITY_PANEL", "internal_security_panel"), nc, v.NodeConfigFormError,
                        canAdmin);
    fillFrontendConfigPanel(panel(s, "FRONTEND_CONFIG_PANEL", "frontend_config_panel"), v.FrontendConfig, nc,
                            v.FrontendConfigFormError, canAdmin);
    fillFerrydConfigPanel(panel(s, "FERRYD_CONFIG_PANEL", "ferryd_config_panel"), v.FerrydConfig, nc,
                          v.FerrydConfigFormError, canAdmin);
    fillTallydConfigPanel(panel(s, "TALLYD_CONFIG_PANEL", "tallyd_config_panel"), v.TallydConfig,
                          v.TallydConfigFormError, "", "", canAdmin);
  } else if (slug == "exposure") {
    // Exactly one of the two is shown, so the template needs no case for neither.
    s->ShowSection(v.CloudflareConfigured ? "CLOUDFLARE_CONFIGURED" : "CLOUDFLARE_NOT_CONFIGURED");
    fillNodeConfigPanel(panel(s, "CLOUDFLARE_CONFIG_PANEL", "cloudflare_config_panel"), nc, v.NodeConfigFormError,
                        canAdmin);
  }
}

// For example, cluster gives settings/section_cluster.tpl, so a slug must stay usable as part of a
// file name.
std::string sectionFile(const std::string& slug) { return "settings/section_" + slug + ".tpl"; }

}  // namespace

const std::vector<machineSection>& machineSections() {
  // Built once on first use and then shared, so returned references stay valid. The order here is
  // the order of the page's links and of the navigation. Each Slug is also a key: it picks the
  // title, the branch in fillSection and the template file, and in upper case it names the
  // include, so a changed slug must change in all of these.
  static const std::vector<machineSection> sections = {
      {"operations", "Operations"},
      {"networking", "Networking"},
      {"workloads", "Storage and provisioning"},
      {"cluster", "Colony membership and peers"},
      {"security", "TLS and security"},
      {"exposure", "Service exposure"},
  };
  return sections;
}

// Gathers what all the sections need, even when only one will be rendered. A failed read does not
// stop the page: its text goes into the view beside the data, for the panel to show.
machinePageView Server::machinePageData(httpserver::Request& r) {
  machinePageView v;
  // One call after another, in this order, each failure kept in its own panel.
  std::string localNodeID = currentLocalNodeID(r.Context());
  std::tie(v.NodeConfig, v.NodeConfigFormError) = currentNodeConfig(r);
  std::tie(v.FrontendConfig, v.FrontendConfigFormError) = currentFrontendConfig(r);
  std::tie(v.FerrydConfig, v.FerrydConfigFormError) = currentFerrydConfig(r);
  std::tie(v.TallydConfig, v.TallydConfigFormError) = currentTallydConfig(r);
  // Needs localNodeID, so that call comes first. The error is kept aside until it has been through
  // tallydRestartingNotice.
  auto [vms, vmErr] = currentMachineVMs(r, localNodeID);
  v.MachineVMs = std::move(vms);
  // Exposure reads "not configured" when HostStats fails: the section's steps say what to do.
  v.CloudflareConfigured = currentCloudflareStatus(r).first;
  auto [services, serviceErr] = currentNodeServices(r);
  v.NodeServices = std::move(services);
  std::tie(v.OriginCertificates, v.OriginCAError) = currentOriginCertificates(r);
  std::tie(v.LetsEncryptCertificates, v.ACMEError) = currentLetsEncryptCertificates(r);
  // A conversion to a joiner restarts tallyd under the page: such failures are worded as a restart
  // notice before they are shown.
  v.MachineFirewallError = tallydRestartingNotice(vmErr);
  v.ServiceFormError = tallydRestartingNotice(serviceErr);
  // Colony membership: the join window judged against this moment, this Comb's own join request
  // and the outcomes the join actions carried back in the query.
  v.JoinColonyWindow = currentColonyJoinWindow(r, joinClock::now());
  v.JoinWindowNotice = r.Query().Get("join_window_notice");
  v.JoinColonyResult = currentJoinColonyResult(r);
  v.JoinCancelError = r.Query().Get("join_cancel_error");
  std::tie(v.ConvertJoinerResult, v.ConvertJoinerFormError) = currentConvertJoinerResult(r);
  return v;
}

// Renders both shapes: an empty slug gives the full page with all sections, any other known slug
// one section with the navigation.
void Server::renderMachinePage(httpserver::ResponseWriter& w, httpserver::Request& r, const machinePageView& view,
                               const std::string& slug) {
  const char* sectionTitle = slug.empty() ? "Machine Configuration" : sectionPageTitle(slug);
  // Refused before anything is rendered, so the 404 is the whole answer.
  if (!sectionTitle) return httpserver::WriteText(w, 404, "404 page not found");
  pageData data;
  data.ActivePage = "machine";
  withAuthFields(r, data);
  data.Header = pageHeader(sectionTitle, kSubtitle);
  // Read after withAuthFields has been given data; earlier it would hold only the initial value.
  const bool canAdmin = data.CanAdmin;
  // Captures the arguments and canAdmin by reference, so it must run inside render, before this
  // function returns.
  data.Fill = [&](Dict* d) {
    if (slug.empty()) {
      for (const auto& s : machineSections()) {
        // Two lists of the template get the same slug and title for every section.
        for (const char* list : {"ANCHOR", "SECTION_LINK"}) {
          auto* a = d->AddSectionDictionary(list);
          a->SetValue("SLUG", s.Slug);
          a->SetValue("TITLE", s.Title);
        }
        std::string name = "SECTION_" + s.Slug;
        // The slug operations becomes SECTION_OPERATIONS. The cast to unsigned char is needed
        // because toupper is undefined for negative char values.
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fillSection(include(d, name.c_str(), sectionFile(s.Slug)), s.Slug, view, canAdmin, true);
      }
      return;
    }
    auto* nav = include(d, "MACHINE_SECTION_NAV", settingsPanelFile("machine_section_nav"));
    for (const auto& s : machineSections()) {
      auto* link = nav->AddSectionDictionary("LINK");
      link->SetValue("SLUG", s.Slug);
      link->SetValue("TITLE", s.Title);
      if (s.Slug == slug) link->ShowSection("CURRENT");
    }
    fillSection(include(d, "SECTION", sectionFile(slug)), slug, view, canAdmin, false);
  };
  render(w, slug.empty() ? "settings/machine_page.tpl" : "settings/machine_section_page.tpl", data);
}

void Server::handleMachinePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderMachinePage(w, r, machinePageData(r), "");
}

// Defines one handler per section page. Each loads the same view as the full page, then names its
// section twice: in the view, and as the slug that renderMachinePage selects by. The slug must be
// one that sectionPageTitle knows, or the page answers 404.
#define VARNEL_MACHINE_SECTION_PAGE(Method, slug)                                 \
  void Server::Method(httpserver::ResponseWriter& w, httpserver::Request& r) {    \
    auto view = machinePageData(r);                                               \
    view.ActiveMachineSection = slug;                                             \
    renderMachinePage(w, r, view, slug);                                          \
  }
VARNEL_MACHINE_SECTION_PAGE(handleMachineOperationsPage, "operations")
VARNEL_MACHINE_SECTION_PAGE(handleMachineNetworkingPage, "networking")
VARNEL_MACHINE_SECTION_PAGE(handleMachineWorkloadsPage, "workloads")
VARNEL_MACHINE_SECTION_PAGE(handleMachineClusterPage, "cluster")
VARNEL_MACHINE_SECTION_PAGE(handleMachineSecurityPage, "security")
VARNEL_MACHINE_SECTION_PAGE(handleMachineExposurePage, "exposure")
#undef VARNEL_MACHINE_SECTION_PAGE

}  // namespace varnel::frontend
