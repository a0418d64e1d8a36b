#pragma once
// The HTTP client of every exchange with the package server (the token
// request and the file-processing and package calls; the start-up ping has
// its own).
//
// Each exchange builds a fresh client and so opens a fresh connection, which
// goes with the client when the exchange ends: no connection outlives its
// exchange, and a server restart or a load balancer's turn never meets a
// stale one.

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
