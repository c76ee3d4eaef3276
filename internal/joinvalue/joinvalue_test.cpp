/*
 * Pins down the observable behaviour of the join value functions: exact refusal texts, accepted
 * limits, known digests and whole-text equality. The field rules are driven by one table whose
 * rows give three inputs and the expected message, while hashing and comparison are checked
 * directly.
 */
#include "internal/joinvalue/joinvalue.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::joinvalue {
namespace {

// These texts are spelled out in full, so a change of wording in ValidateJoinRequestFields makes
// the table fail until both agree.
constexpr char kNodeRule[] =
    "node_id must be 1 to 255 characters of letters, digits, '.', '-' or '_'";
constexpr char kAddressRule[] =
    "raft_bind_address must be a host:port of at most 255 printable characters";
constexpr char kFingerprintRule[] = "tls_cert_fingerprint must be at most 256 printable characters";

// Puts plain quotation marks around the address, which matches core::Quote only while the inputs
// need no escaping. A row with a quotation mark or a backslash would need more than this.
std::string NotHostPort(const std::string& a) {
  return "raft_bind_address \"" + a + "\" is not a valid host:port";
}
std::string BadPort(const std::string& a) {
  return "raft_bind_address \"" + a + "\" has an invalid port";
}

// A row may break several rules, and then the earliest one must answer: "comb/2" with an empty
// address expects the node_id text, not the address text.
TEST(ValidateJoinRequestFields, FirstBrokenRuleAnswers) {
  struct Case {
    std::string node, address, fingerprint, want;
  };
  const std::string fp256(256, 'F');
  // An empty want means the request passes. Limits are tested from both sides: 255 and 256
  // characters for node_id, 256 and 257 for the fingerprint. The long address is 250 letters plus
  // the six of ":17600", 256 in all and so one too many.
  const Case cases[] = {
      {"comb-2", "10.0.0.2:17600", "", ""},
      {"comb_2.example", "comb2.example:17600", "SHA256:AB", ""},
      {std::string(255, 'n'), "[fe80::1]:17600", fp256, ""},
      {"comb-2", "10.0.0.2:+80", "", ""},
      {"comb-2", "10.0.0.2:00080", "", ""},
      {"comb-2", "10.0.0.2:65535", "", ""},
      // node id
      {"", "10.0.0.2:17600", "", kNodeRule},
      {std::string(256, 'n'), "10.0.0.2:17600", "", kNodeRule},
      {"comb 2", "10.0.0.2:17600", "", kNodeRule},
      {"comb/2", "", "", kNodeRule},
      {"cömb", "10.0.0.2:17600", "", kNodeRule},
      // address length and bytes
      {"comb-2", "", "", kAddressRule},
      {"comb-2", std::string(250, 'h') + ":17600", "", kAddressRule},
      {"comb-2", "10.0.0.2 :17600", "", kAddressRule},
      {"comb-2", "10.0.0.2:\t17600", "", kAddressRule},
      // host:port form
      {"comb-2", "10.0.0.2", "", NotHostPort("10.0.0.2")},
      {"comb-2", ":17600", "", NotHostPort(":17600")},
      {"comb-2", "[]:17600", "", NotHostPort("[]:17600")},
      {"comb-2", "fe80::1:17600", "", NotHostPort("fe80::1:17600")},
      {"comb-2", "[fe80::1]", "", NotHostPort("[fe80::1]")},
      {"comb-2", "[fe80::1:17600", "", NotHostPort("[fe80::1:17600")},
      {"comb-2", "a]b:17600", "", NotHostPort("a]b:17600")},
      // port
      {"comb-2", "10.0.0.2:0", "", BadPort("10.0.0.2:0")},
      {"comb-2", "10.0.0.2:65536", "", BadPort("10.0.0.2:65536")},
      {"comb-2", "10.0.0.2:99999999999999999999", "", BadPort("10.0.0.2:99999999999999999999")},
      {"comb-2", "10.0.0.2:http", "", BadPort("10.0.0.2:http")},
      {"comb-2", "10.0.0.2:", "", BadPort("10.0.0.2:")},
      {"comb-2", "10.0.0.2:-80", "", BadPort("10.0.0.2:-80")},
      {"comb-2", "10.0.0.2:+", "", BadPort("10.0.0.2:+")},
      // fingerprint
      {"comb-2", "10.0.0.2:17600", fp256 + "F", kFingerprintRule},
      {"comb-2", "10.0.0.2:17600", "SHA256 AB", kFingerprintRule},
  };
  for (const Case& c : cases) {
    core::Error err = ValidateJoinRequestFields(c.node, c.address, c.fingerprint);
    // No error is turned into empty text to fit the table, and the node and address are printed to
    // identify a failing row.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.node << " " << c.address;
  }
}

TEST(HashJoinValue, IsLowerCaseHexSHA256) {
  // The empty text has a digest of its own and is not treated as a special case.
  EXPECT_EQ(HashJoinValue(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashJoinValue("123456"),
            "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92");
}

// The unequal pairs differ in the last character, by a missing last character, or by one side
// being empty. The final pair has a zero byte inside, which a comparison of C strings would stop
// at and call equal to "a".
TEST(ConstantTimeValueEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeValueEqual("", ""));
  EXPECT_TRUE(ConstantTimeValueEqual("04211337", "04211337"));
  EXPECT_FALSE(ConstantTimeValueEqual("04211337", "04211338"));
  EXPECT_FALSE(ConstantTimeValueEqual("0421133", "04211337"));
  EXPECT_FALSE(ConstantTimeValueEqual("", "0"));
  EXPECT_FALSE(ConstantTimeValueEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace varnel::joinvalue
