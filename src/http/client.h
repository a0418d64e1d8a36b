#pragma once
// The one HTTP client of the daemon, over libcurl. Every HTTP user (the
// transfer servers, the package server, the start-up ping, socket.http in
// scripts) makes a Client with the options it needs and sends Requests.
//
// Thread-safe: Do() may run from any number of threads at once. Each request
// runs on an easy handle of its own, taken from the client's small pool of idle
// handles (so keep-alive connections are reused) and put back afterwards; no
// handle is ever used by two threads at the same time. The cookie store, DNS
// cache and TLS session cache are shared by the client's handles through one
// curl share object, guarded by the client's locks.
//
// Waits are bounded by default (see ClientOptions): a server that accepts a
// connection and never answers costs a caller at most idleTimeout.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/redact.h"
#include "util/result.h"

namespace validator::http {

struct ClientState;  // the client's insides, in client.cc

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // any token; GET, HEAD, POST, PUT, DELETE...
  std::string url;
  Headers headers;   // sent as given, after the client's own
  std::string body;  // sent when not empty (and always for POST and PUT)
  // When false the trace shows only the body's size: for bodies that carry a
  // secret (a signed assertion, a password form).
  bool traceBody = true;
  // Once stop is requested on it, the exchange in progress is abandoned
  // within about a second (libcurl's progress calls) and Do() returns the
  // error "cancelled".
  std::stop_token cancel;
};

struct Response {
  long status = 0;     // e.g. 200; a 3xx when redirects are not followed
  std::string reason;  // the reason text of the status line, as the server sent it
  Headers headers;     // of the final answer, in the order received
  std::string body;

  // "503 Service Unavailable": the code and the server's reason text (the
  // standard text when the server sent none).
  std::string StatusLine() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
  bool IsRedirect() const { return status >= 300 && status < 400; }
};

// Defaults, also documented in the developers' guide.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{120'000};
inline constexpr std::size_t kDefaultMaxResponseBytes = 64u << 20;
inline constexpr std::string_view kTraceSource = "http";

struct ClientOptions {
  // PEM files of trusted roots. Once one of them has been read, the
  // certificates found in the files that could be read are the only trusted
  // roots (the system store is no longer consulted). Unreadable files are
  // reported through the client's debug log and skipped.
  std::vector<std::string> rootCertificatePaths;
  // Skip verification of the server's certificate and host name.
  bool insecure = false;
  // Proxy URL for every request. Empty: requests go direct and the
  // environment's proxy variables are ignored. A proxy that does not parse is
  // reported through the client's debug log and not used.
  std::string proxy;
  // HTTP basic authentication, sent when user is not empty (the password may
  // be empty).
  std::string user;
  std::string password;
  // 0: a redirecting answer (3xx) is handed to the caller as it came, never
  // followed. N > 0: follow up to N redirects (http and https only); one more
  // is an error.
  int maxRedirects = 0;
  // Bounds on every wait. Connecting (TCP and TLS handshake) must finish
  // within connectTimeout; a request is abandoned when no byte has moved for
  // idleTimeout (a server that accepts and never answers); and the whole
  // exchange must finish within totalTimeout. Zero means no limit of that kind.
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  std::chrono::seconds idleTimeout = kDefaultIdleTimeout;
  std::chrono::milliseconds totalTimeout = kDefaultTotalTimeout;
  // TCP keep-alive probes on every connection, after this long idle and then
  // at this interval. Zero: none.
  std::chrono::seconds tcpKeepAlive{0};
  // An answer body larger than this fails the request (a hostile or broken
  // server cannot exhaust the memory). Zero means no limit.
  std::size_t maxResponseBytes = kDefaultMaxResponseBytes;
  // Keep the cookies that servers set for the life of this client and send
  // them back.
  bool cookies = true;
  // Trace every request and answer (method, URL, headers, body, status, time
  // taken) to the debug log; Authorization, Proxy-Authorization, Cookie and
  // Set-Cookie values are masked.
  bool trace = false;
  // Lines of the client's own log (trace, notices) carry this tag in front
  // and the field "source" with kTraceSource; they go to the debug level.
  std::string logTag = "HTTP";
  std::string userAgent = "validator";
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request. An answer of any status is a Response; a transport
  // failure (refused connection, TLS failure, time-out, too many redirects,
  // oversized answer) is an Error whose text names the method and URL.
  Result<Response> Do(const Request& request) const;

  Result<Response> Get(std::string url, Headers headers = {}) const;
  Result<Response> Post(std::string url, std::string body, Headers headers = {}) const;
  Result<Response> Put(std::string url, std::string body, Headers headers = {}) const;

  const ClientOptions& options() const;

 private:
  std::unique_ptr<ClientState> impl_;
};

// None when `url` can be the URL of a request: absolute, http or https, with a
// host. Otherwise the reason ("Bad scheme", "No host part in the URL", ...),
// which never quotes the text (a URL may carry a password).
Error CheckRequestUrl(std::string_view url);
// None when `proxy` is read as a proxy by ClientOptions::proxy; otherwise why
// requests would go direct.
Error CheckProxyUrl(std::string_view proxy);

// The one URL mask of the daemon (util/redact.h), for messages.
using ::validator::RedactUrl;
// None when `url` parses as an absolute URL; else why it does not.
Error CheckUrl(std::string_view url);

// The standard reason text of a status code ("Not Found"), empty if unknown.
std::string_view StatusText(long status);

}  // namespace validator::http
