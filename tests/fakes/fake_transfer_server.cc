/*
 * Imitates the server a file validator polls: it offers files, leases them to the validator that
 * asks and records the verdicts sent back. Both routes enter handle(), which takes mu_, counts the
 * request, applies any fault and checks the credentials before pollLocked or updateLocked does the
 * work. A file's slot moves between awaiting, handed out and judged, and awaiting_ holds the slots
 * on offer, ordered by end time. Methods named ...Locked expect mu_ to be held by the caller. The
 * state can be saved as JSON and loaded into a later fake, after the same files have been added to
 * it.
 */
#include "fakes/fake_transfer_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

namespace validator::fakes {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Encodes three bytes at a time as four characters and pads the rest: "a:b" gives "YTpi", "a:"
// gives "YTo=" and "a" gives "YQ==".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise be
    // sign-extended and spoil the bits above it.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Rounds down, also before 1970: half a second before the epoch gives -1, where a plain
// duration_cast would give 0.
int64_t EpochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Uses gmtime_r because gmtime returns a buffer shared by all threads. 0 gives
// "1970-01-01T00:00:00Z", 20 characters, so buf has room to spare.
std::string Rfc3339Utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, json{{"error", message}});
}

// The record of a file awaiting validation, as a transfer server writes it.
json OfferedRecord(const OfferedFile& f, int64_t endSeconds) {
  // Describes a transfer that arrived whole and has not been looked at: for a size of 1024, 1024
  // bytes are contiguous and written, none are lost and none processed.
  return json{
      {"bytes_contiguous", f.size},
      {"bytes_lost", 0},
      {"bytes_written", f.size},
      {"bytes_processed", 0},
      {"elapsed", 1500},
      {"file_id", f.fileId},
      {"local_id", f.localId},
      {"new_file", true},
      {"path", f.path},
      {"session_uuid", f.sessionUuid},
      {"size", f.size},
      {"start_offset", 0},
      {"status", kAwaitingStatus},
      // Not a key of the daemon's record: a real server sends more than the
      // daemon reads, and the daemon must ignore it.
      {"end_time", Rfc3339Utc(endSeconds)},
  };
}

// Checks `obj[key]` has the wanted type when present.
bool TypedOrAbsent(const json& obj, const char* key, json::value_t type) {
  // A null counts as absent here, so code that reads the key after this check may still meet one.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // nlohmann::json gives a parsed non-negative integer the type number_unsigned, so comparing
  // type() with number_integer would refuse a plain 5. is_number_integer() accepts both.
  if (type == json::value_t::number_integer) return it->is_number_integer();
  return it->type() == type;
}

}  // namespace

