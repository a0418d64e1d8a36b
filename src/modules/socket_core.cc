// The socket.core module: TCP masters and clients, the restricted select,
// sleep, time, skip and the dns functions, plus newtry and protect from the
// socket.except text (LuaSocket's socket.lua expects them here).
//
// Every function body below follows the rule of lua_glue.h: the frame that
// may raise holds only trivially destructible locals; C++ work happens in the
// Tcp object (owned by the userdata) or in helpers that return before any
// value is pushed.

#include <lua.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "modules/embedded_texts.h"
#include "modules/modules.h"
#include "modules/tcp.h"
#include "util/posix.h"
#include "lua/lua_glue.h"
#include "lua/userdata.h"

namespace validator::modules {
namespace {

using lua::LuaText;
using lua::Native;
using lua::NativeError;

// Short texts of failures, kept in a fixed buffer so that no C++ string is
// alive when they are pushed.
struct Message {
  char text[320];
  void Set(std::string_view s) {
    std::size_t n = std::min(s.size(), sizeof(text) - 1);
    std::memcpy(text, s.data(), n);
    text[n] = '\0';
  }
};

int PushFailure(lua_State* L, const char* text) {
  lua_pushnil(L);
  lua_pushstring(L, text);
  return 2;
}

int PushErrno(lua_State* L, int error) {
  Message m;
  m.Set(ErrnoText(error));
  return PushFailure(L, m.text);
}

// The object on which a method was called (argument 1), of a class or group.
Tcp* CheckClient(lua_State* L, NativeError& err) { return lua::Check<Tcp>(L, 1, Tcp::kClientClass, err); }
Tcp* CheckMaster(lua_State* L, NativeError& err) { return lua::Check<Tcp>(L, 1, Tcp::kClassName, err); }
Tcp* CheckAny(lua_State* L, NativeError& err) { return lua::Check<Tcp>(L, 1, Tcp::kAnyGroup, err); }

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Pushes a new master with an environment table that records the bind port
// and the options.
Tcp* PushMaster(lua_State* L) {
  Tcp* tcp = lua::New<Tcp>(L);  // ud; the constructor allocates nothing, cannot throw
  lua_createtable(L, 0, 5);     // ud, env
  lua_newtable(L);
  lua_setfield(L, -2, "options");
  lua_pushnumber(L, NowSeconds());
  lua_setfield(L, -2, "birth");
  lua_setfenv(L, -2);  // ud
  return tcp;
}

// getstats' counters live in the object's environment table: the bytes that
// receive returned and send wrote. Adds `n` to the field `name` (the object
// is argument 1).
void Count(lua_State* L, const char* name, std::size_t n) {
  if (n == 0) return;
  lua_getfenv(L, 1);
  lua_getfield(L, -1, name);
  lua_pushnumber(L, lua_tonumber(L, -1) + static_cast<lua_Number>(n));
  lua_setfield(L, -3, name);
  lua_pop(L, 2);
}

// The port argument as connect takes it: a number (truncated) or a numeric
// string as its number, anything else 0.
void PortText(lua_State* L, int arg, char (&out)[24]) {
  lua_Number n = lua_isnumber(L, arg) ? lua_tonumber(L, arg) : 0;
  std::snprintf(out, sizeof(out), "%lld", static_cast<long long>(lua::TruncateToInt64(n)));
}

// Connects, leaving the outcome in fd/message. No Lua in here.
int DialInto(const char* host, const char* port, double timeout, Message& message) {
  std::string error;
  int fd = Dial(host, port, timeout, error);
  if (fd < 0) message.Set(error);
  return fd;
}

// ------------------------------------------------------------ socket.core

// Lua: socket.connect(host, port) -> client | nil, message
int ConnectFunction(lua_State* L, NativeError& err) {
  LuaText host;
  if (!lua::CheckText(L, 1, host, err)) return 0;
  char port[24];
  PortText(L, 2, port);
  char hostText[256];
  std::snprintf(hostText, sizeof(hostText), "%.*s", static_cast<int>(host.view.size()), host.view.data());
  Tcp* tcp = PushMaster(L);  // first, so that the connection has its owner at once
  Message message;
  int fd = DialInto(hostText, port, 0, message);
  if (fd < 0) return PushFailure(L, message.text);
  tcp->BecomeClient(fd);
  lua::SetClass<Tcp>(L, -1, Tcp::kClientClass);
  return 1;
}

// Lua: socket.tcp() / tcp4() / tcp6() -> master
int TcpFunction(lua_State* L, NativeError&) {
  PushMaster(L);
  return 1;
}

// Lua: socket.udp() raises
int UdpFunction(lua_State*, NativeError& err) {
  err.Message("socket.udp() not implemented yet");
  return 0;
}

void SleepSeconds(lua_Number seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min<lua_Number>(seconds, 1e9)));
}

