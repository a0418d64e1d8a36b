/*
 * Turns the raw body of a poll answer into records by giving the generic list decoder one static
 * shape: where the array sits, how to reach it once decoded, which records to refuse and which
 * value must be unique.
 */
#include "transfer/poll_answer.h"

namespace validator::transfer {

Result<PollAnswer> DecodePollAnswer(std::string_view body) {
  static const ListShape<ApiResponse, FileTransferStatistic> kShape{
      {"file_transfer_statistics_result", "file_transfer_statistics"},
      [](ApiResponse& r) -> std::vector<FileTransferStatistic>& {
        return r.FileTransferStatisticsResult.FileTransferStatistics;
      },
      "file_id",
      [](const FileTransferStatistic& record) -> std::optional<std::string> {
        // The first check that fails gives the reason; size 0 passes.
        if (record.FileId.empty()) return "no file_id";
        if (record.Path.find('\0') != std::string::npos) return "path holds a NUL byte";
        if (record.Size < 0) return "negative size " + std::to_string(record.Size);
        return std::nullopt;
      },
      [](const FileTransferStatistic& record) -> std::string_view { return record.FileId; },
  };
  return DecodeRecordList(body, kShape);
}

}  // namespace validator::transfer
