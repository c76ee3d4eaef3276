// Opens a VM console tunnel to another Comb's keeperd with the peer client, as the front end does,
// and prints the first bytes the console sends.
//
//   console-probe ADDRESS CA_FILE SERVER_NAME VM_ID COUNT   (CA_FILE "-": plaintext)
// Prints COUNT bytes, or "error: <text>" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/manager/peer_reporter.h"

int main(int argc, char** argv) {
  using namespace varnel;
  if (argc != 6) return 2;
  const std::string address = argv[1], ca = argv[2], server_name = argv[3], id = argv[4];
  const size_t count = static_cast<size_t>(std::atoi(argv[5]));
  auto fail = [](const std::string& text) {
    std::printf("error: %s\n", text.c_str());
    return 1;
  };
  manager::PeerReporter peers;
  if (ca == "-") {
    peers.UseTLS = false;
  } else {
    auto pool = manager::LoadPeerCAPool(ca);
    if (!pool.ok()) return fail(pool.error().message());
    peers.CAPool = *pool;
    auto hp = addrpolicy::SplitHostPort(address);
    if (!hp.ok()) return fail(hp.error().message());
    peers.PeerHostnames[hp->host] = server_name;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto tunnel = peers.OpenVMConsole(ctx, address, id);
  if (!tunnel.ok()) return fail(tunnel.error().message());
  std::string got;
  while (got.size() < count) {
    char buf[64];
    auto n = (*tunnel)->Read(buf, std::min(sizeof buf, count - got.size()));
    if (!n.ok()) return fail(n.error().message());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)(*tunnel)->Close();  // the tunnel ends here; its close result says nothing more
  std::fwrite(got.data(), 1, got.size(), stdout);
  return 0;
}
