// The package server's answers: the listing (record by record), the token
// answer with its expiry text, the package details and the error bodies of
// the report and token calls.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "package/api.h"
#include "package/records.h"
#include "package/token_cache.h"
#include "script/package_details.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<package::Listing> listing = package::DecodeListing(body);
  if (listing.ok()) {
    for (const auto& record : listing.value().frame.DropwellFileTransferStatistics) {
      if (record.FileId.empty()) fuzz::Fail("a record without id was handed on", body);
    }
  }
  fuzz::CheckRecordDecoding<package::DropwellFileTransferStatisticsResult>(body);
  fuzz::CheckRecordDecoding<package::APIToken>(body);
  fuzz::CheckRecordDecoding<script::PackageDetails>(body);
  fuzz::CheckRecordDecoding<package::DropwellError>(body);
  fuzz::CheckRecordDecoding<package::DropwellAuthError>(body);
  if (Result<package::APIToken> token = fields::DecodeJson<package::APIToken>(body); token.ok()) {
    (void)package::ParseExpirationDate(token.value().ExpirationDate);
  }
  (void)package::ParseExpirationDate(body);
  (void)script::DecodePackageDetails(body);
  return 0;
}
