// Login sessions: an opaque token in the browser's "varnel_session" cookie indexes a table held in
// this process's memory only. A session lasts 24 hours from its creation, whatever the activity;
// the table has no size limit and no sweep (an expired entry goes at its next lookup, when its
// user's role changes, or with the process).
//
// Thread safety: every member may be called from any thread; the lock is held for one table access
// and nothing is called out while holding it. Callers that hold the role map's lock take this one
// inside it, never the other way round.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/core/error.h"

namespace varnel::frontend {

struct sessionInfo {
  std::chrono::system_clock::time_point expiry;
  std::string username;
  std::string role;  // as the role map gave it at login; not updated afterwards
};

class sessionStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using RandomBytes = std::function<core::Error(unsigned char* buf, size_t n)>;
  static constexpr std::chrono::hours kLifetime{24};

  // now and random default to the wall clock and OpenSSL's RAND_bytes.
  explicit sessionStore(Now now = {}, RandomBytes random = {});

  // A new session's token: 32 random bytes as unpadded base64url (43 characters). Error: the
  // random source's ("crypto/rand: <cause>"); nothing is stored then.
  core::Result<std::string> Create(const std::string& username, const std::string& role);
  // The session of token when it exists and has not expired; an expired entry is removed.
  std::pair<sessionInfo, bool> Valid(const std::string& token);
  void Delete(const std::string& token);
  // Removes every session of this user name, compared byte for byte.
  void DeleteUser(const std::string& username);
  size_t Size();

 private:
  Now now_;
  RandomBytes random_;
  std::mutex mu_;
  std::map<std::string, sessionInfo> sessions_;  // guarded by mu_
};

}  // namespace varnel::frontend
