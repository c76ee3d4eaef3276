// varnelctl in simulated Combs: a lab whose Combs carry the built varnelctl at its installed path,
// run as root or, through a small Python wrapper that drops to uid and gid 65534, as an
// unprivileged user; and the few looks at the Comb's files that its tests make.
//
//   std::string err;
//   auto ctl = e2e::VarnelctlLab::Start({"comb1"}, &err);
//   auto r = ctl->Run("comb1", {"install", "--apply"});         // as root
//   auto u = ctl->Run("comb1", {"install"}, e2e::kNobody);      // as nobody
//   ctl->Mode("comb1", "/usr/local/etc/varnel/tls")             // 0700
//
// Needs root, as every lab does; a test skips itself without it (SkipUnlessRoot).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/sha256.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {

inline constexpr char kVarnelctl[] = "/usr/local/sbin/varnelctl";
inline constexpr uid_t kNobody = 65534;

class VarnelctlLab {
 public:
  // A lab of the named Combs (each in its own network namespace) with varnelctl installed.
  static std::unique_ptr<VarnelctlLab> Start(std::vector<std::string> combs, std::string* error) {
    auto lab = Lab::Start({.combs = std::move(combs)}, error);
    if (!lab) return nullptr;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl";
    for (const auto& c : lab->Combs()) {
      if (!lab->InstallProgram(c, kVarnelctl, built, error)) return nullptr;
    }
    return std::unique_ptr<VarnelctlLab>(new VarnelctlLab(std::move(lab)));
  }

  Lab& lab() { return *lab_; }

  // varnelctl with args in the Comb, as root (uid 0) or as uid and gid `uid` with no groups.
  RunResult Run(const std::string& comb, const std::vector<std::string>& args, uid_t uid = 0,
                const std::string& stdin_data = "") const {
    std::vector<std::string> argv;
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      argv = {Python(), "-c",
              "import os, sys; os.setgroups([]); os.setgid(" + id + "); os.setuid(" + id +
                  "); os.execv(sys.argv[1], sys.argv[1:])"};
    }
    argv.push_back(kVarnelctl);
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->Exec(comb, argv, stdin_data);
  }

  // The permission bits of a path in the Comb, -1 when it is not there.
  int Mode(const std::string& comb, const std::string& path) const {
    std::string host = lab_->HostPath(comb, path);
    if (!host.empty()) {
      struct stat st;
      return ::lstat(host.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    auto r = lab_->Exec(comb, {Python(), "-c", "import os, sys; print(os.lstat(sys.argv[1]).st_mode & 0o7777)", path});
    return r.ok() ? std::stoi(r.out) : -1;
  }
  bool Exists(const std::string& comb, const std::string& path) const { return Mode(comb, path) >= 0; }

  // The SHA-256 of a file of the Comb as lower-case hex.
  std::string Sha256(const std::string& comb, const std::string& path) const {
    core::Sha256 h;
    h.Update(lab_->ReadFile(comb, path));
    return h.HexDigest();
  }

  static std::string Python() {
    std::string p = detail::Env("VARNEL_PYTHON");
    return p.empty() ? "/usr/bin/python3" : p;
  }

 private:
  explicit VarnelctlLab(std::unique_ptr<Lab> lab) : lab_(std::move(lab)) {}
  std::unique_ptr<Lab> lab_;
};

// A suite whose cases share one lab of one Comb, made once for the suite; without root every case
// skips. Suite is the test class itself, so that each suite has a lab of its own.
template <typename Suite>
class VarnelctlSuite : public ::testing::Test {
 protected:
  static constexpr char kSuiteComb[] = "comb1";
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    std::string err;
    ctl_ = VarnelctlLab::Start({kSuiteComb}, &err).release();
    ASSERT_NE(ctl_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete ctl_;
    ctl_ = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    ASSERT_NE(ctl_, nullptr);
  }
  static inline VarnelctlLab* ctl_ = nullptr;
};

}  // namespace varnel::e2e
