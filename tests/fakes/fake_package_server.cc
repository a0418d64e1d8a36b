/*
 * Serves a small package service over HTTP for tests: a client trades a signed JWT assertion for a
 * bearer token, lists files, reports verdicts on them and looks up packages. API requests enter
 * through serve(), which takes mu_, counts the request, draws an injected fault if one is due, and
 * then passes control to the handler for that endpoint. Files sit in files_ in the order added,
 * with byId_ giving the position of an id; listings lease slots out and reports mark them judged.
 * Methods ending in Locked expect mu_ to be held already, while the public ones take it
 * themselves. Files and packages have to be added before a client can see them, and before a saved
 * state that names them is loaded.
 */
#include "fakes/fake_package_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

namespace validator::fakes {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Each character adds 6 bits to acc, and a byte is taken from the top of the unread bits once 8
// are there. For "QUI" (16, 20, 8), 12 bits give 1044 >> 4 = 65, 'A', leaving 4; the third
// character makes 10 bits and gives 'B', leaving 2, which are dropped. Old bits shifted out of acc
// are already used, so its overflow does no harm. Empty input gives an empty string, not nullopt.
std::optional<std::string> Base64UrlDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;  // padding and the standard alphabet are not base64url
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Checks an RSA signature with SHA-256 over input. A PEM that does not parse leaves key null and
// the result is false, the same as for a wrong signature.
bool VerifyRs256(const std::string& publicKeyPem, std::string_view input, std::string_view signature) {
  // The BIO reads straight from publicKeyPem without copying it, so the string has to outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // OpenSSL reports failure as 0 or as a negative number, so success is tested as exactly 1, here
  // and below.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

// "2024-01-18T16:46:52.000Z".
std::string ExpirationText(SystemClock::time_point t) {
  // The count is split into whole seconds for strftime, which knows no fractions, and a remainder
  // for the suffix: 1705596412007 ms gives 1705596412 s and 7, printed as
  // "2024-01-18T16:46:52.007Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // gmtime_r fills the caller's struct; gmtime would share one static buffer between server
  // threads.
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// The token endpoint answers in the OAuth error form, the others in the service's own form, where
// the status is text ("404") and not a number.
json ErrorRecord(DropwellEndpoint endpoint, int status, const std::string& message) {
  if (endpoint == DropwellEndpoint::kToken) {
    return json{{"error", "invalid_client"}, {"state", 0}, {"error_description", message}};
  }
  return json{
      {"status", std::to_string(status)}, {"code", "rejected"}, {"message", message}, {"request_id", "r-1"}};
}

// The tail of package_uuid comes from the length of the package id modulo 10: "demo-package" has
// 12 characters and ends in 000000000002. Ids of equal length thus share a UUID, so tell packages
// apart by package_id.
json ListingRecord(const PackageFile& f) {
  return json{{"id", f.id},
              {"node_id", "node-1"},
              {"path", f.path},
              {"session_uuid", f.sessionUuid},
              {"size", f.size},
              {"bytes_written", f.size},
              {"status", "to_be_processed"},
              {"updated_at", "2024-01-18T16:47:03.000Z"},
              {"filename", f.fileName},
              {"package_id", f.packageId},
              {"package_uuid", "00000000-0000-4000-8000-" + fmt::format("{:0>12}", f.packageId.size() % 10)}};
}

// The total is whatever the caller passes and is not checked against the files added. The
// recipients need json::array so that the braces make a list holding one object.
json SamplePackage(const std::string& id, std::size_t files) {
  return json{
      {"id", id},
      {"title", "Package " + id},
      {"state", "transient_file_processing_needed"},
      {"total_files", files},
      {"sender", {{"id", "2"}, {"name", "sender@example.com"}, {"email", "sender@example.com"}}},
      {"metadata", {{"Purpose", "demo"}}},
      {"recipients", json::array({{{"recipient_type", "user"}, {"id", "3"}, {"email", "r@example.com"}}})},
      {"ear_enabled", false},
      {"file_processing_status", "to_be_processed"}};
}

}  // namespace

// A fault name is matched together with the presence of its number: "json", "html", "empty" and
// "slow" need one, the others must have none. Thus "html" alone and "reset" with a number both
// give nullopt.
std::optional<DropwellFault> ParseDropwellFault(const std::string& text) {
  std::optional<FaultText> f = SplitFault(text);
  if (!f) return std::nullopt;
  if (!f->number) {
    if (f->name == "notoken") return DropwellFault::NoToken();
    if (f->name == "wrongtypes") return DropwellFault::WrongTypes();
    if (f->name == "silent") return DropwellFault::Silent();
    if (f->name == "badrecord") return DropwellFault::BadRecord();
    if (f->name == "reset") return DropwellFault::Reset();
  } else {
    if (f->name == "json") return DropwellFault::Json(*f->number);
    if (f->name == "html") return DropwellFault::Html(*f->number);
    if (f->name == "empty") return DropwellFault::Empty(*f->number);
    if (f->name == "slow") return DropwellFault::Slow(std::chrono::milliseconds(*f->number));
  }
  return std::nullopt;
}

// The base class is built first and reads options before it is moved from. tokenLifetime_ reads
// the member options_, not the emptied parameter, so options_ has to stay declared ahead of it in
// the class.
FakePackageServer::FakePackageServer(FakePackageServerOptions options)
    : FakeServer({options.host, options.port, std::nullopt, options.threads}, "fake package server"),
      options_(std::move(options)),
      tokenLifetime_(options_.tokenLifetime) {}

void FakePackageServer::route(httplib::Server& server) {
  // Ping bypasses serve(): it takes no lock, changes no counter and draws no fault, so it still
  // answers while other endpoints are set to fail.
  server.Get(kDropwellPingPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  // The inner lambda copies this and endpoint, since the handlers are called long after route()
  // has returned.
  const auto on = [this](DropwellEndpoint endpoint) {
    return [this, endpoint](const httplib::Request& req, httplib::Response& res) { serve(endpoint, req, res); };
  };
  server.Post(kDropwellTokenPath, on(DropwellEndpoint::kToken));
  server.Post(kDropwellFilesPath, on(DropwellEndpoint::kListing));
  server.Put(kDropwellFilesPath, on(DropwellEndpoint::kReport));
  // httplib reads the path as a regular expression; the group lets any package id through, and
  // packageLocked cuts the id out of the path itself.
  server.Get(std::string(kDropwellPackagesPath) + "(.*)", on(DropwellEndpoint::kPackage));
}

namespace {

// The counters of /debug/status and of a saved state.
constexpr CounterTable<FakePackageServer::Stats> kPackageCounters[] = {
    {"files", &FakePackageServer::Stats::files},
    {"judged", &FakePackageServer::Stats::judged},
    {"token_requests", &FakePackageServer::Stats::tokenRequests},
    {"tokens_issued", &FakePackageServer::Stats::tokensIssued},
    {"listings", &FakePackageServer::Stats::listings},
    {"files_handed_out", &FakePackageServer::Stats::filesHandedOut},
    {"reports", &FakePackageServer::Stats::reports},
    {"reports_accepted", &FakePackageServer::Stats::reportsAccepted},
    {"verdicts_received", &FakePackageServer::Stats::verdictsReceived},
    {"largest_batch", &FakePackageServer::Stats::largestBatch},
    {"too_large", &FakePackageServer::Stats::tooLarge},
    {"verdicts_after_final", &FakePackageServer::Stats::verdictsAfterFinal},
    {"package_requests", &FakePackageServer::Stats::packageRequests},
    {"unauthorized", &FakePackageServer::Stats::unauthorized},
    {"faults_served", &FakePackageServer::Stats::faultsServed},
};

}  // namespace

json FakePackageServer::statusLocked() const {
  json out = CountersJson(stats_, kPackageCounters);
  // With no files at all, 0 == 0 makes this true.
  out["all_judged"] = stats_.files == stats_.judged;
  return out;
}

bool FakePackageServer::switchFaultLocked(const std::string& endpoint, const std::string& text) {
  static const std::map<std::string, DropwellEndpoint> kEndpoints = {{"token", DropwellEndpoint::kToken},
                                                                     {"listing", DropwellEndpoint::kListing},
                                                                     {"report", DropwellEndpoint::kReport},
                                                                     {"package", DropwellEndpoint::kPackage}};
  // Both the fault text and the endpoint name are checked before faults_ is touched, so a bad
  // request leaves the present faults as they were.
  std::optional<DropwellFault> fault = ParseDropwellFault(text);
  auto it = kEndpoints.find(endpoint);
  if (!fault || it == kEndpoints.end()) return false;
  faults_.Set(it->second, *fault, -1);
  return true;
}

void FakePackageServer::addLocked(PackageFile file) {
  // The size before push_back is the index of the new slot, and the id has to be read before file
  // is moved away. Ids must be unique: a second file with the same id takes over the byId_ entry,
  // and verdicts can then no longer reach the first slot.
  byId_[file.id] = files_.size();
  Slot slot;
  slot.file = std::move(file);
  files_.push_back(std::move(slot));
  ++stats_.files;
}

// Adds no package record, so the file's packageId is answered with 404 unless AddPackage or one of
// the other Add methods has supplied it.
void FakePackageServer::AddFile(PackageFile file) {
  std::lock_guard<std::mutex> lock(mu_);
  addLocked(std::move(file));
}

Result<std::size_t> FakePackageServer::AddDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  // The directory is read before the lock is taken, so a slow or failing read neither holds up
  // requests nor leaves files half added.
  Result<std::vector<fs::path>> paths = RegularFiles(dir);
  if (!paths.ok()) return paths.error();
  std::lock_guard<std::mutex> lock(mu_);
  for (const fs::path& p : *paths) {
    std::error_code ec;
    // Numbering goes on from the files already present, so ids made here and in AddSynthetic
    // follow one sequence: after 6 files the next is "f-7", with a session UUID ending in
    // 000000000007.
    const std::size_t n = files_.size() + 1;
    addLocked({"f-" + std::to_string(n), p.string(), p.filename().string(),
               fmt::format("5e551000-0000-4000-8000-{:012}", n), "demo-package",
               static_cast<int64_t>(fs::file_size(p, ec))});
  }
  packages_["demo-package"] = SamplePackage("demo-package", paths->size());
  return paths->size();
}

void FakePackageServer::AddSynthetic(std::size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Reserving once spares the slots repeated moves when a large set is added.
  files_.reserve(files_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = files_.size() + 1;
    // Integer division groups the files: number 24 goes to "pkg-0", 25 to "pkg-1" and 50 to
    // "pkg-2".
    const std::string package = "pkg-" + std::to_string(n / 25);
    addLocked({"f-" + std::to_string(n), fmt::format("/synthetic/file-{}", n), fmt::format("file-{}", n),
               fmt::format("5e551000-0000-4000-8000-{:012}", n), package, 1024});
    // A record already present, such as one set by AddPackage, is kept.
    if (packages_.count(package) == 0) packages_[package] = SamplePackage(package, 25);
  }
}

void FakePackageServer::AddPackage(const std::string& id, json details) {
  std::lock_guard<std::mutex> lock(mu_);
  packages_[id] = std::move(details);
}

void FakePackageServer::InjectFault(DropwellEndpoint endpoint, DropwellFault fault, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.Set(endpoint, fault, times);
}

// Affects tokens issued from now on; each issued token keeps the expiry stored with it. A lifetime
// of zero or less gives tokens that bearerLocked refuses at once.
void FakePackageServer::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  tokenLifetime_ = lifetime;
}

// Changes just the date told to the client. The expiry enforced by bearerLocked stays as computed,
// so the two can be made to disagree; nullopt brings back the computed text.
void FakePackageServer::SetExpirationText(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(mu_);
  expirationText_ = std::move(text);
}

// Clients get 401 until they fetch a new token. The used jti values are kept, so an assertion that
// was accepted before cannot be sent again.
void FakePackageServer::RevokeTokens() {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_.clear();
}

// Gives a test a working token without an assertion; it counts as issued but not as a token
// request.
std::string FakePackageServer::IssueToken() {
  std::lock_guard<std::mutex> lock(mu_);
  return issueTokenLocked().first;
}

std::pair<std::string, SystemClock::time_point> FakePackageServer::issueTokenLocked() {
  std::string token = RandomHex(24);
  // The system clock is used, not the steady one, because the expiry is also sent to the client as
  // a calendar date.
  const SystemClock::time_point expiry = SystemClock::now() + tokenLifetime_;
  tokens_[token] = expiry;
  ++stats_.tokensIssued;
  return {std::move(token), expiry};
}


// Returns true when res holds the complete answer and the handler must be skipped, false when the
// request should go on to its handler. The lock is handed in because holdLocked needs it.
bool FakePackageServer::serveFault(DropwellEndpoint endpoint, const DropwellFault& fault,
                                   std::unique_lock<std::mutex>& lock, httplib::Response& res) {
  switch (fault.kind) {
    case DropwellFault::Kind::kJson:
      SendJson(res, fault.status, ErrorRecord(endpoint, fault.status, "injected failure"));
      return true;
    case DropwellFault::Kind::kHtml:
      res.status = fault.status;
      res.set_content(fmt::format("<html><body><h1>{} Error</h1><p>injected</p></body></html>", fault.status),
                      "text/html");
      return true;
    case DropwellFault::Kind::kEmpty:
      res.status = fault.status;
      return true;
    case DropwellFault::Kind::kNoToken:
      // Looks like a successful answer but lacks access_token. No token is stored or counted as
      // issued.
      SendJson(res, 201,
               json{{"token_type", "Bearer"},
                    {"expiration_date", ExpirationText(SystemClock::now() + tokenLifetime_)}});
      return true;
    case DropwellFault::Kind::kWrongTypes:
      // Valid JSON with a number where the id text belongs and text where the counts belong, to
      // reach the client's type checks rather than its parser.
      SendJson(res, 200, json{{"total_count", "1"}, {"files", json::array({{{"id", 7}, {"size", "12"}}})}});
      return true;
    case DropwellFault::Kind::kSlow:
      holdLocked(lock, fault.delay);
      return false;
    case DropwellFault::Kind::kBadRecord:
      return false;  // handled by the listing itself
    case DropwellFault::Kind::kReset:
      return false;  // broken after the answer is made
    case DropwellFault::Kind::kSilent:
      // Once released, the request is served as normal; any other outcome of the hold ends it with
      // 503.
      if (holdLocked(lock, std::nullopt) == Held::kReleased) return false;
      SendJson(res, 503, ErrorRecord(endpoint, 503, "stopping"));
      return true;
  }
  return false;
}

// Every refusal is counted here, so handlers need only send the 401. The scheme must match "Bearer
// " exactly, case included, and a missing header fails like a wrong one.
bool FakePackageServer::bearerLocked(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // rfind from position 0 can match only at the start, so this is a prefix test that does not
  // search the rest of the header.
  if (header.rfind(kBearer, 0) == 0) {
    auto it = tokens_.find(header.substr(kBearer.size()));
    if (it != tokens_.end() && it->second > SystemClock::now()) return true;
  }
  ++stats_.unauthorized;
  return false;
}

// Empty when the assertion is good; else why not.
std::string FakePackageServer::checkAssertionLocked(const std::string& assertion) {
  // A missing first dot carries npos over to dot2, so one test covers both. In "aa.bb.cc" the dots
  // are at 2 and 5, giving "aa", "bb" and "cc". A third dot would land in the signature part,
  // where the decoder rejects it.
  const std::size_t dot1 = assertion.find('.');
  const std::size_t dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return "not a compact JWT";
  auto header = Base64UrlDecode(std::string_view(assertion).substr(0, dot1));
  auto claimsText = Base64UrlDecode(std::string_view(assertion).substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64UrlDecode(std::string_view(assertion).substr(dot2 + 1));
  if (!header || !claimsText || !signature) return "not base64url";
  // The decoded header is compared byte for byte, so another key order or added spaces are refused
  // too.
  if (*header != R"({"alg":"RS256","typ":"JWT"})") return "unexpected header " + *header;
  // The signature covers the encoded text up to the second dot ("aa.bb" above), not the decoded
  // JSON.
  if (!VerifyRs256(options_.publicKeyPem, std::string_view(assertion).substr(0, dot2), *signature)) {
    return "bad signature";
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so is
  // refused below.
  json claims = json::parse(*claimsText, nullptr, false);
  if (!claims.is_object()) return "claims are not a JSON object";
  // A missing claim or one of another type reads as empty text, and in number() as -1, so the
  // checks below need no separate test for presence.
  const auto text = [&](const char* k) {
    return claims.contains(k) && claims[k].is_string() ? claims[k].get<std::string>() : "";
  };
  const auto number = [&](const char* k) {
    return claims.contains(k) && claims[k].is_number_integer() ? claims[k].get<int64_t>() : -1;
  };
  if (text("aud") != options_.clientId || text("iss") != options_.clientId) return "wrong audience or issuer";
  if (text("sub") != "client:" + options_.clientId) return "wrong subject";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch()).count();
  // If both claims are missing, -1 - -1 = 0 is refused here. A missing iat with exp 299 does give
  // 300, but such an exp lies long in the past and fails the next check.
  if (number("exp") - number("iat") != 300) return "lifetime is not 300 s";
  // An iat up to 60 s ahead is allowed for clock differences; exp gets no such margin. With now =
  // 1000, iat 1060 with exp 1360 passes, as does iat 700 with exp 1000, but iat 699 with exp 999
  // is refused.
  if (number("iat") > now + 60 || number("exp") < now) return "outside its lifetime";
  static const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  if (!std::regex_match(text("jti"), kUuid4)) return "jti is not a version 4 UUID";
  // This comes last because insert records the jti: an assertion refused for another reason does
  // not use up its jti, while one that passes is good for a single use.
  if (!jtis_.insert(text("jti")).second) return "jti used before";
  lastClaims_ = claims;
  return {};
}

void FakePackageServer::serve(DropwellEndpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  // A unique_lock, since serveFault passes it on to holdLocked and it is released by hand before
  // the end.
  std::unique_lock<std::mutex> lock(mu_);
  // Counting and recording come before the fault and the token check, so requests that fail still
  // show up in the counters, ListingTargets() and PackageRequests().
  switch (endpoint) {
    case DropwellEndpoint::kToken:
      ++stats_.tokenRequests;
      break;
    case DropwellEndpoint::kListing:
      ++stats_.listings;
      listingTargets_.push_back(req.target);
      break;
    case DropwellEndpoint::kReport:
      ++stats_.reports;
      break;
    case DropwellEndpoint::kPackage:
      ++stats_.packageRequests;
      packageRequests_.push_back(
          {req.target, req.path.substr(std::string_view(kDropwellPackagesPath).size())});
      break;
  }
  const std::optional<DropwellFault> fault = faults_.Take(endpoint);
  if (fault) ++stats_.faultsServed;
  // A slow, bad-record or reset fault, or a silent one that was released, returns false and falls
  // through to the real handler.
  if (fault && serveFault(endpoint, *fault, lock, res)) return;
  switch (endpoint) {
    case DropwellEndpoint::kToken:
      tokenLocked(req, res);
      break;
    case DropwellEndpoint::kListing:
      listingLocked(req, res, fault && fault->kind == DropwellFault::Kind::kBadRecord);
      break;
    case DropwellEndpoint::kReport:
      reportLocked(req, res);
      break;
    case DropwellEndpoint::kPackage:
      packageLocked(req, res);
      break;
  }
  // Released first, so that woken waiters can take mu_ and the reset below runs without it.
  lock.unlock();
  changed_.notify_all();
  // The handler has already done its work, so a reset report, for instance, has its verdicts
  // recorded although the client sees a broken connection and may send them again.
  if (fault && fault->kind == DropwellFault::Kind::kReset) ResetMidAnswer(req, res);
}

void FakePackageServer::tokenLocked(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  std::string why;
  // value() with a null default turns a missing key into a failed type test. The order matters:
  // body is indexed only once it is known to be an object with a text grant_type.
  if (!body.is_object() || !body.value("grant_type", json()).is_string() ||
      body["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    why = "unsupported grant type";
  } else if (body.value("client_id", json()) != options_.clientId) {
    why = "unknown client";
  } else if (!body.value("assertion", json()).is_string()) {
    why = "no assertion";
  } else {
    why = checkAssertionLocked(body["assertion"].get<std::string>());
  }
  if (!why.empty()) {
    // Each refusal, whichever check made it, ends here; its reason goes to the client and to
    // LastRefusal().
    ++stats_.assertionsRefused;
    lastRefusal_ = why;
    SendJson(res, 400, ErrorRecord(DropwellEndpoint::kToken, 400, why));
    return;
  }
  const auto [token, expiry] = issueTokenLocked();
  SendJson(res, 201,
           json{{"access_token", token},
                {"token_type", "Bearer"},
                {"expiration_date", expirationText_.value_or(ExpirationText(expiry))}});
}

void FakePackageServer::listingLocked(const httplib::Request& req, httplib::Response& res, bool badRecord) {
  if (!bearerLocked(req)) {
    SendJson(res, 401, json{{"error", "invalid_token"}});
    return;
  }
  // atoll gives 0 for text that is not a number, so "limit=abc", zero and negative limits all fall
  // back to 25.
  int64_t limit = 25;
  if (req.has_param("limit")) limit = std::atoll(req.get_param_value("limit").c_str());
  if (limit <= 0) limit = 25;
  json files = json::array();
  const auto now = SteadyClock::now();
  // Files never handed out first (in order), then those whose hand-out has
  // lapsed, so that a large synthetic set costs no scan per listing.
  for (; nextOffer_ < files_.size() && static_cast<int64_t>(files.size()) < limit; ++nextOffer_) {
    // nextOffer_ moves past each slot once, handed out or already judged. With 3 files and a limit
    // of 2, the first listing gives files 1 and 2, the second gives file 3 and then has room to
    // look for lapsed leases.
    Slot& s = files_[nextOffer_];
    if (s.judged) continue;
    s.handedOutUntil = now + options_.offerAgainAfter;
    // Set just once, because verdict delays are measured from the first hand-out, not from a
    // repeat.
    if (!s.firstHandedOut) s.firstHandedOut = now;
    ++s.handOuts;
    files.push_back(ListingRecord(s.file));
  }
  // The full scan runs only if the answer has room, the cursor has reached the end and some file
  // is still unjudged.
  if (static_cast<int64_t>(files.size()) < limit && nextOffer_ == files_.size() &&
      stats_.judged < files_.size()) {
    for (std::size_t i = 0; i < files_.size() && static_cast<int64_t>(files.size()) < limit; ++i) {
      Slot& s = files_[i];
      // A slot with no lease counts as lapsed. That occurs after a loaded state, where the cursor
      // may be past a file whose lease had run out.
      if (s.judged || (s.handedOutUntil && *s.handedOutUntil > now)) continue;
      s.handedOutUntil = now + options_.offerAgainAfter;
      if (!s.firstHandedOut) s.firstHandedOut = now;
      ++s.handOuts;
      files.push_back(ListingRecord(s.file));
    }
  }
  // Taken before the bad record goes in, so that record is not counted as handed out.
  stats_.filesHandedOut += files.size();
  // A record that no daemon can decode (an id it can read, a size that is
  // text), among good ones.
  if (badRecord) {
    // It goes second, after one good record, or first if the list is empty, and may take the
    // answer one past the limit.
    files.insert(files.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(files.size())),
                 json{{"id", "bad-1"}, {"size", "12"}, {"path", "/bad"}});
  }
  // total_count covers all unjudged files, leased ones too, not just those in this answer: 10
  // files with 4 judged give 6.
  SendJson(
      res, 200,
      json{
          {"total_count", files_.size() - stats_.judged}, {"offset", 0}, {"limit", limit}, {"files", files}});
}

void FakePackageServer::reportLocked(const httplib::Request& req, httplib::Response& res) {
  if (!bearerLocked(req)) {
    SendJson(res, 401, ErrorRecord(DropwellEndpoint::kReport, 401, "invalid token"));
    return;
  }
  // A limit of 0 turns the check off, and a body of exactly maxBodyBytes passes. It comes before
  // parsing, so an oversized body gets 413 even if it is not JSON.
  if (options_.maxBodyBytes > 0 && req.body.size() > options_.maxBodyBytes) {
    ++stats_.tooLarge;
    SendJson(res, 413, ErrorRecord(DropwellEndpoint::kReport, 413, "request body too large"));
    return;
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.value("files", json()).is_array()) {
    SendJson(res, 400, ErrorRecord(DropwellEndpoint::kReport, 400, "no files"));
    return;
  }
  json results = json::array();
  for (const json& entry : body["files"]) {
    PackageVerdict v;
    v.fileId = entry.value("id", "");
    v.status = entry.value("status", "");
    v.message = entry.value("message", "");
    auto it = byId_.find(v.fileId);
    v.knownFile = it != byId_.end();
    // Only these two statuses settle a file; any other is recorded but leaves it open to be listed
    // again.
    const bool final = v.status == "processing_completed" || v.status == "processing_failed";
    // Must come before the block that sets judged, or the first final verdict would count as a
    // late one. Two final entries for one file raise judged by 1 and verdictsAfterFinal by 1.
    if (v.knownFile && final && files_[it->second].judged) ++stats_.verdictsAfterFinal;
    if (v.knownFile && final && !files_[it->second].judged) {
      files_[it->second].judged = true;
      ++stats_.judged;
    }
    // Each verdict overwrites the delay, final or not, so the last one stands. A file reported
    // without having been handed out gets none.
    if (v.knownFile && files_[it->second].firstHandedOut) {
      files_[it->second].verdictDelay = std::chrono::duration_cast<std::chrono::milliseconds>(
          SteadyClock::now() - *files_[it->second].firstHandedOut);
    }
    results.push_back(json{{"id", v.fileId}, {"result", v.knownFile ? "ok" : "unknown file"}});
    // Unknown ids are stored too, and a later verdict replaces an earlier one. The results entry
    // is built first because v is moved from here.
    verdicts_[v.fileId] = std::move(v);
    ++stats_.verdictsReceived;
  }
  stats_.largestBatch = std::max(stats_.largestBatch, body["files"].size());
  if (options_.recordReports) reports_.push_back(body);
  ++stats_.reportsAccepted;
  SendJson(res, 200, json{{"files", results}});
}

void FakePackageServer::packageLocked(const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.path.substr(std::string_view(kDropwellPackagesPath).size());
  // The token is checked before the lookup, so an unknown package asked for without a valid token
  // gives 401, not 404.
  if (!bearerLocked(req)) {
    SendJson(res, 401, ErrorRecord(DropwellEndpoint::kPackage, 401, "invalid token"));
    return;
  }
  auto it = packages_.find(id);
  if (it == packages_.end()) {
    SendJson(res, 404, ErrorRecord(DropwellEndpoint::kPackage, 404, "no such package"));
    return;
  }
  SendJson(res, 200, it->second);
}

// Like the getters below, returns a copy made under mu_, which later requests do not change.
FakePackageServer::Stats FakePackageServer::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::map<std::string, PackageVerdict> FakePackageServer::Verdicts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verdicts_;
}

// Stays empty unless options_.recordReports is set; refused bodies are left out.
std::vector<json> FakePackageServer::Reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

std::vector<FakePackageServer::PackageRequest> FakePackageServer::PackageRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return packageRequests_;
}