// Returns seconds since the epoch, or nullopt if the text does not fit. The time zone is required,
// and a fraction of a second is checked but dropped. "1970-01-01T02:00:00+02:00" gives 7200 - 7200
// = 0.
std::optional<int64_t> ParseRfc3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  // The separator is matched but not stored and %n is not counted, hence 6 conversions. The length
  // check catches fields written short: "2024-5-6T07:08:09" matches all six but consumes 17
  // characters, not 19.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) !=
          6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos, ++digits;
    // A point needs at least one digit after it, so "...:09.Z" is refused.
    if (digits == 0) return std::nullopt;
  }
  int64_t offset = 0;
  std::string zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             std::isdigit(static_cast<unsigned char>(zone[1])) &&
             std::isdigit(static_cast<unsigned char>(zone[2])) &&
             std::isdigit(static_cast<unsigned char>(zone[4])) &&
             std::isdigit(static_cast<unsigned char>(zone[5]))) {
    int oh = (zone[1] - '0') * 10 + (zone[2] - '0');
    int om = (zone[4] - '0') * 10 + (zone[5] - '0');
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: "-01:30"
    // gives -5400, which adds an hour and a half.
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  // date.ok() refuses days such as 30 February. A second of 60 is let through for leap seconds and
  // lands on the same value as the start of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

// The base is initialised before the members whatever order they are written in, so it copies what
// it needs from options before options_ moves it away. The cookie value is drawn anew for each
// fake, so a cookie issued by another one is not recognised.
FakeTransferServer::FakeTransferServer(FakeTransferServerOptions options)
    : FakeServer({options.host, options.port, options.tls, options.threads, options.keepAliveSeconds},
                 "fake transfer server"),
      options_(std::move(options)),
      cookieValue_(RandomHex(12)) {}

void FakeTransferServer::route(httplib::Server& server) {
  server.Post(kPollPath, [this](const httplib::Request& req, httplib::Response& res) {
    handle(Endpoint::kPoll, req, res);
  });
  server.Put(kUpdatePath, [this](const httplib::Request& req, httplib::Response& res) {
    handle(Endpoint::kUpdate, req, res);
  });
}

namespace {

// The counters as /debug/status and the saved state name them.
using Stats = FakeTransferServer::Stats;
// These names are also the keys of a saved state. RestoreCounters skips a counter whose name the
// state lacks, so after a renaming the value under the old name is no longer picked up.
constexpr CounterTable<Stats> kCounters[] = {
    {"files", &Stats::files},
    {"judged", &Stats::judged},
    {"poll_requests", &Stats::pollRequests},
    {"update_requests", &Stats::updateRequests},
    {"updates_accepted", &Stats::updatesAccepted},
    {"verdicts_received", &Stats::verdictsReceived},
    {"largest_batch", &Stats::largestBatch},
    {"too_large", &Stats::tooLarge},
    {"files_handed_out", &Stats::filesHandedOut},
    {"unauthorized", &Stats::unauthorized},
    {"forbidden", &Stats::forbidden},
    {"with_cookie", &Stats::withCookie},
    {"faults_served", &Stats::faultsServed},
    {"verdicts_without_lease", &Stats::verdictsWithoutLease},
    {"verdicts_after_final", &Stats::verdictsAfterFinal},
    {"judged_by_two", &Stats::judgedByTwo},
};

}  // namespace

json FakeTransferServer::statusLocked() const {
  json out = CountersJson(stats_, kCounters);
  // With no files at all this is true, since 0 == 0.
  out["all_judged"] = stats_.files == stats_.judged;
  return out;
}

// The -1 keeps the fault until the faults are cleared. The endpoint names are those of the --fault
// option and /debug/fault.
bool FakeTransferServer::switchFaultLocked(const std::string& endpoint, const std::string& text) {
  std::optional<Fault> fault = ParseFault(text);
  if (!fault || (endpoint != "poll" && endpoint != "update")) return false;
  faults_.Set(endpoint == "poll" ? Endpoint::kPoll : Endpoint::kUpdate, *fault, -1);
  return true;
}

// Puts the file in its three places: files_ owns the slot, byId_ finds it by id and awaiting_
// offers it. The other two hold indexes rather than pointers because files_ may reallocate as it
// grows. An index stays good because slots are only ever appended.
void FakeTransferServer::addLocked(OfferedFile file) {
  std::size_t index = files_.size();
  FileSlot slot;
  slot.endSeconds = EpochSeconds(file.endTime);
  slot.file = std::move(file);
  byId_[slot.file.fileId] = index;
  awaiting_.emplace(slot.endSeconds, index);
  files_.push_back(std::move(slot));
  ++stats_.files;
}

void FakeTransferServer::AddFile(OfferedFile file) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    addLocked(std::move(file));
  }
  // Notified after the lock is released, so that a woken waiter need not block on mu_ straight
  // away.
  changed_.notify_all();
}

