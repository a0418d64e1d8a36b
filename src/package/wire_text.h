#pragma once
// Text forms of the package server's records: the compact JSON that the
// server is sent and the value form that log lines show.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "util/fields.h"
#include "package/records.h"
#include "util/fields_json.h"

namespace validator::package {

// `value` as compact JSON with '<', '>' and '&' inside strings written as
// \u003c, \u003e and \u0026, so that the text is safe to embed in HTML.
// Invalid UTF-8 is replaced by U+FFFD rather than failing the encoding.
std::string CompactJson(const nlohmann::ordered_json& value);

// Compact JSON text with '<', '>' and '&' written as above; in such text they
// can only stand inside strings (keys included).
std::string HtmlSafeJson(std::string text);

// A described record as compact JSON (see above): written straight from the
// record, or through the JSON value when a text is not well-formed UTF-8.
template <fields::Described R>
std::string CompactJson(const R& record) {
  if (std::optional<std::string> direct = fields::EncodeJsonDirect(record)) return HtmlSafeJson(std::move(*direct));
  return CompactJson(fields::ToJsonValue(record));
}

// What a server's error record says, in words, the fields it left empty
// left out: "500 rejected: injected failure (request r-1)",
// "invalid_client: bad signature".
std::string ErrorRecordText(const DropwellError& error);
std::string ErrorRecordText(const DropwellAuthError& error);

// "&{invalid_client 0 some text}": the field values of a record in
// declaration order, separated by single blanks, as log lines print a
// record that is referred to.
template <fields::Described R>
std::string RecordValueText(const R& record) {
  return "&" + fields::ValuesText(record);
}

}  // namespace validator::package
