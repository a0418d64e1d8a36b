#pragma once
// What can be known about a configuration without asking any server: the
// files read, their keys, the values, the script, and what the chosen mode
// needs. `validator check` prints every finding; the start of a run
// (cli/start_up.h) logs the warnings and ends on the errors, so that a run
// never starts with what `check` calls an error.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/loader.h"

namespace validator::cli {

// Where the findings go. `where` is a place ("file:line", "file", an
// environment variable, "command line") or empty.
class Findings {
 public:
  virtual ~Findings() = default;
  // Something verified (a file read, the script compiled).
  virtual void Good(std::string_view where, std::string_view message) = 0;
  // Works, but probably not as meant or not safely.
  virtual void Warn(std::string_view where, std::string_view message) = 0;
  // A run would not work as configured.
  virtual void Fail(std::string_view where, std::string_view message) = 0;
};

// "file", "file:line" or "file:line:column" (a 0 is left out).
std::string At(std::string_view file, int line = 0, int column = 0);

// Where the effective value of `key` comes from: "file:line", the
// environment variable or "command line"; for a default, the file read
// (empty when there is none).
std::string PlaceOf(const config::Loader& loader, std::string_view key);

// Item `index` of the list `key`: its line when the list came from the file.
std::string PlaceOfItem(const config::Loader& loader, std::string_view key, std::size_t index);

// Where `key` can be set: "set LuaFilePath in /etc/validator.yaml, KEDRA_LUAFILEPATH or --luafile"
// (the flag only for keys that have one; "in validator.yaml (none was found)"
// when no file was read).
std::string SourcesOf(const config::Loader& loader, std::string_view key);

// How ReviewFile judges: for `check` every finding of the loader's that it
// calls an error is one, and a missing file is a warning; at the start of a
// run only a file that exists but cannot be read or parsed is an error
// (unknown and repeated keys, shadowed files are warnings), and a missing file
// is left to the caller, which says so at info level.
enum class FileReview { kCheck, kStartUp };

// The file read and everything its loader noticed on the way.
void ReviewFile(Findings& findings, const config::Loader& loader, std::string_view role,
                FileReview review = FileReview::kCheck);

// Decodes with every field's error reported; returns the fields that failed
// (they keep their defaults, which later reviews should not judge).
std::set<std::string> ReviewDecode(Findings& findings, const config::Loader& loader, config::Config& out);
std::set<std::string> ReviewDecode(Findings& findings, const config::Loader& loader, config::ServerConfig& out);

// The main file's values: bounds, metrics address, log format and file,
// ValidatorID, ObfuscationKey. `failed` as ReviewDecode returned it.
void ReviewSettings(Findings& findings, const config::Loader& loader, const config::Config& config,
                    const std::set<std::string>& failed);

// LuaFilePath is set, the file can be read and the script compiles, as the
// workers compile it (script::CompileError), without running any of it.
void ReviewScript(Findings& findings, const config::Loader& loader, const config::Config& config);

// Package-server mode: DropwellURL parses, DropwellAPIClientID is set, the key
// file is named and can be read. Returns the key file's text when it can.
struct PackageSettings {
  bool urlParses = false;
  std::optional<std::string> keyText;
};
PackageSettings ReviewPackageSettings(Findings& findings, const config::Loader& loader, const config::Config& config);

// Transfer-server mode: Insecure, Proxy and RootCertificatePaths.
void ReviewTransferSettings(Findings& findings, const config::Loader& loader, const config::Config& config);

// Transfer-server mode: a server at all, and each server's URL and
// credentials; a PassFile is read into the server's Pass, as a run reads it.
// Returns, by position, the servers worth asking.
std::vector<bool> ReviewTransferServers(Findings& findings, const config::Loader& serverLoader,
                                        std::vector<config::Server>& servers);

// "server 0 \"east\" (https://east:8443)".
std::string ServerLabel(std::size_t position, const config::Server& server);

}  // namespace validator::cli
