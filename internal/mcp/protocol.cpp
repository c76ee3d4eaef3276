/*
 * Scans, parses and answers one JSON-RPC message at a time. Server::Handle narrows the input step
 * by step: nesting of the raw text, JSON syntax, envelope, method and id, notification or request,
 * params, and then the method itself, so a later step may rely on the shape the earlier ones
 * settled. A tools/call goes on to CallTool, which runs CheckSchema on the arguments before the
 * handler. When a Cancellations is given, the call is registered before the tool starts, asked
 * about once it returns and forgotten last; of the types here, only that object changes between
 * messages, under its own mutex.
 */
#include "internal/mcp/protocol.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace varnel::mcp {

const std::vector<std::string>& SupportedProtocolVersions() {
  // Order matters: Initialize takes front() as the version to offer when the client's own is not
  // in the list.
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

bool IsSupportedProtocolVersion(std::string_view version) {
  const auto& all = SupportedProtocolVersions();
  return std::find(all.begin(), all.end(), version) != all.end();
}

namespace {

std::string Dump(const Json& j) {
  // Invalid UTF-8 inside a text must not abort the reply; it is replaced, never passed on raw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ErrorMessage(const Json& id, int code, std::string_view message) {
  Json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = {{"code", code}, {"message", message}};
  return Dump(out);
}

std::string ResultMessage(const Json& id, Json result) {
  Json out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return Dump(out);
}

// Whether text nests arrays and objects deeper than the bound, counting brackets outside strings.
// Text that is not JSON at all is left to the parser to refuse.
bool NestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string,
      // which would make later brackets inside it count.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Counted before the comparison: the 64th open bracket brings depth to 64 and passes, the
      // 65th is refused.
      if (++depth > kMaxNestingDepth) return true;
    } else if (c == ']' || c == '}') {
      // Stray closing brackets can take depth below zero; such text is not JSON, and the parser
      // refuses it afterwards.
      --depth;
    }
  }
  return false;
}

// JSON-RPC ids are strings or numbers; MCP adds that they are never null.
bool ValidId(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number(); }

const char* TypeName(const Json& v) {
  if (v.is_object()) return "an object";
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  return "null";
}

// "integer" goes by how the number was parsed, so 3 fits and 3.0 does not, while "number" takes
// both. A type name not listed here matches no value.
bool HasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  if (type == "number") return v.is_number();
  if (type == "null") return v.is_null();
  return false;
}

}  // namespace

// Walks schema and value together, depth first, and stops at the first mismatch. At each level the
// type comes first, then the required names in schema order, then the members in the order they
// were sent, so a missing property is reported ahead of an unexpected one. The place grows with
// the recursion: a fault in the second element of "list" is reported at "arguments.list[1]".
std::string CheckSchema(const Json& schema, const Json& value, const std::string& where) {
  if (auto t = schema.find("type"); t != schema.end() && t->is_string()) {
    const std::string type = t->get<std::string>();
    if (!HasType(value, type)) return where + ": must be " + (type == "object" || type == "array" || type == "integer" ? "an " : "a ") + type + ", not " + TypeName(value);
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          return where + ": missing required property " + Dump(key);
        }
      }
    }
    const auto props = schema.find("properties");
    const auto extra = schema.find("additionalProperties");
    // Only a literal false closes the object; with the keyword absent or of another kind,
    // properties the schema does not name pass unchecked.
    const bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (const auto& [key, member] : value.items()) {
      if (props != schema.end() && props->contains(key)) {
        // The const operator[] requires the key to exist, which contains() has just settled.
        std::string bad = CheckSchema((*props)[key], member, where + "." + key);
        if (!bad.empty()) return bad;
      } else if (closed) {
        return where + ": unexpected property " + Dump(Json(key));
      }
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (size_t i = 0; i < value.size(); ++i) {
        std::string bad = CheckSchema(*items, value[i], where + "[" + std::to_string(i) + "]");
        if (!bad.empty()) return bad;
      }
    }
  }
  return "";
}

// Looks for the id among the early cancellations under the same lock that registers the call, so a
// Cancel on another thread finds either the registered call or a place in early_ that Begin will
// read. An id found there gives a context that has already ended and a call marked as cancelled.
core::Context Cancellations::Begin(const std::string& id, const core::Context& parent) {
  auto [ctx, cancel] = core::WithCancel(parent);
  std::lock_guard lock(mu_);
  const auto early = std::find(early_.begin(), early_.end(), id);
  const bool cancelled = early != early_.end();
  if (cancelled) {
    early_.erase(early);
    cancel();
  }
  calls_[id] = Call{cancel, cancelled};
  return ctx;
}

void Cancellations::Done(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = calls_.find(id); it != calls_.end()) {
    // The derived context is ended along with its entry, also when the call finished normally.
    it->second.cancel();
    calls_.erase(it);
  }
}

bool Cancellations::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) {
    constexpr size_t kEarlyKept = 64;
    // The id is kept for a Begin still to come; the 65th one pushes out the oldest.
    early_.push_back(id);
    if (early_.size() > kEarlyKept) early_.pop_front();
    return false;
  }
  it->second.cancelled = true;
  // Runs with mu_ held, and std::mutex is not recursive, so nothing it sets off on this thread may
  // call back into this object.
  it->second.cancel();
  return true;
}

// Must be asked before Done, which erases the entry and with it the answer.
bool Cancellations::WasCancelled(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  return it != calls_.end() && it->second.cancelled;
}

Server::Server(ServerIdentity identity, std::vector<Tool> tools)
    : identity_(std::move(identity)), tools_(std::move(tools)) {}

