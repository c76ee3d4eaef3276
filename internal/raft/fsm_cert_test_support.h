// Test support for the trust-store tests: certificates of the shapes the trust gate judges, made
// for fixed moments, so that every test evaluates them at times its commands carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/raft/fsm.h"

namespace varnel::raft::testing {

// 2023-11-14T22:13:20Z: the moment the tests' commands are stamped with.
inline constexpr int64_t kT0 = 1700000000;
inline constexpr int64_t kDay = 86400;

struct TestCert {
  std::string pem;
  std::string fingerprint;  // hostcert's "SHA256:..." form
  int64_t not_after_unix = 0;
  std::shared_ptr<void> issuer_handle;  // keeps what a CA needs to issue
};

struct CertShape {
  std::string name = "comb-2";  // subject CN and DNS name
  int64_t not_before = kT0 - 3600;
  int64_t not_after = kT0 + 30 * kDay;
  bool dns = true;                   // carries a DNS name
  bool loopback = true;              // carries IP:127.0.0.1
  const TestCert* issuer = nullptr;  // a CA made by ColonyCA; self-signed when null
};

// A certificate of that shape.
TestCert MakeCert(const CertShape& shape);
// A CA fit to anchor trust, valid a year around kT0.
TestCert ColonyCA(const std::string& name = "Colony CA");

// The pin record of a certificate for node, pinned at kT0, as keeperd builds it.
v1::TrustedPeer PinOf(const std::string& node, const TestCert& cert, int64_t pinned_at = kT0);
v1::Command Pin(const v1::TrustedPeer& peer);

}  // namespace varnel::raft::testing
