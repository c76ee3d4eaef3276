// What the reconciler's process tests share: a Colony of simulated Combs, each with tallyd (the
// first leads, the others join it as voters) and keeperd with bhyve and a one-second pass, and
// polls of a Cell's record through ManagerService.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {

inline constexpr char kReconcileBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";

class ReconcileLabTest : public KeeperdLabTest {
 protected:
  using KeeperdLabTest::Await;  // tallyd's Status
  // extra is merged into every Comb's keeperd.json.
  void StartColony(const std::vector<std::string>& combs, const json& extra = json::object()) {
    StartLab(combs);
    for (size_t i = 0; i < combs.size(); ++i) {
      Configure(combs[i], i == 0 ? json::object() : json{{"await_join", true}});
    }
    for (const auto& c : combs) tallyds_.push_back(Start(c));
    Await(combs[0], [](const json& s) { return s.value("is_leader", false); });
    for (size_t i = 1; i < combs.size(); ++i) {
      json added = Tallyd(combs[0], "AddVoter", {{"id", combs[i]}, {"address", Bind(combs[i])}});
      ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    }
    for (const auto& c : combs) {
      Await(c, [&](const json& s) { return s.value("leader_id", "") == combs[0] && s["servers"].size() == combs.size(); });
      ASSERT_TRUE(lab_->WriteFile(c, kReconcileBootROM, "rom", "0644"));
      json cfg = {{"peer_tls", false}, {"bhyve_bootrom", kReconcileBootROM}, {"reconcile_interval", 1000000000},
                  {"disk_size_mb", 64}};
      cfg.update(extra);
      ConfigureKeeperd(c, cfg);
      keeperds_[c] = StartKeeperd(c);
    }
  }
  json R(const std::string& comb, const std::string& method, const json& req = json::object()) {
    json r = Call(comb, "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << " on " << comb << ": " << r.dump();
    return r["response"];
  }
  // Polls Get<kind> ("VM" or "Jail") until pred holds of the record (or, once it is gone, of null).
  template <class Pred>
  json Await(const std::string& comb, const std::string& kind, const std::string& id, Pred pred, const char* what) {
    json rec;
    const std::string key = kind == "VM" ? "vm" : "jail";
    for (Patience p; p.More();) {
      json got = R(comb, "Get" + kind, {{"id", id}});
      rec = got.value("found", false) ? got[key] : json();
      if (pred(rec)) return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << id << " never became " << what << ": " << rec.dump() << "\nkeeperd log:\n"
                  << keeperds_[comb]->Log();
    return rec;
  }
  static bool Phase(const json& rec, const std::string& phase) {
    return !rec.is_null() && rec.value("phase", "") == phase;
  }

  std::vector<std::unique_ptr<Daemon>> tallyds_;
  std::map<std::string, std::unique_ptr<Daemon>> keeperds_;
};

}  // namespace varnel::e2e
