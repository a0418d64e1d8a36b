#pragma once
// Decoding of a poll answer record by record (util/record_list.h).

#include <string_view>

#include "transfer/records.h"
#include "util/record_list.h"
#include "util/result.h"

namespace validator::transfer {

using PollAnswer = RecordList<ApiResponse>;

// Decodes the body of a poll answer. Fails as a whole only when the body is
// not JSON or its frame (everything but the records) does not decode. A
// record is skipped when it does not decode, has no file_id, its path holds
// a NUL byte (no file can be named by it), its size is negative, or its
// file_id is that of an earlier record.
Result<PollAnswer> DecodePollAnswer(std::string_view body);

}  // namespace validator::transfer
