#pragma once
// The file record of transfer-server mode and the envelopes that carry it to
// and from a transfer server. Their JSON form is the servers' wire format
// (util/fields_json.h codes it from the descriptions below); their field names
// are the keys that scripts see.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "util/fields.h"

namespace validator::transfer {

// One file that a transfer server holds back for validation, and the verdict
// sent back for it. A plain value: queues carry copies.
struct FileTransferStatistic {
  int64_t BytesContiguous = 0;
  int64_t ByteLost = 0;
  int64_t BytesWritten = 0;
  int64_t BytesProcessed = 0;
  int64_t Elapsed = 0;
  int64_t ErrorCode = 0;
  std::string FileId;
  int64_t LocalId = 0;
  bool NewFile = false;
  std::string Path;
  std::string SessionUuid;
  int64_t Size = 0;
  int64_t StartOffset = 0;
  std::string Status;
  std::string ErrorDescription;
  // Position of the offering server in the configured list, and its name.
  // Set by the client after decoding; never on the wire.
  int64_t ServerId = 0;
  std::string ServerName;

  bool operator==(const FileTransferStatistic&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using fields::Omit;
    using R = FileTransferStatistic;
    return std::tuple{
        Field{"BytesContiguous", &R::BytesContiguous, "bytes_contiguous", Omit::kWhenEmpty},
        Field{"ByteLost", &R::ByteLost, "bytes_lost", Omit::kWhenEmpty},
        Field{"BytesWritten", &R::BytesWritten, "bytes_written", Omit::kWhenEmpty},
        Field{"BytesProcessed", &R::BytesProcessed, "bytes_processed", Omit::kNever},
        Field{"Elapsed", &R::Elapsed, "elapsed", Omit::kWhenEmpty},
        Field{"ErrorCode", &R::ErrorCode, "error_code", Omit::kWhenEmpty},
        Field{"FileId", &R::FileId, "file_id", Omit::kWhenEmpty},
        Field{"LocalId", &R::LocalId, "local_id", Omit::kWhenEmpty},
        Field{"NewFile", &R::NewFile, "new_file", Omit::kWhenEmpty},
        Field{"Path", &R::Path, "path", Omit::kWhenEmpty},
        Field{"SessionUuid", &R::SessionUuid, "session_uuid", Omit::kWhenEmpty},
        Field{"Size", &R::Size, "size", Omit::kWhenEmpty},
        Field{"StartOffset", &R::StartOffset, "start_offset", Omit::kWhenEmpty},
        Field{"Status", &R::Status, "status", Omit::kWhenEmpty},
        Field{"ErrorDescription", &R::ErrorDescription, "error_description", Omit::kWhenEmpty},
        Field{"ServerId", &R::ServerId, ""},
        Field{"ServerName", &R::ServerName, ""},
    };
  }
};

struct Validation {
  std::string ValidatorId;

  bool operator==(const Validation&) const = default;

  static constexpr auto Fields() {
    return std::tuple{fields::Field{"ValidatorId", &Validation::ValidatorId, "validator_id"}};
  }
};

// The selection of a poll request. Every field is left out when empty; the
// poll sets only FileStatuses, MaxFileEndDate and MaxResults.
struct FileTransferFilter {
  std::vector<std::string> SessionUuids;
  std::vector<std::string> SessionStatuses;
  std::vector<std::string> ServerAddresses;
  std::vector<std::string> ClientAddresses;
  std::vector<std::string> Cookies;
  std::string CookieFilter;
  std::vector<std::string> TransferIds;
  std::string Direction;
  std::string MinSessionStartDate;
  std::string MaxSessionStartDate;
  std::string MinSessionEndDate;
  std::string MaxSessionEndDate;
  std::vector<std::string> PrivateKeys;
  bool LastSessionOnly = false;
  std::vector<std::string> Users;
  int64_t LocalIds = 0;  // one number, not a list
  std::vector<std::string> FileStatuses;
  std::vector<std::string> Filepaths;
  std::string FilesnameFilter;
  std::string MinFileStartDate;
  std::string MaxFileStartDate;
  std::string MinFileEndDate;
  std::string MaxFileEndDate;
  int64_t MaxResults = 0;
  std::string IterationToken;

