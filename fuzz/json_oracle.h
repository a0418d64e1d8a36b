#pragma once
// What every decoder of a described record (util/fields_json.h) must hold on
// any text, checked by the fuzz targets of the servers' answers:
//  - the direct decoder agrees with the full way: when it takes a text, the
//    full way takes it too and gives the same record;
//  - a decoded record encodes to text that decodes to the same record.
// A broken promise aborts, which libFuzzer reports with the input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/fields_json.h"

namespace validator::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class R>
void CheckRecordDecoding(std::string_view text) {
  R direct;
  const bool directTook = fields::DecodeJsonDirect(text, direct);
  nlohmann::json document;
  bool fullTook = false;
  R full;
  try {
    document = nlohmann::json::parse(text);
    Result<R> decoded = fields::FromJsonValue<R>(document);
    if (decoded.ok()) {
      full = std::move(decoded).value();
      fullTook = true;
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (directTook && !fullTook) Fail("the direct decoder took a text the full way refuses", text);
  if (directTook && fields::ToJsonValue(direct) != fields::ToJsonValue(full)) {
    Fail("the direct decoder and the full way disagree", fields::ToJsonValue(direct).dump() + " vs " +
                                                             fields::ToJsonValue(full).dump());
  }
  Result<R> result = fields::DecodeJson<R>(text);
  if (result.ok() != fullTook && !directTook) Fail("DecodeJson and the full way disagree", text);
  if (!result.ok()) return;
  const std::string encoded = fields::EncodeJson(result.value());
  Result<R> again = fields::DecodeJson<R>(encoded);
  if (!again.ok()) Fail("an encoded record does not decode", encoded);
  if (fields::ToJsonValue(again.value()) != fields::ToJsonValue(result.value())) {
    Fail("an encoded record decodes to another one", encoded);
  }
}

}  // namespace validator::fuzz