// The sockets of one select call: those of recvt first, then those of
// sendt, each with its place in its table.
struct Watched {
  static constexpr const char* kClassName = "validator.socket.select";
  static constexpr std::size_t kLimit = 1024;  // as many as LuaSocket's select takes
  pollfd polls[kLimit];
  int index[kLimit];  // position in its table
  bool ready[kLimit];
  std::size_t count = 0;
  std::size_t receivers = 0;  // the first `receivers` are of recvt
};

// Adds the open sockets of socket.core in the table at `arg` (nil: none).
// Other values are passed over, as are closed sockets. False when there
// are more than the limit.
bool Watch(lua_State* L, int arg, short events, Watched& w) {
  if (lua_isnoneornil(L, arg)) return true;
  for (int i = 1;; ++i) {
    lua_rawgeti(L, arg, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      return true;
    }
    Tcp* tcp = lua::Test<Tcp>(L, -1, Tcp::kAnyGroup);
    lua_pop(L, 1);
    if (tcp == nullptr || !tcp->IsOpen()) continue;
    if (w.count == Watched::kLimit) return false;
    w.polls[w.count] = {tcp->fd(), events, 0};
    w.index[w.count] = i;
    w.ready[w.count] = false;
    ++w.count;
  }
}

// Pushes the list of the ready sockets of the table at `arg` among watched
// entries [from, to): ready[n] = socket and ready[socket] = n.
void PushReady(lua_State* L, int arg, const Watched& w, std::size_t from, std::size_t to) {
  lua_newtable(L);
  int n = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (!w.ready[k]) continue;
    lua_rawgeti(L, arg, w.index[k]);
    lua_pushvalue(L, -1);
    lua_rawseti(L, -3, ++n);
    lua_pushinteger(L, n);
    lua_rawset(L, -3);
  }
}

// Lua: socket.select(recvt, sendt [, timeout]) -> readable, writable[, "timeout"]
// With both tables nil: sleeps the timeout (a number) and returns "timeout".
int SelectFunction(lua_State* L, NativeError& err) {
  bool none = lua_isnoneornil(L, 1) && lua_isnoneornil(L, 2);
  if (none ? lua_type(L, 3) != LUA_TNUMBER : !lua_isnoneornil(L, 3) && lua_type(L, 3) != LUA_TNUMBER) {
    err.Message("Malformed timeout in call to socket.select(?,?,timeout)");
    return 0;
  }
  if (none) {
    SleepSeconds(lua_tonumber(L, 3));
    lua_pushliteral(L, "timeout");
    return 1;
  }
  for (int arg = 1; arg <= 2; ++arg) {
    if (!lua_isnoneornil(L, arg) && !lua_istable(L, arg)) {
      err.TypeMismatch(L, arg, "table");
      return 0;
    }
  }
  auto* w = lua::New<Watched>(L);
  if (!Watch(L, 1, POLLIN, *w)) {
    err.Message("socket.select: too many sockets");
    return 0;
  }
  w->receivers = w->count;
  if (!Watch(L, 2, POLLOUT, *w)) {
    err.Message("socket.select: too many sockets");
    return 0;
  }
  // A client with input read ahead (or a pending TLS record) is readable
  // without waiting; then nothing waits.
  bool any = false;
  for (std::size_t k = 0; k < w->receivers; ++k) {
    lua_rawgeti(L, 1, w->index[k]);
    Tcp* tcp = lua::Test<Tcp>(L, -1, Tcp::kClientClass);
    lua_pop(L, 1);
    if (tcp != nullptr && tcp->HasInput()) w->ready[k] = any = true;
  }
  lua_Number timeout = lua_isnoneornil(L, 3) ? -1 : lua_tonumber(L, 3);
  int wait = any ? 0 : timeout < 0 ? -1 : static_cast<int>(std::min<lua_Number>(std::ceil(timeout * 1000), 1e9));
  int rc;
  do {
    rc = ::poll(w->polls, w->count, wait);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return PushErrno(L, errno);
  for (std::size_t k = 0; k < w->count; ++k) {
    if (w->polls[k].revents != 0) w->ready[k] = any = true;
  }
  PushReady(L, 1, *w, 0, w->receivers);
  PushReady(L, 2, *w, w->receivers, w->count);
  if (any) return 2;
  lua_pushliteral(L, "timeout");
  return 3;
}

// Lua: socket.sleep(seconds)
int SleepFunction(lua_State* L, NativeError& err) {
  if (lua_type(L, 1) != LUA_TNUMBER) {
    err.Message("Malformed timeout in call to socket.sleep(time)");
    return 0;
  }
  SleepSeconds(lua_tonumber(L, 1));
  return 0;
}

// Lua: socket.gettime() -> seconds since the epoch, with a fraction
int GettimeFunction(lua_State* L, NativeError&) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  lua_pushnumber(L, std::chrono::duration<double>(now).count());
  return 1;
}

