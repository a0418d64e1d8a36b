#pragma once
// Parsing JSON text from peers that may send strings which are not
// well-formed UTF-8. A strict parse fails the whole text on one such byte;
// this parse keeps the rest and marks each string that held one, so that the
// caller can refuse just the record it belongs to.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/result.h"

namespace validator {

// Parses `text` as JSON. A string value that holds bytes that are not
// well-formed UTF-8 comes back as a binary value instead of a string, which
// fields::Decode reports as "ill-formed UTF-8 in <field>". Keys with such
// bytes have them replaced by U+FFFD. Any other fault of the text fails the
// parse, with the parser's message.
Result<nlohmann::json> ParseJsonMarkingIllFormedText(std::string_view text);

// Whether `text` is JSON, as nlohmann::json::accept says; the usual answer is
// checked by the direct reader (util/json_text.h), which takes only what the
// parser accepts, without building anything.
bool IsJsonText(std::string_view text);

}  // namespace validator
