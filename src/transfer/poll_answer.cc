#include "transfer/poll_answer.h"

#include <algorithm>
#include <utility>

#include "util/fields_json.h"
#include "util/json_lenient.h"

namespace validator::transfer {
namespace {

constexpr const char* kResultKey = "file_transfer_statistics_result";
constexpr const char* kListKey = "file_transfer_statistics";

std::optional<std::string> ReadableFileId(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("file_id");
  if (it == record.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// Why a decoded record cannot be handed to a script, or nothing when it can.
std::optional<std::string> Fault(const FileTransferStatistic& record) {
  if (record.FileId.empty()) return "no file_id";
  if (record.Path.find('\0') != std::string::npos) return "path holds a NUL byte";
  return std::nullopt;
}

std::optional<std::string> Fault(const Result<FileTransferStatistic>& record) {
  if (!record.ok()) return record.error().Message();
  return Fault(*record);
}

}  // namespace

Result<PollAnswer> DecodePollAnswer(std::string_view body) {
  // Straight into the records when the answer decodes without fault, as
  // almost every answer does; the full way below finds and reports faults.
  PollAnswer direct;
  if (fields::DecodeJsonDirect(body, direct.response)) {
    const auto& records = direct.response.FileTransferStatisticsResult.FileTransferStatistics;
    if (std::none_of(records.begin(), records.end(), [](const auto& r) { return Fault(r).has_value(); })) {
      return direct;
    }
  }

  Result<nlohmann::json> parsed = ParseJsonMarkingIllFormedText(body);
  if (!parsed.ok()) return parsed.error();

  // The list is taken out of the frame and decoded one record at a time.
  nlohmann::json list;
  if (parsed->is_object()) {
    auto result = parsed->find(kResultKey);
    if (result != parsed->end() && result->is_object()) {
      auto it = result->find(kListKey);
      if (it != result->end()) {
        list = std::move(*it);
        result->erase(it);
      }
    }
  }
  if (!list.is_null() && !list.is_array()) {
    return Error(fields::json_detail::TypeError(std::string(kResultKey) + "." + kListKey, "array", list));
  }
  Result<ApiResponse> frame = fields::FromJsonValue<ApiResponse>(*parsed);
  if (!frame.ok()) return frame.error();

  PollAnswer answer{std::move(*frame), {}};
  std::vector<FileTransferStatistic>& records = answer.response.FileTransferStatisticsResult.FileTransferStatistics;
  if (list.is_array()) records.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Result<FileTransferStatistic> record = fields::FromJsonValue<FileTransferStatistic>(list[i]);
    if (std::optional<std::string> fault = Fault(record)) {
      answer.skipped.push_back({i, ReadableFileId(list[i]), std::move(*fault)});
      continue;
    }
    records.push_back(std::move(*record));
  }
  return answer;
}

}  // namespace validator::transfer