Result<std::size_t> FakeTransferServer::AddDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  // The directory is read before mu_ is taken, so requests are not held up by the listing. An
  // unreadable directory adds nothing.
  Result<std::vector<fs::path>> paths = RegularFiles(dir);
  if (!paths.ok()) return paths.error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const fs::path& p : *paths) {
      std::error_code ec;
      // Ids continue from the files already there: after three files the next is "4". Without
      // this, a second directory or a synthetic batch would reuse ids and byId_ would lose track
      // of the earlier files.
      std::size_t n = files_.size() + 1;
      OfferedFile f;
      f.fileId = std::to_string(n);
      f.path = p.string();
      f.sessionUuid = fmt::format("5e551000-0000-4000-8000-{:012}", n);
      f.localId = static_cast<int64_t>(n);
      f.size = static_cast<int64_t>(fs::file_size(p, ec));
      auto mtime = fs::last_write_time(p, ec);
      // By now ec tells how last_write_time went, since that call sets it afresh. A file whose
      // time cannot be read counts as ended now.
      f.endTime = ec ? std::chrono::system_clock::now()
                     : std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                           std::chrono::file_clock::to_sys(mtime));
      addLocked(std::move(f));
    }
  }
  changed_.notify_all();
  return paths->size();
}

void FakeTransferServer::AddSynthetic(std::size_t count) {
  // All files of a batch get the same end time, an hour back, so a poll whose cutoff is about now
  // includes them. With equal end times awaiting_ falls back on the index, so they are offered in
  // the order they were added.
  auto ended = std::chrono::system_clock::now() - std::chrono::hours(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    files_.reserve(files_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t n = files_.size() + 1;
      OfferedFile f;
      f.fileId = std::to_string(n);
      f.path = fmt::format("/synthetic/file-{}", n);
      // The number fills the last group of the UUID: file 7 gets
      // 5e551000-0000-4000-8000-000000000007.
      f.sessionUuid = fmt::format("5e551000-0000-4000-8000-{:012}", n);
      f.localId = static_cast<int64_t>(n);
      f.size = 1024;
      f.endTime = ended;
      addLocked(std::move(f));
    }
  }
  changed_.notify_all();
}

// A number must be given exactly where the fault takes one: "slow:250" and "status:500" parse,
// while "slow" and "silent:5" do not. The kinds kWrongTypes and kBody have no text form and are
// set through InjectFault.
std::optional<Fault> ParseFault(const std::string& text) {
  std::optional<FaultText> f = SplitFault(text);
  if (!f) return std::nullopt;
  if (!f->number) {
    if (f->name == "silent") return Fault::Silent();
    if (f->name == "redirect") return Fault::Redirect();
    if (f->name == "malformed") return Fault::MalformedJson();
    if (f->name == "reset") return Fault::Reset();
  } else {
    if (f->name == "slow") return Fault::Slow(std::chrono::milliseconds(*f->number));
    if (f->name == "status") return Fault::Status(*f->number);
  }
  return std::nullopt;
}

void FakeTransferServer::InjectFault(Endpoint endpoint, Fault fault, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.Set(endpoint, std::move(fault), times);
}

std::optional<Fault> FakeTransferServer::takeFaultLocked(Endpoint endpoint) {
  std::optional<Fault> fault = faults_.Take(endpoint);
  if (fault) ++stats_.faultsServed;
  return fault;
}

