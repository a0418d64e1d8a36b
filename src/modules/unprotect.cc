#include "modules/unprotect.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "lua/lua_glue.h"
#include "lua/userdata.h"
#include "modules/modules.h"
#include "util/posix.h"

namespace validator::modules {
namespace {

// A read never returns more than one piece, so a larger buffer would only
// hold memory: the same results come from a buffer of one piece.
constexpr size_t kLargestReadBuffer = KDCRYPTO_PIECE_SIZE;
constexpr size_t kFileWriterBuffer = 4096;
// Plaintext handed to the writer at once by DecryptAll: four pieces.
constexpr size_t kWriteBatch = 4 * KDCRYPTO_PIECE_SIZE;
constexpr uint64_t kSeekGrid = KDCRYPTO_BLOCK_SIZE;
constexpr char kClosed[] = "attempt to use a closed file";

class MemoryWriter : public PlaintextWriter {
 public:
  explicit MemoryWriter(std::string& out) : out_(out) {}
  Error Write(std::span<const uint8_t> data) override {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

 private:
  std::string& out_;
};

// Buffers small writes; a write at least as large as the buffer goes straight
// to the file, so whole pieces are not copied.
class BufferedFileWriter : public PlaintextWriter {
 public:
  BufferedFileWriter(int fd, std::string_view name) : fd_(fd), name_(name) {}
  Error Write(std::span<const uint8_t> data) override {
    if (used_ + data.size() <= sizeof buffer_) {
      std::memcpy(buffer_ + used_, data.data(), data.size());
      used_ += data.size();
      return {};
    }
    if (Error e = Flush()) return e;
    if (data.size() >= sizeof buffer_) return WriteAll(fd_, AsText(data), name_);
    std::memcpy(buffer_, data.data(), data.size());
    used_ = data.size();
    return {};
  }
  Error Flush() {
    size_t n = used_;
    used_ = 0;
    return WriteAll(fd_, AsText({buffer_, n}), name_);
  }

