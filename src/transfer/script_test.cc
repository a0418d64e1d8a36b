#include "transfer/script_test.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "log/log.h"
#include "script/status_words.h"
#include "transfer/lua_mode.h"
#include "util/posix.h"

namespace validator::transfer {
namespace {

// The same session on every run, so that a script can recognise a test; the
// file id is new on each run, as a server's would be (a script that keeps
// state per file sees a new file each time).
constexpr const char* kTestSessionUuid = "e4585523-4431-4d9e-9bd2-108217439c34";

// A random version 4 UUID, as servers name files.
std::string NewFileId() {
  std::random_device random;
  std::array<unsigned char, 16> b{};
  for (unsigned char& byte : b) byte = static_cast<unsigned char>(random() & 0xff);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

using Queue = concurrency::BoundedQueue<FileTransferStatistic>;

// Closes the updates queue, then raises the exit signal, on every way out.

class StopOnReturn {
 public:
  StopOnReturn(Queue& updates, concurrency::ExitSignal& exit) : updates_(updates), exit_(exit) {}
  ~StopOnReturn() {
    updates_.Close();
    exit_.Raise();
  }
  StopOnReturn(const StopOnReturn&) = delete;
  StopOnReturn& operator=(const StopOnReturn&) = delete;

 private:
  Queue& updates_;
  concurrency::ExitSignal& exit_;
};

}  // namespace

Result<FileTransferStatistic> SimulatedRecord(const ScriptTestOptions& options) {
  struct stat st {};
  if (::stat(options.file.c_str(), &st) != 0) {
    return PosixError("stat " + options.file, errno);
  }
  const int64_t size = st.st_size;
  FileTransferStatistic r;
  r.BytesContiguous = size;
  r.ByteLost = 0;
  r.BytesWritten = size;
  r.BytesProcessed = 0;
  r.Elapsed = size * 1024;
  r.ErrorCode = 0;
  r.FileId = NewFileId();
  r.LocalId = 1;
  r.NewFile = true;
  r.Path = options.file;
  r.SessionUuid = kTestSessionUuid;
  r.Size = size;
  r.StartOffset = 0;
  r.Status = "validating";
  r.ServerId = options.serverId;
  r.ServerName = options.serverName;
  return r;
}

int RunScriptTest(const ScriptTestOptions& options) {
  Result<std::pair<config::Config, config::ServerConfig>> loaded = config::GetConfig();
  if (!loaded.ok()) log::Fatal("Error: " + loaded.error().Message());
  return RunScriptTest(loaded->first, options);
}

int RunScriptTest(const config::Config& config, const ScriptTestOptions& options) {
  concurrency::CompletionCounter completion;
  Queue files(1);
  Queue updates(10);
  concurrency::ExitSignal exit;

  // The first verdict ends the process at once, whatever the script does
  // next. Its line is on standard output already; nothing else is awaited.
  // Progress reports (a scan in progress reports "validating" with the bytes
  // sent so far) are printed like any verdict but do not end the test: the
  // script's own verdict comes after them.
  std::thread reader([&updates] {
    while (std::optional<FileTransferStatistic> update = updates.Receive()) {
      if (update->Status == script::kProgressStatus) continue;
      log::Flush();
      std::fflush(nullptr);
      std::_Exit(update->Status == "error" ? kExitRefused : kExitAccepted);
    }
  });
  {
    StopOnReturn stop(updates, exit);

    // People and tests read the "Status:" line as it is, whatever the log's form.
    TransferLuaWorker worker(0, config.LuaFilePath, completion, exit, files, updates,
                             TransferMode{.output = stdout, .plainLines = true});
    worker.SetLimits(script::ScriptLimits::FromSeconds(config.ScriptTimeout, config.StopGrace, config.ScriptMemoryLimit));
    completion.Add();
    std::thread workerThread([&worker] { worker.Start(); });

    Result<FileTransferStatistic> record = SimulatedRecord(options);
    if (!record.ok()) log::Fatal("Unable to open file", {{"error", record.error()}});
    files.Send(std::move(record).value());
    // The single record is all there is: closing the queue lets the worker
    // finish even when the script reports nothing.
    files.Close();

    completion.Wait();
    workerThread.join();
  }
  reader.join();
  log::Flush();
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return kExitNoVerdict;
}

}  // namespace validator::transfer
