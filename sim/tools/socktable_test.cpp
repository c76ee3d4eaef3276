/*
 * Feeds literal /proc/net table text to ParseProcNetTable and checks the decoded rows, so no case
 * depends on the sockets of the machine it runs on. Each table starts with a header line that must
 * yield no row. Addresses are hex of 32-bit words as a little-endian host prints them, while ports
 * are plain hex.
 */
#include "sim/tools/socktable.h"

#include <gtest/gtest.h>

namespace varnel::sim {
namespace {

TEST(SockTable, ParsesTcpRows) {
  auto rows = ParseProcNetTable(
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:44B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4243 1 0\n"
      "   2: 0200007F:C350 0300007F:44B8 01 00000000:00000000 00:00000000 00000000     0        0 4244 1 0\n",
      "tcp", false, true);
  // Fatal on a mismatch, since the indexing below would run past a shorter vector.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local_addr, "127.0.0.1");
  // 0x44B8 is 17592, its digits read in order; the address 0100007F is read from its last byte, 7F
  // 00 00 01.
  EXPECT_EQ(rows[0].local_port, 17592);
  EXPECT_EQ(rows[0].foreign_addr, "*");
  EXPECT_EQ(rows[0].foreign_port, 0);
  EXPECT_TRUE(rows[0].listening);
  EXPECT_TRUE(rows[0].loopback);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[0].family, 4);
  EXPECT_EQ(rows[1].local_addr, "*");
  EXPECT_EQ(rows[1].local_port, 8080);
  EXPECT_FALSE(rows[1].loopback);
  // State 01 is an established connection, 0A in the rows above is LISTEN.
  EXPECT_FALSE(rows[2].listening);
  EXPECT_EQ(rows[2].local_addr, "127.0.0.2");
  EXPECT_EQ(rows[2].foreign_addr, "127.0.0.3");
  EXPECT_EQ(rows[2].foreign_port, 17592);
}

TEST(SockTable, WildcardIPv6TakesIPv4TooUnlessV6Only) {
  const char* text =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:4524 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 77 1 0\n"
      "   1: 00000000000000000000000001000000:4524 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 78 1 0\n"
      "   2: 0000000000000000FFFF00000100007F:4525 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 79 1 0\n";
  auto dual = ParseProcNetTable(text, "tcp", true, true);
  ASSERT_EQ(dual.size(), 3u);
  EXPECT_EQ(dual[0].family, 46);
  EXPECT_EQ(dual[0].local_addr, "*");
  EXPECT_EQ(dual[0].local_port, 17700);
  // Each 32-bit word is reversed by itself: the last one, 01000000, becomes 00000001, which gives
  // ::1 and not a wildcard, so dual_stack does not matter here.
  EXPECT_EQ(dual[1].family, 6);
  EXPECT_EQ(dual[1].local_addr, "::1");
  EXPECT_TRUE(dual[1].loopback);
  EXPECT_EQ(dual[2].family, 4);  // a v4-mapped address is IPv4 traffic only
  EXPECT_EQ(dual[2].local_addr, "127.0.0.1");
  // Same text with dual_stack false: the wildcard row drops from 46 to 6.
  EXPECT_EQ(ParseProcNetTable(text, "tcp", true, false)[0].family, 6);
}

TEST(SockTable, UdpWithoutPeerCountsAsListening) {
  auto rows = ParseProcNetTable(
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: 00000000:0043 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 900 2 0 0\n"
      "  2: 0100007F:0044 0100007F:0045 01 00000000:00000000 00:00000000 00000000     0        0 901 2 0 0\n",
      "udp", false, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].listening);
  EXPECT_FALSE(rows[1].listening);
}

}  // namespace
}  // namespace varnel::sim
