// A Comb's password logins for keeperd under pam_wrapper, set up as scripts/run sets up its Comb:
// the pam_matrix service at the Comb's /etc/pam.d/<service>, its accounts ("user:password:service"
// lines) at /etc/pam_matrix/<service>.passdb (mode 0600), and the environment that loads
// pam_wrapper over the Comb's /etc/pam.d. keeperd then runs with the Comb's own /tmp
// (SpawnOptions{.own_tmp = true}): pam_wrapper keeps its scratch there under keeperd's process
// id and removes such directories whose process it cannot see, which every other Comb's (and the
// host's) are.
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/lab.h"

namespace varnel::e2e {

// Whether pam_wrapper can serve this build's tests, and why not (for GTEST_SKIP).
inline std::string PamWrapperMissing() {
  if (detail::Env("VARNEL_PAM_WRAPPER").empty()) return "pam_wrapper is not installed";
  // pam_wrapper loads libpam with RTLD_DEEPBIND, which the sanitizers' runtime cannot take.
  if (!detail::Env("VARNEL_SANITIZED").empty()) return "pam_wrapper does not run under sanitizers";
  return "";
}

// Writes the service and its accounts into the Comb; returns keeperd's environment, or nothing
// with error set.
inline std::vector<std::string> InstallPamMatrix(const Lab& lab, const std::string& comb, const std::string& service,
                                                 const std::string& passdb, std::string* error) {
  const std::string db = "/etc/pam_matrix/" + service + ".passdb";
  const std::string matrix = detail::Env("VARNEL_PAM_MODULES") + "/pam_matrix.so passdb=" + db;
  if (!lab.WriteFile(comb, db, passdb, "0600", error) ||
      !lab.WriteFile(comb, "/etc/pam.d/" + service, "auth required " + matrix + "\naccount required " + matrix + "\n",
                     "0644", error)) {
    return {};
  }
  return {"LD_PRELOAD=" + detail::Env("VARNEL_PAM_WRAPPER"), "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=/etc/pam.d"};
}

}  // namespace varnel::e2e
