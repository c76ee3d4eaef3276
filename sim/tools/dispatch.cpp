// The multi-call entry: fault rules first, then the tool, then one record in the command log.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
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
std::string CallRecord(const Invocation& inv, bool stdin_read, const std::string& digest, int exit_code, bool fault) {
  nlohmann::json rec;
  rec["time"] = core::FormatRFC3339(std::chrono::system_clock::now());
  rec["pid"] = ::getpid();
  std::vector<std::string> argv{inv.name};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  rec["argv"] = argv;
  if (!inv.env.jail.empty()) rec["jail"] = inv.env.jail;  // run through jexec
  if (stdin_read) rec["stdin_sha256"] = digest;
  rec["exit"] = exit_code;
  if (fault) rec["fault"] = true;
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Whether a streaming tool's call reads standard input: its first operand is one of the verbs.
bool StreamCall(const ToolEntry& entry, const Invocation& inv) {
  if (entry.input != ToolEntry::kStreamInput) return false;
  for (const auto& arg : inv.args) {
    if (!arg.empty() && arg[0] == '-') continue;
    for (const auto& verb : core::Fields(entry.stream_verbs)) {
      if (arg == verb) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

// The running digest of what a streaming tool took from its standard input. Started on first
// use: OpenSSL's start-up (its configuration file among it) would otherwise be paid by every
// call, and most calls read no input.
class StdinDigest {
 public:
  StdinDigest() = default;
  ~StdinDigest() { EVP_MD_CTX_free(ctx_); }
  StdinDigest(const StdinDigest&) = delete;
  StdinDigest& operator=(const StdinDigest&) = delete;
  void Add(const char* data, size_t n) { EVP_DigestUpdate(Ctx(), data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(Ctx(), md, &len);
    return HexEncode(md, len);
  }

 private:
  EVP_MD_CTX* Ctx() {
    if (ctx_ == nullptr) {
      ctx_ = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    }
    return ctx_;
  }
  EVP_MD_CTX* ctx_ = nullptr;
};

long ReadInput(Invocation& inv, char* buf, size_t len) {
  inv.input_used = true;
  long n;
  if (inv.in_fd < 0) {
    size_t left = inv.stdin_data.size() - std::min(inv.in_pos, inv.stdin_data.size());
    n = static_cast<long>(std::min(left, len));
    std::memcpy(buf, inv.stdin_data.data() + inv.in_pos, static_cast<size_t>(n));
    inv.in_pos += static_cast<size_t>(n);
  } else {
    do {
      n = ::read(inv.in_fd, buf, len);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0 && inv.digest != nullptr) inv.digest->Add(buf, static_cast<size_t>(n));
  return n;
}

ToolEnv ToolEnv::FromEnvironment() {
  ToolEnv env;
  const char* s = std::getenv("VARNEL_SIM_STATE");
  env.state_dir = (s != nullptr && *s != '\0') ? s : std::string(kCombStateDir);
  const char* j = std::getenv("VARNEL_SIM_JAIL");
  if (j != nullptr) env.jail = j;
  const char* r = std::getenv("VARNEL_SIM_ROOT");
  if (r != nullptr) env.root = r;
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
  if (entry == nullptr && !inv.env.jail.empty()) entry = FindJailTool(inv.name);
  const bool whole_input = entry != nullptr && entry->input == ToolEntry::kWholeInput;
  StdinDigest digest;
  inv.digest = &digest;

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
    // A faulted reader still takes its input, as the tool would have, so its writer is not cut off.
    if (entry != nullptr && StreamCall(*entry, inv)) inv.input_used = true;
  } else if (entry != nullptr && entry->run != nullptr) {
    if (entry->long_lived) {
      nlohmann::json rec;
      rec["time"] = core::FormatRFC3339(std::chrono::system_clock::now());
      rec["pid"] = ::getpid();
      rec["argv"] = argv;
      rec["start"] = true;
      (void)AppendRecord(inv.env.state_dir + "/commands.log",
                   rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    code = entry->run(inv);
  } else {
    inv.err << inv.name << ": command not found\n";
    code = 127;
    if (entry != nullptr && StreamCall(*entry, inv)) inv.input_used = true;
  }
  inv.out.flush();
  inv.err.flush();

  std::string stdin_digest;
  if (whole_input) {
    stdin_digest = Sha256Hex(inv.stdin_data);
  } else if (inv.input_used) {
    // The digest covers the whole input: what the tool left unread is taken too.
    char buf[65536];
    while (ReadInput(inv, buf, sizeof buf) > 0) {
    }
    stdin_digest = digest.Hex();
  }
  inv.digest = nullptr;
  if (auto err = AppendRecord(inv.env.state_dir + "/commands.log",
                              CallRecord(inv, whole_input || !stdin_digest.empty(), stdin_digest, code, fault->has_value()));
      err) {
    inv.err << inv.name << ": simulator: " << err.message() << "\n";
  }
  return code;
}

int RunTool(int argc, char** argv) {
  // The digests the tools take need none of the system's OpenSSL configuration, and reading it
  // would be paid again by every one of the many short calls a Comb makes.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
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
  if (entry == nullptr && !env.jail.empty()) entry = FindJailTool(inv.name);
  if (entry != nullptr && entry->input == ToolEntry::kWholeInput) inv.stdin_data = ReadAllStdin();
  if (entry != nullptr && entry->input == ToolEntry::kStreamInput) inv.in_fd = 0;
  return Dispatch(inv);
}

}  // namespace varnel::sim
