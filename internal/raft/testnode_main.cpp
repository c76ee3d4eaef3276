// A Node with the real state machine in a process of its own, for the tests that kill nodes.
//
//   raft_testnode <node id> <data dir> <bind address> [fast]
//
// Reads one request per line on standard input and answers each with one line on standard output,
// in order:
//   bootstrap                  -> "ok" | "err <text>"
//   add <id> <address>         -> "ok" | "err <text>"            (AddVoter)
//   apply <vm id>              -> "ok <index>" | "notleader <hint>" | "refused <text>" | "err <text>"
//   status                     -> "status <role> <leader id or -> <applied index> <digest> <servers>"
//   vms                        -> "vms <id> <id> ..."            (this replica, ascending)
//   quit                       -> "ok", after an orderly shutdown
// "ready" is printed once the node runs. End of input is taken as quit.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/raft/node.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;

std::string Flat(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::string Apply(raft::Node& node, const std::string& id) {
  raft::v1::Command command;
  command.mutable_create_vm()->mutable_vm()->set_id(id);
  auto r = node.Apply(command.SerializeAsString(), 10s);
  if (!r.ok()) {
    if (core::Is(r.error(), raft::ErrNotLeader())) return "notleader " + node.LeaderHint();
    return "err " + Flat(r.error().message());
  }
  if (!r->Error.empty()) return "refused " + Flat(r->Error);
  return "ok " + std::to_string(r->Index);
}

std::string Status(raft::Node& node) {
  auto s = node.GetStatus();
  return "status " + s.RaftState + " " + (s.LeaderID.empty() ? "-" : s.LeaderID) + " " +
         std::to_string(s.AppliedIndex) + " " + s.StateDigest + " " + std::to_string(s.Servers.size());
}

std::string Vms(raft::Node& node) {
  std::string out = "vms";
  for (const auto& vm : node.ListVMsLocal()) out += " " + vm->id();
  return out;
}

std::string Answer(raft::Node& node, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b;
  in >> verb >> a >> b;
  auto done = [](const core::Error& err) { return err ? "err " + Flat(err.message()) : std::string("ok"); };
  if (verb == "bootstrap") return done(node.Bootstrap());
  if (verb == "add") return done(node.AddVoter(a, b, 0, 10s));
  if (verb == "apply") return Apply(node, a);
  if (verb == "status") return Status(node);
  if (verb == "vms") return Vms(node);
  return "err unknown request " + line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: raft_testnode <node id> <data dir> <bind address> [fast]\n");
    return 2;
  }
  raft::Config config;
  config.NodeID = argv[1];
  config.DataDir = argv[2];
  config.BindAddr = argv[3];
  config.FastElectionTiming = argc > 4 && std::string(argv[4]) == "fast";
  auto node = raft::Node::New(config);
  if (!node.ok()) {
    std::printf("err %s\n", Flat(node.error().message()).c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::cout << Answer(**node, line) << std::endl;
  }
  auto err = (*node)->Shutdown();
  std::cout << (err ? "err " + Flat(err.message()) : std::string("ok")) << std::endl;
  return err ? 1 : 0;
}
