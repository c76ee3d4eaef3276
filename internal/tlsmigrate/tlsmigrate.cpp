/*
 * Moves TLS files into a directory beneath the configuration directory and repoints the fields
 * that name them. New loads the three stores through Read and turns their paths into a Plan: the
 * references to rewrite, the base names to move and the one old directory they share. Apply works
 * from that snapshot, calling placeFile for each name and rewriteConfigs for the affected files
 * before it unlinks the old names. Restart picks services from the same references and is a
 * separate call, made after Apply if the services are to find the rewritten paths.
 */
#include "internal/tlsmigrate/tlsmigrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/core/atomic_file.h"
#include "internal/core/context.h"
#include "internal/core/text.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::tlsmigrate {

namespace {

// The three files' TLS fields, in table order.
struct Fields {
  std::string keeperd, frontend, ferryd;
  std::vector<FileRef> all;
};

// The slash stays in the substring so that a file in the root directory yields "/": "/a.pem" gives
// "/", "/x/./a.pem" gives "/x" and a bare "a.pem" gives ".".
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return CleanPath(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}
std::string Base(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path error serves as text and as wrapped cause. errno comes in as a value, so a caller that
// cleans up first must save it beforehand.
core::Error Errno(const std::string& text, const std::string& op, const std::string& path, int e) {
  return core::WrapMessage(text + ": " + core::PathError(op, path, e).message(), core::PathError(op, path, e));
}

// Fails on the first store that does not load, so no plan rests on a partial table. Row order
// matters: the first row outside the new directory fixes the old one. Unset fields stay in the
// table with an empty path.
core::Result<Fields> Read(const Paths& paths) {
  Fields f{paths.ConfigDir + "/keeperd.json", paths.ConfigDir + "/frontend.json", paths.ConfigDir + "/ferryd.json", {}};
  auto reading = [](const std::string& path, const core::Error& e) {
    return core::WrapMessage("tlsmigrate: reading " + path + ": " + e.message(), e);
  };
  auto k = nodeconfig::Manager(f.keeperd).Load();
  if (!k.ok()) return reading(f.keeperd, k.error());
  auto fe = frontendconfig::Manager{f.frontend}.Load();
  if (!fe.ok()) return reading(f.frontend, fe.error());
  auto fy = ferrydconfig::Manager{f.ferryd}.Load();
  if (!fy.ok()) return reading(f.ferryd, fy.error());
  f.all = {{f.keeperd, "tls_cert", k->TLSCert},          {f.keeperd, "tls_key", k->TLSKey},
           {f.frontend, "manager_tls_ca", fe->ManagerTLSCA}, {f.frontend, "tls_cert", fe->TLSCert},
           {f.frontend, "tls_key", fe->TLSKey},          {f.ferryd, "manager_tls_ca", fy->ManagerTLSCA},
           {f.ferryd, "tls_cert", fy->TLSCert},          {f.ferryd, "tls_key", fy->TLSKey}};
  return f;
}

// Whether the file at path holds exactly these bytes.
bool Holds(const std::string& path, const std::string& bytes) {
  auto have = core::ReadFile(path);
  return have.ok() && *have == bytes;
}

// A copy that never replaces anything: exclusive create with the source's mode, every byte,
// synced, then the mode set again so the creation mask does not narrow it.
core::Error copyFilePreservingMode(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("tlsmigrate: opening " + src, "open", src, errno);
  // O_EXCL makes an existing dst, even a dangling symbolic link, fail with EEXIST instead of being
  // written through.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Errno("tlsmigrate: creating " + dst, "open", dst, e);
  }
  // Used only after this call has created dst, so the unlink cannot remove somebody else's file.
  // The error argument is built before the body runs, hence close and unlink cannot disturb its
  // errno.
  auto fail = [&](core::Error err) {
    ::close(out);
    ::unlink(dst.c_str());
    ::close(in);
    return err;
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errno("tlsmigrate: copying " + src + " to " + dst, "read", src, errno));
    if (n == 0) break;
    // write may take less than offered: with n = 65536 and a first write of 40000, off becomes
    // 40000 and the next call offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Errno("tlsmigrate: copying " + src + " to " + dst, "write", dst, errno));
      off += w;
    }
  }
  // Apply unlinks the source later, so the copy's data must be flushed before success is reported.
  if (::fsync(out) != 0) return fail(Errno("tlsmigrate: syncing " + dst, "fsync", dst, errno));
  ::close(in);
  if (::close(out) != 0) return Errno("tlsmigrate: closing " + dst, "close", dst, errno);
  // Under a umask of 077 a requested 0644 is created as 0600; chmod ignores the umask and brings
  // back 0644.
  if (::chmod(dst.c_str(), mode) != 0) return Errno("tlsmigrate: setting permissions on " + dst, "chmod", dst, errno);
  return core::Error();
}