// Returns true when `res` is complete and the request must go no further, and false when handle()
// should go on to the usual answer.
bool FakeTransferServer::serveFault(const Fault& fault, std::unique_lock<std::mutex>& lock,
                                    const httplib::Request& req, httplib::Response& res) {
  switch (fault.kind) {
    case Fault::Kind::kStatus:
      SendError(res, fault.status, "injected failure");
      return true;
    case Fault::Kind::kRedirect:
      res.set_redirect(BaseUrl() + "/elsewhere" + req.path, 302);
      return true;
    case Fault::Kind::kMalformedJson:
      res.status = 200;
      res.set_content(R"({"file_transfer_statistics_result": {"result_count": 1, "file_transfer_stat)",
                      "application/json");
      return true;
    case Fault::Kind::kWrongTypes:
      SendJson(res, 200,
               json{{"file_transfer_statistics_result",
                     {{"result_count", "1"},
                      {"file_transfer_statistics",
                       json::array({{{"file_id", 7}, {"size", "12"}, {"path", true}}})}}}});
      return true;
    case Fault::Kind::kBody:
      res.status = 200;
      res.set_content(fault.body, "application/json");
      return true;
    case Fault::Kind::kReset:
      return false;  // broken after the answer is made
    case Fault::Kind::kSlow:
    case Fault::Kind::kSilent: {
      const bool slow = fault.kind == Fault::Kind::kSlow;
      // A slow fault passes its delay and a silent one passes none, which means no end. Once
      // released, by the delay or by ClearFaults, the request is served as usual. If the server is
      // stopping it gets a 503 instead, so that Stop() is not left waiting for it.
      if (holdLocked(lock, slow ? std::optional(fault.delay) : std::nullopt) == Held::kReleased) return false;
      SendError(res, 503, "stopping");
      return true;
    }
  }
  return false;
}

bool FakeTransferServer::authorizedLocked(const httplib::Request& req) {
  // An empty user name switches authentication off.
  if (options_.user.empty()) return true;
  std::string expected = "Basic " + Base64(options_.user + ":" + options_.password);
  if (req.get_header_value("Authorization") == expected) return true;
  ++stats_.unauthorized;
  return false;
}

// A client that sends the cookie back is counted, and one that does not is given it again. The
// header is split at ';' and leading blanks are dropped, so "a=1; b=2" yields "a=1" and "b=2".
void FakeTransferServer::cookieLocked(const httplib::Request& req, httplib::Response& res) {
  std::string wanted = options_.cookieName + "=" + cookieValue_;
  std::string cookies = req.get_header_value("Cookie");
  std::stringstream in(cookies);
  for (std::string item; std::getline(in, item, ';');) {
    item.erase(0, item.find_first_not_of(' '));
    if (item == wanted) {
      ++stats_.withCookie;
      return;
    }
  }
  res.set_header("Set-Cookie", wanted + "; Path=/; HttpOnly");
}

// Puts files whose lease has run out back on offer. It runs at the start of a poll's selection and
// not on a timer, so a lease that ended between polls takes effect at the next one. Take a file
// leased until 100, given back, then leased until 130: the entry for 100 finds offerAgainAt at 130
// and is dropped, and the one for 130 counts.
void FakeTransferServer::reofferExpiredLocked(SteadyClock::time_point now) {
  while (!handedOut_.empty() && handedOut_.begin()->first <= now) {
    // Copied, not bound by reference, because the entry is erased on the next line.
    auto [at, index] = *handedOut_.begin();
    handedOut_.erase(handedOut_.begin());
    FileSlot& slot = files_[index];
    // Stale entries (judged since, or handed out again) are skipped.
    if (slot.state == State::kHandedOut && slot.offerAgainAt == at) {
      slot.state = State::kAwaiting;
      awaiting_.emplace(slot.endSeconds, index);
    }
  }
}

void FakeTransferServer::handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> lock(mu_);
  // Counted and announced before a fault can hold the request, so that a test can wait for a
  // silent request to arrive and then release it.
  ++(endpoint == Endpoint::kPoll ? stats_.pollRequests : stats_.updateRequests);
  changed_.notify_all();
  cookieLocked(req, res);
  // Taken before the credentials are checked, so a request without them uses up a fault too, and a
  // fault that answers by itself hides the 401.
  const std::optional<Fault> fault = takeFaultLocked(endpoint);
  if (fault && serveFault(*fault, lock, req, res)) return;
  if (!authorizedLocked(req)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"transfers\"");
    SendError(res, 401, "authentication required");
    return;
  }
  if (endpoint == Endpoint::kPoll) {
    pollLocked(req, res);
  } else {
    updateLocked(req, res);
  }
  // A reset comes last so that the leases or verdicts have taken effect by the time the client
  // loses the answer. A 401 returns earlier and is not reset.
  if (fault && fault->kind == Fault::Kind::kReset) ResetMidAnswer(req, res);
}

