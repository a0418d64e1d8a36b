#pragma once
// The Lua worker: loads the site's script once into a Lua state of its own,
// then runs it on every record it takes from the work queue and passes the
// verdicts that the script reports on to the updates queue. A script error
// becomes a failure verdict instead; the worker survives every per-file
// failure.
//
// One class for both modes, parameterised by a small mode type that supplies
// what differs (transfer/lua_mode.h is one):
//
//   struct Mode {
//     using Record = ...;  // file and verdict record: Status, SessionUuid,
//                          // FileId, Path, BytesProcessed, ErrorCode,
//                          // ErrorDescription (and ServerId if read from env)
//     static constexpr bool kEnvHasServerId;   // env.ServerId must be a number and goes
//                                              // into verdicts and log lines
//     static constexpr bool kPrintsVerdicts;   // "Status: ..." lines via PrintLine
//     static constexpr bool kPkgEnvTakesId;    // pkg_env(id) needs a text argument
//     static constexpr std::string_view kFailurePrefix;  // before the description of an "error" verdict
//     static constexpr bool kPausesAfterFile;  // one microsecond before taking
//                                              // the next file
//     void AddFileFields(const Record&, log::FieldList&) const;  // fields of lines about a file
//     void PrintLine(std::string_view line) const;       // one line of standard output
//     using Package = ...;                                // pkg_env's record
//     Result<Package> PackageDetails(std::string_view id) const;  // for pkg_env
//     static std::size_t Destination(const Record&);      // the server position of a file
//   };

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "concurrency/in_flight.h"
#include "log/log.h"
#include "lua/lua_glue.h"
#include "lua/lua_state.h"
#include "modules/module_registry.h"
#include "modules/modules.h"
#include "lua/value_conversion.h"
#include "metrics/run_metrics.h"
#include "script/status_words.h"
#include "script/script_children.h"
#include "script/script_source.h"
#include "script/script_system.h"
#include "util/posix.h"
#include "util/result.h"

namespace validator::script {

using lua::CheckNumber;
using lua::CheckText;
using lua::LuaState;
using lua::LuaText;
using lua::Native;
using lua::NativeError;
using lua::OptString;
using lua::ProtectedRun;
using lua::PushTracebackHandler;
using lua::RunChunk;
using lua::ToLValue;
using lua::TruncateToInt64;

// ErrorCode of every failure verdict.
inline constexpr int64_t kFailureErrorCode = 53;

// The entries of the global env that verdicts and log lines use, read as they
// stand at the time of the call. Views into the Lua stack (or the buffers), so
// valid until the native function returns.
struct EnvEntries {
  LuaText sessionUuid;
  LuaText path;
  LuaText fileId;
  int64_t serverId = 0;
};

// Reads env: it must be a table, and with `needServerId` its ServerId must be
// a number (truncated toward zero). A missing entry reads as "nil". May raise
// (an __index metamethod of env); the caller's frame must allow that.
bool ReadEnv(lua_State* L, bool needServerId, EnvEntries& out, NativeError& err);

// Lua: url_path(text) -> path. Body for Native<>.
int UrlPathFunction(lua_State* L, NativeError& err);

// Sets env to push(record)'s value, then calls __main__ in protected mode.
// Returns the error text with its traceback, if any. The stack is left empty.
Error RunMainOnce(lua_State* L, void (*push)(lua_State*, const void*), const void* record);

// Lua: os.exit in a worker's state. A script must never end the daemon (the
// verdicts still queued would be lost): it raises a script error instead, so
// the file fails and the run goes on. Body for Native<>.
int RefuseExitFunction(lua_State* L, NativeError& err);

// How long a script may run.
struct ScriptLimits {
  // One run of the script on one file; zero or less: no limit.
  std::chrono::milliseconds timeout{0};
  // How long scripts still running may go on once the exit signal is raised.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(10)};
  // The most bytes the worker's Lua state may hold; 0: no limit.
  std::size_t memoryBytes = 0;