// Puts a copy of src at dst and leaves src where it is. On one file system the copy is a second
// link, first under a temporary name beside dst, then renamed over it; across file systems it is
// the exclusive copy. A dst that already holds src's bytes counts as placed.
core::Error placeFile(const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return Errno("tlsmigrate: " + src, "stat", src, errno);
  auto bytes = core::ReadFile(src);
  // Lets a repeated run pass over files placed earlier; across file systems the exclusive create
  // would otherwise fail on them with EEXIST.
  if (bytes.ok() && Holds(dst, *bytes)) return core::Error();
  // For tls/serving.pem this is tls/.serving.pem.migrating. It sits beside dst because rename
  // cannot cross file systems, and it is unlinked first because link fails on a name left by an
  // interrupted run.
  const std::string temp = Dir(dst) + "/." + Base(dst) + ".migrating";
  ::unlink(temp.c_str());
  // link refuses an existing name, so it cannot target dst itself; the rename below replaces dst
  // in one step. The link shares src's inode, so mode and owner carry over.
  if (::link(src.c_str(), temp.c_str()) != 0) {
    const int e = errno;
    if (e == EXDEV) return copyFilePreservingMode(src, dst, st.st_mode & 07777);
    return Errno("tlsmigrate: moving " + src + " to " + dst, "link", src, e);
  }
  if (::rename(temp.c_str(), dst.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Errno("tlsmigrate: moving " + src + " to " + dst, "rename", temp, e);
  }
  return core::Error();
}

// Each store is loaded afresh, so the fields that are not moved are saved as they were just read,
// not as they were at planning time. Files are saved one by one: an error leaves the earlier ones
// rewritten, and Apply then still has the old files in place.
core::Error rewriteConfigs(const Paths& paths, const std::vector<FileRef>& refs, const std::string& new_dir,
                           const std::vector<std::string>& files) {
  // Must be spelled exactly as in Read, since the branches below compare strings and a name that
  // matches none of them is passed over.
  const std::string keeperd = paths.ConfigDir + "/keeperd.json", frontend = paths.ConfigDir + "/frontend.json",
                    ferryd = paths.ConfigDir + "/ferryd.json";
  auto rereading = [](const std::string& f, const core::Error& e) {
    return core::WrapMessage("tlsmigrate: re-reading " + f + ": " + e.message(), e);
  };
  auto writing = [](const std::string& f, const core::Error& e) {
    return core::WrapMessage("tlsmigrate: writing " + f + ": " + e.message(), e);
  };
  for (const std::string& file : files) {
    // Only the keys that the plan recorded for this file; a field that was empty or already in the
    // new directory keeps its value.
    std::set<std::string> keys;
    for (const FileRef& r : refs) {
      if (r.file == file) keys.insert(r.key);
    }
    auto moved = [&](const std::string& key, std::string& value) {
      if (keys.count(key) != 0) value = new_dir + "/" + Base(value);
    };
    if (file == keeperd) {
      nodeconfig::Manager store(file);
      auto cfg = store.Load();
      if (!cfg.ok()) return rereading(file, cfg.error());
      moved("tls_cert", cfg->TLSCert);
      moved("tls_key", cfg->TLSKey);
      if (core::Error e = store.Save(*cfg)) return writing(file, e);
    } else if (file == frontend) {
      frontendconfig::Manager store{file};
      auto cfg = store.Load();
      if (!cfg.ok()) return rereading(file, cfg.error());
      moved("manager_tls_ca", cfg->ManagerTLSCA);
      moved("tls_cert", cfg->TLSCert);
      moved("tls_key", cfg->TLSKey);
      if (core::Error e = store.Save(*cfg)) return writing(file, e);
    } else if (file == ferryd) {
      ferrydconfig::Manager store{file};
      auto cfg = store.Load();
      if (!cfg.ok()) return rereading(file, cfg.error());
      moved("manager_tls_ca", cfg->ManagerTLSCA);
      moved("tls_cert", cfg->TLSCert);
      moved("tls_key", cfg->TLSKey);
      if (core::Error e = store.Save(*cfg)) return writing(file, e);
    }
  }
  return core::Error();
}

}  // namespace

// Works on the text alone and does not follow symbolic links. parts is a stack: "/a//b/./c/../"
// pushes a, b and c, then ".." pops c, which leaves "/a/b".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (const std::string& part : core::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing to cancel vanishes in a rooted path but stays in a relative one, so
      // "../x/../.." becomes "../..". The test of back() keeps one retained ".." from cancelling
      // another.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + core::Join(parts, "/");
  return out.empty() ? "." : out;
}

