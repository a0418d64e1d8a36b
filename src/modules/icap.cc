// The icap module: its Lua text (lua/icap.lua), run with a small native
// helper. Lua 5.1's own file:read(n) assembles a large read from 8 KiB
// pieces, which made a 1 MiB read the slowest step of a scan; the helper
// reads Lua file handles in one piece instead. The body of a plain file goes
// from the file to the socket without becoming a Lua string at all. The
// helper also keeps the digests that tell whether a scanner sent the request
// back unchanged, bounds the reading of a whole answer by one deadline, and
// puts connections to icaps:// services over TLS.

#include <lua.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "modules/embedded_texts.h"
#include "modules/modules.h"
#include "modules/tcp.h"
#include "modules/tls_contexts.h"
#include "metrics/run_metrics.h"
#include "util/allocator.h"
#include "util/posix.h"
#include "lua/lua_glue.h"
#include "lua/userdata.h"

namespace validator::modules {
namespace {

using lua::NativeError;

// The buffer that reads land in, kept between reads (one per state), and
// what a send that the peer interrupted with its answer left unsent.
struct ReadBuffer {
  static constexpr const char* kClassName = "validator.icap.readbuffer";
  std::string bytes;
  std::string unsent;
};

// A SHA-256 digest of a body as it goes by, with its length in bytes.
struct Digest {
  // The algorithm, looked up once: a lookup by name for every request cost
  // as much as digesting a small file.
  static const EVP_MD* Sha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }

  static constexpr const char* kClassName = "validator.icap.digest";

  Digest() : context(EVP_MD_CTX_new()) {
    if (context == nullptr || EVP_DigestInit_ex(context.get(), Sha256(), nullptr) != 1) {
      throw std::runtime_error("cannot start a SHA-256 digest");
    }
  }

  void Update(std::string_view bytes) {
    if (!value.empty()) throw std::logic_error("digest updated after it was read");
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("cannot update a SHA-256 digest");
    }
    size += bytes.size();
  }

  // The digest in hexadecimal, a colon and the length; final once read.
  const std::string& Value() {
    if (!value.empty()) return value;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), md, &length) != 1) throw std::runtime_error("cannot end a SHA-256 digest");
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      value += kHex[md[i] >> 4];
      value += kHex[md[i] & 15];
    }
    value += ":" + std::to_string(size);
    return value;
  }

  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context;
  std::uint64_t size = 0;
  std::string value;
};

// Lua: digest:update(bytes) -> digest (nil or "" add nothing)
int DigestUpdate(lua_State* L, NativeError& err) {
  auto* digest = lua::Check<Digest>(L, 1, err);
  std::string_view bytes;
  if (digest == nullptr || !lua::OptString(L, 2, bytes, err)) return 0;
  digest->Update(bytes);
  lua_settop(L, 1);
  return 1;
}

// Lua: digest:value() -> "<sha-256 hex>:<length>" (no update after it)
int DigestValue(lua_State* L, NativeError& err) {
  auto* digest = lua::Check<Digest>(L, 1, err);
  if (digest == nullptr) return 0;
  const std::string& value = digest->Value();
  lua_pushlstring(L, value.data(), value.size());
  return 1;
}

const luaL_Reg kDigestMethods[] = {
    {"update", &lua::Native<&DigestUpdate>},
    {"value", &lua::Native<&DigestValue>},
};

// Lua: digest() -> a new digest
int NewDigest(lua_State* L, NativeError&) {
  lua::New<Digest>(L);
  return 1;
}

