// The transfer servers' answers: the poll answer (decoded record by record,
// straight or through the lenient parse) and the update answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/json_oracle.h"
#include "transfer/poll_answer.h"
#include "transfer/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<transfer::PollAnswer> poll = transfer::DecodePollAnswer(body);
  if (poll.ok()) {
    // Every record handed on has a file id and a path without NUL.
    for (const auto& record : poll.value().frame.FileTransferStatisticsResult.FileTransferStatistics) {
      if (record.FileId.empty()) fuzz::Fail("a record without file_id was handed on", body);
      if (record.Path.find('\0') != std::string::npos) fuzz::Fail("a path with NUL was handed on", body);
    }
  }
  fuzz::CheckRecordDecoding<transfer::ApiResponse>(body);
  return 0;
}
