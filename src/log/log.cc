#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/format.h"
#include "log/rotating_file_writer.h"
#include "log/writer.h"

namespace validator::log {
namespace {

// The one process-wide logger. Never destroyed: worker threads may still log
// while the process exits, and a destroyed logger would be a use after free.
struct Logger {
  std::mutex mu;
  std::unique_ptr<Writer> writer;  // guarded by mu; never null
  Form form = Form::kText;         // guarded by mu
  std::atomic<int> threshold{static_cast<int>(Level::kInfo)};

  Logger() : writer(std::make_unique<StreamWriter>(stderr, "/dev/stderr")) {}

  // Installs a destination and returns the previous one, which the caller
  // destroys outside the lock (a rotating writer may wait for its
  // background work).
  std::unique_ptr<Writer> swap(std::unique_ptr<Writer> w, Form f, Level t) {
    std::lock_guard lock(mu);
    std::swap(writer, w);
    form = f;
    threshold.store(static_cast<int>(t));
    return w;
  }
};

Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

std::unique_ptr<Writer> StderrWriter() { return std::make_unique<StreamWriter>(stderr, "/dev/stderr"); }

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
  std::unique_ptr<Writer> writer;
  Form form = Form::kText;
  if (settings.filename == "-") {
    writer = std::make_unique<StreamWriter>(stdout, "/dev/stdout");
    if (::isatty(STDOUT_FILENO)) form = Form::kTerminal;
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

  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(ShutdownAtExit); });
  TheLogger().swap(std::move(writer), form, settings.debug ? Level::kDebug : Level::kInfo);
  return {};
}

void Shutdown() {
  Logger& logger = TheLogger();
  std::unique_ptr<Writer> old;
  {
    std::lock_guard lock(logger.mu);
    old = std::move(logger.writer);
    logger.writer = StderrWriter();
    if (logger.form == Form::kTerminal) logger.form = Form::kText;
  }
  old.reset();  // joins the rotating writer's background thread after its work
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= TheLogger().threshold.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  const std::string line = FormatLine(logger.form, now, level, message, fields);
  if (::validator::Error err = logger.writer->Write(line)) {
    // The line is lost; say so where an operator can still see it.
    std::fprintf(stderr, "Failed to write to log, %s\n", err.Message().c_str());
    std::fflush(stderr);
  }
}

void Fatal(std::string_view message, const Fields& fields) {
  Write(Level::kFatal, message, fields);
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
  std::unique_ptr<Writer> writer;
  Form form;
  Level threshold;
};

namespace {

class CaptureWriter final : public Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<CaptureForTesting::Buffer> buffer) : buffer_(std::move(buffer)) {}
  ::validator::Error Write(std::string_view line) override;

 private:
  std::shared_ptr<CaptureForTesting::Buffer> buffer_;
};

}  // namespace

::validator::Error CaptureWriter::Write(std::string_view line) {
  if (buffer_->sink) {
    buffer_->sink(line);
  } else {
    std::lock_guard lock(buffer_->mu);
    buffer_->text += line;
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
  saved_->writer = std::exchange(logger.writer, std::make_unique<CaptureWriter>(buffer_));
  saved_->form = std::exchange(logger.form, form);
  saved_->threshold = static_cast<Level>(logger.threshold.exchange(static_cast<int>(threshold)));
}

CaptureForTesting::~CaptureForTesting() {
  TheLogger().swap(std::move(saved_->writer), saved_->form, saved_->threshold);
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

void ResetForTesting() { TheLogger().swap(StderrWriter(), Form::kText, Level::kInfo); }

}  // namespace validator::log