// Lua: limit(sock, seconds) -> true | false
// Bounds everything that sock reads (and sends) from now on by `seconds`
// from now, however many receives it takes; nil or 0 lifts the bound. false
// when sock is not a client of socket.core (its receives keep their own
// deadlines).
int LimitDeadlines(lua_State* L, NativeError&) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp != nullptr) tcp->LimitDeadlines(lua_isnumber(L, 2) ? lua_tonumber(L, 2) : 0);
  lua_pushboolean(L, tcp != nullptr);
  return 1;
}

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
// Pushes what a send of sendchunk or sendunsent returns: the count written,
// or nil and the error text, or nil and "answered".
int PushSendResult(lua_State* L, bool sent, std::size_t written, int error, bool answered) {
  if (!sent) {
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

// What an answered send leaves unsent goes to `unsent` (sendunsent sends it
// later).
bool SendChunk(Tcp& tcp, const std::string_view* chunk, std::size_t& written, int& error, bool& answered,
               std::string& unsent) {
  char size[24];
  int sizeLength = chunk == nullptr ? std::snprintf(size, sizeof(size), "0\r\n\r\n")
                                    : std::snprintf(size, sizeof(size), "%zX\r\n", chunk->size());
  std::string_view parts[3] = {{size, static_cast<std::size_t>(sizeLength)},
                               chunk == nullptr ? std::string_view() : *chunk,
                               chunk == nullptr ? std::string_view() : std::string_view("\r\n", 2)};
  // A small chunk waits for what follows it (the last chunk, at least), to
  // leave in one write with it.
  if (chunk != nullptr && tcp.Hold(parts, 3)) {
    written = parts[0].size() + parts[1].size() + parts[2].size();
    answered = false;
    return true;
  }
  tcp.ArmDeadline();
  if (!tcp.SendPartsUntilAnswered(parts, 3, written, error, answered)) return false;
  if (answered) {
    unsent.clear();
    std::size_t skip = written;
    for (std::string_view part : parts) {
      std::size_t from = std::min(skip, part.size());
      skip -= from;
      unsent.append(part.substr(from));
    }
  }
  return true;
}

// Lua: hold(sock, bytes) -> true | false
// Keeps bytes to go out with the next write on sock (Tcp::Hold); false
// when sock is not a client of socket.core or the bytes are too many: the
// caller sends them itself.
int HoldBytes(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  std::string_view bytes;
  if (!lua::OptString(L, 2, bytes, err)) return 0;
  lua_pushboolean(L, tcp != nullptr && tcp->Hold(&bytes, 1));
  return 1;
}

// Lua: sendunsent(sock) -> count | nil, message | nil, "answered" | false
// Sends what the last answered chunk left unsent (count 0 when nothing),
// stopping again when more of the answer comes. false when sock is not a
// client of socket.core.
int SendUnsent(lua_State* L, NativeError&) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  auto* buffer = lua::Test<ReadBuffer>(L, lua_upvalueindex(1));
  std::string_view rest = buffer->unsent;
  std::size_t written = 0;
  int error = 0;
  bool answered = false;
  tcp->ArmDeadline();
  bool sent = tcp->SendPartsUntilAnswered(&rest, 1, written, error, answered);
  if (sent) {
    buffer->unsent.erase(0, written);
  } else {
    buffer->unsent.clear();
  }
  return PushSendResult(L, sent, written, error, answered);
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
  auto* buffer = lua::Test<ReadBuffer>(L, lua_upvalueindex(1));
  bool sent = SendChunk(*tcp, last ? nullptr : &chunk, written, error, answered, buffer->unsent);
  return PushSendResult(L, sent, written, error, answered);
}

// Lua: sendfile(sock, file, n [, digest]) -> count [, "answered" | message] | false
// Reads up to n bytes of the Lua file handle into the state's read buffer
// and sends them as one chunk, as sendchunk does: no Lua string in between;
// the bytes read go into `digest` when one is given. count is what was read
// (0 at the end of the file, or with the read's error message after a
// failed read: then nothing is sent); a message or "answered" follows when
// the send did not complete. false when sock is not a client of socket.core.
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
  // A file read to its end is not asked again: the body ends there (and a
  // small file costs one read, not two).
  std::size_t got = want == 0 || std::feof(*handle) ? 0 : std::fread(buffer->bytes.data(), 1, want, *handle);
  lua_pushnumber(L, static_cast<lua_Number>(got));
  if (got == 0) {
    if (!std::ferror(*handle)) return 1;
    PushErrnoText(L, errno);
    return 2;
  }
  std::string_view chunk(buffer->bytes.data(), got);
  if (auto* digest = lua::Test<Digest>(L, 4)) digest->Update(chunk);
  std::size_t written = 0;
  int error = 0;
  bool answered = false;
  if (!SendChunk(*tcp, &chunk, written, error, answered, buffer->unsent)) {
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

// Pushes nil and what a receive that did not end with kOk reports.
int PushReceiveFailure(lua_State* L, const Tcp& tcp, IoStatus status, bool count, int error) {
  char text[320];
  std::snprintf(text, sizeof(text), "%s", ReceiveFailureText(status, count, tcp.IsOpen(), error).c_str());
  lua_pushnil(L);
  lua_pushstring(L, text);
  return 2;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads a header section from tcp into the table at `into`: "name: value"
// lines up to an empty line, names in lower case. Lines that begin with
// white space continue the previous value; a repeated name gets its values
// joined by ", ". Returns 0 with the table filled, else pushes nil and the
// failure and returns 2.
int ReadHeaderSection(lua_State* L, Tcp& tcp, int into) {
  int error = 0;
  IoStatus status = tcp.Receive(Tcp::Pattern::kLine, 0, error);
  if (status != IoStatus::kOk) return PushReceiveFailure(L, tcp, status, false, error);
  while (!tcp.data().empty()) {
    std::string_view line = tcp.data();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      lua_pushnil(L);
      lua_pushliteral(L, "malformed reponse headers");
      return 2;
    }
    luaL_Buffer name;
    luaL_buffinit(L, &name);
    for (std::size_t i = 0; i < colon; ++i) {
      luaL_addchar(&name, static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))));
    }
    luaL_pushresult(&name);  // name
    std::size_t from = colon + 1;
    while (from < line.size() && IsSpace(line[from])) ++from;
    lua_pushlstring(L, line.data() + from, line.size() - from);  // name, value
    for (;;) {
      status = tcp.Receive(Tcp::Pattern::kLine, 0, error);
      if (status != IoStatus::kOk) return PushReceiveFailure(L, tcp, status, false, error);
      if (tcp.data().empty() || !IsSpace(tcp.data().front())) break;
      lua_pushlstring(L, tcp.data().data(), tcp.data().size());
      lua_concat(L, 2);
    }
    lua_pushvalue(L, -2);
    lua_rawget(L, into);  // name, value, earlier value
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
    } else {
      lua_pushliteral(L, ", ");
      lua_pushvalue(L, -3);
      lua_concat(L, 3);  // name, value, earlier value joined with it
      lua_replace(L, -2);
    }
    lua_rawset(L, into);
  }
  return 0;
}