Json Server::ListTools() const {
  Json list = Json::array();
  for (const Tool& t : tools_) {
    Json entry;
    entry["name"] = t.name;
    entry["title"] = t.title;
    entry["description"] = t.description;
    entry["inputSchema"] = t.input_schema;
    entry["outputSchema"] = t.output_schema;
    entry["annotations"] = t.annotations;
    list.push_back(std::move(entry));
  }
  return list;
}

// A missing, non-string or unknown version falls back to the newest: "2099-01-01" is answered with
// "2025-11-25".
Json Server::Initialize(const Json& params) const {
  std::string version = SupportedProtocolVersions().front();
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string() &&
                                               IsSupportedProtocolVersion(v->get<std::string>())) {
    version = v->get<std::string>();
  }
  Json result;
  result["protocolVersion"] = version;
  result["capabilities"] = {{"tools", {{"listChanged", false}}}};
  result["serverInfo"] = {{"name", identity_.name}, {"version", identity_.version}};
  if (!identity_.instructions.empty()) result["instructions"] = identity_.instructions;
  return result;
}

// The CallError alternative is a refusal made before the handler ran. Once it has run, success and
// failure both come back as the Json alternative. An exception from the handler is not caught here
// but in Handle.
std::variant<Json, Server::CallError> Server::CallTool(const core::Context& ctx, const Json& params) const {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return CallError{kInvalidParams, "tools/call needs the tool's name"};
  const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == *name; });
  if (tool == tools_.end()) return CallError{kInvalidParams, "unknown tool " + Dump(*name)};
  Json arguments = Json::object();
  // Absent and null arguments both count as an empty object, so the schema's required names are
  // still checked.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) arguments = *a;
  if (std::string bad = CheckSchema(tool->input_schema, arguments); !bad.empty()) {
    return CallError{kInvalidParams, "invalid arguments for tool " + tool->name + ": " + bad};
  }
  core::Result<Json> out = tool->handler(ctx, arguments);
  Json result;
  if (!out.ok()) {
    result["content"] = Json::array({{{"type", "text"}, {"text", out.error().message()}}});
    result["isError"] = true;
    return result;
  }
  // The text has to be made first, since the next line moves the value out.
  result["content"] = Json::array({{{"type", "text"}, {"text", Dump(*out)}}});
  result["structuredContent"] = std::move(*out);
  return result;
}

Reply Server::Handle(const core::Context& ctx, std::string_view text, Cancellations* calls) const {
  if (NestsTooDeep(text)) {
    return {ErrorMessage(nullptr, kParseError,
                         "Parse error: nested deeper than " + std::to_string(kMaxNestingDepth) + " levels"),
            true};
  }
  Json msg = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (msg.is_discarded()) return {ErrorMessage(nullptr, kParseError, "Parse error"), true};
  if (msg.is_array()) {
    return {ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: batches are not supported"), true};
  }
  // value() throws on anything but an object, so the is_object test must stay on its left. A
  // missing "jsonrpc" becomes null and fails the comparison.
  if (!msg.is_object() || msg.value("jsonrpc", Json()) != "2.0") {
    return {ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message"), true};
  }
  const auto method = msg.find("method");
  const auto id = msg.find("id");
  if (method == msg.end()) {
    // A response to a request of ours: this server sends none, so there is nothing to match.
    if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) return {};
    return {ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: no method"), true};
  }
  // Only an absent id makes a notification; an id of null is a request with a bad id and is
  // refused below.
  const bool notification = id == msg.end();
  if (!method->is_string() || (!notification && !ValidId(*id))) {
    const Json reply_id = !notification && ValidId(*id) ? *id : Json(nullptr);
    return {ErrorMessage(reply_id, kInvalidRequest, "Invalid Request: bad method or id"), true};
  }
  if (notification) {
    // The others (initialized, progress, ...) need no answer and change nothing here.
    if (calls != nullptr && *method == "notifications/cancelled") {
      if (auto p = msg.find("params"); p != msg.end() && p->is_object() && p->contains("requestId")) {
        calls->Cancel((*p)["requestId"].dump());
      }
    }
    return {};
  }

  static const Json kNoParams = Json::object();
  const Json* params = &kNoParams;
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) return {ErrorMessage(*id, kInvalidParams, "Invalid params: params must be an object")};
    params = &*p;
  }
  const std::string& m = method->get_ref<const std::string&>();
  if (m == "initialize") return {ResultMessage(*id, Initialize(*params))};
  if (m == "ping") return {ResultMessage(*id, Json::object())};
  if (m == "tools/list") return {ResultMessage(*id, Json{{"tools", ListTools()}})};
  if (m == "tools/call") {
    // The id's JSON text is the key, formed the same way as for requestId above, so the number 1
    // and the string "1" name different calls.
    const std::string key = id->dump();
    core::Context callCtx = calls != nullptr ? calls->Begin(key, ctx) : ctx;
    // Forgets the call on each way out, exceptions included. It runs after the return value is
    // built, so WasCancelled still finds the entry. It refers to key, which is declared earlier
    // and so outlives it.
    struct Forget {
      Cancellations* calls;
      const std::string& key;
      ~Forget() {
        if (calls != nullptr) calls->Done(key);
      }
    } forget{calls, key};
    try {
      auto out = CallTool(callCtx, *params);
      // Comes before out is looked at, so a cancelled call's error is dropped as well as its
      // result.
      if (calls != nullptr && calls->WasCancelled(key)) return {};
      if (auto* err = std::get_if<CallError>(&out)) return {ErrorMessage(*id, err->code, err->message)};
      return {ResultMessage(*id, std::move(std::get<Json>(out)))};
    } catch (const std::exception& e) {
      return {ErrorMessage(*id, kInternalError, std::string("Internal error: ") + e.what())};
    }
  }
  return {ErrorMessage(*id, kMethodNotFound, "Method not found: " + m)};
}

}  // namespace varnel::mcp
