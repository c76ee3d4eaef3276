// The planner's state between its steps (package-internal): decide.cpp makes the decisions on the
// loaded files, the serving pair, the node identity and keeperd's address; writes.cpp plans the
// per-file writes; report.cpp prints and applies.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/commonconfig/commonconfig.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/hostinstall/hostinstall.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::hostinstall {

inline constexpr char kNotShown[] = "(not shown)";

struct Plan::State {
  Options opts;
  std::vector<Action> acts;
  std::vector<std::function<core::Error()>> writes;
  std::set<std::string> blocked;

  std::string short_;
  std::string hostname;
  commonconfig::Config common;
  nodeconfig::Config managerOwn, managerCfg;
  tallydconfig::Config tallydOwn, tallydCfg;
  frontendconfig::Config frontOwn, frontCfg;
  ferrydconfig::Config restOwn, restCfg;

  std::string pendingCert, pendingKey;
  bool pendingTLSDir = false;
  // The internal-socket token to write into each file, when the pairing gives it one.
  std::optional<std::string> tallydToken, keeperdToken;

  std::string NodeID;
  std::string RPCAddr;
  bool CertExists = false;
  hostcert::Info Cert;

  // The joined paths.
  std::string commonPath, keeperdPath, tallydPath, frontendPath, ferrydPath, joinPath, tokenPath, certPath, keyPath;

  void Add(std::string_view kind, const std::string& path, std::string field, std::string value,
           std::string reason) {
    acts.push_back(Action{std::string(kind), path, std::move(field), std::move(value), std::move(reason)});
  }
  bool Blocked(const std::string& path) const { return blocked.count(path) > 0; }
  bool PairUsable() const { return CertExists || pendingTLSDir; }
  core::Result<std::string> Token() const { return opts.TokenSource ? opts.TokenSource() : GenerateToken(); }
};

// decide.cpp
void resolveHostNames(Plan::State& s);
void loadConfigs(Plan::State& s);
core::Error planTLS(Plan::State& s);
void planIdentity(Plan::State& s);
void planRPCAddr(Plan::State& s);
bool standalone(const Plan::State& s);
bool isLoopbackHostPort(std::string_view address);

// writes.cpp
void planWrites(Plan::State& s);

}  // namespace varnel::hostinstall