// Keeps the rule that a slot is in awaiting_ exactly while its state is kAwaiting. The entry in
// handedOut_ may outlive the lease, for instance when the file is judged first;
// reofferExpiredLocked sorts that out.
void FakeTransferServer::handOutLocked(std::size_t index, SteadyClock::time_point until) {
  FileSlot& slot = files_[index];
  slot.state = State::kHandedOut;
  slot.offerAgainAt = until;
  handedOut_.emplace(until, index);
  awaiting_.erase({slot.endSeconds, index});
}

void FakeTransferServer::pollLocked(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
  // object and so gets the 400 below.
  json filter = json::parse(req.body, nullptr, false);
  if (!filter.is_object()) return SendError(res, 400, "the body is not a JSON object");
  // Kept before the values are checked, so LastPollFilter() also shows a filter that is then
  // refused.
  lastPollFilter_ = filter;
  const json& validation = filter.contains("validation") ? filter["validation"] : json::object();
  const json& ftf = filter.contains("file_transfer_filter") ? filter["file_transfer_filter"] : json::object();
  if (!validation.is_object() || !ftf.is_object() ||
      !TypedOrAbsent(validation, "validator_id", json::value_t::string) ||
      !TypedOrAbsent(ftf, "file_statuses", json::value_t::array) ||
      !TypedOrAbsent(ftf, "max_file_end_date", json::value_t::string) ||
      !TypedOrAbsent(ftf, "max_results", json::value_t::number_integer)) {
    return SendError(res, 400, "a filter value has the wrong type");
  }
  std::string validatorId = validation.value("validator_id", "");
  if (!options_.validatorId.empty() && validatorId != options_.validatorId) {
    ++stats_.forbidden;
    return SendError(res, 403, "unknown validator");
  }
  // Without file_statuses the awaiting files are wanted. With a list they are wanted only if it
  // names their status, so an empty list gets no files.
  bool wantsAwaiting = true;
  if (ftf.contains("file_statuses") && ftf["file_statuses"].is_array()) {
    wantsAwaiting = false;
    for (const json& s : ftf["file_statuses"])
      wantsAwaiting = wantsAwaiting || (s.is_string() && s == kAwaitingStatus);
  }
  int64_t cutoff = INT64_MAX;
  if (ftf.contains("max_file_end_date") && ftf["max_file_end_date"].is_string()) {
    std::optional<int64_t> parsed = ParseRfc3339(ftf["max_file_end_date"].get<std::string>());
    if (!parsed) return SendError(res, 400, "max_file_end_date is not an RFC 3339 date and time");
    cutoff = *parsed;
  }
  int64_t maxResults = ftf.contains("max_results") && ftf["max_results"].is_number_integer()
                           ? ftf["max_results"].get<int64_t>()
                           : 0;

  auto now = SteadyClock::now();
  reofferExpiredLocked(now);
  json records = json::array();
  if (wantsAwaiting) {
    // awaiting_ is ordered by end time, so the first file past the cutoff ends the search. Both
    // sides are whole seconds and a file that ended in the cutoff's own second is included.
    for (auto it = awaiting_.begin(); it != awaiting_.end() && it->first <= cutoff;) {
      // A max_results of zero or less, or none, means no limit.
      if (maxResults > 0 && static_cast<int64_t>(records.size()) >= maxResults) break;
      std::size_t index = it->second;
      FileSlot& slot = files_[index];
      records.push_back(OfferedRecord(slot.file, slot.endSeconds));
      // Set even when leases are off (offerAgainAfter of 0), so verdicts from another validator
      // can still be counted. The file then stays in awaiting_ and the next poll gets it again.
      slot.leasedTo = validatorId;
      // Advanced first, because handOutLocked erases this entry from awaiting_ and would leave the
      // iterator dangling.
      ++it;
      if (options_.offerAgainAfter.count() > 0) handOutLocked(index, now + options_.offerAgainAfter);
    }
  }
  stats_.filesHandedOut += records.size();
  std::size_t count = records.size();
  SendJson(res, 200,
           json{{"file_transfer_statistics_result",
                 {{"iteration_token", ""},
                  {"remaining_result_count", wantsAwaiting ? awaiting_.size() : 0},
                  {"result_count", count},
                  {"file_transfer_statistics", std::move(records)}}}});
}

