/*
 * Runs the file system tools and lets the output of one decide whether the next may run. Probe
 * classifies a device through ReadDumpfs, and FormatIfNeeded reaches newfs only from a blank
 * answer without an error. Mount and Unmount first ask IsMounted, which searches the table with
 * MountTableHas. RunCmd makes any nonzero exit an error; dumpfs bypasses it because its failure
 * text has to be interpreted.
 */
#include "internal/ufsmount/ufsmount.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "internal/core/text.h"

namespace varnel::ufsmount {

using core::TrimSpace;

// Text counts only with the matching exit code: "magic" from a failed run, or the blank message
// from a successful run without "magic", is kUnknown.
Superblock ReadDumpfs(int exit_code, std::string_view out) {
  if (exit_code == 0) return out.find("magic") != std::string_view::npos ? Superblock::kFound : Superblock::kUnknown;
  return out.find("no usable known superblock found") != std::string_view::npos ? Superblock::kBlank
                                                                                 : Superblock::kUnknown;
}

bool MountTableHas(std::string_view output, std::string_view mount_point) {
  for (const auto& line : core::Split(output, "\n")) {
    auto fields = core::Fields(line);
    if (fields.size() >= 2 && fields[1] == mount_point) return true;
  }
  return false;
}

Result<std::string> Manager::RunCmd(const Context& ctx, core::Command cmd) {
  auto res = runner_->Run(ctx, cmd);
  if (!res) return core::WrapMessage(cmd.Line() + ": " + res.error().message(), res.error());
  if (res->exit_code != 0) return core::CommandError(cmd, *res);
  return std::string(TrimSpace(res->out));
}

// kUnknown comes with an error and the other two answers without one, which FormatIfNeeded relies
// on. A failed tool's own text is the cause, or the exit text if it printed nothing.
std::pair<Superblock, Error> Manager::Probe(const Context& ctx, std::string_view device) {
  core::Command cmd{"dumpfs", {std::string(device)}};
  cmd.merge_stderr = true;
  auto res = runner_->Run(ctx, cmd);
  if (!res) return {Superblock::kUnknown, core::WrapMessage(cmd.Line() + ": " + res.error().message(), res.error())};
  Superblock sb = ReadDumpfs(res->exit_code, res->out);
  if (sb != Superblock::kUnknown) return {sb, Error()};
  std::string said(TrimSpace(res->out));
  std::string why = res->exit_code == 0 ? "no superblock in its output" : core::ExitText(*res);
  return {sb, Error::New(cmd.Line() + ": " + (said.empty() || res->exit_code == 0 ? why : said))};
}

// False covers a blank device and an unknown one alike, so it is no permission to format.
bool Manager::IsFormatted(const Context& ctx, std::string_view device) {
  return Probe(ctx, device).first == Superblock::kFound;
}

Error Manager::FormatIfNeeded(const Context& ctx, std::string_view device) {
  auto [sb, err] = Probe(ctx, device);
  if (sb == Superblock::kFound) return Error();
  std::string dev(device);
  if (sb == Superblock::kBlank) {
    // dumpfs's word alone is not enough: the device must also be there for us to read.
    int fd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = core::PathError("open", dev, errno);
    else ::close(fd);
  }
  // err comes from Probe for kUnknown, or from the failed open for kBlank; a readable blank device
  // has none and goes on to newfs.
  if (err) return core::WrapMessage("ufsmount: not formatting " + dev + ": " + err.message(), err);
  return RunCmd(ctx, core::Command{"newfs", {dev}}).error();
}

Result<bool> Manager::IsMounted(const Context& ctx, std::string_view mount_point) {
  auto out = RunCmd(ctx, core::Command{"mount", {"-p"}});
  if (!out) return out.error();
  return MountTableHas(*out, mount_point);
}

Error Manager::Mount(const Context& ctx, std::string_view device, std::string_view mount_point) {
  auto mounted = IsMounted(ctx, mount_point);
  if (!mounted) return mounted.error();
  if (*mounted) return Error();
  if (auto r = RunCmd(ctx, core::Command{"mkdir", {"-p", std::string(mount_point)}}); !r) return r.error();
  return RunCmd(ctx, core::Command{"mount", {std::string(device), std::string(mount_point)}}).error();
}

Error Manager::Unmount(const Context& ctx, std::string_view mount_point) {
  auto mounted = IsMounted(ctx, mount_point);
  if (!mounted) return mounted.error();
  if (!*mounted) return Error();
  return RunCmd(ctx, core::Command{"umount", {std::string(mount_point)}}).error();
}

}  // namespace varnel::ufsmount
