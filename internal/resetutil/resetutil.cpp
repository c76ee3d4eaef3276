/*
 * Walks the four kinds of managed resource and destroys what each driver lists, gathering
 * successes and failures in one Report. ManagedResources runs the same Sweep for each manager it
 * is given, with a pair of lambdas that adapt that manager's list and destroy calls. The view
 * classes put the jail, bhyve and ZFS drivers behind the narrow interfaces, and the factories at
 * the end hand them out. The image adapter does the same for a store that its caller owns.
 */
#include "internal/resetutil/resetutil.h"

#include "internal/bhyve/bhyve.h"
#include "internal/core/text.h"
#include "internal/isostore/isostore.h"
#include "internal/jail/jail.h"
#include "internal/zfs/zfs.h"

namespace varnel::resetutil {

namespace {

// One group of the walk: list, then destroy each name in order, every failure an entry.
template <class List, class Destroy>
void Sweep(Report& report, std::vector<std::string>& done, const std::string& listing, const std::string& verb,
           List list, Destroy destroy) {
  // The names are collected in full before the first destruction, so removing items cannot disturb
  // the iteration.
  auto names = list();
  if (!names.ok()) {
    report.Errors.push_back(core::Wrap(listing, names.error()));
    // Without a list there is nothing to destroy in this group; returning ends only this sweep,
    // and the caller goes on to the next group.
    return;
  }
  for (const auto& name : *names) {
    // An Error tests true when it holds a failure. The name then goes into the error text, quoted,
    // and not into `done`, so each listed name ends up in exactly one of the two.
    if (core::Error err = destroy(name)) {
      report.Errors.push_back(core::Wrap(verb + " " + core::Quote(name), err));
      continue;
    }
    done.push_back(name);
  }
}

// The driver keeps a pointer to exec_, a member of the same object, so a copied or moved view
// would point into the old one. JailDriver constructs it in place on the heap, which keeps the
// address stable.
class JailView final : public JailManager {
 public:
  JailView(core::Runner& runner, const std::string& prefix) : exec_(runner) {
    driver_.Prefix = prefix;
    driver_.Runner = &exec_;
  }
  core::Result<std::vector<std::string>> ListJails(const core::Context& ctx) override { return driver_.ListJails(ctx); }
  core::Error RemoveJail(const core::Context& ctx, const std::string& name) override {
    return driver_.RemoveJail(ctx, name);
  }

 private:
  // Declared before driver_ so that it is destroyed after it, as driver_ points here.
  jail::ExecCommandRunner exec_;
  jail::Manager driver_;
};

class VMView final : public VMManager {
 public:
  VMView(core::Runner& runner, const std::string& prefix, const std::string& vmm_dir)
      : driver_(runner, prefix, "", vmm_dir) {}
  core::Result<std::vector<std::string>> ListVMs(const core::Context& ctx) override { return driver_.ListVMs(ctx); }
  core::Error DestroyVM(const core::Context& ctx, const std::string& name) override {
    return driver_.DestroyVM(ctx, name);
  }

 private:
  bhyve::Manager driver_;
};

class DatasetView final : public DatasetManager {
 public:
  DatasetView(core::Runner& runner, const std::string& base) : driver_(base, runner) {}
  core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) override {
    return driver_.ListDatasets(ctx);
  }
  core::Error DestroyDataset(const core::Context& ctx, const std::string& name) override {
    return driver_.DestroyDataset(ctx, name);
  }

 private:
  zfs::Manager driver_;
};

}  // namespace

core::Result<std::vector<ISOInfo>> isoManagerAdapter::List() {
  auto listed = store_.List();
  // A store that cannot be listed passes its error on unchanged; Sweep adds the "listing ISOs"
  // prefix.
  if (!listed.ok()) return listed.error();
  std::vector<ISOInfo> out;
  out.reserve(listed->size());
  for (const auto& info : *listed) out.push_back(ISOInfo{info.Name});
  return out;
}

core::Error isoManagerAdapter::Delete(const std::string& name) { return store_.Delete(name); }

Report ManagedResources(const core::Context& ctx, JailManager* jails, VMManager* vms, DatasetManager* datasets,
                        ISOManager* isos) {
  Report r;
  if (jails != nullptr) {
    // The lambdas capture by reference, which holds because Sweep calls them before it returns and
    // stores neither.
    Sweep(
        r, r.RemovedJails, "listing jails", "removing jail", [&] { return jails->ListJails(ctx); },
        [&](const std::string& n) { return jails->RemoveJail(ctx, n); });
  }
  if (vms != nullptr) {
    Sweep(
        r, r.DestroyedVMs, "listing VMs", "destroying VM", [&] { return vms->ListVMs(ctx); },
        [&](const std::string& n) { return vms->DestroyVM(ctx, n); });
  }
  if (datasets != nullptr) {
    Sweep(
        r, r.DestroyedDatasets, "listing datasets", "destroying dataset", [&] { return datasets->ListDatasets(ctx); },
        [&](const std::string& n) { return datasets->DestroyDataset(ctx, n); });
  }
  if (isos != nullptr) {
    // Sweep works on plain names, so the listing lambda unpacks each ISOInfo. Its return type is
    // spelled out because the body returns an Error on one path and a vector on the other, which
    // cannot be deduced to one type.
    Sweep(
        r, r.DeletedISOs, "listing ISOs", "deleting ISO",
        [&]() -> core::Result<std::vector<std::string>> {
          auto listed = isos->List();
          if (!listed.ok()) return listed.error();
          std::vector<std::string> names;
          for (const auto& i : *listed) names.push_back(i.Name);
          return names;
        },
        [&](const std::string& n) { return isos->Delete(n); });
  }
  return r;
}

std::unique_ptr<JailManager> JailDriver(core::Runner& runner, const std::string& prefix) {
  return std::make_unique<JailView>(runner, prefix);
}

std::unique_ptr<VMManager> BhyveDriver(core::Runner& runner, const std::string& prefix, const std::string& vmm_dir) {
  return std::make_unique<VMView>(runner, prefix, vmm_dir);
}

std::unique_ptr<DatasetManager> ZFSDriver(core::Runner& runner, const std::string& base) {
  return std::make_unique<DatasetView>(runner, base);
}

}  // namespace varnel::resetutil