void FakeTransferServer::updateLocked(const httplib::Request& req, httplib::Response& res) {
  if (options_.maxBodyBytes > 0 && req.body.size() > options_.maxBodyBytes) {
    ++stats_.tooLarge;
    return SendError(res, 413, "request body too large");
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !TypedOrAbsent(body, "validator_id", json::value_t::string) ||
      !body.contains("files") || !body["files"].is_array()) {
    return SendError(res, 400, "expected an object with a \"files\" array");
  }
  // The whole batch is checked before anything is changed, so a record of the wrong type in last
  // place does not leave the earlier ones applied.
  for (const json& f : body["files"]) {
    if (!f.is_object() || !TypedOrAbsent(f, "file_id", json::value_t::string) ||
        !TypedOrAbsent(f, "status", json::value_t::string) ||
        !TypedOrAbsent(f, "bytes_processed", json::value_t::number_integer) ||
        !TypedOrAbsent(f, "error_code", json::value_t::number_integer) ||
        !TypedOrAbsent(f, "error_description", json::value_t::string)) {
      return SendError(res, 400, "a file record has a value of the wrong type");
    }
  }
  std::string validatorId = body.value("validator_id", "");
  if (!options_.validatorId.empty() && validatorId != options_.validatorId) {
    ++stats_.forbidden;
    return SendError(res, 403, "unknown validator");
  }

  ReceivedUpdate update;
  update.validatorId = validatorId;
  for (const json& f : body["files"]) {
    ReceivedVerdict v;
    v.validatorId = validatorId;
    v.fileId = f.value("file_id", "");
    v.status = f.value("status", "");
    v.bytesProcessed = f.value("bytes_processed", int64_t{0});
    v.errorCode = f.value("error_code", int64_t{0});
    v.errorDescription = f.value("error_description", "");
    v.raw = f;
    auto known = byId_.find(v.fileId);
    v.knownFile = known != byId_.end();
    const bool progress = v.status == kProgressStatus;
    // Whatever is neither progress nor the awaiting status counts as a final verdict, be it "ok"
    // or "refused". Progress changes no state and does not lengthen the lease.
    const bool final = v.status != kAwaitingStatus && !progress;
    if (v.knownFile) {
      FileSlot& slot = files_[known->second];
      // Applies to progress and hand-backs too, not just to final verdicts. A file that was never
      // handed out has no holder, so a report on it is not counted here.
      if (!slot.leasedTo.empty() && slot.leasedTo != validatorId) ++stats_.verdictsWithoutLease;
      // Must come before the state is set below, or the first final verdict would count as one
      // after the final.
      if (final && slot.state == State::kJudged) ++stats_.verdictsAfterFinal;
      if (final && slot.judgedBy.empty()) {
        slot.judgedBy = validatorId;
      } else if (final && slot.judgedBy != validatorId && !slot.judgedByTwo) {
        // The flag makes the counter one of files, not reports: if b and c both judge a file that
        // a has judged, judgedByTwo rises by one.
        slot.judgedByTwo = true;
        ++stats_.judgedByTwo;
      }
      if (final && slot.state != State::kJudged) {
        // A file can be judged while on offer, after its lease ran out or with leases off. Left in
        // awaiting_, it would be handed out again although judged.
        if (slot.state == State::kAwaiting) awaiting_.erase({slot.endSeconds, known->second});
        slot.state = State::kJudged;
        ++stats_.judged;
      } else if (!final && !progress && slot.state == State::kHandedOut) {
        // The validator gives the file back, so it is on offer at once instead of when the lease
        // ends. Its entry in handedOut_ goes stale.
        slot.state = State::kAwaiting;
        awaiting_.emplace(slot.endSeconds, known->second);
      }
    }
    // A progress report that comes after the verdict does not hide it.
    auto kept = verdicts_.find(v.fileId);
    if (!progress || kept == verdicts_.end() || kept->second.status == kProgressStatus) verdicts_[v.fileId] = v;
    if (options_.recordUpdates) update.verdicts.push_back(std::move(v));
  }
  // Counts every record of the batch, progress and unknown files included, unlike judged, which
  // counts files.
  stats_.verdictsReceived += body["files"].size();
  stats_.largestBatch = std::max(stats_.largestBatch, body["files"].size());
  ++stats_.updatesAccepted;
  if (options_.recordUpdates) {
    // Moved only now because the counters above still need the size of the "files" array.
    update.body = std::move(body);
    updates_.push_back(std::move(update));
  }
  changed_.notify_all();
  SendJson(res, 200, json::object());
}

