// The one HTTP layer of the system's web programs (the front end, the REST shim, the MCP server's
// HTTP transport): an HTTP/1.1 server, plain or TLS, with a router, request, form and body access
// and plain-text answers. None of those programs opens a socket of its own.
//
// Serving model: connections are read and written on a few I/O threads (one per core). Handlers
// run on a pool of worker threads of bounded size (Options::maxWorkers), so a handler blocked in a
// slow call stalls no other request; requests beyond the pool wait in a bounded queue
// (Options::maxQueued), and past the queue a request is answered at once, without its body being
// read: 503 with "Retry-After: 1" and the text "server busy". A request its client leaves while it
// waits is dropped when its turn comes. Handlers that never block (answers from memory) may run on
// the I/O thread itself (Start's runsInline), with no worker at all. Work that lives long does not
// keep a pool worker: a handler that takes its connection over (WebSocket, TakeOver) or reads a
// body from the network leaves the pool's count, within a bound of its own (Options::maxStreams;
// past it an upgrade or take-over is refused "server busy", and a body read is answered at once
// with the same 503 and fails with "server busy"). The request's Context ends when the client goes
// away (its connection closes), when the server is shut down past its deadline, or when the
// handler returns; calls a handler makes (gRPC, child processes) should run under it.
//
// No request ends the process: whatever a client sends ends at most its own connection, answered
// (when an answer can still be written) by the server itself with a plain text, "Connection:
// close" and the fields of Options::ownAnswerHeaders: 400 for a request that does not parse, 408
// for one too slow, 431 for a header or trailer section too large, 501 for a transfer coding the
// server does not implement, 503 when busy. A handler whose body read was refused so gets the
// read's error, and its writes fail. A handler's exception is answered 500 (with the same fields)
// and logged.
//
// Framing: a request's Transfer-Encoding must be "chunked" alone; one whose final coding is not
// chunked, that names chunked twice, or that comes with a Content-Length is answered 400, one with
// another coding before chunked 501, and the connection closes without a byte of the body read.
// A chunk line (size and extensions) over 4 KiB is answered 400; the trailer section is held to
// maxHeaderBytes (431 past it). So what the server holds of a connection's framing stays within
// those bounds, whatever the client sends.
//
// Limits (Options): the request header must arrive whole within headerTimeout (10 s) of its first
// byte, or of the connection's opening for its first request; a kept-alive connection waits at
// most idleTimeout (120 s) for the next request; a header over maxHeaderBytes (16 KiB) is
// answered 431. A body must keep a pace: a declared body of at most 64 KiB is read whole before
// the request takes a worker and must arrive within bodyTimeout (10 s) of the header; a larger or
// chunked one is read by its handler, and counting only the time its reads wait for the client, a
// read that receives nothing for bodyTimeout fails, and after the first bodyTimeout every further
// one must bring minBodyBytes (1 KiB). Either way the client is answered "408 Request Timeout"
// and the connection closes. There is no overall limit on reading a body that keeps its pace, nor
// on writing an answer; a route or handler sets the body size limit it needs (Request::LimitBody,
// RouteOptions). What is left of a body its handler did not read is read and dropped, up to
// 256 KiB, so that the connection carries the next request; a longer rest, declared or met while
// dropping it, closes the connection once the answer is out.
//
// Memory: between requests a connection holds no read buffer and no parser, and a TLS connection
// no record buffers, so idle keep-alive connections cost little more than their sockets; with
// glibc, memory freed by a burst of closed connections is returned to the system.
//
// Thread safety: Server's members may be called from any thread. A Request and its ResponseWriter
// belong to the handler's thread while it runs and must not be used after it returns (except a
// Stream taken over with ResponseWriter::TakeOver, which its new owner keeps).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::tlscache {
class Cache;
}

