/*
 * Runs a gRPC server inside the test process that replies from a table of scripts keyed by method
 * name. Unary calls all pass through one interceptor, which logs the call, copies its script and
 * builds the reply through the response's descriptor, so no method needs a handler of its own.
 * UploadISO is a stream and takes a separate path that reads the same table. One mutex guards
 * scripts, logs and delay, and it is released before a call waits or hangs, so a test can change
 * scripts or read the logs meanwhile.
 */
#include "tests/e2e/fake_keeperd.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include "api/rpc/manager.pb.h"
#include "internal/managerrpc/errors.h"
#include "internal/managerrpc/server.h"

namespace varnel::e2e {

namespace {

// The one stream the fakes serve: uploads are recorded, not stored.
class fakeService : public managerrpc::UnimplementedManagerServiceServer {
 public:
  // Must be set before the server starts, since calling an empty std::function throws.
  std::function<grpc::Status(managerrpc::UploadISOServer&)> upload;
  grpc::Status UploadISO(managerrpc::UploadISOServer& stream) override { return upload(stream); }
};

}  // namespace

// The server is declared after the services it uses, so it is destroyed before them. The mutex,
// scripts and logs are declared later still and go first, which is why the destructor of
// FakeKeeperd shuts the server down before any member is destroyed.
struct FakeKeeperd::Impl {
  fakeService impl;
  std::vector<Upload> uploads;
  std::shared_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string host = "127.0.0.1";
  mutable std::mutex mu;
  std::map<std::string, Script> scripts;
  std::vector<Call> calls;
  std::string logPath;
  std::string logPrefix;
  std::atomic<size_t> hanging = 0;
  std::chrono::milliseconds delay{0};  // guarded by mu

  grpc::Status Intercept(const managerrpc::CallContext& call, const google::protobuf::Message& request,
                         google::protobuf::Message* response, const managerrpc::UnaryServerInfo& info,
                         const managerrpc::UnaryHandler& handler) {
    // Keeps what follows the last slash: a full method ending in "/Status" is logged and looked up
    // as "Status".
    std::string method(info.full_method.substr(info.full_method.rfind('/') + 1));
    // Static, so all fakes of the process share it; the first call gets 1.
    static std::atomic<uint64_t> sequence = 0;
    Call logged{method, {}, ++sequence, request.ShortDebugString()};
    if (call.server)
      for (const auto& [k, v] : call.server->client_metadata())
        logged.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // A copy, so that a Set during the wait below neither changes nor invalidates the script this
    // call follows.
    std::optional<Script> script;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(mu);
      calls.push_back(logged);
      if (!logPath.empty()) {
        std::string line = logPrefix + method + "\t";
        for (const auto& [k, v] : logged.metadata) line += k + "=" + v + ",";
        // mu belongs to one fake only, so fakes that share a file need this second lock to keep
        // their lines whole. The file is opened and closed for each line, so a line is written out
        // before the call is answered.
        static std::mutex fileMu;
        std::lock_guard fileLock(fileMu);
        std::ofstream(logPath, std::ios::app) << line << "\n";
      }
      auto it = scripts.find(method);
      if (it != scripts.end()) script = it->second;
      wait = delay;
    }
    // The delay comes before the script is looked at, so it holds for unscripted methods too.
    if (wait.count() > 0 && !call.ctx.Sleep(wait).ok()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "fake keeperd: the caller gave up");
    }
    if (!script) return handler(call, request, response);
    switch (script->kind) {
      case Script::kAnswer:
        // Text is parsed at each call, so a mistake in it surfaces here as INTERNAL and not in
        // Answer. Empty text parses to an empty response.
        if (!google::protobuf::TextFormat::ParseFromString(script->text, response))
          return grpc::Status(grpc::StatusCode::INTERNAL, "fake keeperd: answer does not parse as " +
                                                              response->GetDescriptor()->full_name());
        return grpc::Status::OK;
      case Script::kInBandError: {
        // Looked up by name so that one script kind works for any response type. The type check
        // matters because SetString on a field of another type is a fatal error in protobuf.
        const auto* field = response->GetDescriptor()->FindFieldByName("error");
        if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_STRING)
          return grpc::Status(grpc::StatusCode::INTERNAL, "fake keeperd: " + method + " has no error field");
        response->GetReflection()->SetString(response, field, script->text);
        return grpc::Status::OK;
      }
      case Script::kStatus:
        return grpc::Status(static_cast<grpc::StatusCode>(script->code), script->text);
      case Script::kHang:
        // Counted before the wait, so a test that sees Hanging above zero knows the call has
        // arrived.
        ++hanging;
        call.ctx.Wait();
        --hanging;
        return grpc::Status(grpc::StatusCode::CANCELLED, "fake keeperd: the caller gave up");
    }
    return grpc::Status::OK;
  }

  // Does its own logging and script lookup, as the interceptor is installed for unary calls only.
  // Of the script kinds, only a status or an in-band error changes the outcome here.
  grpc::Status ServeUpload(managerrpc::UploadISOServer& stream) {
    size_t index;
    std::optional<Script> script;
    {
      std::lock_guard lock(mu);
      calls.push_back({"UploadISO", {}});
      uploads.emplace_back();
      // An index and not a reference, because another upload starting meanwhile may grow the
      // vector and move its elements.
      index = uploads.size() - 1;
      auto it = scripts.find("UploadISO");
      if (it != scripts.end()) script = it->second;
    }
    // Ends the call before any frame is read, leaving an upload record with no frames that is not
    // complete.
    if (script && script->kind == Script::kStatus)
      return grpc::Status(static_cast<grpc::StatusCode>(script->code), script->text);
    rpc::v1::UploadISORequest frame;
    core::Error end;
    // Recv blocks outside the lock, so a slow client holds up no other call. Metadata followed by
    // chunks of 3 and 2 bytes is kept as (true, 0), (false, 3), (false, 2) with 5 bytes of data.
    while (!(end = stream.Recv(&frame))) {
      std::lock_guard lock(mu);
      auto& u = uploads[index];
      if (frame.has_metadata()) {
        u.frames.emplace_back(true, 0);
        u.name = frame.metadata().name();
        u.expectedSHA256 = frame.metadata().expected_sha256();
        u.comment = frame.metadata().comment();
      } else {
        u.frames.emplace_back(false, frame.chunk().size());
        u.data += frame.chunk();
      }
    }
    rpc::v1::UploadISOResponse answer;
    {
      std::lock_guard lock(mu);
      auto& u = uploads[index];
      // Only the client closing its side counts as complete; after any other error the frames
      // received so far stay in the record.
      u.complete = core::Is(end, managerrpc::ErrEndOfStream());
      if (!u.complete) return grpc::Status(grpc::StatusCode::CANCELLED, "fake keeperd: " + end.message());
      answer.set_name(u.name);
      answer.set_size_bytes(u.data.size());
      if (script && script->kind == Script::kInBandError) answer.set_error(script->text);
    }
    if (auto err = stream.SendAndClose(answer)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.message());
    return grpc::Status::OK;
  }
};

