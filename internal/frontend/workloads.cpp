/*
 * Turns the text of posted forms into checked numbers and manager records, and shapes text for a
 * response header, a link and an error panel. The VM and network builders read their numbers
 * through formNumber and hand its error straight back, so a caller gets either a complete record
 * or a refusal. The jail builder reads no number and so has no error to return. Nothing is kept
 * between calls, so the functions can be used in any order.
 */
#include "internal/frontend/workloads.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

core::Result<uint64_t> formNumber(std::string_view field, std::string_view text, uint64_t max) {
  if (text.empty()) return uint64_t{0};
  uint64_t value = 0;
  bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so "10O"
  // yields 10 with end before the O. Overflow of 64 bits shows in ec, while 4294967296 parses well
  // and is refused only by max when the field is 32-bit.
  if (!digits || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return core::Error::New("invalid " + std::string(field) + ": " + std::string(text));
  }
  return value;
}

int32_t rulePriority(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int32_t value = 0;
  // The sign is parsed together with the digits because -2147483648 fits in int32_t while
  // 2147483648 does not; the latter sets ec and reads as 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string vmErrorTrigger(std::string_view text) {
  nlohmann::json j = {{"vmError", std::string(text)}};
  // ensure_ascii writes every non-ASCII character as \u escapes; replace keeps a text that is not
  // UTF-8 from failing the dump (its bad bytes become U+FFFD, escaped in turn).
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<int> jailStateForAction(std::string_view action) {
  if (action == "stop") return api::JAIL_STATE_STOPPED;
  if (action == "start") return api::JAIL_STATE_RUNNING;
  if (action == "restart") return api::JAIL_STATE_RESTARTING;
  return std::nullopt;
}

core::Result<api::VMDefinition> vmFromCreateForm(const httpserver::Values& form) {
  api::VMDefinition vm;
  vm.set_id(form.Get("id"));
  vm.set_name(form.Get("name"));
  vm.set_node_id(form.Get("node_id"));
  // All three numbers are read before any is stored, and the first bad one ends the call, so with
  // several bad fields only the earliest is reported.
  auto vcpus = formNumber("vcpus", form.Get("vcpus"), std::numeric_limits<uint32_t>::max());
  if (!vcpus.ok()) return vcpus.error();
  auto memory = formNumber("memory_mb", form.Get("memory_mb"), std::numeric_limits<uint64_t>::max());
  if (!memory.ok()) return memory.error();
  auto disk = formNumber("disk_size_mb", form.Get("disk_size_mb"), std::numeric_limits<uint64_t>::max());
  if (!disk.ok()) return disk.error();
  // The max given above keeps vcpus within 32 bits, so this cast cannot drop bits.
  vm.set_vcpus(static_cast<uint32_t>(*vcpus));
  vm.set_memory_mb(*memory);
  vm.set_disk_size_mb(*disk);
  std::string desired = form.Get("desired_state");
  if (desired == "running") vm.set_desired_state(api::VM_STATE_RUNNING);
  if (desired == "stopped") vm.set_desired_state(api::VM_STATE_STOPPED);
  vm.set_iso_name(form.Get("iso_name"));
  vm.set_base_image_name(form.Get("base_image_name"));
  vm.set_network_id(form.Get("network_id"));
  vm.set_replica_node_id(form.Get("replica_node_id"));
  std::string cloneVM = form.Get("clone_source_vm_id"), cloneSnap = form.Get("clone_snapshot_name");
  // One half alone is dropped without an error: "base" with no snapshot name leaves the field
  // empty.
  if (!cloneVM.empty() && !cloneSnap.empty()) vm.set_clone_from_snapshot(cloneVM + "@" + cloneSnap);
  return vm;
}

// network_id has to be stored before vnet is worked out, since that step reads it back from the
// record.
api::JailDefinition jailFromCreateForm(const httpserver::Values& form) {
  api::JailDefinition jail;
  jail.set_id(form.Get("id"));
  jail.set_name(form.Get("name"));
  jail.set_hostname(form.Get("hostname"));
  jail.set_node_id(form.Get("node_id"));
  jail.set_replica_node_id(form.Get("replica_node_id"));
  jail.set_base_template(form.Get("base_template"));
  jail.set_base_archive_name(form.Get("base_archive_name"));
  jail.set_network_id(form.Get("network_id"));
  jail.set_requested_ip_address(std::string(core::TrimSpace(form.Get("ip_address"))));
  // A network stack of its own needs a network to live on.
  jail.set_vnet(!jail.network_id().empty() && !form.Get("vnet").empty());
  return jail;
}

core::Result<api::NetworkDefinition> networkFromCreateForm(const httpserver::Values& form) {
  auto vlan = formNumber("vlan_id", form.Get("vlan_id"), std::numeric_limits<uint32_t>::max());
  if (!vlan.ok()) return vlan.error();
  api::NetworkDefinition network;
  network.set_id(form.Get("id"));
  network.set_name(form.Get("name"));
  network.set_vlan_id(static_cast<uint32_t>(*vlan));
  network.set_subnet(form.Get("subnet"));
  network.set_external_gateway(form.Get("external_gateway"));
  return network;
}

std::string pathSegment(std::string_view id) {
  // A browser resolves "." and ".." segments before it sends the request.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // As a signed char, a byte from 0x80 up would be negative and c >> 4 would index before hex.
  // Unsigned, '/' (0x2F) gives hex[2] and hex[15], so %2F, and a UTF-8 character is escaped byte
  // by byte.
  for (unsigned char c : id) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string withRefreshError(const std::string& actionError, const std::string& refreshError) {
  if (refreshError.empty()) return actionError;
  if (actionError.empty()) return refreshError;
  return actionError + "; additionally failed to refresh list: " + refreshError;
}

}  // namespace varnel::frontend
