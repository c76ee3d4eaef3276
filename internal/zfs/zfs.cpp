/*
 * Turns the Manager's calls into zfs command lines and their outcomes into values or errors.
 * Outside EnsureParentDataset, a caller's relative name first goes through DatasetPath or
 * SnapshotPath, and an error there ends the call before zfs runs. Simple commands then pass
 * through RunZFS, which returns trimmed output or an error starting with the command line; send
 * and receive talk to the runner themselves because they carry a stream. The Manager keeps only
 * its base and runner, so nothing is remembered between calls.
 */
#include "internal/zfs/zfs.h"

#include <chrono>

#include "internal/core/text.h"
#include "internal/zfs/parse.h"

namespace varnel::zfs {

using core::TrimSpace;

namespace {

// Searched for in error messages to tell an absent dataset from a failed query. This works only
// because Failed copies zfs's stderr into the message.
constexpr std::string_view kNoDataset = "dataset does not exist";

// zfs is bound to the context; a grandchild holding its pipes cannot make a wait hang for longer.
constexpr std::chrono::seconds kWaitDelay{20};

// RunZFS, Send and ReceiveWith all build their command here, so none runs without the wait bound.
core::Command ZfsCommand(std::vector<std::string> args) {
  core::Command cmd{"zfs", std::move(args)};
  cmd.wait_delay = kWaitDelay;
  return cmd;
}

// What a run that gave no exit reports: the context's end, or the failure to start zfs.
Error RunFailure(const Context& ctx, const Error& err) {
  // When the context has ended, zfs may have been killed because of it, so the context's error
  // explains more than the runner's.
  if (ctx.Done()) return ctx.Err();
  return err;
}

// "<prefix>: <trimmed stderr>", or the run failure's text when zfs wrote nothing.
Error Failed(const std::string& prefix, const core::ExitResult& res) {
  std::string_view err = TrimSpace(res.err);
  if (!err.empty()) return Error::New(prefix + ": " + std::string(err));
  return Error::New(prefix + ": " + core::ExitText(res));
}

// Owns the running zfs send. Reaching the end of the data does not prove the stream whole: the
// exit status is only seen in Close, so a reader must call it and check the result.
class SendStream final : public Stream {
 public:
  SendStream(Context ctx, std::unique_ptr<core::Process> p) : ctx_(std::move(ctx)), p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override { return p_->Read(buf, n); }
  Error Close() override {
    auto res = p_->Wait();
    if (!res) return core::WrapMessage("zfs send: " + RunFailure(ctx_, res.error()).message(), res.error());
    if (res->exit_code != 0) return Failed("zfs send", *res);
    return Error();
  }

 private:
  Context ctx_;
  std::unique_ptr<core::Process> p_;
};

}  // namespace

// The runner is borrowed and must outlive the Manager.
Manager::Manager(std::string base, core::Runner& runner) : base_(std::move(base)), runner_(&runner) {}

Result<std::string> Manager::RunZFS(const Context& ctx, std::vector<std::string> args) {
  core::Command cmd = ZfsCommand(std::move(args));
  std::string prefix = cmd.Line();
  auto res = runner_->Run(ctx, cmd);
  if (!res) {
    Error why = RunFailure(ctx, res.error());
    return core::WrapMessage(prefix + ": " + why.message(), res.error());
  }
  if (res->exit_code != 0) return Failed(prefix, *res);
  // Trimming removes the final newline, so a property printed as "-\n" is returned as "-".
  return std::string(TrimSpace(res->out));
}

Result<bool> Manager::Exists(const Context& ctx, std::vector<std::string> args) {
  auto out = RunZFS(ctx, std::move(args));
  // Exit code 0 alone means yes; the output is not looked at. A cancelled or failed query comes
  // back as an error, never as false.
  if (out) return true;
  if (out.error().message().find(kNoDataset) != std::string::npos) return false;
  return out.error();
}

Error Manager::CreateDataset(const Context& ctx, std::string_view name) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  // With -p, missing parents are created too and an existing dataset is not an error.
  return RunZFS(ctx, {"create", "-p", *full}).error();
}

Error Manager::DestroyDataset(const Context& ctx, std::string_view name) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  // Without -r, zfs refuses to destroy a dataset that still has children or snapshots.
  return RunZFS(ctx, {"destroy", *full}).error();
}

Result<bool> Manager::DatasetExists(const Context& ctx, std::string_view name) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  return Exists(ctx, {"list", "-H", "-o", "name", *full});
}

Result<std::vector<std::string>> Manager::ListDatasets(const Context& ctx) {
  auto out = RunZFS(ctx, {"list", "-H", "-o", "name", "-r", base_});
  if (!out) return out.error();
  return ParseDatasetList(base_, *out);
}

Result<std::string> Manager::GetProperty(const Context& ctx, std::string_view name, std::string_view property) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  return RunZFS(ctx, {"get", "-H", "-o", "value", std::string(property), *full});
}

Error Manager::SetProperty(const Context& ctx, std::string_view name, std::string_view property,
                           std::string_view value) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  return RunZFS(ctx, {"set", std::string(property) + "=" + std::string(value), *full}).error();
}

