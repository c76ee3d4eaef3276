/*
 * Copies field by field into new protobuf messages returned by value, which RenderReport in wire.h
 * assigns to the entries it appends to a response.
 */
#include "internal/guardrail/wire.h"

namespace varnel::guardrail {

rpc::v1::GuardrailFinding ToWire(const Finding& finding) {
  rpc::v1::GuardrailFinding out;
  out.set_rule(finding.Rule);
  out.set_detail(finding.Detail);
  for (const auto& e : finding.Evidence) out.add_evidence(e.Source + ": " + e.Detail);
  return out;
}

rpc::v1::GuardrailCaveat CaveatToWire(const Evidence& caveat) {
  rpc::v1::GuardrailCaveat out;
  out.set_rule(caveat.Source);
  out.set_detail(caveat.Detail);
  return out;
}

}  // namespace varnel::guardrail
