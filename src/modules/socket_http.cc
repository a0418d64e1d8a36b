// The socket.http module. The string form request(url [, body]) runs over
// the daemon's HTTP client: each state gets a client of its own (owned by a
// userdata of the module), so no connection or setting is shared between
// workers. The table form is LuaSocket's http.lua over socket.core, set up by
// lua/socket_http.lua, with https:// put over TLS by HttpsStartTls below.

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/client.h"
#include "modules/embedded_texts.h"
#include "modules/modules.h"
#include "modules/tcp.h"
#include "modules/tls_contexts.h"
#include "lua/lua_glue.h"
#include "lua/userdata.h"

namespace validator::modules {
namespace {

using lua::NativeError;

// The state's client and the answer of the request in hand (kept here, not
// in the Lua function's frame, while it is pushed).
struct HttpModule {
  static constexpr const char* kClassName = "validator.socket.http";
  http::Client client;
  std::optional<http::Response> answer;
  std::string error;

  HttpModule() : client(Options()) {}

  static http::ClientOptions Options() {
    http::ClientOptions o;
    o.maxRedirects = 10;
    o.totalTimeout = std::chrono::seconds(15);  // the whole exchange, redirects included
    o.idleTimeout = std::chrono::seconds(0);
    o.connectTimeout = std::chrono::seconds(15);
    o.cookies = false;
    o.logTag = "socket.http";
    return o;
  }

  // Runs one exchange; afterwards either `answer` or `error` is set.
  void Exchange(std::string_view url, const std::string_view* body) {
    answer.reset();
    error.clear();
    http::Request request;
    request.url.assign(url);
    // webhdfs URLs are plain HTTP.
    constexpr std::string_view kWebhdfs = "webhdfs:";
    if (url.size() >= kWebhdfs.size() &&
        std::equal(kWebhdfs.begin(), kWebhdfs.end(), url.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      request.url.replace(0, kWebhdfs.size(), "http:");
    }
    if (body != nullptr) {
      request.method = "POST";
      request.body.assign(*body);
      request.headers.emplace_back("Content-Type", "text/plain");
    }
    Result<http::Response> r = client.Do(request);
    if (r.ok()) {
      answer = std::move(r).value();
    } else {
      error = r.error().Message();
    }
  }
};

// Pushes the answer's headers: lower-case names, repeated ones joined by "\n".
void PushHeaders(lua_State* L, const http::Headers& headers) {
  lua_createtable(L, 0, static_cast<int>(headers.size()));
  for (const auto& [name, value] : headers) {
    luaL_Buffer lower;
    luaL_buffinit(L, &lower);
    for (char c : name) luaL_addchar(&lower, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    luaL_pushresult(&lower);  // headers, name
    lua_pushvalue(L, -1);
    lua_rawget(L, -3);  // headers, name, previous
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_pushlstring(L, value.data(), value.size());
    } else {
      lua_pushliteral(L, "\n");
      lua_pushlstring(L, value.data(), value.size());
      lua_concat(L, 3);  // headers, name, joined
    }
    lua_rawset(L, -3);
  }
}

// Lua: http.request(url [, body]) -> body, headers, code
int RequestFunction(lua_State* L, NativeError& err) {
  if (lua_type(L, 1) != LUA_TSTRING) {
    err.Message("http.request() not implemented yet");
    return 0;
  }
  std::size_t urlLength = 0;
  const char* url = lua_tolstring(L, 1, &urlLength);
  std::string_view body;
  bool hasBody = !lua_isnoneornil(L, 2);
  if (hasBody) {
    if (lua_type(L, 2) != LUA_TSTRING && lua_type(L, 2) != LUA_TNUMBER) {
      err.TypeMismatch(L, 2, "string");
      return 0;
    }
    std::size_t n = 0;
    const char* b = lua_tolstring(L, 2, &n);  // a number becomes its text in place
    body = {b, n};
  }
  auto* module = lua::Test<HttpModule>(L, lua_upvalueindex(1));
  module->Exchange({url, urlLength}, hasBody ? &body : nullptr);
  if (!module->answer) {
    err.Message(module->error);
    return 0;
  }
  const http::Response& answer = *module->answer;
  lua_pushlstring(L, answer.body.data(), answer.body.size());
  PushHeaders(L, answer.headers);
  lua_pushnumber(L, static_cast<lua_Number>(answer.status));
  module->answer.reset();
  return 3;
}

// Runs the TLS handshake of HttpsStartTls; false with the reason in `message`.
// No Lua in here.
bool HttpsHandshake(Tcp& tcp, TlsContexts& contexts, std::string_view host, std::string_view caFile,
               std::string_view certificate, std::string_view key, char (&message)[320]) {
  std::string error;
  SSL_CTX* context = contexts.Get(std::string(caFile), std::string(certificate), std::string(key), error);
  if (context != nullptr && tcp.StartTls(context, std::string(host), error)) return true;
  if (error.empty()) error = "TLS handshake failed";
  std::snprintf(message, sizeof(message), "%s", error.c_str());
  return false;
}

// Lua: starttls(sock, host, cafile, certificate, key) -> true | nil, message
// Puts the connected client sock over TLS with the peer `host`, its
// certificate verified (against the CAs of cafile when given, else the
// system's trust store); certificate and key: a client certificate.
int HttpsStartTls(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Check<Tcp>(L, 1, Tcp::kClientClass, err);
  if (tcp == nullptr) return 0;
  std::string_view host, caFile, certificate, key;
  if (!lua::OptString(L, 2, host, err) || !lua::OptString(L, 3, caFile, err) ||
      !lua::OptString(L, 4, certificate, err) || !lua::OptString(L, 5, key, err)) {
    return 0;
  }
  char message[320];
  if (HttpsHandshake(*tcp, *lua::Test<TlsContexts>(L, lua_upvalueindex(1)), host, caFile, certificate, key, message)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

}  // namespace

// Lua: require("socket.http") -> the module of lua/socket_http.lua
int OpenSocketHttp(lua_State* L) {
  lua::DefineClass<HttpModule>(L);
  // The client's constructor may throw: the userdata is then left empty and
  // collected as such, and the error is raised once the catch has ended.
  bool built = false;
  try {
    lua::New<HttpModule>(L);  // ud
    built = true;
  } catch (...) {
  }
  if (!built) return luaL_error(L, "cannot create the HTTP client");
  lua_pushcclosure(L, &lua::Native<&RequestFunction>, 1);  // stringrequest
  if (luaL_loadbuffer(L, kSocketHttpLua.data(), kSocketHttpLua.size(), "=http.lua") != 0) {
    return luaL_error(L, "Error loading http.lua: %s", lua_tostring(L, -1));
  }
  lua::DefineClass<TlsContexts>(L);
  lua::New<TlsContexts>(L);
  lua_pushcclosure(L, &lua::Native<&HttpsStartTls>, 1);  // stringrequest, chunk, starttls
  return lua::RunEmbeddedText(L, kSocketHttpModuleLua, "socket_http.lua", 3);
}

}  // namespace validator::modules
