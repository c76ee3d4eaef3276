/*
 * Compares the encoder with known vectors and with bytes that reach the last two letters of each
 * alphabet.
 */
#include "internal/core/base64.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

// RFC 4648's test vectors, in both alphabets, padded and not; the URL alphabet's two letters.
TEST(Base64, EncodesEveryFormOfTheVectors) {
  struct Case {
    std::string in, padded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::kStandard, true), c.padded) << c.in;
    std::string bare = c.padded;
    // For the empty string the search gives npos, and npos + 1 wraps to 0, so the erase stays
    // valid.
    bare.erase(bare.find_last_not_of('=') + 1);
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::kStandard, false), bare) << c.in;
    EXPECT_EQ(EncodeBase64(c.in, Base64Alphabet::kURL, false), bare) << c.in;
  }
  // The bits of fb ff split into 62, 63 and 60.
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64Alphabet::kStandard, true), "+/8=");
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64Alphabet::kURL, false), "-_8");
}

}  // namespace
}  // namespace varnel::core
