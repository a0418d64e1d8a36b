#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "concurrency/lock_briefly.h"
#include "log/format.h"
#include "log/line_batcher.h"
#include "log/rotating_file_writer.h"
#include "log/writer.h"

namespace validator::log {
namespace {

std::shared_ptr<LineBatcher> WriteThrough(std::unique_ptr<Writer> writer) {
  return std::make_shared<LineBatcher>(std::move(writer), /*writeThrough=*/true);
}

std::shared_ptr<LineBatcher> StderrBatcher() {
  return WriteThrough(std::make_unique<StreamWriter>(stderr, "/dev/stderr"));
}

// Standard output, shared by the logger (when it logs there) and PrintLine,
// so that their lines keep their order. Batched unless it is a terminal,
// where a person watches it line by line. Never destroyed, like the logger.
struct StandardOutput {
  std::shared_ptr<LineBatcher> batcher = std::make_shared<LineBatcher>(
      std::make_unique<StreamWriter>(stdout, "/dev/stdout"), /*writeThrough=*/::isatty(STDOUT_FILENO) == 1);
};

StandardOutput& TheStandardOutput() {
  static StandardOutput* out = [] {
    auto* created = new StandardOutput();
    std::atexit([] { TheStandardOutput().batcher->Flush(); });
    return created;
  }();
  return *out;
}

// The one process-wide logger. Never destroyed: worker threads may still log
// while the process exits, and a destroyed logger would be a use after free.
struct Logger {
  std::mutex mu;
  std::shared_ptr<LineBatcher> batcher = StderrBatcher();  // guarded by mu; never null
  Form form = Form::kText;                                 // guarded by mu
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};

  // Installs a destination and returns the previous one, which the caller
  // lets go of outside the lock (its last owner writes what it holds and a
  // rotating writer may wait for its background work).
  std::shared_ptr<LineBatcher> swap(std::shared_ptr<LineBatcher> b, Form f, Level t) {
    std::lock_guard lock(mu);
    std::swap(batcher, b);
    form = f;
    threshold.store(static_cast<int>(t));
    return b;
  }
};

Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

// Lets go of a destination taken out of the logger: everything it holds is
// written now, whoever still shares it.
void Retire(std::shared_ptr<LineBatcher> old) {
  old->Flush();
  old.reset();
}

void ShutdownAtExit() { Shutdown(); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

::validator::Error Configure(const Settings& settings) {
  std::shared_ptr<LineBatcher> batcher;
  std::unique_ptr<Writer> writer;
  Form form = Form::kText;
  if (settings.filename == "-") {
    if (settings.console == Console::kStandardError) {
      batcher = StderrBatcher();
      if (::isatty(STDERR_FILENO)) form = Form::kTerminal;
    } else {
      batcher = TheStandardOutput().batcher;
      if (::isatty(STDOUT_FILENO)) form = Form::kTerminal;
    }
  } else if (settings.enableRotation) {
    writer = std::make_unique<RotatingFileWriter>(RotatingFileWriter::Options{
        .filename = settings.filename,
        .maxSizeBytes = RotatingFileWriter::MaxSizeFromMegabytes(settings.maxSizeMB),
        .maxFilesRetained = settings.maxFilesRetained,
        .maxAgeDays = settings.maxAgeDays,
        .compress = settings.compress,
        .useLocalTime = settings.useLocalTime,
    });
  } else {
    auto opened = AppendFileWriter::Open(settings.filename);
    if (!opened.ok()) return opened.error();
    writer = std::move(opened).value();
  }
  if (settings.format == "json") form = Form::kJson;
  if (!batcher) batcher = std::make_shared<LineBatcher>(std::move(writer), /*writeThrough=*/false);

  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(ShutdownAtExit); });
  Retire(TheLogger().swap(std::move(batcher), form, settings.debug ? Level::kDebug : Level::kInfo));
  return {};
}

void Shutdown() {
  Logger& logger = TheLogger();
  std::shared_ptr<LineBatcher> old;
  {
    std::lock_guard lock(logger.mu);
    old = std::exchange(logger.batcher, StderrBatcher());
    if (logger.form == Form::kTerminal) logger.form = Form::kText;
  }
  // The last owner joins the batch writer and the rotating writer's
  // background thread after their work.
  Retire(std::move(old));
}

void Flush() {
  Logger& logger = TheLogger();
  std::shared_ptr<LineBatcher> batcher;
  {
    std::lock_guard lock(logger.mu);
    batcher = logger.batcher;
  }
  batcher->Flush();
  TheStandardOutput().batcher->Flush();
}

::validator::Error Reopen() {
  Logger& logger = TheLogger();
  std::shared_ptr<LineBatcher> batcher;
  {
    std::lock_guard lock(logger.mu);
    batcher = logger.batcher;
  }
  return batcher->Reopen();
}

void PrintLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  TheStandardOutput().batcher->Append(whole);
}

void PrintRecord(std::string_view line) {
  Logger& logger = TheLogger();
  Form form;
  {
    std::lock_guard lock(logger.mu);
    form = logger.form;
  }
  if (form != Form::kJson) return PrintLine(line);
  TheStandardOutput().batcher->Append(FormatLine(Form::kJson, std::chrono::system_clock::now(), Level::kInfo, line, {}));
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= TheLogger().threshold.load(std::memory_order_relaxed);
}

namespace {

void WriteViews(Level level, std::string_view message, std::span<const FieldView> fields) {
  const auto now = std::chrono::system_clock::now();
  Logger& logger = TheLogger();
  std::shared_ptr<LineBatcher> batcher;
  Form form;
  {
    // Taken for every line, by every thread that logs: held for a moment.
    std::unique_lock lock = concurrency::LockBriefly(logger.mu);
    batcher = logger.batcher;
    form = logger.form;
  }
  // A warning or worse is written before the call returns: it may be the
  // last thing an operator sees of a run.
  // Formatted into the thread's own buffer, reused from line to line; one
  // that an outsized line grew is let go.
  thread_local std::string line;
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (line.capacity() > kKeptCapacity) std::string().swap(line);
  line.clear();
  AppendLine(line, form, now, level, message, fields);
  batcher->Append(line, level <= Level::kWarning);
}

}  // namespace

void Write(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  WriteViews(level, message, ViewsOf(fields));
}

void Write(Level level, std::string_view message, const FieldList& fields) {
  if (!Enabled(level)) return;
  WriteViews(level, message, fields.View());
}

FieldList& FieldList::Add(std::string_view name, std::string_view text) {
  if (size_ < kCapacity) fields_[size_++] = {name, Value::Kind::kString, text};
  return *this;
}

FieldList& FieldList::Add(std::string_view name, int64_t number) {
  if (size_ == kCapacity) return *this;
  std::array<char, 24>& digits = numbers_[size_];
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
  fields_[size_++] = {name, Value::Kind::kSigned, std::string_view(digits.data(), end - digits.data())};
  return *this;
}

void Fatal(std::string_view message, const Fields& fields) {
  Write(Level::kFatal, message, fields);
  Flush();
  std::fflush(nullptr);
  std::exit(1);
}

// ---- Test hooks -------------------------------------------------------------

struct CaptureForTesting::Buffer {
  mutable std::mutex mu;
  std::string text;  // guarded by mu
  std::function<void(std::string_view)> sink;
};

struct CaptureForTesting::Saved {
  std::shared_ptr<LineBatcher> batcher;
  Form form;
  Level threshold;
};

namespace {

class CaptureWriter final : public Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<CaptureForTesting::Buffer> buffer) : buffer_(std::move(buffer)) {}
  ::validator::Error Write(std::string_view lines) override;

 private:
  std::shared_ptr<CaptureForTesting::Buffer> buffer_;
};

}  // namespace

::validator::Error CaptureWriter::Write(std::string_view lines) {
  if (buffer_->sink) {
    // Lines that gathered while another was written come together.
    while (!lines.empty()) {
      const size_t end = std::min(lines.find('\n'), lines.size() - 1) + 1;
      buffer_->sink(lines.substr(0, end));
      lines.remove_prefix(end);
    }
  } else {
    std::lock_guard lock(buffer_->mu);
    buffer_->text += lines;
  }
  return {};
}

CaptureForTesting::CaptureForTesting(Level threshold, Form form)
    : CaptureForTesting(std::function<void(std::string_view)>(), threshold, form) {}

CaptureForTesting::CaptureForTesting(std::function<void(std::string_view line)> sink, Level threshold,
                                     Form form)
    : buffer_(std::make_shared<Buffer>()), saved_(std::make_unique<Saved>()) {
  buffer_->sink = std::move(sink);
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  saved_->batcher = std::exchange(logger.batcher, WriteThrough(std::make_unique<CaptureWriter>(buffer_)));
  saved_->form = std::exchange(logger.form, form);
  saved_->threshold = static_cast<Level>(logger.threshold.exchange(static_cast<int>(threshold)));
}

CaptureForTesting::~CaptureForTesting() {
  Retire(TheLogger().swap(std::move(saved_->batcher), saved_->form, saved_->threshold));
}

std::string CaptureForTesting::Text() const {
  std::lock_guard lock(buffer_->mu);
  return buffer_->text;
}

std::vector<std::string> CaptureForTesting::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void CaptureForTesting::Clear() {
  std::lock_guard lock(buffer_->mu);
  buffer_->text.clear();
}

void ResetForTesting() { Retire(TheLogger().swap(StderrBatcher(), Form::kText, Level::kInfo)); }

}  // namespace validator::log