 private:
  static std::string_view AsText(std::span<const uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
  int fd_;
  std::string_view name_;
  uint8_t buffer_[kFileWriterBuffer];
  size_t used_ = 0;
};

}  // namespace

// ---------- the file object ----------

Error CryptoState::Open(const std::string& path, const std::string& passphrase) {
  Close();
  kdcrypto_state* state = kdcrypto_file_decrypt_init();
  if (state == nullptr) return Error("Error allocating memory for decryption");
  int sysErr = 0;
  int rc = kdcrypto_file_decrypt_open(passphrase.c_str(), path.c_str(), state, &sysErr);
  Error result;
  switch (rc) {
    case KDCRYPTO_OK:
      cstate_ = state;
      return {};
    case KDCRYPTO_BAD_PASSPHRASE:
      result = Error("Passphrase doesn't match");
      break;
    case KDCRYPTO_CORRUPT:
      result = Error("File is corrupt: " + path);
      break;
    case KDCRYPTO_SYSTEM:
      result = Error("File " + path + " open failure: " + ErrnoText(sysErr));
      break;
    default:
      result = Error("Internal error: " + path);
  }
  kdcrypto_file_decrypt_close(&state);
  return result;
}

int CryptoState::DecryptSome(uint8_t* buf, size_t len, uint64_t* count) {
  return kdcrypto_file_decrypt_some(cstate_, buf, len, count);
}

Result<size_t> CryptoState::Read(std::span<uint8_t> buf) {
  uint64_t n = 0;
  if (DecryptSome(buf.data(), buf.size(), &n) != KDCRYPTO_OK) return Error(DecryptError());
  if (n == 0) return Error("EOF");
  return static_cast<size_t>(n);
}

Error CryptoState::DecryptAll(PlaintextWriter& writer, uint64_t& written) {
  written = 0;
  std::span<uint8_t> buf = ResizeBuffer(kAllBufferSize);
  // Each call decrypts one piece straight into the buffer; pieces are handed
  // on a few at a time, which suits the page cache better than one write per
  // piece, and the batch stays in the CPU's cache.
  size_t filled = 0;
  for (;;) {
    uint64_t n = 0;
    int rc = DecryptSome(buf.data() + filled, buf.size() - filled, &n);
    filled += rc == KDCRYPTO_OK ? n : 0;
    if (rc != KDCRYPTO_OK || n == 0 || filled >= kWriteBatch) {
      if (Error e = writer.Write(buf.first(filled))) return e;
      written += filled;
      filled = 0;
    }
    if (rc != KDCRYPTO_OK) return Error(DecryptError());
    if (n == 0) return {};
  }
}

uint64_t CryptoState::Size() const {
  uint64_t size = 0;
  kdcrypto_buf_decrypt_true_size(cstate_, &size);
  return size;
}

Error CryptoState::Seek(uint64_t offset) {
  if (kdcrypto_state_set_offset(cstate_, offset) == KDCRYPTO_SYSTEM) return Error(DecryptError());
  return {};
}

uint64_t CryptoState::Position() const { return cstate_ != nullptr ? cstate_->file_offset : 0; }

std::span<uint8_t> CryptoState::ResizeBuffer(size_t n) {
  if (buffer_.size() != n) buffer_ = std::vector<uint8_t>(n);
  return buffer_;
}

std::string CryptoState::DecryptError() const { return kdcrypto_file_decrypt_error(cstate_); }

void CryptoState::Close() {
  kdcrypto_file_decrypt_close(&cstate_);
  buffer_ = {};
}

Error CryptoState::DecryptFile(const std::string& passphrase, const std::string& path,
                               const std::string& destination, uint64_t& written) {
  written = 0;
  if (Error e = Open(path, passphrase)) return e;
  UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    int err = errno;
    Close();
    return Error(ErrnoText(err));
  }
  BufferedFileWriter writer(out.get(), destination);
  Error result = DecryptAll(writer, written);
  Error flushed = writer.Flush();
  if (result.ok()) result = flushed;
  if (::close(out.release()) != 0 && result.ok()) result = PosixError("close " + destination, errno);
  Close();
  return result;
}

// ---------- the script functions ----------
namespace {

using lua::NativeError;

// The file object at argument 1; "cryptostate expected" otherwise.
CryptoState* CheckFile(lua_State* L, NativeError& err) {
  CryptoState* file = lua::Test<CryptoState>(L, 1);
  if (file == nullptr) err.Argument(1, "cryptostate expected");
  return file;
}

int PushFailure(lua_State* L, std::string_view message) {
  lua_pushnil(L);
  lua_pushlstring(L, message.data(), message.size());
  return 2;
}

// Lua: unprotect.open(path, passphrase) -> file | nil, message
int OpenFunction(lua_State* L, NativeError& err) {
  lua::LuaText path, passphrase;
  if (!lua::CheckText(L, 1, path, err) || !lua::CheckText(L, 2, passphrase, err)) return 0;
  CryptoState* file = lua::New<CryptoState>(L);
  bool ok = false;
  {
    Error e = file->Open(std::string(path.view), std::string(passphrase.view));
    ok = e.ok();
    if (!ok) file->Scratch() = e.Message();
  }
  if (ok) return 1;
  // The failed object holds nothing; it goes with the next collection.
  return PushFailure(L, file->Scratch());
}

// Read all: the rest of the plaintext as one string, "" when nothing is left.
int ReadAll(lua_State* L, CryptoState* file) {
  bool ok = false;
  {
    std::string& all = file->Scratch();
    all.clear();
    MemoryWriter writer(all);
    uint64_t written = 0;
    Error e = file->DecryptAll(writer, written);
    ok = e.ok();
    if (!ok) all = e.Message();
  }
  if (!ok) return PushFailure(L, file->Scratch());
  lua_pushlstring(L, file->Scratch().data(), file->Scratch().size());
  std::string().swap(file->Scratch());  // the plaintext may be large: let it go now
  return 1;
}

// Lua: unprotect.read(file, count | "*a") -> string | nil, "EOF" | nil, message
int ReadFunction(lua_State* L, NativeError& err) {
  CryptoState* file = CheckFile(L, err);
  if (file == nullptr) return 0;
  if (lua_type(L, 2) == LUA_TSTRING) {
    if (!file->IsOpen()) return PushFailure(L, kClosed);
    if (std::string_view(lua_tostring(L, 2)).starts_with("*a")) return ReadAll(L, file);
    return PushFailure(L, "Unimplemented read format");
  }
  lua_Number count = 0;
  if (!lua::CheckNumber(L, 2, count, err)) return 0;
  if (!file->IsOpen()) return PushFailure(L, kClosed);
  int64_t n = lua::TruncateToInt64(count);
  if (n < static_cast<int64_t>(KDCRYPTO_MIN_OUTPUT)) return PushFailure(L, "Output buffer too small");
  size_t got = 0;
  bool ok = false;
  {
    Result<size_t> r = file->Read(file->ResizeBuffer(std::min<uint64_t>(n, kLargestReadBuffer)));
    ok = r.ok();
    if (ok) {
      got = *r;
    } else {
      file->Scratch() = r.error().Message();
    }
  }
  if (!ok) return PushFailure(L, file->Scratch());
  lua_pushlstring(L, reinterpret_cast<const char*>(file->Buffer().data()), got);
  return 1;
}

// Lua: unprotect.size(file) -> plaintext size | nil, message
int SizeFunction(lua_State* L, NativeError& err) {
  CryptoState* file = CheckFile(L, err);
  if (file == nullptr) return 0;
  if (!file->IsOpen()) return PushFailure(L, kClosed);
  lua_pushnumber(L, static_cast<lua_Number>(file->Size()));
  return 1;
}

// Lua: unprotect.seek(file [, whence ["cur"] [, offset [0]]]) -> position | nil, message
// "set" and "cur" move by a multiple of 128; "end" goes to the size rounded
// down to 128 (the offset is not used); another whence only reports.
int SeekFunction(lua_State* L, NativeError& err) {
  CryptoState* file = CheckFile(L, err);
  if (file == nullptr) return 0;
  std::string_view whence = "cur";
  lua_Number offsetArg = 0;
  if (!lua::OptString(L, 2, whence, err)) return 0;
  if (!lua_isnoneornil(L, 3) && !lua::CheckNumber(L, 3, offsetArg, err)) return 0;
  if (!file->IsOpen()) return PushFailure(L, kClosed);
  int64_t offset = lua::TruncateToInt64(offsetArg);
  if (offset % static_cast<int64_t>(kSeekGrid) != 0) {
    return PushFailure(L, "Offset must be a multiple of 128 bytes");
  }
  bool move = true;
  int64_t target = 0;
  if (whence == "cur") {
    target = static_cast<int64_t>(file->Position()) + offset;
  } else if (whence == "end") {
    target = static_cast<int64_t>(file->Size() / kSeekGrid * kSeekGrid);
  } else if (whence == "set") {
    target = offset;
  } else {
    move = false;
  }
  if (move && target < 0) return PushFailure(L, "Position must not be negative");
  bool ok = true;
  if (move) {
    Error e = file->Seek(static_cast<uint64_t>(target));
    ok = e.ok();
    if (!ok) file->Scratch() = e.Message();
  }
  if (!ok) return PushFailure(L, file->Scratch());
  lua_pushnumber(L, static_cast<lua_Number>(file->Position()));
  return 1;
}

// Lua: unprotect.close(file) -> file. A second close does nothing.
int CloseFunction(lua_State* L, NativeError& err) {
  CryptoState* file = CheckFile(L, err);
  if (file == nullptr) return 0;
  file->Close();
  lua_pushvalue(L, 1);
  return 1;
}

// Lua: unprotect.decrypt_file(passphrase, path, destination) -> bytes, nil | nil, message
int DecryptFileFunction(lua_State* L, NativeError& err) {
  lua::LuaText passphrase, path, destination;
  if (!lua::CheckText(L, 1, passphrase, err) || !lua::CheckText(L, 2, path, err) ||
      !lua::CheckText(L, 3, destination, err)) {
    return 0;
  }
  // A file object of its own, so that whatever happens, collection releases
  // the state.
  CryptoState* job = lua::New<CryptoState>(L);
  uint64_t written = 0;
  bool ok = false;
  {
    Error e = job->DecryptFile(std::string(passphrase.view), std::string(path.view),
                               std::string(destination.view), written);
    ok = e.ok();
    if (!ok) job->Scratch() = e.Message();
  }
  if (!ok) return PushFailure(L, job->Scratch());
  lua_pushnumber(L, static_cast<lua_Number>(written));
  lua_pushnil(L);
  return 2;
}

const luaL_Reg kMethods[] = {
    {"close", &lua::Native<&CloseFunction>},
    {"read", &lua::Native<&ReadFunction>},
    {"size", &lua::Native<&SizeFunction>},
    {"seek", &lua::Native<&SeekFunction>},
};

}  // namespace

int OpenUnprotect(lua_State* L) {
  lua::DefineClass<CryptoState>(L, kMethods);
  lua_createtable(L, 0, 6);  // module
  // The shared names are the very functions of the methods.
  luaL_getmetatable(L, CryptoState::kClassName);  // module, mt
  lua_getfield(L, -1, "__index");                 // module, mt, methods
  for (const luaL_Reg& method : kMethods) {
    lua_getfield(L, -1, method.name);  // module, mt, methods, f
    lua_setfield(L, -4, method.name);  // module, mt, methods
  }
  lua_pop(L, 2);  // module
  lua_pushcfunction(L, &lua::Native<&OpenFunction>);
  lua_setfield(L, -2, "open");
  lua_pushcfunction(L, &lua::Native<&DecryptFileFunction>);
  lua_setfield(L, -2, "decrypt_file");
  return 1;
}

}  // namespace validator::modules
