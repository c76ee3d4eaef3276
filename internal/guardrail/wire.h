// A guardrail report as the ManagerService records carry it: the verdict as its text, each finding
// with its evidence rows as "source: detail" texts (the observation time is not sent), each caveat
// as its source and detail; the intent is not sent.
#pragma once

#include "api/rpc/manager.pb.h"
#include "internal/guardrail/guardrail.h"

namespace varnel::guardrail {

rpc::v1::GuardrailFinding ToWire(const Finding& finding);
rpc::v1::GuardrailCaveat CaveatToWire(const Evidence& caveat);

// Fills verdict and findings, and the caveats unless with_caveats is false (the join-approval
// preflight sends none).
template <class Response>
void RenderReport(const Report& report, Response* response, bool with_caveats = true) {
  response->set_verdict(report.Verdict);
  for (const auto& f : report.Findings) *response->add_findings() = ToWire(f);
  if constexpr (requires { response->add_caveats(); }) {
    if (with_caveats) {
      for (const auto& c : report.Caveats) *response->add_caveats() = CaveatToWire(c);
    }
  }
}

}  // namespace varnel::guardrail