  // From the settings ScriptTimeout and StopGrace (seconds; 0 or less: no
  // limit, no grace) and ScriptMemoryLimit (MiB; 0 or less: no limit).
  // Values beyond a year are a year, far from overflow.
  static ScriptLimits FromSeconds(int64_t timeout, int64_t stopGrace, int64_t memoryMiB = 0);
};

// Interrupts a running script through a Lua count hook, once the file's time
// limit has passed or the grace period after the exit signal has run out.
// The hook raises a Lua error inside the worker's protected call, so the
// script unwinds like any script error; from then on the hook fires at every
// instruction, so a script that catches the error gets no further.
//
// A hook runs only between Lua instructions: a script blocked inside one
// call of C code (a socket or database call) is interrupted only when that
// call returns; those calls have time limits of their own. Programs that the
// script started (os.execute, io.popen) are ended by ScriptChildren at the
// same deadlines, which ends the script's wait for them. Nor can it interrupt a message handler of xpcall that is
// running for the interrupt's own error (Lua runs it with hooks off), and
// debug.sethook in a script replaces the hook.
//
// Belongs to one worker and is used on its thread only; the exit signal may
// be raised on any thread.
class ScriptInterrupter {
 public:
  enum class Reason { kNone, kTimeout, kStop };

  // `children` (which must outlive it) gets the same deadlines.
  ScriptInterrupter(const concurrency::ExitSignal& exitSignal, ScriptLimits limits, ScriptChildren& children);
  ~ScriptInterrupter();
  ScriptInterrupter(const ScriptInterrupter&) = delete;
  ScriptInterrupter& operator=(const ScriptInterrupter&) = delete;

  // Sets the hook on `L`; coroutines made in it later inherit it.
  void Install(lua_State* L);
  // Around one run of the script on one file: the time limit starts with
  // BeginFile, and EndFile says why the run was interrupted, if it was.
  void BeginFile();
  Reason EndFile();

  // Raises the interrupt's error at once when the file's time limit or the
  // stop's grace has passed, as the hook would at its next call: for the
  // script functions after which a script may end before the hook comes
  // (update_status, os.execute). Nothing when no file runs on this thread.
  static void RaiseIfDue(lua_State* L) { hook(L, nullptr); }

 private:
  struct StopNoter {
    ScriptInterrupter* self;
    void operator()() const noexcept;
  };
  static void hook(lua_State* L, lua_Debug* ar);

  const ScriptLimits limits_;
  ScriptChildren& children_;
  lua_State* state_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};  // with hasDeadline_
  bool hasDeadline_ = false;
  Reason reason_ = Reason::kNone;
  std::atomic<int64_t> stopAt_{0};  // steady clock, ns; 0 until the exit signal is raised
  std::stop_callback<StopNoter> onStop_;
};

// A worker's view of the run's metrics: the verdict series it has used, kept
// so that counting a verdict looks at a few entries of its own and takes no
// lock. Used on the worker's thread only.
class WorkerMetrics {
 public:
  explicit WorkerMetrics(metrics::RunMetrics& run) : run_(run) {}

  void Verdict(std::string_view status, int64_t server);
  void ScriptFailure() { run_.ScriptFailures().Increment(); }
  void ScriptRun(std::chrono::steady_clock::duration took) {
    run_.ScriptSeconds().Observe(std::chrono::duration<double>(took).count());
  }

 private:
  struct Seen {
    std::string status;
    int64_t server;
    metrics::Counter* verdicts;
  };
  static constexpr std::size_t kMaxSeen = 64;
  metrics::RunMetrics& run_;
  std::vector<Seen> seen_;  // a handful: the status words times the servers
};

// Writes one line, whole, to `out` and flushes it (verdict lines are read by
// people watching the run).
void WriteLine(std::FILE* out, std::string_view line);

// The package-server worker's pause of one microsecond between files, spent
// on the processor: a sleep or a yield that short costs a system call and,
// on a busy machine, a context switch for every file.
void PauseBetweenFiles();

// Not thread-safe: Start() runs on the worker's own thread and is its whole
// life. Owns its Lua state; owns neither queue and never closes one.
template <class Mode>
class LuaWorker {
 public:
  using Record = typename Mode::Record;
  using Queue = concurrency::BoundedQueue<Record>;

  LuaWorker(int64_t workerId, std::string scriptPath, concurrency::CompletionCounter& completion,
            const concurrency::ExitSignal& exitSignal, Queue& files, Queue& updates, Mode mode = Mode())
      : workerId_(workerId),
        scriptPath_(std::move(scriptPath)),
        completion_(completion),
        exitSignal_(exitSignal),
        files_(files),
        updates_(updates),
        mode_(std::move(mode)) {}

  LuaWorker(const LuaWorker&) = delete;
  LuaWorker& operator=(const LuaWorker&) = delete;