FakeTransferServer::Stats FakeTransferServer::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

std::vector<ReceivedUpdate> FakeTransferServer::Updates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return updates_;
}

std::map<std::string, ReceivedVerdict> FakeTransferServer::Verdicts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return verdicts_;
}

std::optional<nlohmann::json> FakeTransferServer::LastPollFilter() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastPollFilter_;
}

bool FakeTransferServer::AllJudged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_.judged == stats_.files;
}

bool FakeTransferServer::WaitFor(const std::function<bool(const Stats&)>& done,
                                 std::chrono::milliseconds timeout) const {
  // `done` runs with mu_ held, so it must look at the Stats it is given. Calling GetStats() or
  // another locking method from it would deadlock.
  return waitUntil([&] { return done(stats_); }, timeout);
}

std::string FakeTransferServer::VerdictTable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tableLocked();
}

// Lists the files in the order they were added, then the verdicts for ids that were never offered.
// An error code of 0 is left blank.
std::string FakeTransferServer::tableLocked() const {
  struct Row {
    std::string id, status, bytes, code, path, description;
  };
  std::vector<Row> rows;
  auto row = [](const std::string& id, const ReceivedVerdict* v, const std::string& path) {
    if (v == nullptr) return Row{id, "(no verdict)", "", "", path, ""};
    return Row{id,
               v->status,
               std::to_string(v->bytesProcessed),
               v->errorCode ? std::to_string(v->errorCode) : "",
               path,
               v->errorDescription};
  };
  for (const FileSlot& slot : files_) {
    auto it = verdicts_.find(slot.file.fileId);
    rows.push_back(row(slot.file.fileId, it == verdicts_.end() ? nullptr : &it->second, slot.file.path));
  }
  for (const auto& [id, v] : verdicts_) {
    if (!v.knownFile) rows.push_back(row(id, &v, "(unknown file)"));
  }
  Row header{"FILE", "STATUS", "BYTES", "CODE", "PATH", "DESCRIPTION"};
  // Widths start from the headings, so a column is never narrower than its title. The description
  // comes last and needs none.
  std::size_t w[5] = {header.id.size(), header.status.size(), header.bytes.size(), header.code.size(),
                      header.path.size()};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.id.size());
    w[1] = std::max(w[1], r.status.size());
    w[2] = std::max(w[2], r.bytes.size());
    w[3] = std::max(w[3], r.code.size());
    w[4] = std::max(w[4], r.path.size());
  }
  std::string out;
  // Reads w by reference, so it may be called only once the widths are final. The padding leaves
  // blanks at the end of a row without a description, and these are stripped.
  auto line = [&](const Row& r) {
    std::string l = fmt::format("{:<{}}  {:<{}}  {:>{}}  {:>{}}  {:<{}}  {}", r.id, w[0], r.status, w[1],
                                r.bytes, w[2], r.code, w[3], r.path, w[4], r.description);
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(header);
  for (const Row& r : rows) line(r);
  out += fmt::format("{} files, {} with a final verdict\n", stats_.files, stats_.judged);
  return out;
}

}  // namespace validator::fakes

