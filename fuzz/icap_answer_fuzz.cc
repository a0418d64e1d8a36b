// The ICAP client's answer parsing (status line, header fields, the
// Encapsulated field, the encapsulated HTTP head and the chunked body),
// through the module's socket layer: a peer on 127.0.0.1 reads a REQMOD
// request and answers with the input, then closes. The verdict is judged on
// what came back. The module raises some Lua errors on purpose (an answer
// without Encapsulated, say); what is looked for here is a crash, a
// sanitizer report or a hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "fuzz/lua_harness.h"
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
  std::optional<validator::fuzz::LuaHarness> lua;

  Harness() {
    char path[] = "/tmp/validator-icap-fuzz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, "0123456789", 10) != 10) std::abort();
    ::close(fd);
    bodyFile = path;
    std::atexit([] { ::unlink(bodyFile.c_str()); });
    lua.emplace(kScan, std::initializer_list<std::string>{"icap://127.0.0.1:" + peer.Port() + "/avscan", path});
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
  lua_State* L = harness.lua->L();
  harness.lua->PushCheck();
  if (lua_pcall(L, 0, 0, 0) != 0) {
    std::fprintf(stderr, "the scan raised: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
