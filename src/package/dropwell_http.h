#pragma once
// The HTTP client of every exchange with the package server (the token
// request and the file-processing and package calls; the start-up ping has
// its own).
//
// The token request and a package read bounded by a script's time limit
// build a fresh client, whose connection goes when the exchange ends. The
// listing and the report reuse the connections of their API's client
// (package/api.h): a connection per exchange cost the default mode a TCP
// handshake for every listing and report, which no server can tell from a
// kept connection. A kept connection that the server (or a load balancer)
// has closed in the meantime is noticed by the client before it is used, and
// the request goes on a new one.

#include <chrono>
#include <memory>

#include "http/client.h"

namespace validator::package {

// The whole exchange: connecting, sending, redirects, reading the answer.
inline constexpr std::chrono::seconds kExchangeTimeout{60};
// TCP keep-alive probes on the connection.
inline constexpr std::chrono::seconds kKeepAliveProbes{600};
inline constexpr int kMaxRedirects = 10;

// HTTP/1.1; redirects followed (at most 10); no proxy, whatever the
// configuration or the environment says; server certificates verified against
// the system's trust store (the transfer servers' RootCertificatePaths and
// Insecure do not apply).
http::ClientOptions DropwellClientOptions(std::chrono::milliseconds limit = kExchangeTimeout);

// `limit` bounds the whole exchange; never more than kExchangeTimeout.
std::unique_ptr<http::Client> GetNewDropwellHTTPClient(std::chrono::milliseconds limit = kExchangeTimeout);

}  // namespace validator::package