  // The script to run, already read and checked by the owner of the run (and
  // reloaded by it). Without one, Start() reads ScriptPath itself. Call
  // before Start().
  void SetScript(std::shared_ptr<ScriptSource> source) { source_ = std::move(source); }
  // The time limit of one file and the grace at a stop. Call before Start().
  void SetLimits(ScriptLimits limits) { limits_ = limits; }
  // The run's metrics to count into, the worker's own and its modules'
  // (handed to its Lua state); none: nothing is counted. Call before Start();
  // `run` must outlive the worker.
  void SetMetrics(metrics::RunMetrics* run) {
    run_ = run;
    if (run != nullptr) metrics_.emplace(*run);
  }

  // The run's files in flight; none: nothing is tracked. The worker holds a
  // file's id for each verdict it hands to the updater and lets go of the
  // file's own hold when its script has ended. Call before Start(); must
  // outlive the worker.
  void SetInFlight(concurrency::InFlight* inFlight) { inFlight_ = inFlight; }
  // Counted up while the worker has a file in hand; none: not counted. Call
  // before Start(); must outlive the worker.
  void SetBusyCount(std::atomic<int64_t>* busy) { busy_ = busy; }

  // The worker's whole life: state, script and modules, then one file after
  // another until the work queue is closed and drained, or the exit signal is
  // found raised after taking a record (that record is dropped). Counts itself
  // down on the completion counter at the very end.
  void Start();

 private:
  void readScript();
  Error loadModules();
  void processFile();
  void failFile(const std::string& error);
  // What a file's run leaves behind: programs still running, handles it
  // dropped, memory it was refused.
  void endRun();
  void sendVerdict(std::string_view status, int64_t bytesProcessed, std::string_view description,
                   const EnvEntries& env);
  void logForScript(std::string_view message, const EnvEntries& env);
  void handOver(Record&& verdict);
  void fetchPackage(std::string_view id);
  void addEnvFields(const EnvEntries& env, log::FieldList& fields) const;
  // The metrics' name of the server at `position`.
  std::string_view serverName(std::size_t position) const {
    const auto& servers = run_->Servers();
    return position < servers.size() ? std::string_view(servers[position].name) : std::string_view("unknown");
  }
  // Writes a line about the file in hand, with its fields.
  void logFile(log::Level level, std::string_view message) const;

  static LuaWorker* self(lua_State* L) { return static_cast<LuaWorker*>(lua_touserdata(L, lua_upvalueindex(1))); }
  static int installGlobals(lua_State* L);
  static void pushEnv(lua_State* L, const void* record) { ToLValue(L, *static_cast<const Record*>(record)); }

  // Script functions (bodies for Native<>), bound to this worker by upvalue 1.
  static int updateStatusFunction(lua_State* L, NativeError& err);
  static int kdlogFunction(lua_State* L, NativeError& err);
  static int pkgEnvFunction(lua_State* L, NativeError& err);

  const int64_t workerId_;
  const std::string scriptPath_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& exitSignal_;
  Queue& files_;
  Queue& updates_;
  Mode mode_;

  std::shared_ptr<ScriptSource> source_;
  ScriptSource::Version luaScript_;  // the version loaded into the state
  ScriptLimits limits_;
  metrics::RunMetrics* run_ = nullptr;
  std::optional<WorkerMetrics> metrics_;
  metrics::WorkBoard::Slot* slot_ = nullptr;  // the worker's row of the run's view, with metrics
  concurrency::InFlight* inFlight_ = nullptr;
  std::atomic<int64_t>* busy_ = nullptr;
  std::optional<ScriptChildren> children_;        // while the state lives, and longer
  std::optional<ScriptInterrupter> interrupter_;  // while the state lives
  int64_t verdictsOfFile_ = 0;       // update_status calls for the file in hand
  std::optional<LuaState> state_;
  Record* current_ = nullptr;        // the file in hand, as the work queue gave it
  typename Mode::Package package_;   // pkg_env's record while it is converted
  std::string packageError_;         // and why it is empty, if it is
};

