/*
 * Pins the JSON form of the transfer records by running them through the generic encoder and
 * decoder and comparing exact text or whole values. Two builders supply a record with nothing left
 * at its default and a sparse verdict, which the tests reuse. Encoding tests compare strings, so
 * key names, key order and omission are checked at once; decoding tests cover ignored keys, nulls,
 * large integers and type errors.
 */
#include "transfer/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/fields_json.h"

namespace validator::transfer {
namespace {

// The numbers that go on the wire all differ, so two fields with swapped keys change the encoded
// text. A field added to the record needs a non-default value here, or an omit rule could hide it
// from the full-record case.
FileTransferStatistic FullRecord() {
  FileTransferStatistic r;
  r.BytesContiguous = 1;
  r.ByteLost = 2;
  r.BytesWritten = 3;
  r.BytesProcessed = 4;
  r.Elapsed = 5;
  r.ErrorCode = 53;
  r.FileId = "f-1";
  r.LocalId = 7;
  r.NewFile = true;
  r.Path = "/in/a b.txt";
  r.SessionUuid = "s-1";
  r.Size = 8;
  r.StartOffset = 9;
  r.Status = "error";
  r.ErrorDescription = "VALIDATION FAILED: virus found";
  r.ServerId = 3;
  r.ServerName = "east";
  return r;
}

// Sets the server fields although they must not show up: the expected texts hold no trace of them,
// either for a lone record or for one inside an update.
FileTransferStatistic OkVerdict() {
  FileTransferStatistic r;
  r.Status = "ok";
  r.BytesProcessed = 100;
  r.FileId = "f-1";
  r.SessionUuid = "s-1";
  r.ServerId = 2;
  r.ServerName = "never on the wire";
  return r;
}

// Zeros, false and empty strings are left out, except bytes_processed, which is written even at 0.
// Keys follow the order of Fields(), not that of the assignments: OkVerdict sets Status first, yet
// status comes last in the text.
TEST(FileTransferStatisticJsonTest, EncodesWithOmitRulesAndFieldOrder) {
  struct Case {
    const char* name;
    FileTransferStatistic record;
    const char* json;
  } cases[] = {
      {"zero record keeps only bytes_processed", {}, R"({"bytes_processed":0})"},
      {"ok verdict", OkVerdict(), R"({"bytes_processed":100,"file_id":"f-1","session_uuid":"s-1","status":"ok"})"},
      {"every field set, in declaration order", FullRecord(),
       R"({"bytes_contiguous":1,"bytes_lost":2,"bytes_written":3,"bytes_processed":4,"elapsed":5,)"
       R"("error_code":53,"file_id":"f-1","local_id":7,"new_file":true,"path":"/in/a b.txt",)"
       R"("session_uuid":"s-1","size":8,"start_offset":9,"status":"error",)"
       R"("error_description":"VALIDATION FAILED: virus found"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fields::EncodeJson(c.record), c.json) << c.name;
  }
}

TEST(FileTransferStatisticJsonTest, DecodesServerAnswers) {
  FileTransferStatistic full = FullRecord();
  // ServerId and ServerName have no key, so encoding loses them: the round trip gives 0 and an
  // empty name where FullRecord had 3 and "east".
  full.ServerId = 0;
  full.ServerName.clear();
  FileTransferStatistic sizeOnly;
  sizeOnly.Size = 12;
  FileTransferStatistic big;
  big.Size = 9007199254740993;  // 2^53 + 1 survives: integers are not read as doubles

  struct Case {
    const char* name;
    std::string json;
    FileTransferStatistic want;
  } cases[] = {
      {"round trip", fields::EncodeJson(FullRecord()), full},
      {"unknown keys and server keys are ignored",
       R"({"size":12,"server_id":5,"server_name":"x","ServerId":6,"extra":{"a":[1,2]}})", sizeOnly},
      {"null and absent keys are zero values",
       R"({"size":12,"path":null,"new_file":null,"bytes_processed":null})", sizeOnly},
      {"keys match exactly", R"({"size":12,"Path":"/x","SIZE":4})", sizeOnly},
      {"large integers stay exact", R"({"size":9007199254740993})", big},
      {"null body", "null", {}},
  };
  for (const auto& c : cases) {
    Result<FileTransferStatistic> got = fields::DecodeJson<FileTransferStatistic>(c.json);
    // An ASSERT rather than an EXPECT, because *got may be read only after a successful decode.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// With the plain decoder one bad record costs the whole answer: in the second body the good record
// "a" is lost to its neighbour's numeric new_file. Integers must be written as such and fit
// int64_t: 1.5 is refused, so is 1e3 though it equals 1000, and so is 18446744073709551615, which
// is 2^64 - 1. DecodePollAnswer skips such records instead.
TEST(ApiResponseJsonTest, WrongTypeAnywhereFailsTheWholeBody) {
  const char* bodies[] = {
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"size":"12"}]}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"file_id":"a"},{"new_file":1}]}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"size":1.5}]}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"size":1e3}]}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":[{"size":18446744073709551615}]}})",
      R"({"file_transfer_statistics_result":{"file_transfer_statistics":{"size":1}}})",
      R"({"file_transfer_statistics_result":{"result_count":"2"}})",
      R"({"file_transfer_statistics_result":[]})",
      R"([])",
      R"({"file_transfer_statistics_result":)",
      "",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(fields::DecodeJson<ApiResponse>(body).ok()) << body;
  }
}