// Lua: socket.skip(d, ...) -> the arguments after the first d of `...`
int SkipFunction(lua_State* L, NativeError& err) {
  lua_Number d = 0;
  if (!lua::CheckNumber(L, 1, d, err)) return 0;
  int64_t skip = lua::TruncateToInt64(d);
  int64_t rest = static_cast<int64_t>(lua_gettop(L)) - 1 - std::max<int64_t>(skip, 0);
  return rest > 0 ? static_cast<int>(rest) : 0;
}

// ------------------------------------------------------------ dns

// Resolved addresses of a name as text, in the resolver's order.
struct Addresses {
  static constexpr const char* kClassName = "validator.socket.addresses";
  std::vector<std::string> list;
  Message error;
  bool ok = false;
};

void Resolve(const char* name, Addresses& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    out.error.Set(std::string("lookup ") + name + ": " + ResolverErrorText(rc, errno));
    return;
  }
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, addr, text, sizeof(text)) != nullptr) out.list.emplace_back(text);
  }
  ::freeaddrinfo(res);
  out.ok = true;
}

// Addresses live in a userdata for the time of the call, so that a Lua error
// while pushing cannot skip their destructor.
Addresses* NewAddresses(lua_State* L) { return lua::New<Addresses>(L); }

// Lua: socket.dns.getaddrinfo(name) -> {{family = "inet", addr = text}, ...}
int GetaddrinfoFunction(lua_State* L, NativeError& err) {
  LuaText name;
  if (!lua::CheckText(L, 1, name, err)) return 0;
  if (name.view.empty()) return 0;
  char nameText[256];
  std::snprintf(nameText, sizeof(nameText), "%.*s", static_cast<int>(name.view.size()), name.view.data());
  Addresses* a = NewAddresses(L);
  Resolve(nameText, *a);
  if (!a->ok) {
    err.Message(a->error.text);
    return 0;
  }
  lua_newtable(L);
  int n = 0;
  for (const std::string& addr : a->list) {
    if (addr == "::1") continue;
    lua_createtable(L, 0, 2);
    lua_pushliteral(L, "inet");
    lua_setfield(L, -2, "family");
    lua_pushlstring(L, addr.data(), addr.size());
    lua_setfield(L, -2, "addr");
    lua_rawseti(L, -2, ++n);
  }
  return 1;
}

// Lua: socket.dns.toip(name) -> first IPv4 address, else the first, else nil
int ToipFunction(lua_State* L, NativeError& err) {
  LuaText name;
  if (!lua::CheckText(L, 1, name, err)) return 0;
  char nameText[256];
  std::snprintf(nameText, sizeof(nameText), "%.*s", static_cast<int>(name.view.size()), name.view.data());
  Addresses* a = NewAddresses(L);
  Resolve(nameText, *a);
  if (!a->ok) {
    err.Message(a->error.text);
    return 0;
  }
  const std::string* pick = nullptr;
  for (const std::string& addr : a->list) {
    if (addr.find(':') == std::string::npos) {
      pick = &addr;
      break;
    }
  }
  if (pick == nullptr && !a->list.empty()) pick = &a->list.front();
  if (pick == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, pick->data(), pick->size());
  }
  return 1;
}

// Reverse lookup; false with the message on failure.
bool ReverseLookup(const char* address, char (&name)[NI_MAXHOST], Message& message) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(*v6);
  } else {
    message.Set(std::string("unrecognized address: ") + address);
    return false;
  }
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof(name), nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    message.Set(std::string("lookup ") + address + ": " + ResolverErrorText(rc, errno));
    return false;
  }
  return true;
}

