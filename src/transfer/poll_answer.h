#pragma once
// Decoding of a poll answer record by record: one record that a server got
// wrong must not hide the others, poll after poll.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/records.h"
#include "util/result.h"

namespace validator::transfer {

// A record of the answer's list that was left out, and why.
struct SkippedRecord {
  std::size_t position = 0;           // in the answer's list, from 0
  std::optional<std::string> fileId;  // when the record shows one that can be read
  std::string reason;                 // "ill-formed UTF-8 in path", "no file_id"...

  bool operator==(const SkippedRecord&) const = default;
};

struct PollAnswer {
  ApiResponse response;  // the records that decoded, in their order
  std::vector<SkippedRecord> skipped;
};

// Decodes the body of a poll answer. Fails as a whole only when the body is
// not JSON or its frame (everything but the records) does not decode. A
// record is skipped when it does not decode, has no file_id, or its path
// holds a NUL byte (no file can be named by it).
Result<PollAnswer> DecodePollAnswer(std::string_view body);

}  // namespace validator::transfer
