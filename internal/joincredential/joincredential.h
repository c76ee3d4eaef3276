// The sealed envelope: one secret payload for exactly one recipient, whoever holds the private key
// of a given X.509 certificate, bound to one purpose by additional data that travels outside it.
//
// A P-256 ECDSA recipient gets ECDH with a one-time key, HKDF-SHA256 and AES-256-GCM; an RSA
// recipient gets a random content key wrapped with RSA-OAEP-SHA256 and AES-256-GCM. The additional
// data is bound into every step (HKDF info, OAEP label, GCM authenticated data), so an envelope
// opens only for the purpose, request, node and recipient it was made for.
//
// Also here: the peer API keys derived from the Colony's restart-guardrail token, and the join
// credential bundle with its sections. Everything is a pure function apart from the cryptographic
// random source; safe on any number of threads at once. Refusals begin "joincredential: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::joincredential {

inline constexpr std::string_view kAlgorithmP256 = "p256-hkdf-sha256-aes256gcm";
inline constexpr std::string_view kAlgorithmRSA = "rsa-oaep-sha256-aes256gcm";

// The envelope as compact JSON: version, algorithm, ephemeral (P-256 only), wrapped_key (RSA
// only), nonce, ciphertext; byte fields in standard base64 without padding.
core::Result<std::string> Seal(std::string_view recipient_cert_pem, std::string_view plaintext,
                               std::string_view additional_data);

// The payload, only when every check passed and the tag verified. The envelope is read leniently
// (unknown keys ignored, key names in any letter case); version 2 and later are refused before
// any key material is read; the private key is the first PEM block whatever its label, PKCS#8,
// PKCS#1 or SEC 1, and must belong to the certificate.
core::Result<std::string> Open(std::string_view envelope, std::string_view recipient_cert_pem,
                               std::string_view recipient_key_pem, std::string_view additional_data);

// The per-join peer key: the API-key prefix and the unpadded base64url of HMAC-SHA256(token,
// label, request id, 0, node id). Deterministic, so the leader recomputes it at every poll.
// "joincredential: token, request ID and node ID are required" when any one is empty.
core::Result<std::string> DerivePeerAPIKey(std::string_view token, std::string_view request_id,
                                           std::string_view node_id);

// The Colony-wide peer key from the token alone. "joincredential: Colony restart token is
// required" for the empty token (a token of blanks is a token).
core::Result<std::string> DeriveColonyPeerAPIKey(std::string_view token);

// HKDF of RFC 5869 over HMAC-SHA-256 (extract, then expand with a counter from 1).
std::string HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t length);

// The certificate integration a joiner with a prepared certificate receives; each member is left
// out when empty. The token makes it a secret: it only ever travels sealed.
struct Integration {
  std::string cloudflare_token;
  std::string cloudflare_zone_id;
  std::string cloudflare_zone_name;
  std::string allowed_suffix;
  std::string acme_directory;
  std::string acme_account_key_file;
  std::string acme_directory_url;
  std::string acme_email;
};

// The Colony CA a joiner pins and the Raft leaf sealed to it.
struct ColonyCA {
  std::string certificate_pem;
  std::string fingerprint;         // 64 lower-case hex digits
  std::string sealed_leaf;         // the envelope JSON text; left out when empty
  std::string pinned_fingerprint;  // left out when empty
};

struct Bundle {
  std::string request_id;
  std::string node_id;
  std::string peer_api_key;
  std::string restart_guardrail_token;
  std::optional<Integration> integration;
  std::optional<ColonyCA> colony_ca;

  // 3 with a Colony CA section, else 2 with an integration, else 1.
  int Version() const;
};

// Compact JSON, members in order: version, request_id, node_id, peer_api_key,
// restart_guardrail_token, integration, colony_ca. The error is the encoder's own text.
core::Result<std::string> MarshalBundle(const Bundle& bundle);
// The lenient reading the joiner does: unknown keys ignored, names in any letter case.
core::Result<Bundle> ParseBundle(std::string_view json);

}  // namespace varnel::joincredential
