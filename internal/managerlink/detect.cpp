/*
 * Finds out whether a port speaks TLS or plaintext HTTP/2, and checks separately that its
 * certificate verifies. Detect sends an HTTP/2 preface on one connection and, only when that
 * settles nothing, tries an unverified TLS handshake on a second. verifyTrust runs the same
 * Handshake with a name to verify, which is what switches certificate checking on. A failed
 * handshake is sorted into a sentinel, an errno or a verification error; the sentinel for bytes
 * that are no TLS record is what classifyHandshake reads as plaintext. A name mismatch carries the
 * certificate's names as a record, which servedCertificateNames reads back later.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/hostcert/openssl.h"
#include "internal/managerlink/probe.h"
#include "internal/tlsdial/tlsdial.h"

namespace varnel::managerlink {

namespace {

using SSLPtr = hostcert::Owned<SSL, SSL_free>;
using X509Ptr = hostcert::Owned<X509, X509_free>;

// RFC 9113's client connection preface.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Only the parse result counts, the bytes are dropped; 16 bytes hold an address of either family.
// A bracketed "[::1]" is not a literal here.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string IPText(const unsigned char* bytes, int len) {
  char out[INET6_ADDRSTRLEN] = {};
  if (len == 4) ::inet_ntop(AF_INET, bytes, out, sizeof out);
  if (len == 16) ::inet_ntop(AF_INET6, bytes, out, sizeof out);
  return out;
}

// OpenSSL writes to the socket with write(2), so a peer that hangs up mid-handshake would raise
// SIGPIPE in the caller's thread. The signal is held for the handshake, and one it raised is taken
// back off the thread before the old mask returns; the failed write is reported as EPIPE anyway.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked before the pending set is read, so that a signal arriving in between stays pending
    // and is counted.
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already waiting is not the handshake's, so the destructor must leave it
    // for the caller.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      // The zero timeout makes this a poll that cannot block; only an interruption repeats it.
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  // A copy would restore the saved mask a second time, perhaps over a newer one.
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// The leaf certificate as the verifier saw it: OpenSSL keeps no peer certificate on a session
// whose verification failed, and the mismatch text needs its names.
struct Seen {
  // Empty until RememberLeaf sees depth 0; holds its own reference, so it does not depend on the
  // session's chain.
  X509Ptr leaf;
};

// Verify callback that only observes: handing preverify_ok back unchanged leaves the verdict to
// OpenSSL. It can run several times for one chain, and the first certificate at depth 0, the leaf,
// is kept.
int RememberLeaf(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl == nullptr ? nullptr : static_cast<Seen*>(SSL_get_app_data(ssl));
  if (seen != nullptr && !seen->leaf && X509_STORE_CTX_get_error_depth(store) == 0) {
    // get0 lends the pointer, so a reference is taken before seen->leaf becomes an owner that will
    // free it.
    if (X509* cert = X509_STORE_CTX_get0_cert(store); cert != nullptr && X509_up_ref(cert) == 1) seen->leaf.reset(cert);
  }
  return preverify_ok;
}

// Collects DNS and IP entries of the subject alternative names; the common name is not consulted.
// Without a certificate or that extension, the record holds just the host.
HostnameMismatch NamesOf(X509* cert, const std::string& host) {
  HostnameMismatch m{host, {}, {}};
  if (cert == nullptr) return m;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return m;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      // The length is passed explicitly because an ASN.1 string may contain a zero byte, which
      // would cut a C string short.
      m.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                              static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      std::string ip = IPText(ASN1_STRING_get0_data(n->d.iPAddress), ASN1_STRING_length(n->d.iPAddress));
      if (!ip.empty()) m.IPs.push_back(std::move(ip));
    }
  }
  GENERAL_NAMES_free(names);
  return m;
}

// Turns the verify result into a message. Mismatches alone get a HostnameMismatch record, built
// from the remembered leaf; the chain errors that mean no trusted issuer was found share one text.
core::Error VerifyFailure(SSL* ssl, const Seen& seen, const std::string& name) {
  const long v = SSL_get_verify_result(ssl);
  const std::string head = "tls: failed to verify certificate: x509: ";
  switch (v) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      auto m = NamesOf(seen.leaf.get(), name);
      // DNS names come before IPs, the same order servedCertificateNames gives. The names are
      // copied because m itself moves into the error afterwards.
      std::vector<std::string> all = m.DNSNames;
      all.insert(all.end(), m.IPs.begin(), m.IPs.end());
      std::string text = all.empty() ? head + "certificate is not valid for any names, but wanted to match " + name
                                     : head + "certificate is valid for " + core::Join(all, ", ") + ", not " + name;
      return core::Error::WithRecord(std::move(text), std::move(m));
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return core::Error::New(head + "certificate signed by unknown authority");
    default:
      return core::Error::New(head + X509_verify_cert_error_string(v));
  }
}

// Must run on the handshake's thread before other OpenSSL calls, since SSL_get_error also looks at
// that thread's error queue. The errno comes in as a parameter because calls made since may have
// changed it.
core::Error HandshakeFailure(SSL* ssl, int rc, const Seen& seen, const std::string& verifyName, int saved_errno) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_SSL: {
      const int reason = ERR_GET_REASON(ERR_peek_error());
      // These reasons arise when the peer's bytes do not parse as a TLS record, for example a
      // reply starting "HTTP/1.1".
      if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
          reason == SSL_R_HTTP_REQUEST || reason == SSL_R_HTTPS_PROXY_REQUEST) {
        return ErrRecordHeader();
      }
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return VerifyFailure(ssl, seen, verifyName);
      return core::Error::New("tls: " + hostcert::OpenSSLReason("handshake failure"));
    }
    case SSL_ERROR_ZERO_RETURN:
      return ErrEOF();
    case SSL_ERROR_SYSCALL:
      // Handshake zeroes errno before each attempt, so a remaining 0 means no system error was
      // recorded. That and a mere "would block" are reported as the end of the stream.
      if (saved_errno != 0 && saved_errno != EAGAIN && saved_errno != EWOULDBLOCK) {
        return core::Error::WithErrno(saved_errno, core::ErrnoText(saved_errno));
      }
      return ErrEOF();
    default:
      return core::Error::New("tls: " + hostcert::OpenSSLReason("handshake failure"));
  }
}

}  // namespace

std::string String(Scheme s) {
  switch (s) {
    case Scheme::kTLS:
      return "tls";
    case Scheme::kPlaintext:
      return "plaintext";
    case Scheme::kUnknown:
      break;
  }
  return "unknown";
}

// One shared object, built on first use, so that HandshakeFailure returns and classifyHandshake
// compares the same sentinel.
const core::Error& ErrRecordHeader() {
  static const core::Error e = core::Error::Sentinel("tls: first record does not look like a TLS handshake");
  return e;
}

// Sets a fixed point in time, not a limit per call: all later reads and writes share it. With a
// timeout of 10 s and a context ending in 100 ms, the context's deadline is used.
core::Error setDeadline(const core::Context& ctx, Conn& conn, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return conn.SetDeadline(deadline);
}

// Drives a client handshake to its end on the non-blocking socket; an empty error means it
// completed. With verifyName empty, the verify mode of the SSL_CTX stands. The session is freed on
// return, while conn keeps ownership of the descriptor.
core::Error Handshake(const core::Context& ctx, Conn& conn, SSL_CTX* tls, const std::string& sni,
                      const std::string& verifyName) {
  hostcert::ErrorQueueGuard guard;
  SSLPtr ssl(SSL_new(tls));
  if (!ssl || SSL_set_fd(ssl.get(), conn.fd()) != 1) {
    return core::Error::New("tls: " + hostcert::OpenSSLReason("cannot start a TLS session"));
  }
  Seen seen;
  // RememberLeaf reaches seen through this pointer, so seen must stay in place while SSL_connect
  // runs.
  SSL_set_app_data(ssl.get(), &seen);
  // The server name extension carries DNS names only, so an IP literal is left out.
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  if (!verifyName.empty()) {
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, RememberLeaf);
    // An address has to be matched against the certificate's IP entries, and a host name against
    // its DNS entries.
    if (IsIPLiteral(verifyName)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), verifyName.c_str());
    } else {
      SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl.get(), verifyName.c_str());
    }
  }
  SigpipeHold hold;
  for (;;) {
    // A stale queue entry would make SSL_get_error report a failure where the handshake merely
    // wants more data, and a stale errno would be taken for this attempt's.
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) return core::Error();
    const int saved_errno = errno;
    const int kind = SSL_get_error(ssl.get(), rc);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      const bool reading = kind == SSL_ERROR_WANT_READ;
      // Waits in the direction OpenSSL asked for, then calls SSL_connect again on the same
      // session, which resumes where it stopped. The deadline or the context ends the loop here.
      if (auto err = conn.Wait(ctx, reading ? POLLIN : POLLOUT, reading ? "read" : "write")) return err;
      continue;
    }
    return HandshakeFailure(ssl.get(), rc, seen, verifyName, saved_errno);
  }
}

// A known scheme drops the error, so a plaintext finding comes back without one. Other failures,
// such as a refused dial or an early EOF, prove nothing and are kept.
Detection classifyHandshake(const core::Error& err) {
  if (!err) return {Scheme::kTLS, core::Error()};
  if (core::Is(err, ErrRecordHeader())) return {Scheme::kPlaintext, core::Error()};
  return {Scheme::kUnknown, err};
}

// The timeout starts once the connection stands; the dial before it is limited by ctx alone.
Detection detectPreface(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                        std::chrono::nanoseconds timeout) {
  auto conn = dial ? dial(ctx, "tcp", address) : DefaultDial(ctx, "tcp", address);
  if (!conn.ok()) return {Scheme::kUnknown, core::Wrap("connecting to " + address, conn.error())};
  if (auto err = setDeadline(ctx, **conn, timeout)) {
    return {Scheme::kUnknown, core::Wrap("setting a deadline on the probe connection to " + address, err)};
  }
  if (auto err = (*conn)->Write(ctx, kPreface)) {
    return {Scheme::kUnknown, core::Wrap("writing an HTTP/2 preface to " + address, err)};
  }
  char first = 0;
  auto got = (*conn)->Read(ctx, &first, 1);
  if (!got.ok()) return {Scheme::kUnknown, core::Wrap("reading " + address + "'s reply to an HTTP/2 preface", got.error())};
  // The TLS record types change_cipher_spec, alert, handshake and application_data; a plaintext
  // HTTP/2 server answers with a frame, whose first byte is the high byte of its length.
  const auto b = static_cast<unsigned char>(first);
  // A first byte of 0x15 (21) is TLS, 'H' (72) plaintext. A frame starting with 20 would be at
  // least 20 * 65536 = 1310720 bytes long, far above HTTP/2's default limit of 16384, so the
  // ranges do not collide in practice.
  return {b >= 20 && b <= 23 ? Scheme::kTLS : Scheme::kPlaintext, core::Error()};
}

Detection detectClientHello(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                            std::chrono::nanoseconds timeout) {
  hostcert::ErrorQueueGuard guard;
  hostcert::Owned<SSL_CTX, SSL_CTX_free> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return {Scheme::kUnknown, core::Error::New("tls: " + hostcert::OpenSSLReason("cannot create a TLS context"))};
  // Only completion of the handshake matters here, so a self-signed certificate still shows TLS.
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
  std::string sni;
  // An address that does not split leaves sni empty, and the handshake then sends no server name.
  if (auto hp = addrpolicy::SplitHostPort(address); hp.ok()) sni = hp->host;
  // Unlike in the preface probe, this limit covers the dial and the handshake together.
  auto [child, cancel] = core::WithTimeout(ctx, timeout);
  Detection out;
  if (dial) {
    auto conn = dial(child, "tcp", address);
    if (!conn.ok()) {
      out = {Scheme::kUnknown, core::Wrap("connecting to " + address + " for a TLS handshake", conn.error())};
    } else if (auto err = setDeadline(ctx, **conn, timeout)) {
      out = {Scheme::kUnknown, err};
    } else {
      out = classifyHandshake(Handshake(child, **conn, tls.get(), sni, ""));
    }
  } else {
    auto conn = DefaultDial(child, "tcp", address);
    out = classifyHandshake(conn.ok() ? Handshake(child, **conn, tls.get(), sni, "") : conn.error());
  }
  cancel();
  return out;
}

// Each probe gets the full timeout, so both can take about twice that unless ctx ends sooner. If
// neither decides, the handshake's error is dropped and the preface's returned.
Detection Detect(const core::Context& ctx, const std::string& address, const DialFunc& dial,
                 std::chrono::nanoseconds timeout) {
  auto preface = detectPreface(ctx, address, dial, timeout);
  if (preface.scheme != Scheme::kUnknown) return preface;
  auto hello = detectClientHello(ctx, address, dial, timeout);
  if (hello.scheme != Scheme::kUnknown) return hello;
  return preface;
}

// CA file, name and TLS context are settled before dialling, so bad settings fail without a
// connection. No connection deadline is set; ctx is the limit.
core::Error verifyTrust(const core::Context& ctx, const std::string& address, const std::string& caFile,
                        const std::string& serverName) {
  auto cfg = tlsdial::ManagerTLSConfig(true, caFile, serverName);
  if (!cfg.ok()) return cfg.error();
  std::string name = serverName;
  if (name.empty()) {
    auto hp = addrpolicy::SplitHostPort(address);
    if (!hp.ok()) {
      return core::Wrap("splitting " + address + " into host and port to verify keeperd's certificate", hp.error());
    }
    name = hp->host;
  }
  auto tls = tlsdial::NewClientContext(**cfg);
  if (!tls.ok()) return tls.error();
  auto conn = DefaultDial(ctx, "tcp", address);
  if (!conn.ok()) return conn.error();
  return Handshake(ctx, **conn, tls->get(), name, name);
}

// Looks for the record along the wrap chain. found may be null, and is false also for a mismatch
// whose certificate listed no names.
std::vector<std::string> servedCertificateNames(const core::Error& err, bool* found) {
  std::vector<std::string> names;
  if (const auto* m = core::As<HostnameMismatch>(err)) {
    names = m->DNSNames;
    names.insert(names.end(), m->IPs.begin(), m->IPs.end());
  }
  if (found != nullptr) *found = !names.empty();
  return names;
}

}  // namespace varnel::managerlink
