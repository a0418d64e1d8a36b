/*
 * Lists the files awaiting processing, reports their results and reads package details, over HTTP.
 * Each of these calls builds its URL and body and goes through exchange, which adds the bearer
 * token, picks the client and repeats the request once after a 401. Exchange hands back other
 * statuses unjudged: the listing and the package read turn 400 and above into an error, while the
 * report sorts the answer into a ReportOutcome. The token source and the HTTP client are shared
 * between calls.
 */
#include "package/api.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.h"
#include "package/dropwell_http.h"
#include "package/wire_text.h"
#include "util/fields_json.h"
#include "util/json_lenient.h"

namespace validator::package {

// The status is compared exactly, so "Completed" with a capital is no outcome either.
std::optional<Response> ReportEntry(const DropwellFileTransferStatistic& record) {
  if (record.Status == "completed")
    return Response{record.FileId, std::string(kProcessingCompleted), record.Message};
  if (record.Status == "error") {
    return Response{record.FileId, std::string(kProcessingFailed), record.ErrorDescription};
  }
  return std::nullopt;
}

std::string EscapePathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // The byte must be unsigned before it is shifted: 0xC3 gives the digits 12 and 3, so "%C3",
    // while a negative char would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<DropwellError> GetDropwellError(std::string_view body) {
  return fields::DecodeJson<DropwellError>(body);
}

DropwellAPI::DropwellAPI(config::Config config, TokenSource& tokens)
    : config_(std::move(config)), tokens_(tokens), client_(GetNewDropwellHTTPClient()) {}

Result<http::Response> DropwellAPI::exchange(std::string_view method, const std::string& url, std::string body,
                                             std::stop_token cancel, std::chrono::milliseconds limit) const {
  if (Error bad = http::CheckUrl(url)) return bad;
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::move(body);
  req.cancel = std::move(cancel);
  // Assigns the whole header list at each call, so the second attempt replaces the refused token
  // instead of adding another Authorization header. The rest of the request, cancel included, is
  // reused as it is.
  auto send = [&](const APIToken& token) {
    req.headers = {{"Authorization", "Bearer " + token.AccessToken}, {"Content-Type", "application/json"}};
    // A shorter limit needs a client of its own, whose connection goes when
    // the exchange ends.
    if (limit < kExchangeTimeout) return GetNewDropwellHTTPClient(limit)->Do(req);
    return client_->Do(req);
  };
  Result<std::shared_ptr<const APIToken>> token = tokens_.Token(config_);
  if (!token.ok()) return token.error();
  Result<http::Response> res = send(**token);
  // An answer with any other status, even 500, counts as a success here; the callers check the
  // status themselves.
  if (!res.ok() || res->status != 401) return res;
  // The server no longer knows the token (it forgot its tokens in a
  // restart, say): a new one, and the call once more.
  tokens_.Refused(*token);
  // Refused has to come first, so that the source knows the old token is of no use before it is
  // asked again.
  Result<std::shared_ptr<const APIToken>> fresh = tokens_.Token(config_);
  if (!fresh.ok()) return fresh.error();
  // A second 401 is not tried again; it goes to the caller like any other status.
  return send(**fresh);
}

Result<Listing> DropwellAPI::PostFileProcessing(std::stop_token cancel) const {
  const int64_t limit = config_.FileQueueLimit != 0 ? config_.FileQueueLimit : kDefaultListingLimit;
  // The path begins with a slash, so DropwellURL must not end in one. With FileQueueLimit 0 the
  // query is "?limit=25".
  Result<http::Response> res = exchange(
      "POST", config_.DropwellURL + std::string(kFileProcessingPath) + "?limit=" + std::to_string(limit), "",
      std::move(cancel));
  if (!res.ok()) return res.error();
  // An error status is a failed listing, whatever its body says.
  if (res->status >= 400) return Error(res->StatusLine());
  return DecodeListing(res->body);
}

Result<Listing> DecodeListing(std::string_view body) {
  // Built once, on the first call, and shared by later ones. It tells DecodeRecordList where the
  // records are, where they go and which key names a record.
  static const ListShape<DropwellFileTransferStatisticsResult, DropwellFileTransferStatistic> kShape{
      {"files"},
      [](DropwellFileTransferStatisticsResult& r) -> std::vector<DropwellFileTransferStatistic>& {
        return r.DropwellFileTransferStatistics;
      },
      "id",
      [](const DropwellFileTransferStatistic& record) -> std::optional<std::string> {
        // The text returned is the reason the record is left out; nullopt keeps it.
        if (record.FileId.empty()) return "no id";
        return std::nullopt;
      },
  };
  return DecodeRecordList(body, kShape);
}

ReportOutcome DropwellAPI::PutFileProcessing(const std::vector<Response>& entries, std::stop_token cancel) const {
  const std::string body = CompactJson(FileWrapper{entries});
  // The level is checked first so that the body is not copied into a message nobody will see.
  if (log::Enabled(log::Level::kDebug)) log::Debug("Buffered Bytes Sent: " + body);
  ReportOutcome outcome;
  Result<http::Response> res = exchange("PUT", config_.DropwellURL + std::string(kFileProcessingPath), body, std::move(cancel));
  if (!res.ok()) {
    // The status stays 0, which is how the caller sees that there was no answer.
    outcome.error = res.error();
    return outcome;
  }
  if (log::Enabled(log::Level::kDebug)) log::Debug("Response Body " + res->body);
  outcome.status = res->status;
  outcome.body = std::move(res->body);
  if (outcome.status == 200 || outcome.status == 207) {
    // The status stays 200 or 207 even when the body is not JSON, so acceptance needs both the
    // status and an empty error.
    if (!IsJsonText(outcome.body)) outcome.error = Error("the answer body is not JSON");
    return outcome;
  }
  Result<DropwellError> serverError = GetDropwellError(outcome.body);
  if (serverError.ok()) {
    // Here `error` stays empty although the report was not accepted: the caller must look at
    // serverError or the status as well.
    outcome.serverError = std::move(serverError).value();
  } else {
    outcome.error = serverError.error();
  }
  return outcome;
}

Result<PackageDetails> DropwellAPI::GetPackageDetails(std::string_view packageId,
                                                      std::chrono::milliseconds limit) const {
  // The id is escaped because it is joined to the path as text. The empty stop token means this
  // call cannot be cancelled, only bounded by `limit`.
  Result<http::Response> res = exchange(
      "GET", config_.DropwellURL + std::string(kPackagesPath) + EscapePathSegment(packageId), "", {}, limit);
  if (!res.ok()) return res.error();
  if (res->status >= 400) return Error(res->StatusLine());
  Result<PackageDetails> details = DecodePackageDetails(res->body);
  if (!details.ok()) log::Info(details.error().Message());
  return details;
}

}  // namespace validator::package
