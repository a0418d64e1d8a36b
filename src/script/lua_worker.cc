#include "script/lua_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "script/url_path.h"

namespace validator::script {
namespace {

// Names looked up for every file (lua::PushStaticText).
constexpr char kEnvName[] = "env";
constexpr char kMainName[] = "__main__";
constexpr char kSessionUuidName[] = "SessionUuid";
constexpr char kPathName[] = "Path";
constexpr char kFileIdName[] = "FileId";
constexpr char kServerIdName[] = "ServerId";

struct MainCall {
  void (*push)(lua_State*, const void*);
  const void* record;
};

int CallMain(lua_State* L) {
  const auto* call = static_cast<const MainCall*>(lua_touserdata(L, 1));
  lua::PushStaticText(L, kEnvName);
  call->push(L, call->record);
  lua_settable(L, LUA_GLOBALSINDEX);  // env = the record's table
  PushTracebackHandler(L);            // ud, handler
  lua::PushStaticText(L, kMainName);
  lua_gettable(L, LUA_GLOBALSINDEX);
  if (lua_pcall(L, 0, 0, 2) != 0) return lua_error(L);  // the message already carries its traceback
  return 0;
}

}  // namespace

bool ReadEnv(lua_State* L, bool needServerId, EnvEntries& out, NativeError& err) {
  // The entries stay on the stack until the calling function returns.
  if (!lua_checkstack(L, 8)) {
    err.Message("stack overflow");
    return false;
  }
  lua::PushStaticText(L, kEnvName);
  lua_gettable(L, LUA_GLOBALSINDEX);
  if (!lua_istable(L, -1)) {
    err.Message(std::string("env is not a table (a ") + luaL_typename(L, -1) + " value)");
    return false;
  }
  int env = lua_gettop(L);
  // What lua_getfield does (metamethods included), with the names pushed
  // from the registry.
  const auto get = [&](const char* name) {
    lua::PushStaticText(L, name);
    lua_gettable(L, env);
  };
  get(kSessionUuidName);
  lua::TextOf(L, -1, out.sessionUuid);
  get(kPathName);
  lua::TextOf(L, -1, out.path);
  get(kFileIdName);
  lua::TextOf(L, -1, out.fileId);
  if (needServerId) {
    get(kServerIdName);
    if (lua_type(L, -1) != LUA_TNUMBER) {
      err.Message(std::string("env.ServerId is not a number (a ") + luaL_typename(L, -1) + " value)");
      return false;
    }
    out.serverId = TruncateToInt64(lua_tonumber(L, -1));
  }
  return true;
}

int UrlPathFunction(lua_State* L, NativeError& err) {
  LuaText text;
  if (!CheckText(L, 1, text, err)) return 0;
  RawUrlPath raw = FindUrlPath(text.view);
  if (raw.error != nullptr) {
    err.Message(UrlPathError(text.view, raw));  // the temporary is gone before the raise
    return 0;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  DecodeUrlPath(raw.path, [&](char c) { luaL_addchar(&b, c); });
  luaL_pushresult(&b);
  return 1;
}

namespace {

// Instructions between two calls of the hook: often enough to stop a loop
// within microseconds, rare enough to cost nothing measurable.
constexpr int kHookInstructions = 1000;

// The interrupter of the file that runs on this thread, if any. A hook gets
// only the Lua state; this is how it finds its worker (every coroutine of
// the state runs on the worker's thread too).
thread_local ScriptInterrupter* tRunning = nullptr;

int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ScriptLimits ScriptLimits::FromSeconds(int64_t timeout, int64_t stopGrace, int64_t memoryMiB) {
  static constexpr int64_t kYear = 366 * 24 * 3600;
  static constexpr int64_t kMaxMiB = int64_t{1} << 30;  // 1 PiB: far from overflow
  auto seconds = [](int64_t s) { return std::chrono::seconds(std::clamp<int64_t>(s, 0, kYear)); };
  const auto memory = static_cast<std::size_t>(std::clamp<int64_t>(memoryMiB, 0, kMaxMiB)) << 20;
  return ScriptLimits{seconds(timeout), seconds(stopGrace), memory};
}

void ScriptInterrupter::StopNoter::operator()() const noexcept {
  // Never 0, which means "not raised".
  const auto now = std::chrono::steady_clock::now();
  self->stopAt_.store(std::max<int64_t>(1, SteadyNanos(now)), std::memory_order_release);
  self->children_.SetStopDeadline(now + self->limits_.stopGrace);
}

ScriptInterrupter::ScriptInterrupter(const concurrency::ExitSignal& exitSignal, ScriptLimits limits,
                                     ScriptChildren& children)
    : limits_(limits), children_(children), onStop_(exitSignal.Token(), StopNoter{this}) {}

ScriptInterrupter::~ScriptInterrupter() {
  if (tRunning == this) tRunning = nullptr;
}

void ScriptInterrupter::Install(lua_State* L) {
  state_ = L;
  lua_sethook(L, &ScriptInterrupter::hook, LUA_MASKCOUNT, kHookInstructions);
}

void ScriptInterrupter::BeginFile() {
  reason_ = Reason::kNone;
  hasDeadline_ = limits_.timeout.count() > 0;
  if (hasDeadline_) deadline_ = std::chrono::steady_clock::now() + limits_.timeout;
  children_.SetFileDeadline(hasDeadline_ ? std::optional(deadline_) : std::nullopt);
  tRunning = this;
}

ScriptInterrupter::Reason ScriptInterrupter::EndFile() {
  tRunning = nullptr;
  hasDeadline_ = false;
  children_.SetFileDeadline(std::nullopt);
  // Back to the usual pace, should the hook have been set to every instruction.
  if (reason_ != Reason::kNone) lua_sethook(state_, &ScriptInterrupter::hook, LUA_MASKCOUNT, kHookInstructions);
  return std::exchange(reason_, Reason::kNone);
}

void ScriptInterrupter::hook(lua_State* L, lua_Debug*) {
  ScriptInterrupter* self = tRunning;
  if (self == nullptr) return;  // between files: loading, module registration
  const int64_t stopAt = self->stopAt_.load(std::memory_order_acquire);
  if (!self->hasDeadline_ && stopAt == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (stopAt != 0 && SteadyNanos(now) - stopAt >= std::chrono::nanoseconds(self->limits_.stopGrace).count()) {
    self->reason_ = Reason::kStop;
  } else if (self->hasDeadline_ && now >= self->deadline_) {
    self->reason_ = Reason::kTimeout;
  } else {
    return;
  }
  lua_sethook(L, &ScriptInterrupter::hook, LUA_MASKCOUNT, 1);
  // Only trivially destructible objects live in this frame: luaL_error jumps.
  if (self->reason_ == Reason::kStop) {
    luaL_error(L, "script interrupted: the validator is stopping");
  } else {
    const auto ms = self->limits_.timeout.count();
    if (ms % 1000 == 0) {
      luaL_error(L, "script ran longer than its time limit (ScriptTimeout %d s)", static_cast<int>(ms / 1000));
    } else {
      luaL_error(L, "script ran longer than its time limit (ScriptTimeout %d ms)", static_cast<int>(ms));
    }
  }
}

int RefuseExitFunction(lua_State*, NativeError& err) {
  err.Message("os.exit is not available to validation scripts");
  return 0;
}

Error RunMainOnce(lua_State* L, void (*push)(lua_State*, const void*), const void* record) {
  MainCall call{push, record};
  Error err = ProtectedRun(L, &CallMain, &call);
  lua_settop(L, 0);
  return err;
}

void WorkerMetrics::Verdict(std::string_view status, int64_t server) {
  for (const Seen& s : seen_) {
    if (s.server == server && s.status == status) {
      s.verdicts->Increment();
      return;
    }
  }
  metrics::Counter& verdicts = run_.Verdicts(status, server);
  // A script that makes up status words as it goes is not remembered past
  // a bound; its verdicts still count, through the lock.
  if (seen_.size() < kMaxSeen) seen_.push_back(Seen{std::string(status), server, &verdicts});
  verdicts.Increment();
}

void PauseBetweenFiles() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void WriteLine(std::FILE* out, std::string_view line) {
  // Under the stream's lock, so that lines of different workers (and of the
  // logger, when it writes to standard output) never interleave.
  ::flockfile(out);
  ::fwrite_unlocked(line.data(), 1, line.size(), out);
  ::putc_unlocked('\n', out);
  ::fflush_unlocked(out);
  ::funlockfile(out);
}

}  // namespace validator::script