// Lua: socket.dns.tohostname(address) -> name, nil | nil, message
int TohostnameFunction(lua_State* L, NativeError& err) {
  LuaText address;
  if (!lua::CheckText(L, 1, address, err)) return 0;
  char addressText[INET6_ADDRSTRLEN + 8];
  std::snprintf(addressText, sizeof(addressText), "%.*s", static_cast<int>(address.view.size()), address.view.data());
  char name[NI_MAXHOST] = {};
  Message message;
  if (!ReverseLookup(addressText, name, message)) return PushFailure(L, message.text);
  if (name[0] == '\0') {
    lua_pushnil(L);
  } else {
    lua_pushstring(L, name);
  }
  lua_pushnil(L);
  return 2;
}

// Lua: socket.dns.gethostname() -> name
int GethostnameFunction(lua_State* L, NativeError& err) {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    Message m;
    m.Set("Failure detecting hostname: " + ErrnoText(errno));
    err.Message(m.text);
    return 0;
  }
  lua_pushstring(L, name);
  return 1;
}

// ------------------------------------------------------------ both kinds

// Lua: object:settimeout(seconds [, mode]) -> 1
int SettimeoutMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckAny(L, err);
  if (tcp == nullptr) return 0;
  lua_Number seconds = -1;
  if (!lua_isnoneornil(L, 2) && !lua::CheckNumber(L, 2, seconds, err)) return 0;
  tcp->SetTimeout(seconds);
  lua_pushinteger(L, 1);
  return 1;
}

// ------------------------------------------------------------ tcp{client}

// Lua: client:receive([pattern [, prefix]]) -> data | nil, message [, partial]
int ReceiveMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckClient(L, err);
  if (tcp == nullptr) return 0;
  Tcp::Pattern pattern = Tcp::Pattern::kLine;
  std::size_t count = 0;
  switch (lua_type(L, 2)) {
    case LUA_TNONE:
    case LUA_TNIL:
      break;
    case LUA_TNUMBER: {
      pattern = Tcp::Pattern::kCount;
      lua_Number n = lua_tonumber(L, 2);
      count = n > 0 ? static_cast<std::size_t>(lua::TruncateToInt64(n)) : 0;
      break;
    }
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* p = lua_tolstring(L, 2, &len);
      std::string_view s(p, len);
      if (s == "*l") break;
      if (s == "*a") {
        pattern = Tcp::Pattern::kAll;
        break;
      }
      [[fallthrough]];
    }
    default:
      err.Message("client:receive() not implemented yet");
      return 0;
  }
  // The prefix (argument 3) is ignored: nothing is ever put in front.
  int error = 0;
  IoStatus status = tcp->Receive(pattern, count, error);
  int results = 0;
  std::size_t got = tcp->data().size();
  if (status == IoStatus::kOk) {
    lua_pushlstring(L, tcp->data().data(), tcp->data().size());
    results = 1;
  } else if (status == IoStatus::kEnd) {
    // The end of the stream is "closed" for every pattern, with what was
    // read before it.
    lua_pushnil(L);
    lua_pushliteral(L, "closed");
    lua_pushlstring(L, tcp->data().data(), tcp->data().size());
    results = 3;
  } else {
    Message m;
    m.Set(ReceiveFailureText(status, pattern == Tcp::Pattern::kCount, tcp->IsOpen(), error));
    results = PushFailure(L, m.text);
  }
  tcp->ReleaseData();
  Count(L, "received", got);
  return results;
}

// Lua: client:send(data [, i [, j]]) -> count | nil, message
// Bytes from position i up to, not including, position j (from 1).
int SendMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckClient(L, err);
  if (tcp == nullptr) return 0;
  LuaText data;
  if (!lua::CheckText(L, 2, data, err)) return 0;
  lua_Number i = 1;
  lua_Number j = static_cast<lua_Number>(data.view.size()) + 1;
  if (!lua_isnoneornil(L, 3) && !lua::CheckNumber(L, 3, i, err)) return 0;
  if (!lua_isnoneornil(L, 4) && !lua::CheckNumber(L, 4, j, err)) return 0;
  int64_t size = static_cast<int64_t>(data.view.size());
  int64_t from = std::clamp<int64_t>(lua::TruncateToInt64(i), 1, size + 1);
  int64_t to = std::clamp<int64_t>(lua::TruncateToInt64(j), 1, size + 1);
  std::string_view bytes = to > from ? data.view.substr(static_cast<std::size_t>(from - 1),
                                                        static_cast<std::size_t>(to - from))
                                     : std::string_view();
  if (!tcp->IsOpen()) return PushFailure(L, "closed");
  std::size_t written = 0;
  int error = 0;
  bool sent = tcp->Send(bytes, written, error);
  Count(L, "sent", written);
  if (!sent) return PushErrno(L, error);
  lua_pushnumber(L, static_cast<lua_Number>(written));
  return 1;
}

