#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>

#include "log/log.h"
#include "util/posix.h"

namespace validator::http {
namespace {

// Idle easy handles kept per client; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 8;
// Bytes of each body shown in the trace.
constexpr std::size_t kTraceBodyLimit = 4096;

void GlobalInit() {
  static std::once_flag once;
  // Never cleaned up: clients live until the process ends.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
using CurlShare = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;

struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header lines whose values are credentials never reach the log.
std::string MaskHeaderLine(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kSecret = {
      "authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
  for (std::string_view name : kSecret) {
    if (StartsWithNoCase(line, name)) {
      return fmt::format("{} [masked]", line.substr(0, name.size()));
    }
  }
  return std::string(line);
}

}  // namespace

// Per-request state handed to curl's callbacks.
struct Exchange {
  Response response;
  std::size_t maxBytes = 0;
  bool overflow = false;
  // Idle detection: the time the byte counts last moved.
  std::chrono::steady_clock::duration idleLimit{};
  std::chrono::steady_clock::time_point lastMove;
  curl_off_t lastBytes = -1;
  bool idleExpired = false;
  // The caller's cancel request, looked at on every progress call.
  std::stop_token cancel;
  bool cancelled = false;
  bool traceBody = true;
  std::size_t tracedIn = 0;
  std::size_t tracedOut = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

struct Handle;

struct ClientState {
  explicit ClientState(ClientOptions o) : options(std::move(o)) {}

  // Writes one line of the client's own log: tag, local date and time, message.
  void LogLine(std::string_view message) const {
    if (!log::Enabled(log::Level::kDebug)) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    log::Debug(fmt::format("{} {} {}", options.logTag, stamp, message), {{"source", kTraceSource}});
  }

  void LoadRoots();
  void CheckProxy();
  Result<std::unique_ptr<Handle>> NewHandle();
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> handle);

  const ClientOptions options;
  bool useOwnRoots = false;
  std::vector<X509Ptr> roots;
  std::string proxy;  // the proxy in use: empty for none
  mutable std::atomic<bool> warnedBasicAuth{false};

  // Declared before the share and the pool: the locks outlive both.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  CurlShare share;
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by poolMutex
};

// One easy handle and what its callbacks need for as long as it lives. The
// debug callback can fire while a handle is cleaned up (connection close
// notices), so it reaches the client through this, not through the request.
struct Handle {
  CurlEasy easy;
  ClientState* impl = nullptr;
  Exchange* current = nullptr;  // set only while a request runs
};

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  auto* impl = static_cast<ClientState*>(userp);
  impl->shareLocks[static_cast<std::size_t>(data) % impl->shareLocks.size()].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* userp) {
  auto* impl = static_cast<ClientState*>(userp);
  impl->shareLocks[static_cast<std::size_t>(data) % impl->shareLocks.size()].unlock();
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* ex = static_cast<Exchange*>(userp);
  std::size_t n = size * count;
  if (ex->maxBytes != 0 && ex->response.body.size() + n > ex->maxBytes) {
    ex->overflow = true;
    return 0;  // makes curl stop with a write error
  }
  try {
    ex->response.body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* ex = static_cast<Exchange*>(userp);
  std::size_t n = size * count;
  try {
    std::string_view line = TrimLineEnd(std::string_view(data, n));
    if (StartsWithNoCase(line, "HTTP/")) {
      // A new status line: a redirect followed, or an interim 100 answer.
      // Only the final answer's headers are kept.
      ex->response.headers.clear();
      ex->response.reason.clear();
      std::size_t sp1 = line.find(' ');
      if (sp1 != std::string_view::npos) {
        std::size_t sp2 = line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) ex->response.reason = std::string(Trim(line.substr(sp2 + 1)));
      }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      ex->response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                        std::string(Trim(line.substr(colon + 1))));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

// Aborts a transfer on which no byte has moved for the idle limit. (libcurl's
// own low-speed check averages over a window of several seconds, so a server
// that took the request and then fell silent would be noticed late.)
int OnProgress(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
               curl_off_t ulnow) noexcept {
  (void)dltotal;
  (void)ultotal;
  auto* ex = static_cast<Exchange*>(userp);
  if (ex == nullptr) return 0;
  if (ex->cancel.stop_requested()) {
    ex->cancelled = true;
    return 1;
  }
  if (ex->idleLimit.count() == 0) return 0;
  auto now = std::chrono::steady_clock::now();
  curl_off_t bytes = dlnow + ulnow;
  if (bytes != ex->lastBytes) {
    ex->lastBytes = bytes;
    ex->lastMove = now;
    return 0;
  }
  if (now - ex->lastMove >= ex->idleLimit) {
    ex->idleExpired = true;
    return 1;  // makes curl stop with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

void TraceBody(const Handle& h, std::string_view dir, std::string_view data, std::size_t& traced) {
  const Exchange* ex = h.current;
  if (ex != nullptr && !ex->traceBody) {
    h.impl->LogLine(fmt::format("{} [body of {} bytes not shown]", dir, data.size()));
    return;
  }
  if (traced >= kTraceBodyLimit) return;
  std::size_t show = std::min(data.size(), kTraceBodyLimit - traced);
  traced += data.size();
  std::string line = fmt::format("{} {}", dir, TrimLineEnd(data.substr(0, show)));
  if (traced > kTraceBodyLimit) line += " ...[trace cut]";
  h.impl->LogLine(line);
}

int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) noexcept {
  auto* h = static_cast<Handle*>(userp);
  try {
    std::string_view text(data, size);
    switch (type) {
      case CURLINFO_TEXT:
        h->impl->LogLine(fmt::format("* {}", TrimLineEnd(text)));
        break;
      case CURLINFO_HEADER_OUT:
      case CURLINFO_HEADER_IN: {
        std::string_view dir = type == CURLINFO_HEADER_OUT ? ">" : "<";
        while (!text.empty()) {
          std::size_t end = text.find('\n');
          std::string_view line = TrimLineEnd(text.substr(0, end));
          text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
          if (!line.empty()) h->impl->LogLine(fmt::format("{} {}", dir, MaskHeaderLine(line)));
        }
        break;
      }
      case CURLINFO_DATA_OUT: {
        std::size_t scratch = 0;
        TraceBody(*h, ">", text, h->current != nullptr ? h->current->tracedOut : scratch);
        break;
      }
      case CURLINFO_DATA_IN: {
        std::size_t scratch = 0;
        TraceBody(*h, "<", text, h->current != nullptr ? h->current->tracedIn : scratch);
        break;
      }
      default:  // TLS records
        break;
    }
  } catch (...) {
    // The trace is best effort; the transfer goes on.
  }
  return 0;
}

// Puts the client's own roots in place of whatever store curl prepared.
CURLcode OnSslContext(CURL*, void* sslctx, void* userp) noexcept {
  auto* impl = static_cast<ClientState*>(userp);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const X509Ptr& cert : impl->roots) X509_STORE_add_cert(store, cert.get());
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);  // takes ownership
  return CURLE_OK;
}

}  // namespace

void ClientState::LoadRoots() {
  bool anyRead = false;
  for (const std::string& path : options.rootCertificatePaths) {
    Result<std::string> read = ReadFile(path);
    if (!read.ok()) {
      // The error names the file: "open /etc/ca.pem: No such file or directory".
      LogLine("Error reading root certificate file: " + read.error().Message());
      continue;
    }
    anyRead = true;
    const std::string& pem = read.value();
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::size_t found = 0;
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      roots.emplace_back(cert);
      ++found;
    }
    ERR_clear_error();  // the read that ends the loop leaves an error behind
    if (found == 0) LogLine(fmt::format("No certificate found in root certificate file {}", path));
  }
  useOwnRoots = anyRead;
}

void ClientState::CheckProxy() {
  if (options.proxy.empty()) return;
  if (Error err = CheckProxyUrl(options.proxy)) {
    LogLine("Invalid proxy URL, requests go direct: " + err.Message());
    return;
  }
  proxy = options.proxy;
}

Result<std::unique_ptr<Handle>> ClientState::NewHandle() {
  auto h = std::make_unique<Handle>();
  h->easy.reset(curl_easy_init());
  if (h->easy == nullptr) return Error("cannot create an HTTP handle");
  h->impl = this;
  CURL* e = h->easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // Always on: it watches the idle limit and the caller's cancel request.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  if (options.tcpKeepAlive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcpKeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcpKeepAlive.count()));
  }
  if (options.maxRedirects > 0) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  long verify = options.insecure ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.insecure ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, options.insecure ? 0L : 2L);
  if (useOwnRoots && !options.insecure) {
    // No system bundle is loaded; the context callback installs our roots.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // An empty text turns off the environment's proxy variables too.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  if (!options.user.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, options.password.c_str());
  }
  if (share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  if (options.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (!options.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  if (options.trace) {
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, h.get());
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }
  return h;
}

std::unique_ptr<Handle> ClientState::Acquire() {
  std::lock_guard<std::mutex> lock(poolMutex);
  if (idle.empty()) return nullptr;
  std::unique_ptr<Handle> h = std::move(idle.back());
  idle.pop_back();
  return h;
}

void ClientState::Release(std::unique_ptr<Handle> handle) {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(handle));
      return;
    }
  }
  // Dropped outside the lock: closing its connections may take a moment.
}