// Holds the claims of the last accepted assertion; a refused one does not replace them.
std::optional<json> FakePackageServer::LastClaims() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastClaims_;
}

// A later success does not clear this, so it may tell of an older request than the last.
std::string FakePackageServer::LastRefusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRefusal_;
}

std::vector<std::string> FakePackageServer::ListingTargets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listingTargets_;
}

std::map<std::string, std::size_t> FakePackageServer::HandOuts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::size_t> out;
  // Files not yet handed out appear with 0 rather than being left out.
  for (const Slot& s : files_) out[s.file.id] = s.handOuts;
  return out;
}

std::map<std::string, std::chrono::milliseconds> FakePackageServer::VerdictDelays() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::chrono::milliseconds> out;
  for (const Slot& s : files_) {
    if (s.verdictDelay) out[s.file.id] = *s.verdictDelay;
  }
  return out;
}

bool FakePackageServer::AllJudged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_.judged == files_.size();
}

bool FakePackageServer::WaitFor(const std::function<bool(const Stats&)>& done,
                                std::chrono::milliseconds timeout) const {
  // The lambda reads stats_ without locking, so it relies on waitUntil to call it with mu_ held.
  // done should use the Stats it is given and not call the getters, which lock mu_ themselves.
  return waitUntil([&] { return done(stats_); }, timeout);
}

