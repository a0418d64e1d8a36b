#pragma once
// The shared logger. Every subsystem logs through these functions: a level, a
// message and optional named fields. Usable before Configure() runs, with the
// start-up settings: standard error, text form, threshold info.
//
// Thread-safe: a line is formatted in the caller's thread and handed whole to
// the destination's LineBatcher (line_batcher.h), so lines from different
// threads never interleave and a thread's lines keep their order. A file or
// a standard output that is not a terminal gets its lines in batches, at
// least every 100 ms; warnings and worse are written before Write returns;
// Flush, Reopen, Shutdown and Fatal write everything gathered. The threshold
// is read atomically on every call.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace validator::log {

enum class Level { kFatal = 0, kError, kWarning, kInfo, kDebug };

// "fatal", "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

// A field value. It keeps its kind so that the JSON form writes numbers and
// booleans as JSON numbers and booleans; the text form writes them bare.
class Value {
 public:
  enum class Kind { kString, kSigned, kUnsigned, kDouble, kBool };

  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  Value(const std::string& s) : kind_(Kind::kString), text_(s) {}  // NOLINT
  Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}  // NOLINT
  Value(bool b) : kind_(Kind::kBool), text_(b ? "true" : "false") {}  // NOLINT
  Value(double d) : kind_(Kind::kDouble), text_(fmt::format("{}", d)) {}  // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i)  // NOLINT
      : kind_(std::is_signed_v<I> ? Kind::kSigned : Kind::kUnsigned), text_(std::to_string(i)) {}
  Value(const ::validator::Error& e) : kind_(Kind::kString), text_(e.Message()) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The value in its plain text form (a number in decimal, a text as itself).
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

// A field as the formatting reads it: views of its name and value text.
struct FieldView {
  std::string_view name;
  Value::Kind kind;
  std::string_view text;
};

// The fields of a line written for every file: views of names and texts
// that outlive the Write call, with numbers kept as their decimal text
// inside, so that building and writing the line allocates nothing. Holds
// views into itself: neither copied nor moved.
class FieldList {
 public:
  static constexpr std::size_t kCapacity = 8;

  FieldList() = default;
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  // Past kCapacity a field is left out (the lines that use this have fewer).
  FieldList& Add(std::string_view name, std::string_view text);
  FieldList& Add(std::string_view name, int64_t number);

  std::span<const FieldView> View() const { return {fields_.data(), size_}; }

 private:
  std::array<FieldView, kCapacity> fields_{};
  std::array<std::array<char, 24>, kCapacity> numbers_{};
  std::size_t size_ = 0;
};

// How a line looks: text (time="..." level=info msg="..." A=1), JSON (one
// object per line), or coloured for a terminal (standard output on a tty).
enum class Form { kText, kJson, kTerminal };

// The standard stream that the file name "-" stands for. Commands whose
// standard output is their product (a completion script, the version) log to
// standard error so that the product can be redirected to a file whole.
enum class Console { kStandardOutput, kStandardError };

// Where lines go and how they look. Built by config::ConfigureLogging from the
// main configuration.
struct Settings {
  std::string filename = "-";  // "-" (exactly) is the console stream, anything else a file path
  Console console = Console::kStandardOutput;
  bool debug = false;          // threshold debug instead of info
  bool enableRotation = false;
  int64_t maxSizeMB = 100;     // 0 means 100
  int64_t maxFilesRetained = 10;  // 0 keeps all
  int64_t maxAgeDays = 60;        // 0 keeps them regardless of age
  bool compress = true;
  bool useLocalTime = true;
  std::string format = "text";  // "json" (exactly) for JSON lines, anything else text
};

// Points the shared logger at the destination of `settings`:
//   - filename exactly "-": the console stream, standard output unless
//     settings.console says standard error (coloured terminal form when it is
//     a terminal, unless JSON is asked for);
//   - enableRotation: a RotatingFileWriter (rotating_file_writer.h) for
//     filename, which opens nothing until the first line;
//   - else the plain file, opened for appending and created with mode 0660
//     (less the umask).
// Sets the threshold (debug when settings.debug, else info) and the form
// (JSON when settings.format is exactly "json", else text). When a plain log
// file cannot be opened the error is returned and nothing changes.
::validator::Error Configure(const Settings& settings);