  bool operator==(const FileTransferFilter&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    constexpr auto kE = fields::Omit::kWhenEmpty;
    using R = FileTransferFilter;
    return std::tuple{
        Field{"SessionUuids", &R::SessionUuids, "session_uuids", kE},
        Field{"SessionStatuses", &R::SessionStatuses, "session_statuses", kE},
        Field{"ServerAddresses", &R::ServerAddresses, "server_addresses", kE},
        Field{"ClientAddresses", &R::ClientAddresses, "client_addresses", kE},
        Field{"Cookies", &R::Cookies, "cookies", kE},
        Field{"CookieFilter", &R::CookieFilter, "cookie_filter", kE},
        Field{"TransferIds", &R::TransferIds, "transfer_ids", kE},
        Field{"Direction", &R::Direction, "direction", kE},
        Field{"MinSessionStartDate", &R::MinSessionStartDate, "min_session_start_date", kE},
        Field{"MaxSessionStartDate", &R::MaxSessionStartDate, "max_session_start_date", kE},
        Field{"MinSessionEndDate", &R::MinSessionEndDate, "min_session_end_date", kE},
        Field{"MaxSessionEndDate", &R::MaxSessionEndDate, "max_session_end_date", kE},
        Field{"PrivateKeys", &R::PrivateKeys, "private_keys", kE},
        Field{"LastSessionOnly", &R::LastSessionOnly, "last_session_only", kE},
        Field{"Users", &R::Users, "users", kE},
        Field{"LocalIds", &R::LocalIds, "local_ids", kE},
        Field{"FileStatuses", &R::FileStatuses, "file_statuses", kE},
        Field{"Filepaths", &R::Filepaths, "filepaths", kE},
        Field{"FilesnameFilter", &R::FilesnameFilter, "filename_filter", kE},
        Field{"MinFileStartDate", &R::MinFileStartDate, "min_file_start_date", kE},
        Field{"MaxFileStartDate", &R::MaxFileStartDate, "max_file_start_date", kE},
        Field{"MinFileEndDate", &R::MinFileEndDate, "min_file_end_date", kE},
        Field{"MaxFileEndDate", &R::MaxFileEndDate, "max_file_end_date", kE},
        Field{"MaxResults", &R::MaxResults, "max_results", kE},
        Field{"IterationToken", &R::IterationToken, "iteration_token", kE},
    };
  }
};

// The body of a poll request.
struct ApiFilter {
  transfer::Validation Validation;
  transfer::FileTransferFilter FileTransferFilter;

  bool operator==(const ApiFilter&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{
        Field{"Validation", &ApiFilter::Validation, "validation"},
        Field{"FileTransferFilter", &ApiFilter::FileTransferFilter, "file_transfer_filter"},
    };
  }
};

struct FileTransferStatisticsResult {
  std::string IterationToken;
  int64_t RemainingResultCount = 0;
  int64_t ResultCount = 0;
  std::vector<FileTransferStatistic> FileTransferStatistics;

  bool operator==(const FileTransferStatisticsResult&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = FileTransferStatisticsResult;
    return std::tuple{
        Field{"IterationToken", &R::IterationToken, "iteration_token"},
        Field{"RemainingResultCount", &R::RemainingResultCount, "remaining_result_count"},
        Field{"ResultCount", &R::ResultCount, "result_count"},
        Field{"FileTransferStatistics", &R::FileTransferStatistics, "file_transfer_statistics"},
    };
  }
};

// The body of a poll answer.
struct ApiResponse {
  transfer::FileTransferStatisticsResult FileTransferStatisticsResult;

  bool operator==(const ApiResponse&) const = default;

  static constexpr auto Fields() {
    return std::tuple{fields::Field{"FileTransferStatisticsResult", &ApiResponse::FileTransferStatisticsResult,
                                    "file_transfer_statistics_result"}};
  }
};

// The body of a status update. Files is written as an array even when empty.
struct FileTransferStatistics {
  std::string ValidatorId;
  std::vector<FileTransferStatistic> Files;

  bool operator==(const FileTransferStatistics&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{
        Field{"ValidatorId", &FileTransferStatistics::ValidatorId, "validator_id"},
        Field{"Files", &FileTransferStatistics::Files, "files"},
    };
  }
};

}  // namespace validator::transfer
