#include "package/api.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.h"
#include "package/dropwell_http.h"
#include "package/wire_text.h"
#include "util/fields_json.h"

namespace validator::package {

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
    : config_(std::move(config)), tokens_(tokens) {}

Result<http::Response> DropwellAPI::exchange(std::string_view method, const std::string& url,
                                             std::string body) const {
  if (Error bad = http::CheckUrl(url)) return bad;
  const std::shared_ptr<const APIToken> token = tokens_.Token(config_);
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token->AccessToken}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  // The client and its connection go when this call returns.
  return GetNewDropwellHTTPClient()->Do(req);
}

Result<DropwellFileTransferStatisticsResult> DropwellAPI::PostFileProcessing() const {
  const int64_t limit = config_.FileQueueLimit != 0 ? config_.FileQueueLimit : kDefaultListingLimit;
  Result<http::Response> res = exchange(
      "POST", config_.DropwellURL + std::string(kFileProcessingPath) + "?limit=" + std::to_string(limit), "");
  if (!res.ok()) return res.error();
  return fields::DecodeJson<DropwellFileTransferStatisticsResult>(res->body);
}

ReportOutcome DropwellAPI::PutFileProcessing(const std::vector<Response>& entries) const {
  const std::string body = CompactJson(FileWrapper{entries});
  if (log::Enabled(log::Level::kDebug)) log::Debug("Buffered Bytes Sent: " + body);
  ReportOutcome outcome;
  Result<http::Response> res = exchange("PUT", config_.DropwellURL + std::string(kFileProcessingPath), body);
  if (!res.ok()) {
    outcome.error = res.error();
    return outcome;
  }
  if (log::Enabled(log::Level::kDebug)) log::Debug("Response Body " + res->body);
  outcome.status = res->status;
  outcome.body = std::move(res->body);
  if (outcome.status == 200 || outcome.status == 207) {
    if (!nlohmann::json::accept(outcome.body)) outcome.error = Error("the answer body is not JSON");
    return outcome;
  }
  Result<DropwellError> serverError = GetDropwellError(outcome.body);
  if (serverError.ok()) {
    outcome.serverError = std::move(serverError).value();
  } else {
    outcome.error = serverError.error();
  }
  return outcome;
}

Result<PackageDetails> DropwellAPI::GetPackageDetails(std::string_view packageId) const {
  Result<http::Response> res =
      exchange("GET", config_.DropwellURL + std::string(kPackagesPath) + EscapePathSegment(packageId), "");
  if (!res.ok()) return res.error();
  Result<PackageDetails> details = DecodePackageDetails(res->body);
  if (!details.ok()) log::Info(details.error().Message());
  return details;
}

}  // namespace validator::package