// Lua: headers(sock) -> table | nil, message | false
// A header section read by ReadHeaderSection into a new table. false when
// sock is not a client of socket.core.
int ReceiveHeaders(lua_State* L, NativeError&) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  lua_settop(L, 1);
  lua_newtable(L);
  int failed = ReadHeaderSection(L, *tcp, 2);
  return failed != 0 ? failed : 1;
}

// The size of a chunk from its size line (hexadecimal digits, then perhaps
// white space; extensions after a ';' are ignored), as Lua's tonumber(s, 16)
// reads it; false when it is no size.
bool ChunkSize(std::string_view line, std::size_t& size) {
  std::string digits(line.substr(0, line.find(';')));
  char* end = nullptr;
  unsigned long n = std::strtoul(digits.c_str(), &end, 16);
  if (end == digits.c_str()) return false;
  while (IsSpace(*end)) ++end;
  if (*end != '\0') return false;
  // A count of bytes from Lua is cut to this range, so nothing larger is read.
  size = static_cast<std::size_t>(std::min<unsigned long>(n, INT64_MAX));
  return true;
}

// Lua: chunk(sock) -> bytes | nil at the last chunk | nil, message | false
// The next chunk of a chunked body; the last chunk's trailer section is read
// and dropped. false when sock is not a client of socket.core.
int ReceiveChunk(lua_State* L, NativeError&) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  int error = 0;
  IoStatus status = tcp->Receive(Tcp::Pattern::kLine, 0, error);
  if (status != IoStatus::kOk) return PushReceiveFailure(L, *tcp, status, false, error);
  std::size_t size = 0;
  if (!ChunkSize(tcp->data(), size)) {
    lua_pushnil(L);
    lua_pushliteral(L, "invalid chunk size");
    return 2;
  }
  lua_settop(L, 1);
  if (size == 0) {
    lua_newtable(L);
    int failed = ReadHeaderSection(L, *tcp, 2);
    if (failed != 0) return failed;
    lua_pushnil(L);
    return 1;
  }
  status = tcp->Receive(Tcp::Pattern::kCount, size, error);
  if (status != IoStatus::kOk) return PushReceiveFailure(L, *tcp, status, true, error);
  lua_pushlstring(L, tcp->data().data(), tcp->data().size());  // the chunk
  tcp->ReleaseData();
  status = tcp->Receive(Tcp::Pattern::kLine, 0, error);  // its line end
  if (status != IoStatus::kOk) return PushReceiveFailure(L, *tcp, status, false, error);
  return 1;
}

// Lua: count(code, bytes)
// Counts one request of the run's scripts: its ICAP status code (nil when no
// answer came) and, for an answered one, the bytes of the file it carried.
int CountRequest(lua_State* L, NativeError&) {
  metrics::RunMetrics* run = RunMetricsOf(L);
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
  if (bytes > 0 && bytes < 9e18) run->IcapBytesSent().Increment(static_cast<std::uint64_t>(bytes));
  return 0;
}

// Lua: scanning(on)
// Marks the worker of this thread as waiting on a scanner (on) or on its
// script again, for the run's view of the work.
int MarkScanning(lua_State* L, NativeError&) {
  metrics::WaitMark::Mark(lua_toboolean(L, 1) ? metrics::Wait::kScanner : metrics::Wait::kScript);
  return 0;
}

