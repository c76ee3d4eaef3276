// The Comb's Internet sockets, read from a Linux /proc: the socket tables of the network namespace
// (/proc/net/tcp, tcp6, udp, udp6) and the owners of each socket among the processes the Comb's
// /proc shows (its own PID namespace), so a Comb sees only its own sockets even when it shares
// the host's network namespace.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/core/error.h"

namespace varnel::sim {

struct InetSocket {
  std::string proto;  // "tcp" or "udp"
  int family = 4;     // 4, 6, or 46 for a wildcard IPv6 socket that also takes IPv4
  std::string local_addr;  // "127.0.0.1", "::1", "*" for the wildcard address
  int local_port = 0;
  std::string foreign_addr;
  int foreign_port = 0;
  bool listening = false;  // TCP in LISTEN, UDP without a peer
  bool loopback = false;   // either end in 127.0.0.0/8 or ::1
  unsigned long inode = 0;
};

struct SocketOwner {
  unsigned long inode = 0;
  int pid = 0;
  int fd = 0;
  std::string command;  // /proc/<pid>/comm
  uid_t uid = 0;
};

// Rows of a /proc/net/{tcp,udp}{,6} table. dual_stack says whether a wildcard IPv6 socket also
// accepts IPv4 (net.ipv6.bindv6only is 0).
std::vector<InetSocket> ParseProcNetTable(std::string_view text, const std::string& proto, bool v6,
                                          bool dual_stack);

// Every Internet socket of the namespace that proc_dir's /proc/net shows.
core::Result<std::vector<InetSocket>> ReadInetSockets(const std::string& proc_dir);

// The (pid, fd) holders of sockets among the processes in proc_dir, ordered by pid and fd.
std::vector<SocketOwner> ReadSocketOwners(const std::string& proc_dir);

}  // namespace varnel::sim