FakeKeeperd::FakeKeeperd(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeKeeperd::~FakeKeeperd() {
  // Calls still open after one second are cancelled, so a hanging script cannot hold up the end of
  // a test for good.
  if (impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

core::Result<std::unique_ptr<FakeKeeperd>> FakeKeeperd::Start(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  // The callbacks keep this pointer. It stays valid when the unique_ptr moves into the
  // FakeKeeperd, since the Impl itself does not move.
  Impl* raw = impl.get();
  impl->impl.upload = [raw](managerrpc::UploadISOServer& stream) { return raw->ServeUpload(stream); };
  grpc::ServerBuilder builder;
  // gRPC shares a port between listeners by default; two fakes on one address would then split
  // each other's calls between them.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &impl->port);
  // Splits at the last colon, so "[::1]:0" gives the host "[::1]". With ":0" the default host
  // stays.
  if (size_t colon = address.rfind(':'); colon != std::string::npos && colon > 0) impl->host = address.substr(0, colon);
  managerrpc::ServerInterceptors interceptors;
  interceptors.unary = [raw](const managerrpc::CallContext& call, const google::protobuf::Message& req,
                             google::protobuf::Message* resp, const managerrpc::UnaryServerInfo& info,
                             const managerrpc::UnaryHandler& h) { return raw->Intercept(call, req, resp, info, h); };
  impl->service = managerrpc::RegisterManagerServiceServer(builder, &impl->impl, interceptors);
  impl->server = builder.BuildAndStart();
  // gRPC fills in the port while starting; it stays 0 when the address could not be bound.
  if (!impl->server || impl->port == 0) return core::Error::New("fake keeperd: listen " + address);
  return std::unique_ptr<FakeKeeperd>(new FakeKeeperd(std::move(impl)));
}

std::string FakeKeeperd::Address() const { return impl_->host + ":" + std::to_string(impl_->port); }

void FakeKeeperd::Set(const std::string& method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[method] = std::move(script);
}

// Lines take effect as they are read, so those before a faulty line stay in force. Blank and
// comment lines count towards the line number in the error.
core::Error FakeKeeperd::LoadScript(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string method, kind;
    words >> method >> kind;
    std::string rest;
    std::getline(words, rest);
    // Removes just the separating space; further leading spaces belong to the text.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto fail = [&](const std::string& why) {
      return core::Error::New("fake keeperd: script line " + std::to_string(n) + ": " + why);
    };
    if (kind == "answer") {
      Answer(method, rest);
    } else if (kind == "error") {
      InBandError(method, rest);
    } else if (kind == "hang") {
      Hang(method);
    } else if (kind == "status") {
      // "14 connection refused" splits into code 14 and the message after the space. Without a
      // space the whole rest is the code, and a missing or non-numeric code makes stoi throw.
      size_t sp = rest.find(' ');
      try {
        Fail(method, std::stoi(rest.substr(0, sp)), sp == std::string::npos ? "" : rest.substr(sp + 1));
      } catch (const std::exception&) {
        return fail("status needs a code");
      }
    } else {
      return fail("unknown script kind \"" + kind + "\"");
    }
  }
  return {};
}

std::vector<FakeKeeperd::Call> FakeKeeperd::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<FakeKeeperd::Upload> FakeKeeperd::Uploads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploads;
}

size_t FakeKeeperd::CallCount(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->calls) n += c.method == method;
  return n;
}

size_t FakeKeeperd::Hanging() const { return impl_->hanging; }

void FakeKeeperd::Delay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = d;
}

// Calls that arrived earlier are not written to the file, and an empty path turns the writing off.
void FakeKeeperd::LogTo(std::string path, std::string prefix) {
  std::lock_guard lock(impl_->mu);
  impl_->logPath = std::move(path);
  impl_->logPrefix = std::move(prefix);
}

}  // namespace varnel::e2e
