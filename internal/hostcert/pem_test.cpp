#include "internal/hostcert/pem.h"

#include <gtest/gtest.h>

namespace varnel::hostcert {
namespace {

TEST(PEM, RoundTripsAndWrapsAt64Columns) {
  std::string der(100, '\x5a');
  std::string pem = EncodePEM("CERTIFICATE", der);
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(pem.substr(28 + 64, 1), "\n");
  auto block = DecodePEM(pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "CERTIFICATE");
  EXPECT_EQ(block->Bytes, der);
  for (size_t n : {0, 1, 2, 3, 4}) {
    auto b = DecodePEM(EncodePEM("X", std::string(n, '\x01')));
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(b->Bytes, std::string(n, '\x01'));
  }
}

TEST(PEM, SkipsTextAroundBlocksMalformedBlocksAndHeaders) {
  std::string data =
      "comment line\n"
      "-----BEGIN BROKEN-----\nnot base64!!\n-----END BROKEN-----\n"
      "-----BEGIN UNTERMINATED-----\nQUJD\n"
      "-----BEGIN WRONG END-----\nQUJD\n-----END OTHER-----\n"
      "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nQUJD\n-----END A-----\n"
      "between\r\n"
      "-----BEGIN B-----\r\nREVG\r\n-----END B-----   \r\n"
      "trailer";
  auto blocks = DecodeAllPEM(data);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "A");
  EXPECT_EQ(blocks[0].Bytes, "ABC");
  EXPECT_EQ(blocks[0].Headers, (std::vector<std::pair<std::string, std::string>>{{"Proc-Type", "4,ENCRYPTED"}}));
  EXPECT_TRUE(blocks[1].Headers.empty());
  EXPECT_EQ(blocks[1].Type, "B");
  EXPECT_EQ(blocks[1].Bytes, "DEF");
}

TEST(PEM, RefusesContentAfterTheEndLineAndBadPadding) {
  EXPECT_FALSE(DecodePEM("-----BEGIN A-----\nQUJD\n-----END A----- junk\n"));
  EXPECT_FALSE(DecodePEM("-----BEGIN A-----\nQU=D\n-----END A-----\n"));
  EXPECT_FALSE(DecodePEM("-----BEGIN A-----\nQUJ\n-----END A-----\n"));
  EXPECT_FALSE(DecodePEM("no blocks at all"));
  std::string_view rest;
  auto b = DecodePEM("-----BEGIN A-----\nQUI=\n-----END A-----\nafter", &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Bytes, "AB");
  EXPECT_EQ(rest, "after");
}

}  // namespace
}  // namespace varnel::hostcert
