#include "package/dropwell_http.h"

#include <algorithm>

namespace validator::package {

http::ClientOptions DropwellClientOptions(std::chrono::milliseconds limit) {
  const auto bound = std::chrono::milliseconds(std::clamp<int64_t>(limit.count(), 1, std::chrono::milliseconds(kExchangeTimeout).count()));
  http::ClientOptions options;
  options.maxRedirects = kMaxRedirects;
  // Only the whole exchange is bounded; the connect phase falls under it.
  options.connectTimeout = bound;
  options.idleTimeout = std::chrono::seconds(0);
  options.totalTimeout = bound;
  options.tcpKeepAlive = kKeepAliveProbes;
  options.proxy.clear();  // and the environment's proxy variables are ignored
  options.cookies = false;
  options.logTag = "Dropwell HTTP";
  return options;
}

std::unique_ptr<http::Client> GetNewDropwellHTTPClient(std::chrono::milliseconds limit) {
  return std::make_unique<http::Client>(DropwellClientOptions(limit));
}

}  // namespace validator::package
