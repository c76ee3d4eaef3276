#include "internal/restartplan/records.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::restartplan {

using core::Error;
using nlohmann::ordered_json;

Error Validate(const Result& r) {
  if (r.service.empty()) return Error::New("restartplan: result has no service");
  if (r.node_id.empty()) return Error::New("restartplan: result has no node_id");
  if (core::TrimSpace(r.detail).empty()) {
    return Error::New("restartplan: result for " + r.service + " on " + r.node_id + " has outcome " +
                      core::Quote(r.outcome) + " but no detail - an unbacked verdict is not a record");
  }
  if (r.outcome == "confirmed" && r.evidence.empty()) {
    return Error::New("restartplan: result claims " + core::Quote(r.outcome) + " for " + r.service + " on " +
                      r.node_id + " with no evidence - a confirmation must cite what confirmed it");
  }
  if (r.outcome == "failed" && r.evidence.empty()) {
    return Error::New("restartplan: result claims " + core::Quote(r.outcome) + " for " + r.service + " on " +
                      r.node_id + " with no evidence - a failure must cite what proved it");
  }
  if (r.outcome == "confirmed" || r.outcome == "failed" || r.outcome == "blocked" || r.outcome == "unobserved" ||
      r.outcome == "unverified") {
    return Error();
  }
  return Error::New("restartplan: result for " + r.service + " on " + r.node_id + " has unrecognized outcome " +
                    core::Quote(r.outcome));
}

std::string Render(const Result& r) {
  std::string subject = r.service;
  if (!r.node_id.empty()) subject += " on " + r.node_id;
  const std::string lease = std::to_string(r.lease_id);
  if (r.outcome == "confirmed") return subject + ": confirmed healthy after restart (lease " + lease + ")";
  if (r.outcome == "failed") return subject + ": restart FAILED (lease " + lease + ") - " + r.detail;
  if (r.outcome == "blocked") {
    return subject + ": restart not attempted - blocked by guardrail (lease " + lease + ") - " + r.detail;
  }
  return subject + ": restart outcome UNKNOWN (" + r.outcome + ", lease " + lease +
         ") - not a confirmed failure and not a confirmed success: " + r.detail;
}

std::string Encode(const PendingRestart& p) {
  ordered_json j;
  j["service"] = p.service;
  j["node_id"] = p.node_id;
  j["lease_id"] = p.lease_id;
  return j.dump();
}

std::string Encode(const Result& r) {
  ordered_json j;
  j["service"] = r.service;
  j["node_id"] = r.node_id;
  j["lease_id"] = r.lease_id;
  j["attempt"] = r.attempt;
  j["outcome"] = r.outcome;
  j["detail"] = r.detail;
  if (!r.evidence.empty()) j["evidence"] = r.evidence;
  if (r.step_aside) {
    const StepAsideRecord& s = *r.step_aside;
    ordered_json sj;
    sj["attempted"] = s.attempted;
    sj["was_leader"] = s.was_leader;
    sj["transferred"] = s.transferred;
    if (!s.new_leader_id.empty()) sj["new_leader_id"] = s.new_leader_id;
    sj["safe_to_restart"] = s.safe_to_restart;
    sj["detail"] = s.detail;
    j["step_aside"] = std::move(sj);
  }
  j["started_at_unix"] = r.started_at_unix;
  j["finished_at_unix"] = r.finished_at_unix;
  // Invalid UTF-8 in a detail must not make the record unwritable.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SafeComponent(const std::string& s) {
  if (s.empty()) return "_";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    if (c >= 0xC0) {
      // A multi-byte character becomes one '_'.
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    }
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  if (out[0] == '.') out[0] = '_';
  return out;
}

namespace {

// Writes a record through a temporary file and a rename; the data is not synced, as a lost record
// only means one more confirmation attempt at the next start.
Error WriteRecord(const std::string& dir, const std::string& name, const std::string& tmp_pattern,
                  const std::string& data, const char* dir_error) {
  if (Error e = core::MakeDirs(dir, 0700)) return core::Wrap(dir_error, e);
  core::AtomicWriteOptions opts;
  opts.temp_pattern = tmp_pattern;
  opts.sync = false;
  if (Error e = core::WriteFileAtomic(dir + "/" + name, data, 0600, opts)) return core::Wrap("restartplan", e);
  return Error();
}

core::Result<std::string> ReadIfExists(const std::string& path, bool* found, const char* read_error) {
  auto data = core::ReadFile(path);
  if (!data) {
    *found = false;
    if (core::IsNotExist(data.error())) return std::string();
    return core::Wrap(read_error, data.error());
  }
  *found = true;
  return data;
}

}  // namespace