// Lua: client:close() -> 1, also for a second close; a failure of the
// system's close is raised
int CloseClientMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckClient(L, err);
  if (tcp == nullptr) return 0;
  int error = 0;
  if (tcp->IsOpen() && !tcp->Close(error)) {
    Message m;
    m.Set("close: " + ErrnoText(error));
    err.Message(m.text);
    return 0;
  }
  lua_pushinteger(L, 1);
  return 1;
}

// Lua: client:shutdown([how]) -> 1; how is "both" (default), "send" or
// "receive"
int ShutdownMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckClient(L, err);
  if (tcp == nullptr) return 0;
  std::string_view how;
  if (!lua::OptString(L, 2, how, err)) return 0;
  if (lua_isnoneornil(L, 2)) how = "both";
  int mode = how == "both" ? SHUT_RDWR : how == "send" ? SHUT_WR : how == "receive" ? SHUT_RD : -1;
  if (mode < 0) {
    err.Message("invalid shutdown method");
    return 0;
  }
  if (tcp->IsOpen()) ::shutdown(tcp->fd(), mode);
  lua_pushinteger(L, 1);
  return 1;
}

// Lua: object:getpeername() / getsockname() -> address, port, family | nil, message
int PushAddress(lua_State* L, bool peer, NativeError& err) {
  Tcp* tcp = CheckAny(L, err);
  if (tcp == nullptr) return 0;
  if (!tcp->IsOpen()) return PushFailure(L, "closed");
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  int rc = peer ? ::getpeername(tcp->fd(), sa, &len) : ::getsockname(tcp->fd(), sa, &len);
  if (rc != 0) return PushErrno(L, errno);
  char host[INET6_ADDRSTRLEN] = {};
  char port[8] = {};
  if (::getnameinfo(sa, len, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return PushFailure(L, "unknown address family");
  }
  lua_pushstring(L, host);
  lua_pushinteger(L, std::atoi(port));
  if (ss.ss_family == AF_INET6) {
    lua_pushliteral(L, "inet6");
  } else {
    lua_pushliteral(L, "inet");
  }
  return 3;
}
int GetpeernameMethod(lua_State* L, NativeError& err) { return PushAddress(L, true, err); }
int GetsocknameMethod(lua_State* L, NativeError& err) { return PushAddress(L, false, err); }

// Lua: client:getstats() -> received, sent, age in seconds
int GetstatsMethod(lua_State* L, NativeError& err) {
  if (CheckClient(L, err) == nullptr) return 0;
  lua_getfenv(L, 1);
  int env = lua_gettop(L);
  lua_getfield(L, env, "received");
  lua_getfield(L, env, "sent");
  lua_getfield(L, env, "birth");
  lua_Number received = lua_tonumber(L, -3);
  lua_Number sent = lua_tonumber(L, -2);
  lua_Number age = NowSeconds() - lua_tonumber(L, -1);
  lua_pushnumber(L, received);
  lua_pushnumber(L, sent);
  lua_pushnumber(L, age);
  return 3;
}

// Lua: client:setstats(received, sent, age) -> 1
int SetstatsMethod(lua_State* L, NativeError& err) {
  if (CheckClient(L, err) == nullptr) return 0;
  lua_Number received = 0, sent = 0, age = 0;
  if (!lua::CheckNumber(L, 2, received, err) || !lua::CheckNumber(L, 3, sent, err) ||
      !lua::CheckNumber(L, 4, age, err)) {
    return 0;
  }
  lua_getfenv(L, 1);
  lua_pushnumber(L, received);
  lua_setfield(L, -2, "received");
  lua_pushnumber(L, sent);
  lua_setfield(L, -2, "sent");
  lua_pushnumber(L, NowSeconds() - age);
  lua_setfield(L, -2, "birth");
  lua_pushinteger(L, 1);
  return 1;
}

// ------------------------------------------------------------ options

// The options that setoption and getoption know, as LuaSocket names them,
// each with its level and name for setsockopt and getsockopt (in the order
// of Option).
enum class Option { kKeepalive, kNodelay, kReuseaddr, kLinger, kUnknown };
struct OptionSpec {
  std::string_view name;
  int level;
  int optname;
};
constexpr OptionSpec kOptions[] = {{"keepalive", SOL_SOCKET, SO_KEEPALIVE},
                                   {"tcp-nodelay", IPPROTO_TCP, TCP_NODELAY},
                                   {"reuseaddr", SOL_SOCKET, SO_REUSEADDR},
                                   {"linger", SOL_SOCKET, SO_LINGER}};

Option OptionNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (kOptions[i].name == name) return static_cast<Option>(i);
  }
  return Option::kUnknown;
}