namespace validator::fakes {
namespace {

// Indexed by the numeric value of State, so the order must follow its enumerators. loadStateLocked
// compares against the same words, so a change here needs one there.
constexpr const char* kStateNames[] = {"awaiting", "handed_out", "judged"};

}  // namespace

json FakeTransferServer::saveStateLocked() const {
  const auto now = SteadyClock::now();
  json files = json::array();
  for (const FileSlot& slot : files_) {
    json f{{"id", slot.file.fileId}, {"state", kStateNames[static_cast<int>(slot.state)]}};
    if (!slot.leasedTo.empty()) f["leased_to"] = slot.leasedTo;
    if (!slot.judgedBy.empty()) f["judged_by"] = slot.judgedBy;
    if (slot.judgedByTwo) f["judged_by_two"] = true;
    if (slot.state == State::kHandedOut) {
      // Saves the time left rather than the moment, since a steady clock's readings mean nothing
      // to another process. A 600 s lease saved after 2 s is written as 598000, and one already
      // over as 0.
      f["lease_ms"] = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(slot.offerAgainAt - now).count());
    }
    files.push_back(std::move(f));
  }
  json verdicts = json::array();
  for (const auto& [id, v] : verdicts_) {
    verdicts.push_back(json{{"validator_id", v.validatorId},
                            {"file_id", v.fileId},
                            {"status", v.status},
                            {"bytes_processed", v.bytesProcessed},
                            {"error_code", v.errorCode},
                            {"error_description", v.errorDescription}});
  }
  return json{{"files", std::move(files)}, {"verdicts", std::move(verdicts)}};
}

Error FakeTransferServer::loadStateLocked(const json& state) {
  const auto now = SteadyClock::now();
  std::size_t judged = 0;
  for (const json& f : state["files"]) {
    auto known = byId_.find(f.at("id").get<std::string>());
    if (known == byId_.end()) return Error("the state names a file not offered: " + f.at("id").dump());
    const std::size_t index = known->second;
    FileSlot& slot = files_[index];
    slot.leasedTo = f.value("leased_to", "");
    slot.judgedBy = f.value("judged_by", "");
    slot.judgedByTwo = f.value("judged_by_two", false);
    const std::string name = f.at("state").get<std::string>();
    if (name == "judged") {
      // addLocked put the slot on offer when the file was added, so it has to be taken off. For
      // the same reason a file saved as "awaiting" needs no branch here.
      awaiting_.erase({slot.endSeconds, index});
      slot.state = State::kJudged;
      ++judged;
    } else if (name == "handed_out") {
      // The lease runs on from the moment of loading: 598000 ms left means 598 s from now, and 0
      // means the next poll offers the file again.
      handOutLocked(index, now + std::chrono::milliseconds(f.value("lease_ms", int64_t{0})));
    }
  }
  for (const json& v : state["verdicts"]) {
    ReceivedVerdict r;
    r.validatorId = v.at("validator_id").get<std::string>();
    r.fileId = v.at("file_id").get<std::string>();
    r.status = v.at("status").get<std::string>();
    r.bytesProcessed = v.at("bytes_processed").get<int64_t>();
    r.errorCode = v.at("error_code").get<int64_t>();
    r.errorDescription = v.at("error_description").get<std::string>();
    // Not part of the saved verdict; worked out again from the files this fake offers.
    r.knownFile = byId_.count(r.fileId) > 0;
    verdicts_[r.fileId] = std::move(r);
  }
  RestoreCounters(state.value("counters", json::object()), stats_, kCounters);
  // Set after RestoreCounters, which also writes judged: the number must agree with the slots
  // marked above, or AllJudged() would compare the wrong count with files.
  stats_.judged = judged;
  return Error::None();
}

}  // namespace validator::fakes