template <class Mode>
void LuaWorker<Mode>::Start() {
  concurrency::CompletionGuard done(completion_);
  log::Debugf("Lua worker {} starting", workerId_);

  Result<LuaState> state = LuaState::New(limits_.memoryBytes);
  if (!state.ok()) log::Fatal(state.error().Message());
  children_.emplace();
  state_.emplace(std::move(state).value());
  interrupter_.emplace(exitSignal_, limits_, *children_);
  interrupter_->Install(state_->get());

  if (!source_) {
    Result<std::shared_ptr<ScriptSource>> opened = ScriptSource::Open(scriptPath_);
    if (!opened.ok()) log::Fatal(opened.error().Message());
    source_ = std::move(opened).value();
  }
  // A script that does not compile was reported by its source; every file
  // then fails through the error path with the compile error.
  readScript();
  if (Error err = loadModules()) log::Errorf("Lua worker {}: {}", workerId_, err.Message());

  // The worker's row of the run's view of the work, which the modules'
  // waits mark through this thread.
  slot_ = run_ != nullptr ? &run_->Board().Join(workerId_) : nullptr;
  metrics::WaitMark::SetThreadSlot(slot_);
  while (std::optional<Record> next = files_.Receive()) {
    if (exitSignal_.Raised()) break;  // taken after the signal: dropped unanswered
    if (source_->Generation() != luaScript_.generation) readScript();
    current_ = &*next;
    if (busy_ != nullptr) busy_->fetch_add(1);
    if (slot_ != nullptr) slot_->Begin(current_->FileId, current_->Path, serverName(Mode::Destination(*current_)));
    try {
      processFile();
    } catch (const std::exception& e) {
      log::Errorf("Lua worker {}: {}", workerId_, e.what());
    }
    if (slot_ != nullptr) {
      const double scanned = slot_->End();
      if (scanned > 0) run_->ScannerSeconds().Observe(scanned);
    }
    if (busy_ != nullptr) busy_->fetch_sub(1);
    if (inFlight_ != nullptr) inFlight_->Release(Mode::Destination(*current_), current_->FileId);
    current_ = nullptr;
    if constexpr (Mode::kPausesAfterFile) PauseBetweenFiles();
  }

  children_->EndAll();
  metrics::WaitMark::SetThreadSlot(nullptr);
  state_.reset();  // closes the handles still open, popen's too
  interrupter_.reset();
  children_.reset();
  log::Debugf("Lua worker {} stopping", workerId_);
}

// Loads the source's current version into the state. A version that does not
// compile (only the first can be one: a reload keeps the old text instead)
// leaves its error for every file to fail with.
template <class Mode>
void LuaWorker<Mode>::readScript() {
  ScriptSource::Version version = source_->Current();
  if (version.compileError.empty()) {
    if (Error err = RunChunk(state_->get(), *version.wrapped, "@" + source_->Path())) {
      if (luaScript_.generation != 0 && luaScript_.compileError.empty()) {
        log::Errorf("Lua worker {}: script generation {} not loaded, the previous one stays: {}", workerId_,
                    version.generation, err.Message());
        luaScript_.generation = version.generation;
        return;
      }
      version.compileError = err.Message();
    }
  }
  if (luaScript_.generation != 0) log::Debugf("Lua worker {}: script generation {} loaded", workerId_, version.generation);
  luaScript_ = std::move(version);
}

template <class Mode>
int LuaWorker<Mode>::installGlobals(lua_State* L) {
  void* worker = lua_touserdata(L, 1);
  modules::RegisterModules(L);
  modules::SetRunMetrics(L, static_cast<LuaWorker*>(worker)->run_);
  InstallScriptSystem(L, &*static_cast<LuaWorker*>(worker)->children_);
  struct Global {
    const char* name;
    lua_CFunction fn;
  };
  const Global globals[] = {
      {"update_status", &Native<&LuaWorker::updateStatusFunction>},
      {"url_path", &Native<&UrlPathFunction>},
      {"kdlog", &Native<&LuaWorker::kdlogFunction>},
      {"pkg_env", &Native<&LuaWorker::pkgEnvFunction>},
  };
  for (const Global& g : globals) {
    lua_pushlightuserdata(L, worker);
    lua_pushcclosure(L, g.fn, 1);
    lua_setfield(L, LUA_GLOBALSINDEX, g.name);
  }
  lua_getfield(L, LUA_GLOBALSINDEX, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, &Native<&RefuseExitFunction>);
    lua_setfield(L, -2, "exit");
  }
  lua_pop(L, 1);
  return 0;
}

template <class Mode>
Error LuaWorker<Mode>::loadModules() {
  return ProtectedRun(state_->get(), &LuaWorker::installGlobals, this).Wrap("cannot register script modules");
}