const OptionSpec& SpecOf(Option option) { return kOptions[static_cast<std::size_t>(option)]; }

// The option named by argument 2 (its text in `name`), or kUnknown with the
// argument error raised through `err`.
Option CheckOption(lua_State* L, LuaText& name, NativeError& err) {
  if (!lua::CheckText(L, 2, name, err)) return Option::kUnknown;
  const Option option = OptionNamed(name.view);
  if (option == Option::kUnknown) {
    Message m;
    m.Set("unsupported option `" + std::string(name.view) + "'");
    err.Message(m.text);
  }
  return option;
}

// Sets the option on `fd` from the Lua value at `value`. False with the
// errno in `error`; an unknown option or a malformed linger table leaves
// `message` set instead.
bool ApplyOption(lua_State* L, int fd, Option option, int value, int& error, const char*& message) {
  if (option == Option::kUnknown) {
    message = "unsupported option";
    return false;
  }
  int on = lua_toboolean(L, value);
  linger lingering{};
  const void* data = &on;
  socklen_t size = sizeof(on);
  if (option == Option::kLinger) {
    if (!lua_istable(L, value)) {
      message = "invalid value for option linger";
      return false;
    }
    lua_getfield(L, value, "on");
    lua_getfield(L, value, "timeout");
    lingering.l_onoff = lua_toboolean(L, -2);
    lingering.l_linger = static_cast<int>(std::clamp<lua_Number>(lua_tonumber(L, -1), 0, 65535));
    lua_pop(L, 2);
    data = &lingering;
    size = sizeof(lingering);
  }
  if (::setsockopt(fd, SpecOf(option).level, SpecOf(option).optname, data, size) != 0) {
    error = errno;
    return false;
  }
  return true;
}

// Applies the options that a master recorded to its descriptor (once it
// listens or has become a client); failures are left to a later setoption.
void ApplyRecordedOptions(lua_State* L, int fd) {
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "options");  // env, options
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {  // env, options, name, value
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t n = 0;
      const char* p = lua_tolstring(L, -2, &n);
      int error = 0;
      const char* message = nullptr;
      ApplyOption(L, fd, OptionNamed({p, n}), lua_gettop(L), error, message);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
}

// Lua: object:setoption(name, value) -> 1 | nil, message. A master without
// a descriptor records it for when it has one.
int SetoptionMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckAny(L, err);
  if (tcp == nullptr) return 0;
  LuaText name;
  const Option option = CheckOption(L, name, err);
  if (option == Option::kUnknown) return 0;
  if (lua::IsA(L, 1, Tcp::kClassName)) {
    lua_getfenv(L, 1);
    lua_getfield(L, -1, "options");
    lua_pushlstring(L, name.view.data(), name.view.size());
    lua_pushvalue(L, 3);
    lua_rawset(L, -3);
    lua_pop(L, 2);
  }
  if (tcp->IsOpen()) {
    int error = 0;
    const char* message = nullptr;
    if (!ApplyOption(L, tcp->fd(), option, 3, error, message)) {
      return message != nullptr ? PushFailure(L, message) : PushErrno(L, error);
    }
  }
  lua_pushinteger(L, 1);
  return 1;
}

