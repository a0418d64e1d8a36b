#pragma once
// The TLS client contexts of a Lua state, shared by the ICAP module (icaps://)
// and socket.http (https://): one context per set of trust and client
// certificate settings, and the sessions kept for taking up again.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "modules/tcp.h"

namespace validator::modules {

// The TLS client contexts of a state, one per set of trust and client
// certificate settings, made when first needed: every connection with the
// same settings shares the loaded trust store and certificate.
struct TlsContexts {
  static constexpr const char* kClassName = "validator.tls.contexts";

  struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  using Context = std::unique_ptr<SSL_CTX, Free>;

  struct FreeSession {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using Session = std::unique_ptr<SSL_SESSION, FreeSession>;

  // What names a context: its settings.
  static std::string Id(std::string_view caFile, std::string_view certificate, std::string_view key) {
    std::string id(caFile);
    id.append(1, '\0').append(certificate).append(1, '\0').append(key);
    return id;
  }

  // The context for these settings (empty: none), or nullptr with `error`.
  SSL_CTX* Get(const std::string& caFile, const std::string& certificate, const std::string& key,
               std::string& error) {
    std::string id = Id(caFile, certificate, key);
    auto found = contexts.find(id);
    if (found != contexts.end()) return found->second.get();
    Context context = Make(caFile, certificate, key, error);
    if (!context) return nullptr;
    return contexts.emplace(id, std::move(context)).first->second.get();
  }

  // TLS 1.2 or later, the peer's certificate verified: against the system's
  // trust store, or only the CAs of `caFile` when one is given. A client
  // certificate when one is given (its key from `key`, else from the same
  // file).
  static Context Make(const std::string& caFile, const std::string& certificate, const std::string& key,
                      std::string& error) {
    ERR_clear_error();
    Context context(SSL_CTX_new(TLS_client_method()));
    auto fail = [&](const std::string& what) {
      error = what + ": " + TlsErrorText("unknown failure");
      return Context();
    };
    if (!context) return fail("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Records are read as many as have come at once, not two reads each.
    SSL_CTX_set_read_ahead(context.get(), 1);
    if (caFile.empty()) {
      if (SSL_CTX_set_default_verify_paths(context.get()) != 1) return fail("cannot load the system's trust store");
    } else if (SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
      return fail("cannot load the CA file " + caFile);
    }
    if (!certificate.empty()) {
      const std::string& keyFile = key.empty() ? certificate : key;
      if (SSL_CTX_use_certificate_chain_file(context.get(), certificate.c_str()) != 1) {
        return fail("cannot load the client certificate " + certificate);
      }
      if (SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return fail("cannot load the client key " + keyFile);
      }
      if (SSL_CTX_check_private_key(context.get()) != 1) {
        return fail("the client key " + keyFile + " does not belong to the certificate " + certificate);
      }
    } else if (!key.empty()) {
      error = "a client key without a client certificate";
      return Context();
    }
    return context;
  }

  // The session to offer a new connection of the context `id` to `peer`,
  // or nullptr.
  SSL_SESSION* SessionFor(const std::string& id, std::string_view peer) {
    auto found = sessions.find(id + '\0' + std::string(peer));
    return found != sessions.end() ? found->second.get() : nullptr;
  }

  // Keeps `session` (owned from now on) for later connections of the context
  // `id` to `peer`, in place of the one kept before.
  void Keep(const std::string& id, std::string_view peer, Session session) {
    // A state that talks to ever new services does not pile them up.
    if (sessions.size() >= kSessionsKept) sessions.clear();
    sessions[id + '\0' + std::string(peer)] = std::move(session);
  }

  static constexpr std::size_t kSessionsKept = 64;
  std::map<std::string, Context> contexts;
  std::map<std::string, Session> sessions;
};

}  // namespace validator::modules
