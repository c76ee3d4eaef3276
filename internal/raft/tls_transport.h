// The mutual-TLS stream layer of the peer transport (OpenSSL 3).
//
// Every node presents one certificate, in both directions. A dialling node requires the peer's
// certificate to chain to the CA file and to name the host of the dialled address (as a DNS name
// or an IP address); an accepting node requires a client certificate that chains to the same CA
// file and checks no name in it. TLS 1.2 is the oldest version spoken.
#pragma once

#include <memory>
#include <string>

#include "internal/core/error.h"
#include "internal/raft/stream.h"

namespace varnel::raft {

class TlsConfig;  // holds the OpenSSL context; shared by the listener and every dial

// Loads the certificate and key pair and the CA file. Error texts:
//   "raft: loading TLS certificate/key: <cause>"
//   "raft: reading TLS CA file: <cause>"
//   "raft: no valid certificates found in CA file <path>"
core::Result<std::shared_ptr<TlsConfig>> NewTLSConfig(const std::string& cert_path, const std::string& key_path,
                                                       const std::string& ca_path);

// Listens with TLS on `bind_address`. The server handshake of each accepted connection runs in
// StreamLayer::Handshake. Error text: "raft: creating TLS listener: <cause>".
core::Result<std::unique_ptr<StreamLayer>> NewTLSStreamLayer(const std::string& bind_address,
                                                              std::shared_ptr<TlsConfig> config);

}  // namespace varnel::raft