// Lua: object:getoption(name) -> value | nil, message
int GetoptionMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckAny(L, err);
  if (tcp == nullptr) return 0;
  LuaText name;
  const Option option = CheckOption(L, name, err);
  if (option == Option::kUnknown) return 0;
  if (!tcp->IsOpen()) return PushFailure(L, "closed");
  linger lingering{};
  int on = 0;
  socklen_t size = option == Option::kLinger ? sizeof(lingering) : sizeof(on);
  void* data = option == Option::kLinger ? static_cast<void*>(&lingering) : static_cast<void*>(&on);
  if (::getsockopt(tcp->fd(), SpecOf(option).level, SpecOf(option).optname, data, &size) != 0) {
    return PushErrno(L, errno);
  }
  if (option != Option::kLinger) {
    lua_pushboolean(L, on != 0);
    return 1;
  }
  lua_createtable(L, 0, 2);
  lua_pushboolean(L, lingering.l_onoff != 0);
  lua_setfield(L, -2, "on");
  lua_pushinteger(L, lingering.l_linger);
  lua_setfield(L, -2, "timeout");
  return 1;
}

// Lua: client:dirty() -> false
int DirtyMethod(lua_State* L, NativeError& err) {
  if (CheckClient(L, err) == nullptr) return 0;
  lua_pushboolean(L, 0);
  return 1;
}

// Lua: client:getfd() -> a new blocking duplicate of the descriptor
int GetfdMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckClient(L, err);
  if (tcp == nullptr) return 0;
  int fd = tcp->IsOpen() ? ::fcntl(tcp->fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  lua_pushnumber(L, fd);
  return 1;
}

// ------------------------------------------------------------ tcp{master}

// Lua: master:connect(host, port) -> the same object, now a client | nil, message
int ConnectMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckMaster(L, err);
  if (tcp == nullptr) return 0;
  LuaText host;
  if (!lua::CheckText(L, 2, host, err)) return 0;
  char port[24];
  PortText(L, 3, port);
  char hostText[256];
  std::snprintf(hostText, sizeof(hostText), "%.*s", static_cast<int>(host.view.size()), host.view.data());
  Message message;
  int fd = DialInto(hostText, port, tcp->timeout(), message);
  if (fd < 0) return PushFailure(L, message.text);
  tcp->BecomeClient(fd);
  ApplyRecordedOptions(L, fd);
  lua::SetClass<Tcp>(L, 1, Tcp::kClientClass);
  lua_settop(L, 1);
  return 1;
}

// Lua: master:bind(address, port) -> 1 (recorded; nothing is opened)
int BindMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckMaster(L, err);
  if (tcp == nullptr) return 0;
  LuaText address;
  if (!lua::CheckText(L, 2, address, err)) return 0;
  tcp->bindAddress().assign(address.view);  // may throw: nothing of Lua's is touched until it returns
  lua_getfenv(L, 1);
  lua_pushvalue(L, 3);
  lua_setfield(L, -2, "port");
  lua_pushinteger(L, 1);
  return 1;
}

// Lua: master:listen([backlog]) -> 1 | nil, message
int ListenMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckMaster(L, err);
  if (tcp == nullptr) return 0;
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "port");
  char port[64];
  std::snprintf(port, sizeof(port), "%s", lua::TextForm(L, -1).c_str());
  lua_pop(L, 2);
  Message message;
  {
    std::string error;
    if (!tcp->Listen(port, error)) message.Set(error);
    else message.text[0] = '\0';
  }
  if (message.text[0] != '\0') return PushFailure(L, message.text);
  ApplyRecordedOptions(L, tcp->fd());
  lua_pushinteger(L, 1);
  return 1;
}

// Lua: master:accept() -> the same object, now a client | nil, message
int AcceptMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckMaster(L, err);
  if (tcp == nullptr) return 0;
  int error = 0;
  switch (tcp->Accept(error)) {
    case IoStatus::kOk:
      ApplyRecordedOptions(L, tcp->fd());
      lua::SetClass<Tcp>(L, 1, Tcp::kClientClass);
      lua_settop(L, 1);
      return 1;
    case IoStatus::kTimeout:
      return PushFailure(L, "timeout");
    default:
      return PushErrno(L, error);
  }
}

// Lua: master:close() -> 1; closes the listener, if any
int CloseMasterMethod(lua_State* L, NativeError& err) {
  Tcp* tcp = CheckMaster(L, err);
  if (tcp == nullptr) return 0;
  if (tcp->IsOpen()) {
    int error = 0;
    tcp->Close(error);
  }
  lua_pushinteger(L, 1);
  return 1;
}