template <class Mode>
void LuaWorker<Mode>::processFile() {
  if (log::Enabled(log::Level::kDebug)) logFile(log::Level::kDebug, "Starting LUA Validation Script");
  if (!luaScript_.compileError.empty()) {
    failFile("the script does not compile: " + luaScript_.compileError);
    return;
  }
  verdictsOfFile_ = 0;
  const auto started = metrics_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  interrupter_->BeginFile();
  Error err = RunMainOnce(state_->get(), &LuaWorker::pushEnv, current_);
  if (metrics_) metrics_->ScriptRun(std::chrono::steady_clock::now() - started);
  const ScriptInterrupter::Reason interrupted = interrupter_->EndFile();
  endRun();
  if (interrupted == ScriptInterrupter::Reason::kStop) {
    // Nothing is sent: the server offers the file again to the next run.
    logFile(log::Level::kWarning, fmt::format("Script interrupted at the stop, no verdict for \"{}\"", current_->Path));
    return;
  }
  if (err) {
    failFile(err.Message());
  } else if (verdictsOfFile_ == 0) {
    // Nothing is sent: the server offers the file again later.
    logFile(log::Level::kWarning, fmt::format("The script reported no verdict for \"{}\"", current_->Path));
  }
}

template <class Mode>
void LuaWorker<Mode>::endRun() {
  children_->EndAll();
  // After a refusal the state is at its limit, and Lua 5.1 collects only
  // when its own threshold is reached: the garbage goes now, so that the
  // next file starts with the room the script left.
  Result<int> closed = CollectLeftHandles(state_->get(), state_->TakeMemoryRefused());
  if (!closed.ok()) {
    log::Errorf("Lua worker {}: collecting the script's garbage: {}", workerId_, closed.error().Message());
  } else if (*closed > 0) {
    logFile(log::Level::kDebug, fmt::format("Closed {} file handles the script left open", *closed));
  }
}

template <class Mode>
void LuaWorker<Mode>::failFile(const std::string& error) {
  logFile(log::Level::kError, fmt::format("Lua Processing failed on \"{}\" - \"{}\"", current_->Path, error));
  current_->Status = "error";
  current_->BytesProcessed = 0;
  current_->ErrorDescription = fmt::format("Lua error: [{}]", error);
  current_->ErrorCode = kFailureErrorCode;
  if (metrics_) {
    metrics_->ScriptFailure();
    int64_t server = 0;
    if constexpr (Mode::kEnvHasServerId) server = current_->ServerId;
    metrics_->Verdict(current_->Status, server);
  }
  logFile(log::Level::kError,
          fmt::format("File stats: Status({}) ErrorDescription({})", current_->Status, current_->ErrorDescription));
  if constexpr (Mode::kPrintsVerdicts) {
    mode_.PrintLine(fmt::format("Status: {} VALIDATION FAILED: {}", current_->Status, current_->ErrorDescription));
  }
  handOver(Record(*current_));
}

template <class Mode>
void LuaWorker<Mode>::logFile(log::Level level, std::string_view message) const {
  log::FieldList fields;
  mode_.AddFileFields(*current_, fields);
  log::Write(level, message, fields);
}

// Fields are added in name order, as a line shows them: the log then has
// nothing to sort.
template <class Mode>
void LuaWorker<Mode>::addEnvFields(const EnvEntries& env, log::FieldList& fields) const {
  fields.Add("FileId", env.fileId.view).Add("Path", env.path.view);
  if constexpr (Mode::kEnvHasServerId) fields.Add("ServerId", env.serverId);
  fields.Add("SessionUuid", env.sessionUuid.view);
}

template <class Mode>
void LuaWorker<Mode>::sendVerdict(std::string_view status, int64_t bytesProcessed, std::string_view description,
                                  const EnvEntries& env) {
  ++verdictsOfFile_;
  Record verdict{};
  verdict.Status = status;
  verdict.SessionUuid = env.sessionUuid.view;
  verdict.FileId = env.fileId.view;
  verdict.BytesProcessed = bytesProcessed;
  if constexpr (Mode::kEnvHasServerId) verdict.ServerId = env.serverId;
  // Progress reports are not verdicts.
  if (metrics_ && status != kProgressStatus) metrics_->Verdict(status, Mode::kEnvHasServerId ? env.serverId : 0);
  // Only the exact word "error" is a failure; a description given with any
  // other status is not sent.
  bool failed = status == "error";
  if (failed) {
    verdict.ErrorCode = kFailureErrorCode;
    verdict.ErrorDescription = std::string(Mode::kFailurePrefix).append(description);
  }
  if (slot_ != nullptr) slot_->Progress(bytesProcessed);
  // A progress report ("validating", the bytes sent so far) is a debug line,
  // on standard output too: a large scan reports one a MiB. Verdicts are
  // info lines.
  const bool progress = status == kProgressStatus;
  const log::Level level = progress ? log::Level::kDebug : log::Level::kInfo;
  if constexpr (Mode::kPrintsVerdicts) {
    if (!progress || log::Enabled(level)) {
      mode_.PrintLine(failed ? fmt::format("Status: {} VALIDATION FAILED: {}", status, description)
                             : fmt::format("Status: {}", status));
    }
  }
  if (log::Enabled(level)) {
    log::FieldList fields;
    fields.Add("BytesProcessed", bytesProcessed).Add("ErrorDescription", description);
    addEnvFields(env, fields);
    fields.Add("Status", status);
    log::Write(level, "Updating status", fields);
  }
  handOver(std::move(verdict));
}

