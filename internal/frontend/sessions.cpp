/*
 * Keeps login sessions in a map behind one mutex, keyed by random token. Create files an entry
 * with its expiry, Valid looks it up and drops it once that has passed, and the deletes go by
 * token or by user name. Clock and random source are functions given to the constructor, so a test
 * can replace either.
 */
#include "internal/frontend/sessions.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/core/base64.h"

namespace varnel::frontend {
namespace {

core::Error OpenSSLRandom(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) == 1) return {};
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return core::Error::New(std::string("crypto/rand: ") + text);
}

}  // namespace

sessionStore::sessionStore(Now now, RandomBytes random)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      random_(random ? std::move(random) : RandomBytes(OpenSSLRandom)) {}

core::Result<std::string> sessionStore::Create(const std::string& username, const std::string& role) {
  unsigned char raw[32];
  // Drawn before the lock is taken, so a slow source holds up no lookup and a failing one leaves
  // no entry.
  if (auto err = random_(raw, sizeof raw)) return err;
  std::string token = core::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), core::Base64Alphabet::kURL, false);
  std::lock_guard lock(mu_);
  sessions_[token] = sessionInfo{now_() + kLifetime, username, role};
  return token;
}

std::pair<sessionInfo, bool> sessionStore::Valid(const std::string& token) {
  if (token.empty()) return {{}, false};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return {{}, false};
  // Strictly later: at the expiry instant itself the session still counts.
  if (now_() > it->second.expiry) {
    sessions_.erase(it);
    return {{}, false};
  }
  return {it->second, true};
}

void sessionStore::Delete(const std::string& token) {
  std::lock_guard lock(mu_);
  sessions_.erase(token);
}

void sessionStore::DeleteUser(const std::string& username) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.username == username; });
}

size_t sessionStore::Size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace varnel::frontend