std::string FakePackageServer::VerdictTable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tableLocked();
}

std::string FakePackageServer::tableLocked() const {
  std::string out = fmt::format("{:<8} {:<22} {:<58} {}\n", "file", "status", "message", "path");
  // Rows follow the text order of the ids, so "f-10" comes before "f-2". The widths are minimums:
  // longer text pushes the row out and is not cut.
  for (const auto& [id, v] : verdicts_) {
    auto it = byId_.find(id);
    const std::string path = it == byId_.end() ? "?" : files_[it->second].file.fileName;
    out += fmt::format("{:<8} {:<22} {:<58} {}\n", id, v.status, v.message.empty() ? "-" : v.message, path);
  }
  return out;
}

json FakePackageServer::saveStateLocked() const {
  const auto now = SteadyClock::now();
  json files = json::array();
  for (const Slot& s : files_) {
    json f{{"id", s.file.id}, {"hand_outs", s.handOuts}};
    if (s.judged) f["judged"] = true;
    // Steady clock times mean nothing in another process, so the time left is saved instead: a
    // lease with 60 s to run becomes 60000. A lapsed lease is omitted, which listingLocked treats
    // alike.
    if (s.handedOutUntil && *s.handedOutUntil > now) {
      f["lease_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(*s.handedOutUntil - now).count();
    }
    files.push_back(std::move(f));
  }
  json verdicts = json::array();
  for (const auto& [id, v] : verdicts_) {
    verdicts.push_back(json{{"id", v.fileId}, {"status", v.status}, {"message", v.message}});
  }
  return json{{"files", std::move(files)}, {"verdicts", std::move(verdicts)}, {"next_offer", nextOffer_}};
}

// The state must hold "files" and "verdicts", and its files must have been added beforehand. An
// unknown id stops the load with an error, with the entries before it already applied.
Error FakePackageServer::loadStateLocked(const json& state) {
  const auto now = SteadyClock::now();
  std::size_t judged = 0;
  for (const json& f : state["files"]) {
    auto known = byId_.find(f.at("id").get<std::string>());
    if (known == byId_.end()) return Error("the state names a file not offered: " + f.at("id").dump());
    Slot& s = files_[known->second];
    s.judged = f.value("judged", false);
    s.handOuts = f.value("hand_outs", std::size_t{0});
    if (f.contains("lease_ms")) s.handedOutUntil = now + std::chrono::milliseconds(f["lease_ms"].get<int64_t>());
    if (s.judged) ++judged;
  }
  // Capped because files_ may be shorter than when the state was saved; a cursor past the end
  // would never equal files_.size(), and lapsed files would not be offered again.
  nextOffer_ = std::min(state.value("next_offer", std::size_t{0}), files_.size());
  for (const json& v : state["verdicts"]) {
    PackageVerdict r;
    r.fileId = v.at("id").get<std::string>();
    r.status = v.at("status").get<std::string>();
    r.message = v.at("message").get<std::string>();
    // Not part of the saved verdict, so it is worked out anew from the files now offered.
    r.knownFile = byId_.count(r.fileId) > 0;
    verdicts_[r.fileId] = std::move(r);
  }
  RestoreCounters(state.value("counters", json::object()), stats_, kPackageCounters);
  // Set after RestoreCounters so that the count taken from the slots wins over the saved one;
  // total_count and AllJudged() depend on the two agreeing.
  stats_.judged = judged;
  return Error::None();
}

}  // namespace validator::fakes
