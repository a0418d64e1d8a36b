#pragma once
// The records that travel between the daemon and the package server: the
// file record of package-server mode (listing in, verdict out), the report
// body, and the token and error answers. Described once (util/fields.h);
// their JSON coding comes from util/fields_json.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "util/fields.h"

namespace validator::package {

// One package file that awaits processing, and the verdict for it. A plain
// value: queues carry copies. Two records are equal when every field is.
struct DropwellFileTransferStatistic {
  int64_t BytesContiguous = 0;
  int64_t ByteLost = 0;
  int64_t BytesWritten = 0;
  int64_t BytesProcessed = 0;
  int64_t Elapsed = 0;
  int64_t ErrorCode = 0;
  std::string FileId;
  std::string NodeId;
  std::string Path;
  std::string SessionUuid;
  int64_t Size = 0;
  int64_t StartOffset = 0;
  std::string Status;
  std::string Message;
  std::string UpdatedAt;
  std::string FileName;
  std::string ErrorDescription;
  std::string PackageId;
  std::string PackageUuid;

  bool operator==(const DropwellFileTransferStatistic&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = DropwellFileTransferStatistic;
    return std::tuple{
        Field{"BytesContiguous", &R::BytesContiguous, "bytes_contiguous"},
        Field{"ByteLost", &R::ByteLost, "bytes_lost"},
        Field{"BytesWritten", &R::BytesWritten, "bytes_written"},
        Field{"BytesProcessed", &R::BytesProcessed, "bytes_processed"},
        Field{"Elapsed", &R::Elapsed, "elapsed"},
        Field{"ErrorCode", &R::ErrorCode, "error_code"},
        Field{"FileId", &R::FileId, "id"},
        Field{"NodeId", &R::NodeId, "node_id"},
        Field{"Path", &R::Path, "path"},
        Field{"SessionUuid", &R::SessionUuid, "session_uuid"},
        Field{"Size", &R::Size, "size"},
        Field{"StartOffset", &R::StartOffset, "start_offset"},
        Field{"Status", &R::Status, "status"},
        Field{"Message", &R::Message, "message"},
        Field{"UpdatedAt", &R::UpdatedAt, "updated_at"},
        Field{"FileName", &R::FileName, "filename"},
        Field{"ErrorDescription", &R::ErrorDescription, "error_description"},
        Field{"PackageId", &R::PackageId, "package_id"},
        Field{"PackageUuid", &R::PackageUuid, "package_uuid"},
    };
  }
};

// The listing answer. The server's "limit" member is not read.
struct DropwellFileTransferStatisticsResult {
  int64_t TotalCount = 0;
  int64_t Offset = 0;
  std::vector<DropwellFileTransferStatistic> DropwellFileTransferStatistics;

  bool operator==(const DropwellFileTransferStatisticsResult&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = DropwellFileTransferStatisticsResult;
    return std::tuple{
        Field{"TotalCount", &R::TotalCount, "total_count"},
        Field{"Offset", &R::Offset, "offset"},
        Field{"DropwellFileTransferStatistics", &R::DropwellFileTransferStatistics, "files"},
    };
  }
};

// One entry of a report. All three members are always written.
struct Response {
  std::string FileId;
  std::string Status;
  std::string Message;

  bool operator==(const Response&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    return std::tuple{
        Field{"FileId", &Response::FileId, "id"},
        Field{"Status", &Response::Status, "status"},
        Field{"Message", &Response::Message, "message"},
    };
  }
};

// The report body.
struct FileWrapper {
  std::vector<Response> Files;

  bool operator==(const FileWrapper&) const = default;

  static constexpr auto Fields() { return std::tuple{fields::Field{"Files", &FileWrapper::Files, "files"}}; }
};

// The error answer of the report call.
struct DropwellError {
  std::string Status;
  std::string Code;
  std::string Message;
  std::string RequestID;

  bool operator==(const DropwellError&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = DropwellError;
    return std::tuple{
        Field{"Status", &R::Status, "status"},
        Field{"Code", &R::Code, "code"},
        Field{"Message", &R::Message, "message"},
        Field{"RequestID", &R::RequestID, "request_id"},
    };
  }
};

// The token endpoint's answer. TokenType is decoded but never consulted:
// requests always say "Bearer". AccessToken is a secret: never logged.
struct APIToken {
  std::string AccessToken;
  std::string TokenType;
  std::string ExpirationDate;

  bool operator==(const APIToken&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = APIToken;
    return std::tuple{
        Field{"AccessToken", &R::AccessToken, "access_token"},
        Field{"TokenType", &R::TokenType, "token_type"},
        Field{"ExpirationDate", &R::ExpirationDate, "expiration_date"},
    };
  }
};

// The token request body. Assertion is a secret: never logged (String()
// masks it).
struct APITokenRequest {
  std::string ClientID;
  std::string GrantType;
  std::string Assertion;

  // "APITokenRequest: [ client_id: c | grant_type: g | assertion: ***** ]".
  std::string String() const;

  bool operator==(const APITokenRequest&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = APITokenRequest;
    return std::tuple{
        Field{"ClientID", &R::ClientID, "client_id"},
        Field{"GrantType", &R::GrantType, "grant_type"},
        Field{"Assertion", &R::Assertion, "assertion"},
    };
  }
};

// The token endpoint's error answer.
struct DropwellAuthError {
  std::string Error;
  int64_t State = 0;
  std::string ErrorDescription;

  bool operator==(const DropwellAuthError&) const = default;

  static constexpr auto Fields() {
    using fields::Field;
    using R = DropwellAuthError;
    return std::tuple{
        Field{"Error", &R::Error, "error"},
        Field{"State", &R::State, "state"},
        Field{"ErrorDescription", &R::ErrorDescription, "error_description"},
    };
  }
};

}  // namespace validator::package