namespace varnel::httpserver {

// Header fields in the order they came or were set; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Decoded form or query values: each name with its values in order. A name that came with an
// empty value ("a=&b") is present with "" and told apart from an absent one by Has.
class Values {
 public:
  std::string Get(std::string_view name) const;  // first value, or ""
  bool Has(std::string_view name) const;
  const std::vector<std::string>* All(std::string_view name) const;  // nullptr when absent
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses an application/x-www-form-urlencoded text ("a=1&b=x+y&c=%2F"): '+' is a blank, %XX a
// byte. Empty pieces are skipped. Errors: "invalid URL escape \"%zz\"" and "invalid semicolon
// separator in query". On an error the pieces before it are kept in out.
core::Error ParseQuery(std::string_view text, Values& out);

// %XX decoding of a path segment or query piece. plusIsBlank decodes '+' as a blank (query and form
// text). Error: "invalid URL escape \"%..\"" for a '%' not followed by two hex digits.
core::Result<std::string> Unescape(std::string_view text, bool plusIsBlank);
// Escapes for a query value: unreserved bytes stay, ' ' becomes '+', others %XX (upper case).
std::string QueryEscape(std::string_view text);
// Escapes for a path: '/' and unreserved bytes and sub-delims stay, others %XX.
std::string PathEscape(std::string_view text);
// The path with "." and ".." resolved and repeated slashes folded, keeping a trailing slash
// ("//x" -> "/x", "/a/../b/" -> "/b/"); always begins with '/'.
std::string CleanPath(std::string_view path);

// The error of body reads past the limit: "http: request body too large". Recognise it with
// core::Is.
const core::Error& ErrBodyTooLarge();

class Request {
 public:
  struct Impl;
  explicit Request(Impl* impl);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // "GET", "POST", ... as sent (methods are case-sensitive).
  const std::string& Method() const;
  // The request target as sent ("/vms?sort=node").
  const std::string& Target() const;
  // The decoded path ("/a b") and the path as sent ("/a%20b").
  const std::string& Path() const;
  const std::string& RawPath() const;
  // The query as sent, without '?'; "" when none.
  const std::string& RawQuery() const;
  // The query's values; a query that does not parse gives the values before the fault.
  const Values& Query();
  const Headers& Header() const;
  // The Host header (or the authority of an absolute target).
  const std::string& Host() const;
  // The client's address "ip:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const;
  bool TLS() const;

  // Ends when the client leaves, the server stops past its deadline, or the handler returns.
  const core::Context& Context() const;

  // The value of a "{name}" segment of the matched route pattern, decoded; "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The matched route's pattern ("GET /vms/{id}"), "" before routing.
  const std::string& Pattern() const;

  // Body ------------------------------------------------------------------------------------
  // The declared length, or nullopt for a chunked body (0 for none).
  std::optional<uint64_t> ContentLength() const;
  // Caps what the body may hold: a declared length over limit fails the first read at once, and a
  // read that passes it fails with ErrBodyTooLarge. Set before the first read; the router sets a
  // route's limit before its handler runs.
  void LimitBody(uint64_t limit);
  // Reads up to n bytes of the body into buf: the count, 0 at the end of the body, or an error
  // (ErrBodyTooLarge; "http: reading request body: <cause>" when the connection fails).
  core::Result<size_t> ReadBody(char* buf, size_t n);
  // The whole remaining body, within the limit.
  core::Result<std::string> ReadAllBody();

  // Forms -----------------------------------------------------------------------------------
  // Reads the query and, for POST, PUT and PATCH with Content-Type
  // application/x-www-form-urlencoded, the body (within the body limit). Runs once; later calls
  // return the first result. Errors: a query or body parse error (ParseQuery's texts),
  // ErrBodyTooLarge, a read error.
  core::Error ParseForm();
  // After ParseForm: body values first, then the query's; PostForm the body's alone.
  const Values& Form();
  const Values& PostForm();
  // Parses the form when not done yet (a failed parse gives what was read) and returns the first
  // value of name from Form / PostForm, or "".
  std::string FormValue(std::string_view name);
  std::string PostFormValue(std::string_view name);

  Impl& impl() { return *impl_; }

