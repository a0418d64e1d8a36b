#pragma once
// Password obfuscation for the server file: a reversible scrambling of each
// password byte with a fixed key (exclusive or with the key's bytes in turn),
// written as lower-case hexadecimal. It keeps passwords from being read at a
// glance; it is not encryption. The key is the setting ObfuscationKey
// (config::Config::ObfuscationKey); it is never printed or logged.

#include <iostream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace validator::obfuscation {

// The obfuscated form of `password` under `key`: byte i is combined with key
// byte i mod key.size(), then written as two lower-case hexadecimal digits.
// REQUIRES: key is not empty (the decoded ObfuscationKey is always 36 bytes).
std::string ObfuscatePassword(std::string_view password, std::string_view key);

// The password back from its obfuscated form (upper- or lower-case digits).
// Not valid hexadecimal gives the empty password, as HexToString does.
std::string DeobfuscatePassword(std::string_view obfuscated, std::string_view key);

// Whether `text` is hexadecimal: an even number of digits 0-9, a-f, A-F.
bool IsHex(std::string_view text);

// The bytes that hexadecimal `text` spells; empty when it is not valid
// hexadecimal (odd length, or a character that is no hexadecimal digit).
std::string HexToString(std::string_view text);

// The server file as the commands read it.
struct ServerFile {
  config::ServerConfig servers;
  std::string path;  // where the list goes back; empty: the fixed path
  std::string text;  // the file as it was read (a YAML file only)
};

// Reads the server file with its loader, for the file in use to be rewritten
// wherever it was found (a YAML file; otherwise, and when there is no file,
// the list goes to the fixed path of config::WriteServerConfig). Without a
// file the list is the default one. A file that is there but holds no Servers
// list, or cannot be read or parsed, is an error that names its place
// (config::ServerListError): the commands then write nothing.
Result<ServerFile> ReadServerFile();

// The command `obfuscate`: every server of `file` with a Pass gets it
// replaced by its obfuscated form under `key`; one "[OK]" or "[ERR]" line per
// server goes to `out`; the server file is rewritten even when nothing
// changed. A server with a PassFile is left alone, with a "[SKIP]" line (so
// by Deobfuscate). In a YAML file only the password lines change, and the
// new value keeps the quoting of the one it replaces, so that deobfuscating
// gives the file back byte for byte; a value that a YAML reader would take
// for a number, a boolean or null when written plain never is.
Error Obfuscate(ServerFile file, std::string_view key, std::ostream& out = std::cout);

// The command `deobfuscate`: the reverse. A server whose ObfuscatedPass is not
// valid hexadecimal is left as it is, with an "[ERR]" line, rather than given
// an empty password.
Error Deobfuscate(ServerFile file, std::string_view key, std::ostream& out = std::cout);

}  // namespace validator::obfuscation