// ------------------------------------------------------------ registration

using Function = luaL_Reg;

const Function kClientMethods[] = {
    {"receive", &Native<&ReceiveMethod>},
    {"send", &Native<&SendMethod>},
    {"settimeout", &Native<&SettimeoutMethod>},
    {"close", &Native<&CloseClientMethod>},
    {"dirty", &Native<&DirtyMethod>},
    {"getfd", &Native<&GetfdMethod>},
    {"getpeername", &Native<&GetpeernameMethod>},
    {"getsockname", &Native<&GetsocknameMethod>},
    {"getstats", &Native<&GetstatsMethod>},
    {"setstats", &Native<&SetstatsMethod>},
    {"setoption", &Native<&SetoptionMethod>},
    {"getoption", &Native<&GetoptionMethod>},
    {"shutdown", &Native<&ShutdownMethod>},
};

const Function kMasterMethods[] = {
    {"settimeout", &Native<&SettimeoutMethod>},
    {"connect", &Native<&ConnectMethod>},
    {"bind", &Native<&BindMethod>},
    {"listen", &Native<&ListenMethod>},
    {"accept", &Native<&AcceptMethod>},
    {"setoption", &Native<&SetoptionMethod>},
    {"getoption", &Native<&GetoptionMethod>},
    {"getpeername", &Native<&GetpeernameMethod>},
    {"getsockname", &Native<&GetsocknameMethod>},
    {"close", &Native<&CloseMasterMethod>},
};

const Function kCoreFunctions[] = {
    {"connect", &Native<&ConnectFunction>},
    {"tcp", &Native<&TcpFunction>},
    {"tcp4", &Native<&TcpFunction>},
    {"tcp6", &Native<&TcpFunction>},
    {"udp", &Native<&UdpFunction>},
    {"select", &Native<&SelectFunction>},
    {"sleep", &Native<&SleepFunction>},
    {"gettime", &Native<&GettimeFunction>},
    {"skip", &Native<&SkipFunction>},
};

const Function kDnsFunctions[] = {
    {"getaddrinfo", &Native<&GetaddrinfoFunction>},
    {"gethostname", &Native<&GethostnameFunction>},
    {"tohostname", &Native<&TohostnameFunction>},
    {"toip", &Native<&ToipFunction>},
};

template <std::size_t N>
void SetFunctions(lua_State* L, const Function (&functions)[N]) {
  for (const Function& f : functions) {
    lua_pushcfunction(L, f.func);
    lua_setfield(L, -2, f.name);
  }
}

}  // namespace

// Lua: require("socket.core") -> the core table
int OpenSocketCore(lua_State* L) {
  lua::DefineClass<Tcp>(L, Tcp::kClassName, kMasterMethods, {Tcp::kAnyGroup});
  lua::DefineClass<Tcp>(L, Tcp::kClientClass, kClientMethods, {Tcp::kAnyGroup});
  lua::DefineClass<Addresses>(L);
  lua::DefineClass<Watched>(L);
  lua_newtable(L);  // core
  SetFunctions(L, kCoreFunctions);
  lua_newtable(L);  // core, dns
  SetFunctions(L, kDnsFunctions);
  lua_setfield(L, -2, "dns");
  lua_pushliteral(L, "0.0.0");
  lua_setfield(L, -2, "_VERSION");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "_DEBUG");
  // newtry and protect come from the socket.except text.
  lua_getfield(L, LUA_GLOBALSINDEX, "require");  // core, require
  lua_pushliteral(L, "socket.except");
  lua_call(L, 1, 1);  // core, except
  lua_getfield(L, -1, "newtry");
  lua_setfield(L, -3, "newtry");
  lua_getfield(L, -1, "protect");
  lua_setfield(L, -3, "protect");
  lua_pop(L, 1);
  return 1;
}

// Lua: require("socket.ftp") -> the module of ftp.lua, adjusted by
// lua/socket_ftp.lua
int OpenSocketFtp(lua_State* L) {
  if (luaL_loadbuffer(L, kSocketFtpLua.data(), kSocketFtpLua.size(), "=ftp.lua") != 0) {
    return luaL_error(L, "Error loading ftp.lua: %s", lua_tostring(L, -1));
  }
  return lua::RunEmbeddedText(L, kSocketFtpModuleLua, "socket_ftp.lua", 1);
}

}  // namespace validator::modules