 private:
  Impl* impl_;
};

// A connection taken over from the server (WebSocket, tunnels): bytes in both directions with no
// HTTP framing. Reads and writes block; Close ends both and may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes, 0 at the end of the stream.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual core::Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

// A server-side WebSocket (RFC 6455) on a connection upgraded by ResponseWriter::UpgradeWebSocket.
// Every operation runs on the connection's own I/O strand, so one task may read, one may write data
// and one may send pings at the same time; a ping asked for while a data message is being written
// goes out after that message, never inside it. Reads answer the peer's pings and close frames by
// themselves. No close frame is ever sent by Close: the connection simply ends.
class WebSocket {
 public:
  enum class MessageType { text, binary };
  struct Message {
    MessageType type = MessageType::binary;
    std::string data;
  };
  virtual ~WebSocket() = default;
  // The next whole message. Errors: the connection's end or failure, "websocket: read deadline
  // passed", "websocket: message too big" (over the read limit; the connection then ends).
  virtual core::Result<Message> ReadMessage() = 0;
  // One message of exactly these bytes. Errors: the connection's failure.
  virtual core::Error WriteMessage(MessageType type, std::string_view data) = 0;
  // A ping with an empty payload; when it is not written by deadline the connection ends.
  virtual core::Error Ping(std::chrono::steady_clock::time_point deadline) = 0;
  // The largest message ReadMessage accepts (0: no limit).
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // When the deadline passes before it is pushed further, the connection ends and reads fail.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Runs on the connection's I/O strand for every pong the reads meet; it must not block, and may
  // call SetReadDeadline.
  virtual void SetPongHandler(std::function<void()> onPong) = 0;
  // Ends the connection; any thread, any number of times.
  virtual void Close() = 0;
};

struct WebSocketOptions {
  // Whether the upgrade may proceed (the request's "Origin" judged by the caller); unset allows
  // every request. A refusal answers 403 "websocket: request origin not allowed".
  std::function<bool(Request&)> checkOrigin;
  // Write frames of at most this many bytes; larger messages go out in fragments.
  size_t writeBufferBytes = 4096;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the status is sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and header (at the first Write at the latest, as 200). Later calls do
  // nothing.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. A small answer is sent whole with a Content-Length when the handler
  // returns; a larger one, or one flushed, goes out chunked unless the handler set Content-Length.
  // For HEAD the bytes are counted, not sent. Errors: the connection's failure.
  virtual core::Error Write(std::string_view data) = 0;
  // Sends what is buffered now.
  virtual core::Error Flush() = 0;
  virtual bool HeaderSent() const = 0;
  virtual int Status() const = 0;
  // Hands the connection to the caller, with any bytes the client sent past the request. Only before
  // the header is sent; the server then writes nothing more on it and does not wait for it at
  // shutdown. Error: "http: connection already answered".
  virtual core::Result<std::unique_ptr<Stream>> TakeOver() = 0;
  // Answers a WebSocket opening handshake with 101 and hands the connection over as a WebSocket,
  // like TakeOver (the server does not wait for it at shutdown). A request that is not a valid
  // upgrade (not GET, no "Connection: upgrade" and "Upgrade: websocket", a version other than 13,
  // no key or one that is not 16 bytes in base64, bytes sent before the answer) or whose origin checkOrigin refuses is answered here with
  // a plain-text 400, 403, 405 or 426, and the same text comes back as the error. Only before the
  // header is sent. Writers without a connection refuse with "http: this writer cannot upgrade".
  virtual core::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(Request& r, const WebSocketOptions& options);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the text with a line feed added when it does not end with one.
void WriteText(ResponseWriter& w, int status, std::string_view text);
// Redirect to location with the given status (301, 302, 303, 307, 308); no body.
void Redirect(ResponseWriter& w, std::string_view location, int status);

struct RouteOptions {
  // The request body limit the route's handler runs under; nullopt keeps the router's default.
  std::optional<uint64_t> bodyLimit;
  // The handler never blocks (no outside call, no body to wait for): the server may run it on the
  // I/O thread (Router::RunsInline).
  bool nonBlocking = false;
};

// Routes requests by method and path.
//
// A pattern is "[METHOD ]PATH". PATH is a sequence of segments: a literal, "{name}" (any one
// segment; the handler reads it with PathValue), or, at the end only, "{$}" (the path ends here,
// with its slash). A PATH ending in "/" matches every path below it. Literals are matched against
// the path's segments decoded one by one, so "%2F" inside a segment never splits it. A pattern
// without METHOD matches every method; "GET" also matches HEAD, whose answer body is not sent.
//
// When several patterns match, the most specific one wins: the one whose requests are a subset of
// the other's ("/vms/new" over "/vms/{id}", "GET /x" over "/x"). Two patterns that match the same
// requests, or overlap without either being more specific, are refused at registration.
//
// Answers of the router itself: a path that is not clean (repeated slashes, "." or "..") is
// redirected 301 to its clean form with the query kept; a path that matches only a subtree
// pattern once a "/" is added is redirected 301 there; no match: 404 "404 page not found"; a match
// under other methods only: 405 "Method Not Allowed" with Allow listing them sorted
// ("GET, HEAD, POST").
//
// Register everything before serving; Serve may then run on any number of threads.
class Router {
 public:
  explicit Router(uint64_t defaultBodyLimit = 10 << 20);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Errors: "httpserver: pattern \"<p>\": <why>" for a malformed pattern (empty, no leading '/',
  // bad method, bad or repeated wildcard name, "{$}" not last), and
  // "httpserver: pattern \"<p>\" conflicts with pattern \"<q>\": <why>".
  core::Error Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  void Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;

  // The matched pattern for method and (decoded-from) raw path, "" when none; for tests and logs.
  std::string Match(std::string_view method, std::string_view rawPath) const;
  // Whether r goes to a route registered nonBlocking (not to a redirect or refusal of the router's).
  bool RunsInline(const Request& r) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Options {
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  size_t maxHeaderBytes = 16 << 10;
  // Serve TLS (1.2 at least) with the cache's pair at each handshake; plain HTTP when null. The
  // cache must outlive the server.
  tlscache::Cache* tls = nullptr;
  // "<name>: " prefixes the server's own log lines (accept failures, handler exceptions).
  std::string name = "httpserver";
  // I/O threads for accepting, reading and writing; 0: one per core.
  int ioThreads = 0;
  // Handler threads at most, requests that may wait for one, and long-lived handlers (tunnels,
  // bodies read from the network) besides them; see the serving model above.
  size_t maxWorkers = 128;
  size_t maxQueued = 256;
  size_t maxStreams = 256;
  // How long a body may send nothing (and a body of at most 64 KiB may take whole).
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(10);
  // What a body must bring in every bodyTimeout its reads wait, after the first.
  uint64_t minBodyBytes = 1 << 10;
  // Fields every answer the server writes itself carries (its refusals and a handler's 500), in
  // place of its own of the same names: the program's framing, sniffing and caching policy.
  Headers ownAnswerHeaders;
};

// Whether a request's handler never blocks, so that it may run on the I/O thread; asked once the
// header is read, before routing, and only for requests without a body.
using InlineFilter = std::function<bool(const Request&)>;

class Server {
 public:
  // Binds and listens on address ("host:port", "[::1]:port", ":port" for every address; port 0
  // picks one). Errors: "listen tcp <address>: <cause>".
  static core::Result<std::unique_ptr<Server>> Listen(std::string_view address, Options options);
  ~Server();  // Shutdown with no wait
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:43121").
  std::string Addr() const;
  // Starts accepting; handler serves every request, those that runsInline picks on the I/O thread.
  // Call once.
  void Start(Handler handler, InlineFilter runsInline = {});
  // Blocks until the listener ends or ctx does. The listener's error when it failed or was closed
  // by anything but Shutdown ("accept tcp <address>: <cause>"); the empty error after Shutdown or
  // when ctx ended first. Failures of single connections (one aborted before it was accepted,
  // descriptors short for a moment) do not end it: accepting pauses briefly and goes on, with one
  // log line "<name>: accept: <cause>; retrying" per burst.
  core::Error Wait(const core::Context& ctx);
  // Closes the listener at once, closes idle connections, lets requests in flight finish until
  // deadline, then closes every connection (their contexts end) and waits for the handlers to
  // return. Connections taken over are not waited for. Returns "httpserver: shutdown deadline
  // passed with <n> requests running" when requests had to be cut off, else the empty error.
  core::Error Shutdown(core::Context::Clock::time_point deadline);
  // Requests now in their handlers.
  size_t Active() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::httpserver