Client::Client(ClientOptions options) : impl_(std::make_unique<ClientState>(std::move(options))) {
  GlobalInit();
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, impl_.get());
    // Connections are not shared: libcurl does not support sharing them
    // between threads. Each pooled handle keeps its own.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    impl_->share.reset(share);
  }
  impl_->LoadRoots();
  impl_->CheckProxy();
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::Do(const Request& request) const {
  ClientState& impl = *impl_;
  const std::string& method = request.method;
  if (!impl.options.user.empty() && !StartsWithNoCase(request.url, "https")) {
    if (!impl.warnedBasicAuth.exchange(true)) {
      log::Warning("WARNING - Using Basic Auth in HTTP mode is not secure.", {{"source", kTraceSource}});
    }
    impl.LogLine("WARNING - Using Basic Auth in HTTP mode is not secure.");
  }

  std::unique_ptr<Handle> handle = impl.Acquire();
  if (handle == nullptr) {
    Result<std::unique_ptr<Handle>> made = impl.NewHandle();
    if (!made.ok()) return made.error();
    handle = std::move(made).value();
  }
  CURL* e = handle->easy.get();

  // "Expect:" keeps curl from waiting for a 100 answer before larger bodies.
  CurlSlist headers(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [name, value] : request.headers) {
    // curl drops a header given as "Name:"; "Name;" sends it with no value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr)
      return Error(fmt::format("{} \"{}\": out of memory", method, RedactUrl(request.url)));
    headers.release();
    headers.reset(grown);
  }

  Exchange ex;
  ex.maxBytes = impl.options.maxResponseBytes;
  ex.traceBody = request.traceBody;
  ex.idleLimit = impl.options.idleTimeout;
  ex.cancel = request.cancel;
  ex.lastMove = std::chrono::steady_clock::now();
  handle->current = &ex;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errorBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  // Clear what the previous request on this handle left, then set the method.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !request.body.empty()) {
    if (method == "POST" || method == "PUT" || !request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t micros = 0;
  curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &micros);
  handle->current = nullptr;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  impl.Release(std::move(handle));

  if (rc != CURLE_OK) {
    std::string why;
    if (ex.overflow) {
      why = fmt::format("answer body exceeds {} bytes", impl.options.maxResponseBytes);
    } else if (ex.cancelled) {
      why = "cancelled";
    } else if (ex.idleExpired) {
      why = fmt::format("no data moved for {} s", impl.options.idleTimeout.count());
    } else if (ex.errorBuffer[0] != '\0') {
      why = TrimLineEnd(ex.errorBuffer);
    } else {
      why = curl_easy_strerror(rc);
    }
    if (impl.options.trace) impl.LogLine(fmt::format("* failed after {} ms: {}", micros / 1000, why));
    return Error(fmt::format("{} \"{}\": {}", method, RedactUrl(request.url), why));
  }
  ex.response.status = status;
  if (impl.options.trace) {
    impl.LogLine(fmt::format("* {} {} answered {} in {} ms", method, RedactUrl(request.url),
                             ex.response.StatusLine(), micros / 1000));
  }
  return std::move(ex.response);
}

