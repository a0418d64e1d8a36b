#pragma once
// The site's validation script as the workers load it. The file is read and
// compiled once here, so that a script that does not compile is reported
// once, with its file name and line, rather than by every worker; and so that
// an unreadable file ends a run before any server is asked for files.
//
// A reload (SIGHUP) reads the file again, once it stopped changing
// (ReadSettledFile), and takes the new text only when it compiles; otherwise the old text stays in force and the reason is logged.
// Workers compare Generation() with the one they loaded before each file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.h"

namespace validator::script {

// The script's file is run as the body of this function, once per file. The
// line break keeps a last line that is a comment (with no line break of its
// own) from swallowing the closing "end"; line numbers stay the file's own.
inline constexpr std::string_view kMainPrefix = "function __main__() ";
inline constexpr std::string_view kMainSuffix = "\n end";

// "function __main__() " + text + "\n end".
std::string WrapScript(std::string_view text);

// Thread-safe: workers read it while a reload may replace the text.
class ScriptSource {
 public:
  // One version of the script: the wrapped text, and why it does not
  // compile (empty when it does).
  struct Version {
    uint64_t generation = 0;
    std::shared_ptr<const std::string> wrapped;
    std::string compileError;
  };

  // Reads `path` and compiles it. Fails when the file cannot be read. A
  // compile error is logged at error level and kept with the text: every
  // file then fails with it.
  static Result<std::shared_ptr<ScriptSource>> Open(const std::string& path);

  ~ScriptSource();
  ScriptSource(const ScriptSource&) = delete;
  ScriptSource& operator=(const ScriptSource&) = delete;

  const std::string& Path() const { return path_; }
  Version Current() const;
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Reads the file again. A text that compiles replaces the current one (a
  // new generation, logged at info level); one that does not, or a file
  // that cannot be read, leaves the current one in force (logged at error
  // level). Returns why the text was not replaced.
  Error Reload();

 private:
  explicit ScriptSource(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  mutable std::mutex mu_;
  Version current_;  // guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

// A script being written in place may be caught half written, and a
// truncated text can compile. A reload therefore reads the file until two
// reads kSettleWait apart agree, at most kSettleReads times after the first.
inline constexpr std::chrono::milliseconds kSettleWait{200};
inline constexpr int kSettleReads = 5;

// The file's text once two reads agree; an error when it never settled:
// "read PATH: the file kept changing while it was read; ...".
Result<std::string> ReadSettledFile(const std::string& path);

// Reloads every ScriptSource alive in the process (the reaction to SIGHUP).
void ReloadScripts();

// The error of compiling the script `text` as the workers run it, as the
// chunk "@<path>", if any, e.g. "/etc/validator/policy.lua:3: ')' expected
// near 'end'". The text is compiled alone first, so that a block left open
// is reported where the script itself ends ("'end' expected (to close 'if'
// at line 2) near '<eof>'") and not at the wrapper's closing line; then
// wrapped (WrapScript), for what only the wrapper makes wrong.
Error CompileError(std::string_view text, const std::string& path);

}  // namespace validator::script
