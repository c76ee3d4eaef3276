// The multi-call entry: fault rules first, then the tool, then one record in the command log.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/tools/faults.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ReadAllStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// One line of "commands.log": what ran, on what input, and how it ended.
std::string CallRecord(const Invocation& inv, bool stdin_read, int exit_code, bool fault) {
  nlohmann::json rec;
  rec["time"] = core::FormatRFC3339(std::chrono::system_clock::now());
  rec["pid"] = ::getpid();
  std::vector<std::string> argv{inv.name};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  rec["argv"] = argv;
  if (stdin_read) rec["stdin_sha256"] = Sha256Hex(inv.stdin_data);
  rec["exit"] = exit_code;
  if (fault) rec["fault"] = true;
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

ToolEnv ToolEnv::FromEnvironment() {
  ToolEnv env;
  const char* s = std::getenv("VARNEL_SIM_STATE");
  env.state_dir = (s != nullptr && *s != '\0') ? s : std::string(kCombStateDir);
  return env;
}

int Dispatch(Invocation& inv) {
  struct stat st;
  if (::stat(inv.env.state_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    inv.err << inv.name << ": not inside a simulated Comb (no simulator directory " << inv.env.state_dir
            << ")\n";
    return 70;
  }
  const ToolEntry* entry = FindTool(inv.name);
  const bool stdin_read = entry != nullptr && entry->reads_stdin;

  std::vector<std::string> argv{inv.name};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  auto fault = TakeFault(inv.env.state_dir, argv);
  if (!fault.ok()) {
    // A broken rules file must stop the test loudly rather than run the tool unfaulted.
    inv.err << inv.name << ": simulator: " << fault.error().message() << "\n";
    return 70;
  }

  int code;
  if (fault->has_value()) {
    const FaultRule& rule = **fault;
    if (rule.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms));
    inv.out << rule.out;
    inv.err << rule.err;
    code = rule.exit_code;
  } else if (entry != nullptr && entry->run != nullptr) {
    code = entry->run(inv);
  } else {
    inv.err << inv.name << ": command not found\n";
    code = 127;
  }
  inv.out.flush();
  inv.err.flush();

  if (auto err = AppendRecord(inv.env.state_dir + "/commands.log", CallRecord(inv, stdin_read, code, fault->has_value()));
      err) {
    inv.err << inv.name << ": simulator: " << err.message() << "\n";
  }
  return code;
}

int RunTool(int argc, char** argv) {
  // A caller that closed a standard descriptor must not have our pipes and files land on it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  ToolEnv env = ToolEnv::FromEnvironment();
  Invocation inv{BaseName(argc > 0 ? argv[0] : "varnel-simtool"),
                 std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                 "",
                 std::cout,
                 std::cerr,
                 env};
  const ToolEntry* entry = FindTool(inv.name);
  if (entry != nullptr && entry->reads_stdin) inv.stdin_data = ReadAllStdin();
  return Dispatch(inv);
}

}  // namespace varnel::sim
