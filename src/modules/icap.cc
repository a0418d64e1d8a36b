// The icap module: its Lua text (lua/icap.lua), run with a small native
// helper. Lua 5.1's own file:read(n) assembles a large read from 8 KiB
// pieces, which made a 1 MiB read the slowest step of a scan; the helper
// reads Lua file handles in one piece instead. The body of a plain file goes
// from the file to the socket without becoming a Lua string at all.

#include <lua.hpp>

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "modules/embedded_texts.h"
#include "modules/modules.h"
#include "modules/tcp.h"
#include "metrics/run_metrics.h"
#include "util/posix.h"
#include "lua/lua_glue.h"
#include "lua/userdata.h"

namespace validator::modules {
namespace {

using lua::NativeError;

// The buffer that reads land in, kept between reads (one per state).
struct ReadBuffer {
  static constexpr const char* kClassName = "validator.icap.readbuffer";
  std::string bytes;
};

// Pushes the text of errno `error`.
void PushErrnoText(lua_State* L, int error) {
  char message[256];
  std::snprintf(message, sizeof(message), "%s", ErrnoText(error).c_str());
  lua_pushstring(L, message);
}

// Lua: read(file, n) -> up to n bytes | nil at the end | nil, message
// The results of file:read(n) for a Lua file handle.
int ReadBody(lua_State* L, NativeError& err) {
  auto* handle = static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  lua_Number n = 0;
  if (!lua::CheckNumber(L, 2, n, err)) return 0;
  if (*handle == nullptr) {
    err.Message("attempt to use a closed file");
    return 0;
  }
  FILE* f = *handle;
  std::size_t want = n > 0 ? static_cast<std::size_t>(lua::TruncateToInt64(n)) : 0;
  if (want == 0) {
    int c = std::getc(f);
    if (c == EOF) {
      lua_pushnil(L);
      return 1;
    }
    std::ungetc(c, f);
    lua_pushliteral(L, "");
    return 1;
  }
  auto* buffer = lua::Test<ReadBuffer>(L, lua_upvalueindex(1));
  if (buffer->bytes.size() < want) buffer->bytes.resize(want);  // may throw: nothing of Lua's in between
  std::size_t got = std::fread(buffer->bytes.data(), 1, want, f);
  if (got == 0) {
    lua_pushnil(L);
    if (!std::ferror(f)) return 1;
    PushErrnoText(L, errno);
    return 2;
  }
  lua_pushlstring(L, buffer->bytes.data(), got);
  return 1;
}

// Sends one chunk of a chunked body ("<size hex>" CR LF, the bytes, CR LF;
// for a null `chunk` the last chunk) in one gathered write, under a deadline
// armed as a receive arms it. `answered` when the peer had sent something
// before the write or while it waited: the rest of the chunk is not sent.
bool SendChunk(Tcp& tcp, const std::string_view* chunk, std::size_t& written, int& error, bool& answered) {
  char size[24];
  int sizeLength = chunk == nullptr ? std::snprintf(size, sizeof(size), "0\r\n\r\n")
                                    : std::snprintf(size, sizeof(size), "%zX\r\n", chunk->size());
  std::string_view parts[3] = {{size, static_cast<std::size_t>(sizeLength)},
                               chunk == nullptr ? std::string_view() : *chunk,
                               chunk == nullptr ? std::string_view() : std::string_view("\r\n", 2)};
  tcp.ArmDeadline();
  return tcp.SendPartsUntilAnswered(parts, 3, written, error, answered);
}

// Lua: sendchunk(sock, chunk) -> count | nil, message | nil, "answered" | false
// One chunk of a chunked body (for nil the last chunk); see SendChunk.
// false when sock is not a client of socket.core (the caller then sends by
// itself).
int SendChunkBody(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  std::string_view chunk;
  if (!lua::OptString(L, 2, chunk, err)) return 0;
  bool last = lua_isnoneornil(L, 2);
  if (!last && chunk.empty()) {  // would read as the last chunk: nothing to send
    lua_pushinteger(L, 1);
    return 1;
  }
  if (!tcp->IsOpen()) {
    lua_pushnil(L);
    lua_pushliteral(L, "closed");
    return 2;
  }
  std::size_t written = 0;
  int error = 0;
  bool answered = false;
  if (!SendChunk(*tcp, last ? nullptr : &chunk, written, error, answered)) {
    lua_pushnil(L);
    PushErrnoText(L, error);
    return 2;
  }
  if (answered) {
    lua_pushnil(L);
    lua_pushliteral(L, "answered");
    return 2;
  }
  lua_pushnumber(L, static_cast<lua_Number>(written));
  return 1;
}

// Lua: sendfile(sock, file, n) -> count [, "answered" | message] | false
// Reads up to n bytes of the Lua file handle into the state's read buffer
// and sends them as one chunk, as sendchunk does: no Lua string in between.
// count is what was read (0 at the end of the file, or with the read's error
// message after a failed read: then nothing is sent); a message or "answered"
// follows when the send did not complete. false when sock is not a client of
// socket.core.
int SendFileChunk(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto* handle = static_cast<FILE**>(luaL_checkudata(L, 2, LUA_FILEHANDLE));
  lua_Number n = 0;
  if (!lua::CheckNumber(L, 3, n, err)) return 0;
  if (*handle == nullptr) {
    err.Message("attempt to use a closed file");
    return 0;
  }
  std::size_t want = n > 0 ? static_cast<std::size_t>(lua::TruncateToInt64(n)) : 0;
  if (!tcp->IsOpen()) {
    lua_pushinteger(L, 0);
    lua_pushliteral(L, "closed");
    return 2;
  }
  auto* buffer = lua::Test<ReadBuffer>(L, lua_upvalueindex(1));
  if (buffer->bytes.size() < want) buffer->bytes.resize(want);  // may throw: nothing of Lua's in between
  std::size_t got = want == 0 ? 0 : std::fread(buffer->bytes.data(), 1, want, *handle);
  lua_pushnumber(L, static_cast<lua_Number>(got));
  if (got == 0) {
    if (!std::ferror(*handle)) return 1;
    PushErrnoText(L, errno);
    return 2;
  }
  std::string_view chunk(buffer->bytes.data(), got);
  std::size_t written = 0;
  int error = 0;
  bool answered = false;
  if (!SendChunk(*tcp, &chunk, written, error, answered)) {
    PushErrnoText(L, error);
    return 2;
  }
  if (!answered) return 1;
  lua_pushliteral(L, "answered");
  return 2;
}

// Lua: answered(sock) -> boolean
// Whether the peer has already answered (or closed): a receive on sock
// would not wait. False for objects that are not clients of socket.core.
int Answered(lua_State* L, NativeError&) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  lua_pushboolean(L, tcp != nullptr && tcp->HasInput());
  return 1;
}

// Lua: count(code, bytes)
// Counts one request of the run's scripts: its ICAP status code (nil when no
// answer came) and, for an answered one, the bytes of the file it carried.
int CountRequest(lua_State* L, NativeError&) {
  metrics::RunMetrics* run = metrics::ActiveRun();
  if (run == nullptr) return 0;
  using metrics::IcapOutcome;
  if (lua_type(L, 1) != LUA_TNUMBER) {
    run->IcapRequests(IcapOutcome::kFailed).Increment();
    return 0;
  }
  const lua_Number code = lua_tonumber(L, 1);
  run->IcapRequests(code == 204   ? IcapOutcome::kClean
                    : code == 200 ? IcapOutcome::kModified
                                  : IcapOutcome::kOtherStatus)
      .Increment();
  const lua_Number bytes = lua_tonumber(L, 2);  // 0 for nil or text that is no number
  if (bytes > 0 && bytes < 9e18) run->IcapBytesScanned().Increment(static_cast<std::uint64_t>(bytes));
  return 0;
}

// Scanning makes one 1 MiB string per read of the file. With glibc's default
// policy the heap is trimmed back to the system between them, so every new
// string costs fresh zeroed pages: half the throughput went there. Keeping
// blocks of this size in the heap and a few MiB of free heap untrimmed
// removes that. Process-wide, set once, when a script first loads the module.
void TuneAllocatorForLargeChunks() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  });
}

}  // namespace

// Lua: require("icap") -> the module of lua/icap.lua
int OpenIcap(lua_State* L) {
  TuneAllocatorForLargeChunks();
  lua_pushliteral(L, "icap");  // name
  lua_createtable(L, 0, 5);    // name, native
  lua::DefineClass<ReadBuffer>(L);
  lua::New<ReadBuffer>(L);  // name, native, buffer
  lua_pushvalue(L, -1);  // name, native, buffer, buffer
  lua_pushcclosure(L, &lua::Native<&ReadBody>, 1);
  lua_setfield(L, -3, "read");  // name, native, buffer
  lua_pushcclosure(L, &lua::Native<&SendFileChunk>, 1);
  lua_setfield(L, -2, "sendfile");
  lua_pushcfunction(L, &lua::Native<&SendChunkBody>);
  lua_setfield(L, -2, "sendchunk");
  lua_pushcfunction(L, &lua::Native<&Answered>);
  lua_setfield(L, -2, "answered");
  lua_pushcfunction(L, &lua::Native<&CountRequest>);
  lua_setfield(L, -2, "count");
  return lua::RunEmbeddedText(L, kIcapLua, "icap.lua", 2);
}

}  // namespace validator::modules
