// How a client program dials keeperd's ManagerService port: plaintext, or TLS as its own
// configuration says (the keys manager_tls, manager_tls_ca and manager_tls_server_name).
//
// ManagerDialOption gives the gRPC transport of the link; ManagerTLSConfig gives the same settings
// for a TLS client of our own (the link checker's verified handshake), and NewClientContext turns
// them into an OpenSSL client context. Nothing here keeps state; every function may run on any
// thread at once.
//
// Errors:
//   "tlsdial: reading CA file %s: <cause>"       the CA file cannot be read
//   "tlsdial: no valid certificates found in %s"  it holds no parsable certificate (a key alone,
//                                                  text, a broken block)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/hostcert/pool.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
}  // namespace grpc

struct ssl_ctx_st;

namespace varnel::tlsdial {

// TLS client settings toward keeperd.
struct TLSConfig {
  // The name verified (and sent as SNI); empty leaves it to the host part of the dialled address.
  std::string ServerName;
  // The oldest protocol version accepted, as OpenSSL numbers them (TLS 1.2 = 0x0303).
  int MinVersion = 0x0303;
  // The only roots trusted when set; none leaves the system's roots in force.
  std::optional<hostcert::CertificatePool> RootCAs;
};

// With useTLS false: no settings and no error (the other arguments are not looked at). With it
// true: the server name, TLS 1.2 or later, and, when caFile is not empty, every certificate of
// that file as the only roots.
core::Result<std::optional<TLSConfig>> ManagerTLSConfig(bool useTLS, const std::string& caFile,
                                                        const std::string& serverName);

// The transport of a gRPC channel to keeperd. It carries only transport security: callers add
// their per-call credentials (the bearer API key) as call metadata themselves.
struct DialOption {
  bool Secure = false;
  // Insecure credentials, or SSL credentials over the CA file's roots (the system's without one).
  std::shared_ptr<grpc::ChannelCredentials> Credentials;
  // The name keeperd's certificate must carry when it is not the dialled host; empty otherwise.
  std::string ServerNameOverride;

  // Sets what the option needs on a channel's arguments (the target-name override).
  void Apply(grpc::ChannelArguments& args) const;
  // A channel to target with this transport over args (Apply is done here).
  std::shared_ptr<grpc::Channel> Dial(const std::string& target, grpc::ChannelArguments args) const;
  std::shared_ptr<grpc::Channel> Dial(const std::string& target) const;
};

// With useTLS false a plaintext transport, whatever the CA file and server name say. With it true
// TLS transport made from ManagerTLSConfig of the same arguments, whose error comes back unchanged.
core::Result<DialOption> ManagerDialOption(bool useTLS, const std::string& caFile, const std::string& serverName);

// An OpenSSL client context for the settings: the minimum version, peer verification on, and the
// settings' roots (else the system's default paths). The server name is not applied here: it
// belongs to each connection (SNI and the name check).
struct SSLContextFree {
  void operator()(ssl_ctx_st* ctx) const;
};
using SSLContext = std::unique_ptr<ssl_ctx_st, SSLContextFree>;
core::Result<SSLContext> NewClientContext(const TLSConfig& cfg);

}  // namespace varnel::tlsdial
