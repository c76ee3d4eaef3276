#include "internal/origincert/inventory.h"

#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::origincert {
namespace {

using Time = std::chrono::system_clock::time_point;
constexpr int64_t kYearOneUnix = -62135596800;
constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

std::string EncodeTime(Time t) { return t == kZeroTime ? kZeroText : core::FormatRFC3339Nano(t); }

core::Result<Time> DecodeTime(const std::string& s) {
  // Years before 1678 lie outside the clock's range; the format only ever holds year 1 there.
  if (s.size() > 4 && s.find_first_not_of("0123456789") == 4 && s[4] == '-' && s.compare(0, 4, "1678") < 0) {
    return kZeroTime;
  }
  return core::ParseRFC3339(s);
}

core::Error DecodeEntry(const nlohmann::json& j, InventoryEntry* e) {
  if (!j.is_object()) return core::Error::New("entry is not an object");
  try {
    if (j.contains("name")) e->name = j.at("name").get<std::string>();
    if (j.contains("service")) e->service = j.at("service").get<std::string>();
    if (j.contains("hostnames") && !j.at("hostnames").is_null()) {
      e->hostnames = j.at("hostnames").get<std::vector<std::string>>();
    }
    if (j.contains("id")) e->id = j.at("id").get<std::string>();
    if (j.contains("cert_path")) e->cert_path = j.at("cert_path").get<std::string>();
    if (j.contains("key_path")) e->key_path = j.at("key_path").get<std::string>();
    if (j.contains("auto_renew")) e->auto_renew = j.at("auto_renew").get<bool>();
    if (j.contains("validity_days")) e->validity_days = j.at("validity_days").get<int64_t>();
    for (auto [key, field] : {std::pair{"expires_at", &e->expires_at}, std::pair{"updated_at", &e->updated_at}}) {
      if (!j.contains(key) || j.at(key).is_null()) continue;
      auto t = DecodeTime(j.at(key).get<std::string>());
      if (!t.ok()) return core::Wrap(key, t.error());
      *field = *t;
    }
  } catch (const nlohmann::json::exception& ex) {
    return core::Error::New(ex.what());
  }
  return {};
}

}  // namespace

int64_t UnixSeconds(Time t) {
  if (t == kZeroTime) return kYearOneUnix;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

ExpiryStatus Expiry(const InventoryEntry& entry, Time now) {
  if (entry.expires_at <= now) return kExpired;
  if (entry.expires_at < now + std::chrono::hours(30 * 24)) return kSoon;
  return kOK;
}

core::Result<std::vector<InventoryEntry>> LoadInventory(const std::string& dir) {
  auto data = core::ReadFile(dir + "/" + kInventoryFile);
  if (!data.ok()) {
    if (core::IsNotExist(data.error())) return std::vector<InventoryEntry>{};
    return core::Wrap("reading certificate inventory", data.error());
  }
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded()) return core::Error::New("decoding certificate inventory: invalid JSON");
  std::vector<InventoryEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return core::Error::New("decoding certificate inventory: not a JSON array");
  for (const auto& j : doc) {
    InventoryEntry e;
    if (core::Error err = DecodeEntry(j, &e)) return core::Wrap("decoding certificate inventory", err);
    out.push_back(std::move(e));
  }
  return out;
}

std::string EncodeInventory(const std::vector<InventoryEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["service"] = e.service;
    j["hostnames"] = e.hostnames;
    j["id"] = e.id;
    j["expires_at"] = EncodeTime(e.expires_at);
    j["cert_path"] = e.cert_path;
    j["key_path"] = e.key_path;
    j["updated_at"] = EncodeTime(e.updated_at);
    if (e.auto_renew) j["auto_renew"] = true;
    if (e.validity_days != 0) j["validity_days"] = e.validity_days;
    arr.push_back(std::move(j));
  }
  return arr.dump(2) + "\n";
}

}  // namespace varnel::origincert
