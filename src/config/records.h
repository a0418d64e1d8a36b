#pragma once
// Conversions between the configuration records and configuration values,
// derived from one table of fields per record (records.cc): the loader's
// defaults, the lenient decoding and the server file's YAML text all come
// from the same description.

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace validator::config {

// A map from each field's name to its value, e.g. {Debug: "false", ...}.
// Fields marked omit-when-empty are left out when empty.
YAML::Node EncodeRecord(const Config& config);
YAML::Node EncodeRecord(const ServerConfig& servers);

// One field that could not be decoded.
struct FieldError {
  std::string field;    // "MaxRoutines", "Servers[1].ID"
  std::string message;  // "cannot parse 'seven' as int"
  int line = 0;         // of the value in its file; 0 when it came from elsewhere
};

// Fills `out` from a map of settings. Field names match keys without regard
// to case; fields without a key keep their value; keys without a field are
// ignored. Every field that fails is named in the error, joined by "; "
// ("decoding 'MaxRoutines': cannot parse 'seven' as int"), and listed in
// `errors` when it is given.
Error DecodeRecord(const YAML::Node& settings, Config& out, std::vector<FieldError>* errors = nullptr);
Error DecodeRecord(const YAML::Node& settings, ServerConfig& out, std::vector<FieldError>* errors = nullptr);

// The keys of a server entry: the fields of Server, in order.
std::vector<std::string> ServerKeys();

// A text as a YAML scalar: plain where YAML allows it and reads it back as the
// same text, otherwise double-quoted with escapes (the empty text is "").
std::string YamlScalar(std::string_view text);

}  // namespace validator::config