template <class Mode>
void LuaWorker<Mode>::handOver(Record&& verdict) {
  // The hold comes first: the updater may deal with the verdict at once.
  if (inFlight_ != nullptr) inFlight_->Hold(Mode::Destination(verdict), verdict.FileId);
  if (!updates_.Send(std::move(verdict))) {
    log::Debugf("Lua worker {}: updates queue closed, verdict dropped", workerId_);
  }
}

template <class Mode>
void LuaWorker<Mode>::logForScript(std::string_view message, const EnvEntries& env) {
  log::FieldList fields;
  addEnvFields(env, fields);
  log::Write(log::Level::kInfo, message, fields);
}

// In the three functions below, everything up to the C++ call has only
// trivially destructible locals (a Lua error may unwind it); the C++ work runs
// in a call of its own whose objects are gone when it returns.

// Lua: update_status(status, bytes_processed [, description])
template <class Mode>
int LuaWorker<Mode>::updateStatusFunction(lua_State* L, NativeError& err) {
  LuaText status;
  lua_Number bytes = 0;
  std::string_view description;
  EnvEntries env;
  ScriptInterrupter::RaiseIfDue(L);  // a verdict after the time limit is no verdict
  if (!CheckText(L, 1, status, err) || !CheckNumber(L, 2, bytes, err) || !OptString(L, 3, description, err)) {
    return 0;
  }
  // A byte count that is no number at all would be sent as a made-up one.
  if (!std::isfinite(bytes)) {
    err.Argument(2, std::isnan(bytes) ? "finite number expected, got nan" : "finite number expected, got inf");
    return 0;
  }
  // And a negative one is no count of bytes.
  if (bytes < 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "non-negative number expected, got %.14g", bytes);
    err.Argument(2, text);
    return 0;
  }
  if (!ReadEnv(L, Mode::kEnvHasServerId, env, err)) return 0;
  self(L)->sendVerdict(status.view, TruncateToInt64(bytes), description, env);
  return 0;
}

// Lua: kdlog(message)
template <class Mode>
int LuaWorker<Mode>::kdlogFunction(lua_State* L, NativeError& err) {
  LuaText message;
  EnvEntries env;
  if (!CheckText(L, 1, message, err)) return 0;
  if (!ReadEnv(L, Mode::kEnvHasServerId, env, err)) return 0;
  self(L)->logForScript(message.view, env);
  return 0;
}

// Lua: pkg_env([package_id]) -> table [, message]
// When the package cannot be read the table is the empty record and the
// message says why, so that a policy can tell an outage from a package
// without metadata.
template <class Mode>
int LuaWorker<Mode>::pkgEnvFunction(lua_State* L, NativeError& err) {
  LuaText id{};
  if constexpr (Mode::kPkgEnvTakesId) {
    if (!CheckText(L, 1, id, err)) return 0;
  }
  LuaWorker* worker = self(L);
  worker->fetchPackage(id.view);
  ToLValue(L, worker->package_);
  if (worker->packageError_.empty()) return 1;
  lua_pushlstring(L, worker->packageError_.data(), worker->packageError_.size());
  return 2;
}

template <class Mode>
void LuaWorker<Mode>::fetchPackage(std::string_view id) {
  Result<typename Mode::Package> details = mode_.PackageDetails(id);
  packageError_.clear();
  if (details.ok()) {
    package_ = std::move(details).value();
  } else {
    package_ = typename Mode::Package{};
    packageError_ = details.error().Message();
  }
}

}  // namespace validator::script