TEST(ApiResponseJsonTest, DecodesAPollAnswer) {
  Result<ApiResponse> got = fields::DecodeJson<ApiResponse>(R"({
    "file_transfer_statistics_result": {
      "iteration_token": "tok", "remaining_result_count": 4, "result_count": 2, "unknown": true,
      "file_transfer_statistics": [
        {"file_id": "a", "path": "/in/a", "status": "to_be_validated", "server_id": 9},
        {"file_id": "b", "size": 10, "new_file": true}
      ]
    }
  })");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const FileTransferStatisticsResult& r = got->FileTransferStatisticsResult;
  EXPECT_EQ(r.IterationToken, "tok");
  EXPECT_EQ(r.RemainingResultCount, 4);
  EXPECT_EQ(r.ResultCount, 2);
  // Must stop the test on a wrong size, since the lines below index both records.
  ASSERT_EQ(r.FileTransferStatistics.size(), 2u);
  EXPECT_EQ(r.FileTransferStatistics[0].Path, "/in/a");
  // The answer carried server_id 9 for this record; the 0 shows that a server cannot set the
  // position itself.
  EXPECT_EQ(r.FileTransferStatistics[0].ServerId, 0);
  EXPECT_EQ(r.FileTransferStatistics[1].Size, 10);
  EXPECT_TRUE(r.FileTransferStatistics[1].NewFile);
}

TEST(EnvelopeJsonTest, Encodes) {
  ApiFilter poll;
  poll.FileTransferFilter.FileStatuses = {"to_be_validated"};
  poll.FileTransferFilter.MaxFileEndDate = "2024-01-19T18:10:52Z";
  // Copied before the id and the limit are set, so poll keeps both empty and shows the contrast:
  // an empty validator_id is still written, while a max_results of 0 vanishes.
  ApiFilter limited = poll;
  limited.Validation.ValidatorId = "host-1";
  limited.FileTransferFilter.MaxResults = 25;

  FileTransferStatistics noFiles;
  noFiles.ValidatorId = "host-1";
  FileTransferStatistics update = noFiles;
  update.Files = {OkVerdict()};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"poll without a limit and with an empty validator id", fields::EncodeJson(poll),
       R"({"validation":{"validator_id":""},"file_transfer_filter":{"file_statuses":["to_be_validated"],)"
       R"("max_file_end_date":"2024-01-19T18:10:52Z"}})"},
      {"poll with a limit", fields::EncodeJson(limited),
       R"({"validation":{"validator_id":"host-1"},"file_transfer_filter":{"file_statuses":["to_be_validated"],)"
       R"("max_file_end_date":"2024-01-19T18:10:52Z","max_results":25}})"},
      {"empty filter", fields::EncodeJson(ApiFilter{}),
       R"({"validation":{"validator_id":""},"file_transfer_filter":{}})"},
      {"update without files writes an empty array", fields::EncodeJson(noFiles),
       R"({"validator_id":"host-1","files":[]})"},
      {"update", fields::EncodeJson(update),
       R"({"validator_id":"host-1","files":[{"bytes_processed":100,"file_id":"f-1","session_uuid":"s-1",)"
       R"("status":"ok"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Encoding leaves out an empty field, so each one gets a value here. The strings are all different
// letters and the two numbers differ, so a key bound to the wrong field shows. The key
// filename_filter is spelled differently from its field, FilesnameFilter.
TEST(EnvelopeJsonTest, EveryFilterFieldHasItsKey) {
  FileTransferFilter f;
  f.SessionUuids = {"a"};
  f.SessionStatuses = {"b"};
  f.ServerAddresses = {"c"};
  f.ClientAddresses = {"d"};
  f.Cookies = {"e"};
  f.CookieFilter = "f";
  f.TransferIds = {"g"};
  f.Direction = "h";
  f.MinSessionStartDate = "i";
  f.MaxSessionStartDate = "j";
  f.MinSessionEndDate = "k";
  f.MaxSessionEndDate = "l";
  f.PrivateKeys = {"m"};
  f.LastSessionOnly = true;
  f.Users = {"n"};
  f.LocalIds = 1;
  f.FileStatuses = {"o"};
  f.Filepaths = {"p"};
  f.FilesnameFilter = "q";
  f.MinFileStartDate = "r";
  f.MaxFileStartDate = "s";
  f.MinFileEndDate = "t";
  f.MaxFileEndDate = "u";
  f.MaxResults = 2;
  f.IterationToken = "v";
  EXPECT_EQ(fields::EncodeJson(f),
            R"({"session_uuids":["a"],"session_statuses":["b"],"server_addresses":["c"],"client_addresses":["d"],)"
            R"("cookies":["e"],"cookie_filter":"f","transfer_ids":["g"],"direction":"h",)"
            R"("min_session_start_date":"i","max_session_start_date":"j","min_session_end_date":"k",)"
            R"("max_session_end_date":"l","private_keys":["m"],"last_session_only":true,"users":["n"],)"
            R"("local_ids":1,"file_statuses":["o"],"filepaths":["p"],"filename_filter":"q",)"
            R"("min_file_start_date":"r","max_file_start_date":"s","min_file_end_date":"t",)"
            R"("max_file_end_date":"u","max_results":2,"iteration_token":"v"})");
  // Decoding the same text must restore the whole filter, which checks that lists, flags and
  // single values are read back as they were written.
  Result<FileTransferFilter> back = fields::DecodeJson<FileTransferFilter>(fields::EncodeJson(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
}

}  // namespace
}  // namespace validator::transfer
