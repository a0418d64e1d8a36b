/*
 * Turns the script file into numbered versions that workers copy out. Text goes from the file
 * through a trial compile to current_, in its wrapped form; Open keeps even a text that fails to
 * compile, whereas Reload publishes only one that passes. A process-wide registry of raw pointers
 * lets ReloadScripts reach the live sources without keeping them alive.
 */
#include "script/script_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "log/log.h"
#include "lua/lua_state.h"
#include "util/posix.h"

namespace validator::script {
namespace {

// Every ScriptSource alive, for ReloadScripts. A source leaves the list in
// its destructor, under the same lock, so a reload never reaches a source
// being destroyed.
struct Registry {
  std::mutex mu;
  std::vector<ScriptSource*> sources;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: sources may outlive static destruction
  return *registry;
}

// Compiles the chunk (text, chunk name) without running it; returning 0 drops the compiled
// function. On failure lua_error raises the message that the load left on the stack, for
// ProtectedRun to hand back.
int LoadOnly(lua_State* L) {
  const auto* chunk = static_cast<const std::pair<std::string_view, std::string>*>(lua_touserdata(L, 1));
  if (luaL_loadbuffer(L, chunk->first.data(), chunk->first.size(), chunk->second.c_str()) != 0) {
    return lua_error(L);
  }
  return 0;
}

}  // namespace

std::string WrapScript(std::string_view text) {
  std::string wrapped;
  wrapped.reserve(kMainPrefix.size() + text.size() + kMainSuffix.size());
  wrapped.append(kMainPrefix).append(text).append(kMainSuffix);
  return wrapped;
}

Error CompileError(std::string_view text, const std::string& path) {
  Result<lua::LuaState> state = lua::LuaState::New();
  if (!state.ok()) return state.error();
  std::pair<std::string_view, std::string> chunk{text, "@" + path};
  if (Error err = lua::ProtectedRun(state->get(), &LoadOnly, &chunk)) return err;
  const std::string wrapped = WrapScript(text);
  // The chunk only views `wrapped`, which must therefore outlive the run below. A text using `...`
  // at its top level passes the first compile but fails this one, as __main__ takes no varargs.
  chunk.first = wrapped;
  return lua::ProtectedRun(state->get(), &LoadOnly, &chunk);
}

Result<std::shared_ptr<ScriptSource>> ScriptSource::Open(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  std::shared_ptr<ScriptSource> source(new ScriptSource(path));
  auto wrapped = std::make_shared<const std::string>(WrapScript(*text));
  Error err = CompileError(*text, path);
  if (err) log::Error("Validation script does not compile: " + err.Message());
  // No lock is needed yet: other threads can reach the source only once it is registered below.
  source->current_ = Version{1, std::move(wrapped), err ? err.Message() : std::string()};
  source->generation_.store(1, std::memory_order_release);
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.sources.push_back(source.get());
  return source;
}

ScriptSource::~ScriptSource() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  std::erase(registry.sources, this);
}

// Returns a copy whose shared pointer keeps the text alive after a reload replaces it.
ScriptSource::Version ScriptSource::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

namespace {

// The file's modification time in nanoseconds, 0 when it cannot be read.
int64_t ModifiedAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Result<std::string> ReadSettledFile(const std::string& path) {
  // The time too: a writer caught twice between truncating and writing
  // leaves the same (empty) text.
  int64_t modified = ModifiedAt(path);
  Result<std::string> text = ReadFile(path);
  // With reads A, B, B the first round sees a difference and keeps B, and the second returns it. A
  // file that never settles costs five waits of 200 ms.
  for (int i = 0; i < kSettleReads && text.ok(); ++i) {
    std::this_thread::sleep_for(kSettleWait);
    const int64_t modifiedAgain = ModifiedAt(path);
    Result<std::string> again = ReadFile(path);
    // The last ModifiedAt catches a write that came during or just after the second read.
    if (!again.ok() || (*again == *text && modifiedAgain == modified && ModifiedAt(path) == modified)) return again;
    text = std::move(again);
    modified = modifiedAgain;
  }
  if (!text.ok()) return text;
  return Error("read " + path + ": the file kept changing while it was read; write the new script beside it and "
               "rename it into place");
}

Error ScriptSource::Reload() {
  Result<std::string> text = ReadSettledFile(path_);
  if (!text.ok()) {
    log::Error("Validation script not reloaded, the current one stays in force: " + text.error().Message());
    return text.error();
  }
  auto wrapped = std::make_shared<const std::string>(WrapScript(*text));
  if (Error err = CompileError(*text, path_)) {
    log::Error("Validation script not reloaded, the current one stays in force: " + err.Message());
    return err;
  }
  {
    std::lock_guard lock(mu_);
    // Reading and compiling happen before the lock, so Current() waits only for this swap. The
    // generation is stored after the version, under the same lock: a worker that sees 2 gets
    // version 2 or later from Current().
    current_ = Version{current_.generation + 1, std::move(wrapped), std::string()};
    generation_.store(current_.generation, std::memory_order_release);
  }
  log::Info("Validation script reloaded: " + path_);
  return {};
}

void ReloadScripts() {
  Registry& registry = TheRegistry();
  // Held through all the reloads, so Open and the destructor wait for them. Reload takes mu_
  // inside this lock; keep that order. A source that fails to reload does not stop the rest.
  std::lock_guard lock(registry.mu);
  for (ScriptSource* source : registry.sources) source->Reload();
}

}  // namespace validator::script
