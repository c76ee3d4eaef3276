// How the settings panels' views become template dictionaries: one filler per panel, shared by the
// panel fragments and the settings pages that embed them. Pure; ctemplate's types stay here.
#pragma once

#include <string>
#include <vector>

#include "internal/frontend/settings.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace varnel::frontend {

// The file of a settings panel's define: "settings/<panel>.tpl".
std::string settingsPanelFile(const std::string& panel);

// Each filler sets the panel's error line (ERROR, or NO_ERROR when empty), ADMIN or READONLY, and
// the values and sections the panel's template reads.
void fillNodeConfigPanel(ctemplate::TemplateDictionary* d, const nodeConfigView& nc, const std::string& error,
                         bool canAdmin);
void fillKeeperdBindPanel(ctemplate::TemplateDictionary* d, const nodeConfigView& nc, const frontendConfigView& fe,
                          const ferrydConfigView& fy, const tallydConfigView& td, const std::string& error,
                          const std::string& notice, bool canAdmin);
void fillFrontendConfigPanel(ctemplate::TemplateDictionary* d, const frontendConfigView& fe,
                             const nodeConfigView& nc, const std::string& error, bool canAdmin);
void fillFerrydConfigPanel(ctemplate::TemplateDictionary* d, const ferrydConfigView& fy, const nodeConfigView& nc,
                           const std::string& error, bool canAdmin);
void fillTallydConfigPanel(ctemplate::TemplateDictionary* d, const tallydConfigView& td,
                           const std::string& formError, const std::string& voterError,
                           const std::string& voterOK, bool canAdmin);
void fillCertificatePanel(ctemplate::TemplateDictionary* d, const nodeConfigView& nc,
                          const std::vector<originCertificateView>& certs, const std::string& error,
                          const std::string& notice, bool canAdmin);
void fillNodeServicesPanel(ctemplate::TemplateDictionary* d, const std::vector<nodeServiceView>& services,
                           const std::string& error, const std::string& notice, bool canAdmin);
void fillMachineVMsPanel(ctemplate::TemplateDictionary* d, const std::vector<VMView>& vms, const std::string& error);
void fillQuotaPanel(ctemplate::TemplateDictionary* d, const std::string& error, const std::string& success);

// The settings panels' error chaining: the action's error, then
// "; additionally failed to refresh: " and the re-read's error; either alone.
std::string withSettingsRefreshError(const std::string& actionError, const std::string& refreshError);

}  // namespace varnel::frontend
