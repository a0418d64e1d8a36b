#include "package/dropwell_http.h"

namespace validator::package {

http::ClientOptions DropwellClientOptions() {
  http::ClientOptions options;
  options.maxRedirects = kMaxRedirects;
  // Only the whole exchange is bounded; the connect phase falls under it.
  options.connectTimeout = kExchangeTimeout;
  options.idleTimeout = std::chrono::seconds(0);
  options.totalTimeout = kExchangeTimeout;
  options.tcpKeepAlive = kKeepAliveProbes;
  options.proxy.clear();  // and the environment's proxy variables are ignored
  options.cookies = false;
  options.logTag = "Dropwell HTTP";
  return options;
}

std::unique_ptr<http::Client> GetNewDropwellHTTPClient() {
  return std::make_unique<http::Client>(DropwellClientOptions());
}

}  // namespace validator::package
