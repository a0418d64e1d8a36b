// Per-file cost of one Lua worker (record -> env -> __main__ -> update_status
// -> updates queue) for a trivial script, beside the floor: the same 17-field
// table built and an empty Lua function called through the plain C API.
//
// The worker runs on the benchmark's own thread over a queue filled and closed
// beforehand, so no thread hand-off is measured; state creation and script
// loading are spread over kBatch files. Each benchmark reports per_file, the
// time per file.

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "log/log.h"
#include "transfer/lua_mode.h"

namespace {

using validator::transfer::FileTransferStatistic;
namespace concurrency = validator::concurrency;
namespace log = validator::log;
namespace transfer = validator::transfer;

constexpr int kBatch = 20000;
constexpr const char* kScript = "update_status('ok', env.Size)\n";

FileTransferStatistic SampleRecord(int i) {
  FileTransferStatistic r;
  r.BytesContiguous = 4096;
  r.BytesWritten = 4096;
  r.Elapsed = 12;
  r.FileId = "209ca322-e277-4314-b93c-" + std::to_string(100000000000 + i);
  r.LocalId = i;
  r.NewFile = true;
  r.Path = "/srv/incoming/session/file-" + std::to_string(i) + ".pdf";
  r.SessionUuid = "e4585523-4431-4d9e-9bd2-108217439c34";
  r.Size = 4096;
  r.Status = "to_be_validated";
  r.ServerId = 1;
  r.ServerName = "transfer-east";
  return r;
}

void SetPerFile(benchmark::State& state, int64_t filesPerIteration) {
  state.counters["per_file"] = benchmark::Counter(static_cast<double>(state.iterations() * filesPerIteration),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string WriteScript() {
  std::string path = "/tmp/lua_worker_bench.lua";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(kScript, f);
  std::fclose(f);
  return path;
}

// A stream that discards what it is given without a system call.
std::FILE* DiscardingStream() {
  cookie_io_functions_t io{};
  io.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
  return ::fopencookie(nullptr, "w", io);
}

void RunWorkerBatch(benchmark::State& state, std::FILE* output) {
  const std::string scriptPath = WriteScript();
  std::vector<FileTransferStatistic> records;
  for (int i = 0; i < kBatch; ++i) records.push_back(SampleRecord(i));

  for (auto _ : state) {
    state.PauseTiming();
    concurrency::BoundedQueue<FileTransferStatistic> files(kBatch), updates(kBatch);
    concurrency::CompletionCounter completion;
    concurrency::ExitSignal exit;
    for (const auto& r : records) files.Send(r);
    files.Close();
    state.ResumeTiming();

    transfer::TransferLuaWorker worker(0, scriptPath, completion, exit, files, updates, transfer::TransferMode{output});
    completion.Add();
    worker.Start();

    state.PauseTiming();
    if (updates.Size() != static_cast<std::size_t>(kBatch)) state.SkipWithError("a verdict is missing");
    state.ResumeTiming();
  }
  SetPerFile(state, kBatch);
}

// The whole per-file path as a run has it: the two info lines of every file
// formatted and written, and the "Status: ok" line written (to /dev/null).
void BM_WorkerPerFile(benchmark::State& state) {
  log::Settings settings;
  settings.filename = "/dev/null";
  if (validator::Error err = log::Configure(settings)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::FILE* devNull = std::fopen("/dev/null", "w");
  RunWorkerBatch(state, devNull);
  std::fclose(devNull);
  log::ResetForTesting();
}
BENCHMARK(BM_WorkerPerFile)->Unit(benchmark::kMillisecond);

// The worker's own machinery: info lines below the threshold and the status
// line formatted into a stream that makes no system call.
void BM_WorkerPerFileWithoutOutput(benchmark::State& state) {
  log::CaptureForTesting quiet([](std::string_view) {}, log::Level::kWarning);
  std::FILE* discard = DiscardingStream();
  RunWorkerBatch(state, discard);
  std::fclose(discard);
}
BENCHMARK(BM_WorkerPerFileWithoutOutput)->Unit(benchmark::kMillisecond);

void PushNumberField(lua_State* L, const char* key, double v) {
  lua_pushnumber(L, v);
  lua_setfield(L, -2, key);
}
void PushStringField(lua_State* L, const char* key, const std::string& v) {
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, key);
}

// The floor: env built field by field and an empty __main__ called, over the
// same records as the worker (distinct identifiers and paths, so Lua interns
// new strings for every file there too).
void BM_Floor(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_dostring(L, "function __main__() end");
  std::vector<FileTransferStatistic> records;
  for (int i = 0; i < kBatch; ++i) records.push_back(SampleRecord(i));
  std::size_t next = 0;
  for (auto _ : state) {
    const FileTransferStatistic& r = records[next];
    next = (next + 1) % records.size();
    lua_createtable(L, 0, 17);
    PushNumberField(L, "BytesContiguous", static_cast<double>(r.BytesContiguous));
    PushNumberField(L, "ByteLost", static_cast<double>(r.ByteLost));
    PushNumberField(L, "BytesWritten", static_cast<double>(r.BytesWritten));
    PushNumberField(L, "BytesProcessed", static_cast<double>(r.BytesProcessed));
    PushNumberField(L, "Elapsed", static_cast<double>(r.Elapsed));
    PushNumberField(L, "ErrorCode", static_cast<double>(r.ErrorCode));
    PushStringField(L, "FileId", r.FileId);
    PushNumberField(L, "LocalId", static_cast<double>(r.LocalId));
    lua_pushboolean(L, r.NewFile);
    lua_setfield(L, -2, "NewFile");
    PushStringField(L, "Path", r.Path);
    PushStringField(L, "SessionUuid", r.SessionUuid);
    PushNumberField(L, "Size", static_cast<double>(r.Size));
    PushNumberField(L, "StartOffset", static_cast<double>(r.StartOffset));
    PushStringField(L, "Status", r.Status);
    PushStringField(L, "ErrorDescription", r.ErrorDescription);
    PushNumberField(L, "ServerId", static_cast<double>(r.ServerId));
    PushStringField(L, "ServerName", r.ServerName);
    lua_setglobal(L, "env");
    lua_getglobal(L, "__main__");
    if (lua_pcall(L, 0, 0, 0) != 0) {
      state.SkipWithError(lua_tostring(L, -1));
      break;
    }
  }
  SetPerFile(state, 1);
  lua_close(L);
}
BENCHMARK(BM_Floor);

}  // namespace

BENCHMARK_MAIN();
