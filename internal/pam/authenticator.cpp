#include "internal/pam/authenticator.h"

#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "internal/core/text.h"

namespace varnel::pam {

namespace {

struct Conversation {
  const std::string* password;
};

bool IsPrompt(int style) { return style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON; }

// Releases a reply array, wiping the copies of the password first so they do not linger in freed
// memory.
void FreeReplies(pam_response* replies, int n) {
  for (int i = 0; i < n; ++i) {
    if (replies[i].resp != nullptr) {
      explicit_bzero(replies[i].resp, strlen(replies[i].resp));
      free(replies[i].resp);
    }
  }
  free(replies);
}

// Called from C, so it must not throw; on failure it leaves nothing allocated, because PAM frees
// the replies only after a success.
int Converse(int n, const pam_message** messages, pam_response** out, void* data) noexcept {
  if (n <= 0 || n > PAM_MAX_NUM_MSG || messages == nullptr || data == nullptr) return PAM_CONV_ERR;
  bool prompts = false;
  for (int i = 0; i < n; ++i) {
    if (messages[i] == nullptr) return PAM_CONV_ERR;
    prompts = prompts || IsPrompt(messages[i]->msg_style);
  }
  // Some modules pass no reply pointer with pure notices (pam_matrix's "verbose" does); those
  // need no answer, a prompt without a place for its answer cannot be served.
  if (out == nullptr) return prompts ? PAM_CONV_ERR : PAM_SUCCESS;
  *out = nullptr;

  const std::string& password = *static_cast<const Conversation*>(data)->password;
  auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    replies[i].resp = strdup(IsPrompt(messages[i]->msg_style) ? password.c_str() : "");
    if (replies[i].resp == nullptr) {
      FreeReplies(replies, n);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

core::Result<bool> PAMAuthenticator::Authenticate(const std::string& user, const std::string& password) {
  if (ServiceName.empty()) return core::Error::New("pam: ServiceName must be set");
  if (user.find('\0') != std::string::npos) return false;

  Conversation conversation{&password};
  const pam_conv conv{Converse, &conversation};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(ServiceName.c_str(), user.c_str(), &conv, &handle);
  if (rc != PAM_SUCCESS) {
    // A handle that failed to start is already released; PAM's text does not need it.
    return core::Wrap("pam: starting transaction for service " + core::Quote(ServiceName),
                      core::Error::New(pam_strerror(nullptr, rc)));
  }
  rc = pam_authenticate(handle, 0);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, 0);
  pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace varnel::pam
