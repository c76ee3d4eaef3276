// What the template set offers the Server's files; ctemplate's headers stay in templates.cpp and
// the files that fill dictionaries.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/frontend/server.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace varnel::frontend {

namespace tpl {
// Parses every embedded template. Error: "template <name> does not parse".
core::Result<std::unique_ptr<Server::Templates>> Parse();
void FillGauge(ctemplate::TemplateDictionary* d, const gaugeView& g);
void FillCopyButton(ctemplate::TemplateDictionary* d, const copyButtonData& c);
}  // namespace tpl

// Expands one template file with a dictionary the caller fills.
core::Result<std::string> renderFragment(Server::Templates& t, const std::string& file,
                                         const std::function<void(ctemplate::TemplateDictionary*)>& fill);

}  // namespace varnel::frontend
