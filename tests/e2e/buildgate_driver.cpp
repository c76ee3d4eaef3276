// Prints the build gate's report for this Comb as one JSON object: the installed directories,
// with the node id from the first argument.
#include <iostream>

#include <nlohmann/json.hpp>

#include "internal/buildgate/buildgate.h"

int main(int argc, char** argv) {
  using namespace varnel;
  core::PosixRunner runner;
  buildgate::Report r = buildgate::Confirm(core::Context::Background(), runner, argc > 1 ? argv[1] : "",
                                           {buildgate::kDefaultLibexecDir, buildgate::kDefaultLogDir});
  nlohmann::ordered_json out = {{"node_id", r.NodeID}, {"services", nlohmann::ordered_json::array()}};
  for (const auto& s : r.services) {
    out["services"].push_back({{"name", s.Name},
                               {"status", s.Status},
                               {"on_disk", s.OnDisk},
                               {"running", s.Running},
                               {"reason", s.Reason},
                               {"detail", s.Detail},
                               {"evidence_error", s.EvidenceErr.message()}});
  }
  std::cout << out.dump() << "\n";
  return 0;
}