// Lua: starttls(sock, host, cafile, certificate, key [, peer]) -> true | nil, message | false
// Puts the connected sock over TLS with the peer `host` (see Tcp::StartTls);
// cafile, certificate and key are file names or nil. With `peer` (a text
// that names the service), the session kept for it by keepsession is
// offered. false when sock is not a client of socket.core.
int StartTls(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  if (tcp == nullptr) {
    lua_pushboolean(L, 0);
    return 1;
  }
  std::string_view host, caFile, certificate, key, peer;
  if (!lua::OptString(L, 2, host, err) || !lua::OptString(L, 3, caFile, err) ||
      !lua::OptString(L, 4, certificate, err) || !lua::OptString(L, 5, key, err) ||
      !lua::OptString(L, 6, peer, err)) {
    return 0;
  }
  auto* contexts = lua::Test<TlsContexts>(L, lua_upvalueindex(1));
  std::string error;
  SSL_CTX* context = contexts->Get(std::string(caFile), std::string(certificate), std::string(key), error);
  SSL_SESSION* resume =
      context != nullptr && !peer.empty() ? contexts->SessionFor(TlsContexts::Id(caFile, certificate, key), peer)
                                          : nullptr;
  if (context != nullptr && tcp->StartTls(context, std::string(host), error, resume)) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  lua_pushlstring(L, error.data(), error.size());
  return 2;
}

// Lua: keepsession(sock, cafile, certificate, key, peer) -> boolean
// Keeps the TLS session of sock, when it can be taken up again, for the
// next connection that starttls makes to `peer` with the same settings.
int KeepSession(lua_State* L, NativeError& err) {
  Tcp* tcp = lua::Test<Tcp>(L, 1, Tcp::kClientClass);
  std::string_view caFile, certificate, key, peer;
  if (!lua::OptString(L, 2, caFile, err) || !lua::OptString(L, 3, certificate, err) ||
      !lua::OptString(L, 4, key, err) || !lua::OptString(L, 5, peer, err)) {
    return 0;
  }
  bool kept = false;
  {
    TlsContexts::Session session(tcp != nullptr ? tcp->TlsSession() : nullptr);
    if (session != nullptr) {
      lua::Test<TlsContexts>(L, lua_upvalueindex(1))
          ->Keep(TlsContexts::Id(caFile, certificate, key), peer, std::move(session));
      kept = true;
    }
  }
  lua_pushboolean(L, kept);
  return 1;
}

}  // namespace

// Lua: require("icap") -> the module of lua/icap.lua
int OpenIcap(lua_State* L) {
  TuneAllocatorForLargeChunks();
  lua_pushliteral(L, "icap");  // name
  lua_createtable(L, 0, 8);    // name, native
  lua::DefineClass<ReadBuffer>(L);
  lua::DefineClass<Digest>(L, kDigestMethods);
  lua::New<ReadBuffer>(L);  // name, native, buffer
  lua_pushvalue(L, -1);  // name, native, buffer, buffer
  lua_pushcclosure(L, &lua::Native<&ReadBody>, 1);
  lua_setfield(L, -3, "read");  // name, native, buffer
  lua_pushvalue(L, -1);  // name, native, buffer, buffer
  lua_pushcclosure(L, &lua::Native<&SendFileChunk>, 1);
  lua_setfield(L, -3, "sendfile");  // name, native, buffer
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, &lua::Native<&SendChunkBody>, 1);
  lua_setfield(L, -3, "sendchunk");
  lua_pushcclosure(L, &lua::Native<&SendUnsent>, 1);
  lua_setfield(L, -2, "sendunsent");  // name, native
  lua_pushcfunction(L, &lua::Native<&HoldBytes>);
  lua_setfield(L, -2, "hold");
  lua_pushcfunction(L, &lua::Native<&ReceiveHeaders>);
  lua_setfield(L, -2, "headers");
  lua_pushcfunction(L, &lua::Native<&ReceiveChunk>);
  lua_setfield(L, -2, "chunk");
  lua_pushcfunction(L, &lua::Native<&Answered>);
  lua_setfield(L, -2, "answered");
  lua_pushcfunction(L, &lua::Native<&CountRequest>);
  lua_setfield(L, -2, "count");
  lua_pushcfunction(L, &lua::Native<&MarkScanning>);
  lua_setfield(L, -2, "scanning");
  lua_pushcfunction(L, &lua::Native<&NewDigest>);
  lua_setfield(L, -2, "digest");
  lua_pushcfunction(L, &lua::Native<&LimitDeadlines>);
  lua_setfield(L, -2, "limit");
  lua::DefineClass<TlsContexts>(L);
  lua::New<TlsContexts>(L);
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, &lua::Native<&StartTls>, 1);
  lua_setfield(L, -3, "starttls");
  lua_pushcclosure(L, &lua::Native<&KeepSession>, 1);
  lua_setfield(L, -2, "keepsession");
  return lua::RunEmbeddedText(L, kIcapLua, "icap.lua", 2);
}

}  // namespace validator::modules