// A plan has a single OldTLSDir, which Apply joins with each name, so all fields outside the new
// directory must agree on it. That agreement also lets a base name stand for exactly one source
// path.
core::Result<Plan> New(const std::string& config_dir) {
  Plan plan;
  plan.paths.ConfigDir = config_dir.empty() ? kDefaultConfigDir : config_dir;
  plan.NewTLSDir = CleanPath(plan.paths.ConfigDir + "/tls");
  auto fields = Read(plan.paths);
  if (!fields.ok()) return fields.error();
  std::string first_file;
  std::set<std::string> names;
  for (const FileRef& f : fields->all) {
    if (f.path.empty()) continue;
    const std::string dir = Dir(f.path);
    // A field already in the new directory takes no part in the agreement check, so a partly
    // rewritten set of files can be planned again.
    if (dir == plan.NewTLSDir) continue;
    if (plan.OldTLSDir.empty()) {
      plan.OldTLSDir = dir;
      first_file = f.file;
    } else if (dir != plan.OldTLSDir) {
      return core::Error::New("tlsmigrate: " + f.file + "'s " + f.key + " names a directory (" + dir +
                              ") that disagrees with " + first_file + "'s own TLS directory (" + plan.OldTLSDir +
                              ") - fix the config files by hand so they agree, then re-run");
    }
    plan.refs.push_back(f);
    // Each field needs its own rewrite, but a shared file moves once: tls_cert and manager_tls_ca
    // both naming serving.pem give two refs and one move.
    if (names.insert(Base(f.path)).second) plan.moves.push_back(Base(f.path));
  }
  if (plan.refs.empty()) {
    plan.NoOp = true;
    plan.NoOpWhy = "every TLS path field already names " + plan.NewTLSDir + " (or none is set) - nothing to move";
  }
  return plan;
}

std::vector<std::string> Plan::Files() const {
  std::vector<std::string> files;
  for (const FileRef& r : refs) {
    if (std::find(files.begin(), files.end(), r.file) == files.end()) files.push_back(r.file);
  }
  return files;
}

core::Error Plan::Apply() const {
  if (NoOp) return core::Error();
  for (const std::string& dir : {paths.ConfigDir, NewTLSDir}) {
    if (core::Error e = core::MakeDirs(dir, 0700)) {
      return core::WrapMessage("tlsmigrate: creating " + dir + ": " + e.message(), e);
    }
  }
  // Sets the mode explicitly, so a directory that existed with wider permissions also ends at
  // 0700.
  if (::chmod(NewTLSDir.c_str(), 0700) != 0) {
    return Errno("tlsmigrate: setting " + NewTLSDir + " to root-only", "chmod", NewTLSDir, errno);
  }
  for (const std::string& name : moves) {
    if (core::Error e = placeFile(OldTLSDir + "/" + name, NewTLSDir + "/" + name)) return e;
  }
  if (core::Error e = rewriteConfigs(paths, refs, NewTLSDir, Files())) return e;
  // Only now, with every configuration naming the new copies, do the old files go.
  for (const std::string& name : moves) {
    const std::string src = OldTLSDir + "/" + name, dst = NewTLSDir + "/" + name;
    // ENOENT is accepted because the wanted state, no file at the old path, already holds.
    if (::unlink(src.c_str()) != 0 && errno != ENOENT) {
      return Errno("tlsmigrate: removing original " + src + " after copying it to " + dst, "remove", src, errno);
    }
  }
  return core::Error();
}

// Consults the plan and not the disk, so the choice is the same before and after Apply. The order
// comes from the table below, whatever the order of refs, and done is returned on failure too.
std::pair<std::vector<std::string>, core::Error> Plan::Restart(Restarter& restarter) const {
  const std::vector<std::string> files = Files();
  auto rewritten = [&](const std::string& name) {
    return std::find(files.begin(), files.end(), paths.ConfigDir + "/" + name) != files.end();
  };
  std::vector<std::string> done;
  const std::pair<const char*, const char*> order[] = {
      {"keeperd.json", "varnel_keeperd"}, {"frontend.json", "varnel_frontend"}, {"ferryd.json", "varnel_ferryd"}};
  for (const auto& [file, service] : order) {
    if (!rewritten(file)) continue;
    if (core::Error e = restarter.Restart(service)) return {done, e};
    done.push_back(service);
  }
  return {done, core::Error()};
}

// An error from the runner is wrapped as the cause, while a nonzero exit becomes a new error that
// carries the exit text and the collected output.
core::Error ServiceRestarter::Restart(const std::string& service) {
  core::Command cmd{.name = "service", .args = {service, "restart"}, .merge_stderr = true};
  auto res = runner_.Run(core::Context::Background(), cmd);
  if (!res.ok()) {
    return core::WrapMessage("tlsmigrate: service " + service + " restart: " + res.error().message() + ": ",
                             res.error());
  }
  if (res->exit_code == 0) return core::Error();
  return core::Error::New("tlsmigrate: service " + service + " restart: " + core::ExitText(*res) + ": " +
                          res->out + res->err);
}

}  // namespace varnel::tlsmigrate
