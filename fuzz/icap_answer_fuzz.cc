// The ICAP client's answer parsing (status line, header fields, the
// Encapsulated field, the encapsulated HTTP head and the chunked body),
// through the module's socket layer: a peer on 127.0.0.1 reads a REQMOD
// request and answers with the input, then closes. The verdict is judged on
// what came back. The module raises some Lua errors on purpose (an answer
// without Encapsulated, say); what is looked for here is a crash, a
// sanitizer report or a hang.
#include <fcntl.h>
#include <unistd.h>

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "lua/lua_state.h"
#include "modules/module_registry.h"
#include "modules/testing/loopback_peer.h"

namespace {

using validator::modules::testing::LoopbackPeer;
using validator::modules::testing::PeerConnection;

constexpr char kScan[] = R"(
local icap = require('icap')
icap.TIMEOUT = 5
local url, path = ...
return function()
  local f = assert(io.open(path, 'rb'))
  local req = icap.reqmod(url, f)
  local ok, raised_or_result, message = pcall(icap.request, req)
  pcall(f.close, f)
  if ok then pcall(icap.verdict, raised_or_result, message) end
end
)";

int Setup(lua_State* L) {
  validator::modules::RegisterModules(L);
  return 0;
}

struct Harness {
  std::mutex mu;
  std::string answer;  // what the peer sends back
  LoopbackPeer peer{[this](PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");            // the ICAP head
    c.ReadUntil("\r\n\r\n");            // the encapsulated HTTP head
    c.ReadUntil("\r\n0\r\n\r\n");       // the chunked body
    std::string bytes;
    {
      std::lock_guard lock(mu);
      bytes = answer;
    }
    c.Write(bytes);
  }};
  std::optional<validator::lua::LuaState> state;

  Harness() {
    auto made = validator::lua::LuaState::New();
    if (!made.ok()) std::abort();
    state.emplace(std::move(made).value());
    lua_State* L = state->get();
    if (validator::lua::ProtectedRun(L, &Setup, nullptr)) std::abort();
    char path[] = "/tmp/validator-icap-fuzz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, "0123456789", 10) != 10) std::abort();
    ::close(fd);
    const std::string url = "icap://127.0.0.1:" + peer.Port() + "/avscan";
    if (luaL_loadbuffer(L, kScan, sizeof kScan - 1, "=scan") != 0) std::abort();
    lua_pushstring(L, url.c_str());
    lua_pushstring(L, path);
    if (lua_pcall(L, 2, 1, 0) != 0) {
      std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
      std::abort();
    }
    lua_setfield(L, LUA_REGISTRYINDEX, "fuzz_scan");
    bodyFile = path;
    std::atexit([] { ::unlink(bodyFile.c_str()); });
  }
  static inline std::string bodyFile;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  {
    std::lock_guard lock(harness.mu);
    harness.answer.assign(reinterpret_cast<const char*>(data), size);
  }
  lua_State* L = harness.state->get();
  lua_settop(L, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, "fuzz_scan");
  if (lua_pcall(L, 0, 0, 0) != 0) {
    std::fprintf(stderr, "the scan raised: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