Error PendingStore::Save(const std::string& service, const std::string& node_id, uint64_t lease_id) const {
  return WriteRecord(Dir, "pending-restart-" + service + ".json", ".pending-restart-*.tmp",
                     Encode(PendingRestart{service, node_id, lease_id}),
                     "restartplan: creating pending-restart directory");
}

Error PendingStore::Load(const std::string& service, PendingRestart* out, bool* found) const {
  auto data = ReadIfExists(Dir + "/pending-restart-" + service + ".json", found, "restartplan: reading pending restart");
  if (!data) return data.error();
  if (!*found) return Error();
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) {
      *found = false;
      return core::Wrap("restartplan: parsing pending restart",
                        Error::New(std::string("the record is a JSON ") + j.type_name() + ", not an object"));
    }
    PendingRestart p;
    if (j.contains("service")) p.service = j.at("service").get<std::string>();
    if (j.contains("node_id")) p.node_id = j.at("node_id").get<std::string>();
    if (j.contains("lease_id")) p.lease_id = j.at("lease_id").get<uint64_t>();
    *out = std::move(p);
  } catch (const nlohmann::json::exception& e) {
    *found = false;
    return core::Wrap("restartplan: parsing pending restart", Error::New(e.what()));
  }
  return Error();
}

Error PendingStore::Clear(const std::string& service) const {
  std::string path = Dir + "/pending-restart-" + service + ".json";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Wrap("restartplan: removing pending restart", core::PathError("remove", path, errno));
  }
  return Error();
}

std::string ResultStore::PathFor(const std::string& node_id, const std::string& service) const {
  return Dir + "/restart-result-" + SafeComponent(node_id) + "-" + SafeComponent(service) + ".json";
}

Error ResultStore::Save(const Result& r) const {
  if (Error e = Validate(r)) return e;
  std::string path = PathFor(r.node_id, r.service);
  return WriteRecord(Dir, path.substr(Dir.size() + 1), ".restart-result-*.tmp", Encode(r),
                     "restartplan: creating result directory");
}

Error ResultStore::Load(const std::string& node_id, const std::string& service, Result* out, bool* found) const {
  auto data = ReadIfExists(PathFor(node_id, service), found, "restartplan: reading restart result");
  if (!data) return data.error();
  if (!*found) return Error();
  try {
    auto j = nlohmann::json::parse(*data);
    Result r;
    auto text = [&](const char* k, std::string* v) {
      if (j.contains(k)) *v = j.at(k).get<std::string>();
    };
    text("service", &r.service);
    text("node_id", &r.node_id);
    if (j.contains("lease_id")) r.lease_id = j.at("lease_id").get<uint64_t>();
    if (j.contains("attempt")) r.attempt = j.at("attempt").get<int64_t>();
    text("outcome", &r.outcome);
    text("detail", &r.detail);
    if (j.contains("evidence") && !j.at("evidence").is_null()) r.evidence = j.at("evidence").get<std::vector<std::string>>();
    if (j.contains("step_aside") && j.at("step_aside").is_object()) {
      const auto& s = j.at("step_aside");
      StepAsideRecord sa;
      sa.attempted = s.value("attempted", false);
      sa.was_leader = s.value("was_leader", false);
      sa.transferred = s.value("transferred", false);
      sa.new_leader_id = s.value("new_leader_id", "");
      sa.safe_to_restart = s.value("safe_to_restart", false);
      sa.detail = s.value("detail", "");
      r.step_aside = sa;
    }
    if (j.contains("started_at_unix")) r.started_at_unix = j.at("started_at_unix").get<int64_t>();
    if (j.contains("finished_at_unix")) r.finished_at_unix = j.at("finished_at_unix").get<int64_t>();
    *out = std::move(r);
  } catch (const nlohmann::json::exception& e) {
    *found = false;
    return core::Wrap("restartplan: parsing restart result", Error::New(e.what()));
  }
  return Error();
}

}  // namespace varnel::restartplan