Result<bool> Manager::SnapshotExists(const Context& ctx, std::string_view snapshot) {
  auto full = SnapshotPath(base_, snapshot);
  if (!full) return full.error();
  return Exists(ctx, {"list", "-H", "-o", "name", "-t", "snapshot", *full});
}

Error Manager::Clone(const Context& ctx, std::string_view snapshot, std::string_view target) {
  auto snap = SnapshotPath(base_, snapshot);
  if (!snap) return snap.error();
  auto full = DatasetPath(base_, target);
  if (!full) return full.error();
  return RunZFS(ctx, {"clone", *snap, *full}).error();
}

Error Manager::CreateSnapshot(const Context& ctx, std::string_view snapshot) {
  auto full = SnapshotPath(base_, snapshot);
  if (!full) return full.error();
  return RunZFS(ctx, {"snapshot", *full}).error();
}

Error Manager::RollbackSnapshot(const Context& ctx, std::string_view snapshot) {
  auto full = SnapshotPath(base_, snapshot);
  if (!full) return full.error();
  // Without -r, zfs refuses the rollback if newer snapshots exist.
  return RunZFS(ctx, {"rollback", *full}).error();
}

Error Manager::DestroySnapshot(const Context& ctx, std::string_view snapshot) {
  auto full = SnapshotPath(base_, snapshot);
  if (!full) return full.error();
  // The "@" part matters here: the same command given a bare dataset name would destroy the
  // dataset.
  return RunZFS(ctx, {"destroy", *full}).error();
}

Result<std::vector<std::string>> Manager::ListSnapshots(const Context& ctx, std::string_view name) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  auto out = RunZFS(ctx, {"list", "-H", "-o", "name", "-t", "snapshot", *full});
  if (!out) {
    // A dataset that does not exist has no snapshots, so the caller gets an empty list; other
    // failures stay errors.
    if (out.error().message().find(kNoDataset) != std::string::npos) return std::vector<std::string>{};
    return out.error();
  }
  return ParseSnapshotList(*full, *out);
}

Result<std::vector<std::string>> Manager::ListTemplateNames(const Context& ctx) {
  auto templates = DatasetPath(base_, "templates");
  if (!templates) return templates.error();
  // -r is needed to reach snapshots of the datasets below "templates", not just its own.
  auto out = RunZFS(ctx, {"list", "-H", "-o", "name", "-t", "snapshot", "-r", *templates});
  if (!out) {
    if (out.error().message().find(kNoDataset) != std::string::npos) return std::vector<std::string>{};
    return out.error();
  }
  return ParseTemplateList(*templates, *out);
}

Result<std::unique_ptr<Stream>> Manager::Send(const Context& ctx, std::string_view snapshot) {
  auto full = SnapshotPath(base_, snapshot);
  if (!full) return full.error();
  // Start only launches zfs. A send that zfs rejects can therefore still return a stream here and
  // report the failure at Close.
  auto p = runner_->Start(ctx, ZfsCommand({"send", *full}));
  if (!p) return core::Wrap("zfs send " + *full, p.error());
  return std::unique_ptr<Stream>(std::make_unique<SendStream>(ctx, std::move(*p)));
}

Error Manager::EnsureParentDataset(const Context& ctx, std::string_view name) {
  if (base_.empty()) return Error::New("zfs: base dataset must not be empty");
  size_t slash = name.rfind('/');
  // Without a slash the parent is the base itself and nothing is created. For "a/b/vm1" under base
  // "zroot/varnel", the parent is "zroot/varnel/a/b".
  if (slash == std::string_view::npos) return Error();
  std::string parent = base_ + "/" + std::string(name.substr(0, slash));
  return core::Wrap("zfs create -p " + parent, RunZFS(ctx, {"create", "-p", parent}).error());
}

Error Manager::ReceiveWith(const Context& ctx, std::string_view name, core::Reader& stream, bool force) {
  auto full = DatasetPath(base_, name);
  if (!full) return full.error();
  // Must come before the receive, since zfs does not create missing parents of the target.
  if (Error e = EnsureParentDataset(ctx, name)) return e;
  std::vector<std::string> args{"receive"};
  // -F lets zfs roll the destination back to its latest snapshot first, which discards later
  // changes there.
  if (force) args.push_back("-F");
  args.push_back(*full);
  core::Command cmd = ZfsCommand(std::move(args));
  cmd.stdin_source = &stream;
  std::string prefix = cmd.Line();
  auto res = runner_->Run(ctx, cmd);
  if (!res) return core::WrapMessage(prefix + ": " + RunFailure(ctx, res.error()).message(), res.error());
  // The exit status is checked before the input error, so zfs's own complaint is reported when
  // both are present.
  if (res->exit_code != 0) return Failed(prefix, *res);
  // zfs took what it was given as a whole stream, but the stream itself had failed.
  if (res->input_error) return core::WrapMessage(prefix + ": reading the stream: " + res->input_error.message(), res->input_error);
  return Error();
}

Error Manager::Receive(const Context& ctx, std::string_view name, core::Reader& stream) {
  return ReceiveWith(ctx, name, stream, false);
}

Error Manager::ReceiveForce(const Context& ctx, std::string_view name, core::Reader& stream) {
  return ReceiveWith(ctx, name, stream, true);
}

}  // namespace varnel::zfs