Result<Response> Client::Get(std::string url, Headers headers) const {
  return Do(Request{.method = "GET", .url = std::move(url), .headers = std::move(headers), .body = {}});
}

Result<Response> Client::Post(std::string url, std::string body, Headers headers) const {
  return Do(Request{
      .method = "POST", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)});
}

Result<Response> Client::Put(std::string url, std::string body, Headers headers) const {
  return Do(Request{
      .method = "PUT", .url = std::move(url), .headers = std::move(headers), .body = std::move(body)});
}

std::string Response::StatusLine() const {
  std::string_view text = reason.empty() ? StatusText(status) : std::string_view(reason);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

// libcurl's reading of `url` with `flags`: its scheme in lower case, or why it
// does not parse. The text itself is never quoted (it may hold a password).
Result<std::string> ParseUrl(std::string_view url, unsigned int flags) {
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (parsed == nullptr) return Error("out of memory");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Error("no scheme");
  std::string lower(scheme);
  curl_free(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

Error CheckRequestUrl(std::string_view url) {
  Result<std::string> scheme = ParseUrl(url, 0);
  if (!scheme.ok()) return scheme.error();
  if (*scheme != "http" && *scheme != "https") return Error(fmt::format("scheme {} is neither http nor https", *scheme));
  return Error::None();
}

Error CheckProxyUrl(std::string_view proxy) {
  // A proxy may be written without a scheme ("proxy:3128"); curl then takes http.
  return ParseUrl(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME).error();
}

Error CheckUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (parsed == nullptr) return Error("out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Error("invalid URL " + RedactUrl(url) + ": " + curl_url_strerror(rc));
  return Error();
}

std::string_view StatusText(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

}  // namespace validator::http