// Finishes with the configured destination: waits for the rotating writer's
// compression and clean-up in hand, closes the file, and sends later lines
// to standard error. Runs by itself at process exit (std::exit, Fatal, return
// from main) once Configure has been called; calling it earlier is harmless.
void Shutdown();

// Writes every line logged or printed so far (the log and PrintLine's
// standard output) before it returns. For a process about to end without
// running its exit handlers.
void Flush();

// Flushes, then lets go of the log file and opens it again by its name (for
// a reload signal after an operator moved the file away). Standard output
// and standard error have nothing to reopen. On failure the error is
// returned and the old file stays in use.
::validator::Error Reopen();

// One line of a command's own output (without its '\n') on standard output,
// batched with the log's lines when the log goes there too, so that the two
// keep their order. Written at once on a terminal; otherwise in batches, and
// all of it by Flush and at exit.
void PrintLine(std::string_view line);

// A line of a run's own output (the "Status: ..." verdict lines): as
// PrintLine, except that while the log is written as JSON it becomes a JSON
// record of level info ({"level":"info","msg":"Status: ok","time":"..."}), so
// that every line a run writes to standard output parses as JSON.
void PrintRecord(std::string_view line);

// Whether a line at `level` would be written.
bool Enabled(Level level);

// Writes one line (if `level` passes the threshold). A fatal line is written
// and then the process ends with status 1.
void Write(Level level, std::string_view message, const Fields& fields = {});
void Write(Level level, std::string_view message, const FieldList& fields);

inline void Debug(std::string_view message, const Fields& fields = {}) {
  Write(Level::kDebug, message, fields);
}
inline void Info(std::string_view message, const Fields& fields = {}) {
  Write(Level::kInfo, message, fields);
}
inline void Warning(std::string_view message, const Fields& fields = {}) {
  Write(Level::kWarning, message, fields);
}
inline void Error(std::string_view message, const Fields& fields = {}) {
  Write(Level::kError, message, fields);
}
[[noreturn]] void Fatal(std::string_view message, const Fields& fields = {});

// fmt-style variants: log::Debugf("Lua worker {} starting", id). The message
// is only formatted when the level passes the threshold.
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warningf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kWarning)) Write(Level::kWarning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kError)) Write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// ---- Test hooks -----------------------------------------------------------

// While alive, every line goes to memory (or to `sink`) instead of the
// configured destination, in `form` and with `threshold`; the destination,
// form and threshold in force before come back on destruction. Captures nest
// like a stack. Lines are whole and end with '\n'. Fatal still ends the
// process (use EXPECT_EXIT for it).
//
//   log::CaptureForTesting capture;               // debug and up, text form
//   worker.Start();
//   EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Lua worker 1 starting\""));
//
//   log::CaptureForTesting json(log::Level::kInfo, log::Form::kJson);
//   ... nlohmann::json::parse(json.Lines().at(0)) ...
class CaptureForTesting {
 public:
  explicit CaptureForTesting(Level threshold = Level::kDebug, Form form = Form::kText);
  // `sink` gets each line, one call at a time; it must not log itself.
  explicit CaptureForTesting(std::function<void(std::string_view line)> sink, Level threshold = Level::kDebug,
                             Form form = Form::kText);
  ~CaptureForTesting();
  CaptureForTesting(const CaptureForTesting&) = delete;
  CaptureForTesting& operator=(const CaptureForTesting&) = delete;

  std::string Text() const;                // all lines captured so far
  std::vector<std::string> Lines() const;  // each line without its '\n'
  void Clear();

  struct Buffer;  // shared with the capturing destination; opaque

 private:
  struct Saved;
  std::shared_ptr<Buffer> buffer_;
  std::unique_ptr<Saved> saved_;
};

// Back to the start-up settings (standard error, text, info), closing any
// configured destination. For tests that call Configure.
void ResetForTesting();

}  // namespace validator::log
