// What the wire tests of the peer client share: a free loopback port, and certificates made with
// the openssl command line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::manager::testing {

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline core::Error Openssl(const std::string& dir, std::vector<std::string> args) {
  core::PosixRunner runner;
  core::Command cmd{"openssl", std::move(args)};
  cmd.dir = dir;
  return core::RunOutput(runner, core::Context::Background(), cmd).error();
}

// A CA and a serving pair for the name peer.test under it, and a second CA that signed nothing.
inline core::Error MakeCertificates(const std::string& dir) {
  std::ofstream(dir + "/san.ext") << "subjectAltName=DNS:peer.test\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto req = [&](std::vector<std::string> more) {
    std::vector<std::string> a = {"req"};
    a.insert(a.end(), ec.begin(), ec.end());
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  for (auto args : {req({"-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test-ca"}),
                    req({"-x509", "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=other"}),
                    req({"-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=peer.test"}),
                    std::vector<std::string>{"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                                             "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile",
                                             "san.ext"}}) {
    if (core::Error err = Openssl(dir, args)) return err;
  }
  return core::Error();
}

}  // namespace varnel::manager::testing
