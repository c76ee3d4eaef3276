/*
 * Reads a certificate store's JSON inventory into a list of entries, in file order. LoadInventory
 * settles the file and its outer shape, then fills one entry per array element, with Time handling
 * the two dates. One bad entry fails the whole load, so a caller gets either the complete list or
 * an error.
 */
#include "internal/origincert/inventory.h"

#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::origincert {
namespace {

core::Error Decoding(const std::string& cause) { return core::Error::New("decoding certificate inventory: " + cause); }

core::Error Time(const nlohmann::json& j, const char* key, std::chrono::system_clock::time_point* out) {
  auto it = j.find(key);
  // A missing or null date leaves *out as it was, which for a new entry is the clock's epoch.
  if (it == j.end() || it->is_null()) return core::Error();
  if (!it->is_string()) return Decoding(std::string(key) + " is not a date-time text");
  auto t = core::ParseRFC3339(it->get<std::string>());
  if (!t.ok()) return Decoding(std::string(key) + ": " + t.error().message());
  *out = *t;
  return core::Error();
}

}  // namespace

core::Result<std::vector<InventoryEntry>> LoadInventory(const std::string& dir) {
  std::vector<InventoryEntry> out;
  auto text = core::ReadFile(dir + "/" + kInventoryFile);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return out;
    return core::Error::New("reading certificate inventory: " + text.error().message());
  }
  // The last argument turns exceptions off, so malformed text yields a discarded value instead of
  // a throw.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Decoding("the file is not JSON");
  if (j.is_null()) return out;
  if (!j.is_array()) return Decoding("the inventory is not a JSON array");
  try {
    for (const nlohmann::json& e : j) {
      if (!e.is_object()) return Decoding("an entry is not a JSON object");
      InventoryEntry entry;
      // value() falls back to the default just for a missing key; a present value that cannot be
      // converted, such as null, throws and ends in the handler below.
      entry.name = e.value("name", "");
      entry.service = e.value("service", "");
      entry.hostnames = e.value("hostnames", std::vector<std::string>{});
      entry.id = e.value("id", "");
      entry.cert_path = e.value("cert_path", "");
      entry.key_path = e.value("key_path", "");
      entry.auto_renew = e.value("auto_renew", false);
      entry.validity_days = e.value("validity_days", int64_t{0});
      if (core::Error err = Time(e, "expires_at", &entry.expires_at)) return err;
      if (core::Error err = Time(e, "updated_at", &entry.updated_at)) return err;
      out.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& ex) {
    return Decoding(ex.what());
  }
  return out;
}

}  // namespace varnel::origincert
