#pragma once
// Decoding of an answer that carries a list of records, record by record: one
// record that a server got wrong must not hide the others, poll after poll.
// Both modes' poll answers are decoded this way.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/fields_json.h"
#include "util/json_lenient.h"
#include "util/result.h"

namespace validator {

// A record of the answer's list that was left out, and why.
struct SkippedRecord {
  std::size_t position = 0;           // in the answer's list, from 0
  std::optional<std::string> fileId;  // when the record shows one that can be read
  std::string reason;                 // "ill-formed UTF-8 in path", "no file_id"...

  bool operator==(const SkippedRecord&) const = default;
};

template <class Frame>
struct RecordList {
  Frame frame;  // the records that decoded are in it, in their order
  std::vector<SkippedRecord> skipped;
};

// Where the list stands in a frame: the JSON keys that lead to it, the
// frame's member that holds it, the key of a record's file id, and why a
// decoded record cannot be handed to a script (nullopt when it can).
template <class Frame, class Record>
struct ListShape {
  std::vector<std::string> path;
  std::function<std::vector<Record>&(Frame&)> records;
  std::string idKey;
  std::function<std::optional<std::string>(const Record&)> fault;
  // A record's file id, when a file may stand only once in an answer: a
  // later record with the id of an earlier one is skipped. None: not checked.
  std::function<std::string_view(const Record&)> id = {};
};

namespace record_list_detail {

// Whether some record of `records` repeats the id of an earlier one.
template <class Frame, class Record>
bool HasRepeatedId(const std::vector<Record>& records, const ListShape<Frame, Record>& shape) {
  if (!shape.id || records.size() < 2) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(records.size());
  for (const Record& r : records) {
    if (!seen.insert(shape.id(r)).second) return true;
  }
  return false;
}

}  // namespace record_list_detail

// Decodes `body`. Fails as a whole only when the body is not JSON or its
// frame (everything but the records) does not decode.
template <class Frame, class Record>
Result<RecordList<Frame>> DecodeRecordList(std::string_view body, const ListShape<Frame, Record>& shape) {
  // Straight into the records when the answer decodes without fault, as
  // almost every answer does; the full way below finds and reports faults.
  RecordList<Frame> direct;
  if (fields::DecodeJsonDirect(body, direct.frame)) {
    const std::vector<Record>& records = shape.records(direct.frame);
    if (std::none_of(records.begin(), records.end(), [&](const Record& r) { return shape.fault(r).has_value(); }) &&
        !record_list_detail::HasRepeatedId(records, shape)) {
      return direct;
    }
  }

  Result<nlohmann::json> parsed = ParseJsonMarkingIllFormedText(body);
  if (!parsed.ok()) return parsed.error();

  // The list is taken out of the frame and decoded one record at a time.
  nlohmann::json list;
  nlohmann::json* holder = &*parsed;
  for (std::size_t i = 0; i + 1 < shape.path.size() && holder != nullptr; ++i) {
    auto it = holder->is_object() ? holder->find(shape.path[i]) : holder->end();
    holder = (holder->is_object() && it != holder->end() && it->is_object()) ? &*it : nullptr;
  }
  if (holder != nullptr && holder->is_object()) {
    auto it = holder->find(shape.path.back());
    if (it != holder->end()) {
      list = std::move(*it);
      holder->erase(it);
    }
  }
  if (!list.is_null() && !list.is_array()) {
    std::string path;
    for (const std::string& key : shape.path) path += (path.empty() ? "" : ".") + key;
    return Error(fields::json_detail::TypeError(path, "array", list));
  }
  Result<Frame> frame = fields::FromJsonValue<Frame>(*parsed);
  if (!frame.ok()) return frame.error();

  RecordList<Frame> answer{std::move(*frame), {}};
  std::vector<Record>& records = shape.records(answer.frame);
  if (list.is_array()) records.reserve(list.size());
  std::unordered_map<std::string, std::size_t> positions;  // of the ids taken, with shape.id
  for (std::size_t i = 0; i < list.size(); ++i) {
    Result<Record> record = fields::FromJsonValue<Record>(list[i]);
    std::optional<std::string> fault = record.ok() ? shape.fault(*record) : record.error().Message();
    if (!fault && shape.id) {
      const auto [first, fresh] = positions.try_emplace(std::string(shape.id(*record)), i);
      if (!fresh) fault = "the same file id as the record at position " + std::to_string(first->second);
    }
    if (fault) {
      std::optional<std::string> id;
      if (list[i].is_object()) {
        auto it = list[i].find(shape.idKey);
        if (it != list[i].end() && it->is_string()) id = it->template get<std::string>();
        if (it != list[i].end() && it->is_number()) id = it->dump();
      }
      answer.skipped.push_back({i, std::move(id), std::move(*fault)});
      continue;
    }
    records.push_back(std::move(*record));
  }
  return answer;
}

}  // namespace validator
