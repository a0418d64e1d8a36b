// The clamd module: files judged by clamd over its own protocol, with no hop
// in between. A local file goes to a clamd on a local socket by its
// descriptor (clamd reads it where it lies); anything else streams. Each
// state keeps one connection per service in a session, for the next file.
//
//   clamd.scan(target [, {url =, stream =}]) -> result | nil, message
//   clamd.version([url]) -> text | nil, message
//   clamd.ping([url]) -> true | nil, message
//   clamd.verdict(result, err) -> "clean" | "infected" | "blocked" | "error", finding
//   clamd.TIMEOUT  seconds for each step and each whole answer (60)
//   clamd.URL      the service when a call names none

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lua/lua_glue.h"
#include "lua/userdata.h"
#include "metrics/run_metrics.h"
#include "metrics/work_board.h"
#include "modules/modules.h"
#include "modules/scan/clamd_client.h"
#include "modules/scan/service_health.h"
#include "modules/unprotect.h"
#include "util/posix.h"

namespace validator::modules {
namespace {

using lua::NativeError;
using scan::ClamdAddress;
using scan::ClamdAnswer;
using scan::ClamdConnection;
using scan::ScanError;
using scan::ServiceHealth;

constexpr double kDefaultTimeout = 60;
// Debian's clamd listens there.
constexpr const char* kDefaultUrl = "unix:/run/clamav/clamd.ctl";

// The connections of a state: one per service, idle between scans (a worker
// scans one file at a time), and what a function pushes once its C++ work
// is done.
struct ClamdState {
  static constexpr const char* kClassName = "validator.clamd.state";

  // States (workers) are numbered as they load the module: each starts its
  // round over a set of services at another one.
  ClamdState() : next(Count().fetch_add(1)) {}
  static std::atomic<unsigned>& Count() {
    static std::atomic<unsigned> count{0};
    return count;
  }
  unsigned next;  // where the next request starts in a set

  std::map<std::string, std::unique_ptr<ClamdConnection>> idle;
  std::string answer;
  std::string error;
  std::string finding;
  ClamdAnswer parsed;
  std::uint64_t bytes = 0;
  bool streamed = false;

  void Close() { idle.clear(); }
};

// A regular file, read by clamd through its descriptor or sent from it.
class FileBody : public scan::BodySource {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int Descriptor() const override { return fd_; }
  ScanError Read(char*, std::size_t, std::size_t& got) override {
    got = 0;
    return ScanError::None();
  }
  bool Rewind() override { return true; }  // sends read from offset 0
  std::uint64_t Announced() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// The plaintext of an unprotect object, from its start.
class PlaintextBody : public scan::BodySource {
 public:
  explicit PlaintextBody(CryptoState& file) : file_(file) {}
  ScanError Read(char* into, std::size_t capacity, std::size_t& got) override {
    got = 0;
    // The library decrypts a piece per call: a chunk gathers several.
    while (got < capacity) {
      std::uint64_t n = 0;
      if (file_.DecryptSome(reinterpret_cast<std::uint8_t*>(into) + got, capacity - got, &n) != KDCRYPTO_OK) {
        return ScanError(ScanError::Kind::kLocal, "cannot decrypt the file: " + file_.DecryptError());
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return ScanError::None();
  }
  bool Rewind() override { return !file_.Seek(0); }
  std::uint64_t Announced() const override { return file_.Size(); }

 private:
  CryptoState& file_;
};

// The Lua file handle at `index`, or nullptr when it is none.
FILE** LuaFileAt(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  if (p == nullptr || !lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
  bool file = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return file ? static_cast<FILE**>(p) : nullptr;
}

// The module table's field `name` as a number (`otherwise` when it is none).
double ModuleNumber(lua_State* L, int table, const char* name, double otherwise) {
  lua_getfield(L, table, name);
  double value = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : otherwise;
  lua_pop(L, 1);
  return value;
}

// Pushes the service's URL: argument `arg` when it is a string, else the
// module's URL. False (with `err`) when it is neither. With `set`, a list of
// URLs is taken too, pushed as one text with the URLs separated by spaces.
bool PushServiceUrl(lua_State* L, int arg, NativeError& err, bool set = false) {
  if (lua_type(L, arg) == LUA_TSTRING) {
    lua_pushvalue(L, arg);
    return true;
  }
  if (set && lua_istable(L, arg)) {
    int n = static_cast<int>(lua_objlen(L, arg));
    if (n == 0 || !lua_checkstack(L, 2 * n + 1)) {
      err.Argument(arg, "a list of clamd URLs expected");
      return false;
    }
    for (int i = 1; i <= n; ++i) {
      if (i > 1) lua_pushliteral(L, " ");
      lua_rawgeti(L, arg, i);
      if (lua_type(L, -1) != LUA_TSTRING) {
        err.Argument(arg, "a list of clamd URLs expected");
        return false;
      }
    }
    lua_concat(L, 2 * n - 1);
    return true;
  }
  if (!lua_isnoneornil(L, arg)) {
    err.Argument(arg, set ? "a clamd URL or a list of them expected" : "a clamd URL expected");
    return false;
  }
  lua_getfield(L, lua_upvalueindex(2), "URL");
  if (lua_type(L, -1) == LUA_TSTRING) return true;
  lua_pop(L, 1);
  lua_pushstring(L, kDefaultUrl);
  return true;
}

int PushScanFailure(lua_State* L, const std::string& text) {
  lua_pushnil(L);
  lua_pushlstring(L, text.data(), text.size());
  return 2;
}

// Runs `request` on the state's connection to `address` (a new one when
// there is none or clamd closed it). A request that fails on a kept
// connection before any byte of its answer runs once more on a new one,
// when `again` allows: clamd may have closed it just as it was taken.
template <class Request, class Again>
ScanError OnConnection(ClamdState& state, const ClamdAddress& address, double timeout, Request request, Again again,
                       bool& answerBegun) {
  answerBegun = false;
  std::string url = address.Url();
  std::unique_ptr<ClamdConnection> connection;
  if (auto found = state.idle.find(url); found != state.idle.end()) {
    connection = std::move(found->second);
    state.idle.erase(found);
    if (connection->Stale()) connection.reset();
  }
  bool reused = connection != nullptr;
  if (!reused) {
    if (ScanError err = ClamdConnection::Open(address, timeout, /*session=*/true, connection)) return err;
  }
  ScanError err = request(*connection);
  if (err && reused && !connection->AnswerBegun() && err.kind() == ScanError::Kind::kClosed && again()) {
    connection.reset();
    if (ScanError open = ClamdConnection::Open(address, timeout, /*session=*/true, connection)) return open;
    err = request(*connection);
  }
  answerBegun = connection->AnswerBegun();
  if (!err && connection->Reusable()) state.idle[url] = std::move(connection);
  return err;
}

// Runs `request` on one of `services` (see OnConnection): with one service,
// on it; with a set, on the next of those that are up, round robin, and on
// the one after it when a service fails before any byte of its answer (the
// body read again from its start by `rewind`): a file judged once, by one
// service. A service that fails is set aside for every worker (see
// ServiceHealth). When none can take the file, the error names every
// service and its reason.
// Counts a request to `url` for the run's metrics (when there are any):
// its outcome by clamd's answer ("ok", "found", "error") or "failed" when
// none came, and the service up, or down after a failure of its own.
void CountClamdRequest(metrics::RunMetrics* run, const std::string& url, const ScanError& err, const std::string& answer) {
  if (run == nullptr) return;
  ClamdAnswer parsed;
  const char* outcome = err || !ClamdAnswer::Parse(answer, parsed)    ? "failed"
                        : parsed.status == ClamdAnswer::Status::kOk    ? "ok"
                        : parsed.status == ClamdAnswer::Status::kFound ? "found"
                                                                       : "error";
  run->ScannerRequests("clamd", url, outcome).Increment();
  if (!err || err.OfTheService()) run->ScannerUp("clamd", url).Set(err ? 0 : 1);
}

template <class Request, class Rewind>
ScanError OnService(ClamdState& state, const std::vector<ClamdAddress>& services, double timeout, Request request,
                    Rewind rewind, metrics::RunMetrics* run) {
  bool begun = false;
  if (services.size() == 1) {
    ScanError err = OnConnection(state, services[0], timeout, request, rewind, begun);
    CountClamdRequest(run, services[0].Url(), err, state.answer);
    return err;
  }
  ServiceHealth& health = ServiceHealth::Shared();
  const std::size_t n = services.size();
  const std::size_t first = state.next++ % n;
  std::string reasons;
  bool tried = false;
  for (std::size_t k = 0; k < n; ++k) {
    const ClamdAddress& service = services[(first + k) % n];
    const std::string url = service.Url();
    if (!reasons.empty()) reasons += "; ";
    if (!health.MayTry(url)) {
      reasons += health.Reason(url) + " (set aside)";
      continue;
    }
    if (tried && !rewind()) return ScanError(ScanError::Kind::kLocal, "cannot read the file from its start again");
    tried = true;
    ScanError err = OnConnection(state, service, timeout, request, rewind, begun);
    CountClamdRequest(run, url, err, state.answer);
    if (!err) {
      health.Succeeded(url);
      return err;
    }
    if (begun || !err.OfTheService()) return err;
    health.Failed(url, err.Text());
    reasons += err.Text();
  }
  return ScanError(ScanError::Kind::kRefused, "no clamd service could take the file: " + reasons);
}

// Lua: scan(target [, options]) -> result | nil, message
// target: a path, an open Lua file or an unprotect object (the whole file
// in every case, whatever has been read of it). options: url (else
// clamd.URL; a set of services as a list of URLs, or as one text of URLs
// separated by spaces: see OnService), stream (true: a local file streams
// too). result: status
// ("OK", "FOUND" or "ERROR"), signature (FOUND), message (ERROR), answer
// (clamd's whole answer), by ("descriptor" or "stream") and bytes (the
// file's size by descriptor, the bytes sent when streamed).
int ScanFile(lua_State* L, NativeError& err) {
  auto* state = lua::Test<ClamdState>(L, lua_upvalueindex(1));
  lua_settop(L, 2);
  std::string_view path;
  const bool byPath = lua_type(L, 1) == LUA_TSTRING;
  FILE** handle = nullptr;
  CryptoState* plaintext = nullptr;
  if (byPath) {
    path = std::string_view(lua_tostring(L, 1), lua_objlen(L, 1));
  } else if ((handle = LuaFileAt(L, 1)) != nullptr) {
    if (*handle == nullptr) {
      err.Message("attempt to use a closed file");
      return 0;
    }
  } else if ((plaintext = lua::Test<CryptoState>(L, 1)) != nullptr) {
    if (!plaintext->IsOpen()) {
      err.Message("attempt to use a closed file");
      return 0;
    }
  } else {
    err.Argument(1, "a path, an open file or an unprotect object expected");
    return 0;
  }
  bool forceStream = false;
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "stream");
    forceStream = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    lua_getfield(L, 2, "url");  // 3
  } else if (!lua_isnil(L, 2)) {
    err.Argument(2, "a table of options expected");
    return 0;
  } else {
    lua_pushnil(L);  // 3: no URL given
  }
  if (!PushServiceUrl(L, 3, err, /*set=*/true)) return 0;  // 4: the URL, or the set's URLs separated by spaces
  std::string_view url(lua_tostring(L, 4), lua_objlen(L, 4));
  double timeout = ModuleNumber(L, lua_upvalueindex(2), "TIMEOUT", kDefaultTimeout);
  lua_getfield(L, LUA_GLOBALSINDEX, "update_status");  // 5
  lua_pushliteral(L, "validating");                    // 6
  const bool reports = lua_isfunction(L, 5);
  metrics::RunMetrics* run = RunMetricsOf(L);
  if (!lua_checkstack(L, 8)) {
    err.Message("stack overflow");
    return 0;
  }
  ScanError failed;
  {
    std::vector<ClamdAddress> services;
    std::string error;
    for (std::size_t at = 0; at < url.size() && error.empty();) {
      std::size_t from = url.find_first_not_of(" \t\n", at);
      if (from == std::string_view::npos) break;
      std::size_t to = std::min(url.find_first_of(" \t\n", from), url.size());
      services.emplace_back();
      ClamdAddress::Parse(url.substr(from, to - from), services.back(), error);
      at = to;
    }
    if (services.empty() && error.empty()) error = "no clamd URL given";
    if (!error.empty()) {
      failed = ScanError(ScanError::Kind::kLocal, error);
    } else {
      // By descriptor only when every service of the set is local.
      bool local = true;
      for (const ClamdAddress& service : services) local = local && service.Local();
      // Progress of a streamed body, as the icap module reports it.
      ClamdConnection::Progress progress;
      if (reports) {
        progress = [L](std::uint64_t sent) {
          lua_pushvalue(L, 5);
          lua_pushvalue(L, 6);
          lua_pushnumber(L, static_cast<lua_Number>(sent));
          if (lua_pcall(L, 2, 0, 0) != 0) lua_pop(L, 1);
        };
      }
      UniqueFd opened;
      int fd = -1;
      if (byPath) {
        opened.reset(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!opened.valid()) {
          failed = ScanError(ScanError::Kind::kLocal, "cannot open " + std::string(path) + ": " + ErrnoText(errno));
        }
        fd = opened.get();
      } else if (handle != nullptr) {
        fd = ::fileno(*handle);
      }
      struct stat st {};
      if (!failed && fd >= 0 && ::fstat(fd, &st) != 0) {
        failed = ScanError(ScanError::Kind::kLocal, "cannot examine the file: " + ErrnoText(errno));
      } else if (!failed && fd >= 0 && !S_ISREG(st.st_mode)) {
        failed = ScanError(ScanError::Kind::kLocal, "not a regular file");
      }
      if (!failed) {
        state->answer.clear();
        std::unique_ptr<scan::BodySource> body;
        if (fd >= 0) {
          body = std::make_unique<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
        } else {
          body = std::make_unique<PlaintextBody>(*plaintext);
        }
        state->streamed = fd < 0 || forceStream || !local;
        if (state->streamed) {
          if (!body->Rewind()) failed = ScanError(ScanError::Kind::kLocal, "cannot read the file from its start");
        }
        if (!failed) {
          const metrics::WaitMark waiting(metrics::Wait::kScanner);
          failed = OnService(
              *state, services, timeout,
              [&](ClamdConnection& c) {
                if (!state->streamed) {
                  state->bytes = static_cast<std::uint64_t>(st.st_size);
                  return c.ScanDescriptor(fd, timeout, state->answer);
                }
                return c.ScanStream(*body, timeout, progress, state->answer, state->bytes);
              },
              [&] { return body->Rewind(); }, run);
        }
        if (!failed && !ClamdAnswer::Parse(state->answer, state->parsed)) {
          failed = ScanError(ScanError::Kind::kProtocol, "clamd: an answer that is none of clamd's: " + state->answer);
          for (const ClamdAddress& service : services) state->idle.erase(service.Url());
        }
      }
    }
    state->error = failed ? failed.Text() : std::string();
  }
  if (!state->error.empty()) return PushScanFailure(L, state->error);
  static constexpr const char* kStatus[] = {"OK", "FOUND", "ERROR"};
  lua_createtable(L, 0, 6);
  lua_pushstring(L, kStatus[static_cast<int>(state->parsed.status)]);
  lua_setfield(L, -2, "status");
  if (state->parsed.status != ClamdAnswer::Status::kOk) {
    lua_pushlstring(L, state->parsed.text.data(), state->parsed.text.size());
    lua_setfield(L, -2, state->parsed.status == ClamdAnswer::Status::kFound ? "signature" : "message");
  }
  lua_pushlstring(L, state->answer.data(), state->answer.size());
  lua_setfield(L, -2, "answer");
  lua_pushstring(L, state->streamed ? "stream" : "descriptor");
  lua_setfield(L, -2, "by");
  lua_pushnumber(L, static_cast<lua_Number>(state->bytes));
  lua_setfield(L, -2, "bytes");
  return 1;
}

// Runs a command without a body on a connection of its own; its answer
// goes to state->answer, a failure to state->error.
void RunCommand(ClamdState& state, std::string_view url, double timeout, std::string_view command) {
  ClamdAddress address;
  std::string error;
  std::unique_ptr<ClamdConnection> connection;
  ScanError failed;
  if (!ClamdAddress::Parse(url, address, error)) {
    failed = ScanError(ScanError::Kind::kLocal, error);
  } else if (!(failed = ClamdConnection::Open(address, timeout, /*session=*/false, connection))) {
    failed = connection->Command(command, timeout, state.answer);
  }
  state.error = failed ? failed.Text() : std::string();
}

// Lua: version([url]) -> text | nil, message
int ClamdVersion(lua_State* L, NativeError& err) {
  auto* state = lua::Test<ClamdState>(L, lua_upvalueindex(1));
  lua_settop(L, 1);
  if (!PushServiceUrl(L, 1, err)) return 0;
  double timeout = ModuleNumber(L, lua_upvalueindex(2), "TIMEOUT", kDefaultTimeout);
  RunCommand(*state, std::string_view(lua_tostring(L, 2), lua_objlen(L, 2)), timeout, "zVERSION");
  if (!state->error.empty()) return PushScanFailure(L, state->error);
  lua_pushlstring(L, state->answer.data(), state->answer.size());
  return 1;
}

// Lua: ping([url]) -> true | nil, message
int ClamdPing(lua_State* L, NativeError& err) {
  auto* state = lua::Test<ClamdState>(L, lua_upvalueindex(1));
  lua_settop(L, 1);
  if (!PushServiceUrl(L, 1, err)) return 0;
  double timeout = ModuleNumber(L, lua_upvalueindex(2), "TIMEOUT", kDefaultTimeout);
  std::string_view url(lua_tostring(L, 2), lua_objlen(L, 2));
  RunCommand(*state, url, timeout, "zPING");
  if (state->error.empty() && state->answer != "PONG") {
    state->error = "clamd " + std::string(url) + ": no PONG but: " + state->answer;
  }
  if (!state->error.empty()) return PushScanFailure(L, state->error);
  lua_pushboolean(L, 1);
  return 1;
}

// Lua: verdict(result, err) -> verdict, finding
// Judges what scan() returned (the result, or nil and the message of a
// failed scan), failing closed (see scan::JudgeClamd).
int ClamdVerdict(lua_State* L, NativeError&) {
  auto* state = lua::Test<ClamdState>(L, lua_upvalueindex(1));
  lua_settop(L, 2);
  if (!lua_istable(L, 1)) {
    lua_pushliteral(L, "error");
    int cause = !lua_isnoneornil(L, 2) ? 2 : !lua_isnoneornil(L, 1) ? 1 : 0;
    if (cause == 0) {
      lua_pushliteral(L, "no answer from clamd");
    } else {
      lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
      lua_pushvalue(L, cause);
      lua_call(L, 1, 1);
    }
    return 2;
  }
  lua_getfield(L, 1, "status");     // 3
  lua_getfield(L, 1, "signature");  // 4
  lua_getfield(L, 1, "message");    // 5
  auto text = [L](int index) {
    return lua_type(L, index) == LUA_TSTRING ? std::string_view(lua_tostring(L, index), lua_objlen(L, index))
                                             : std::string_view();
  };
  std::string_view status = text(3);
  const char* verdict;
  {
    scan::ScanVerdict v = scan::JudgeClamd(status, status == "FOUND" ? text(4) : text(5));
    verdict = v.verdict;
    state->finding = std::move(v.finding);
  }
  lua_pushstring(L, verdict);
  lua_pushlstring(L, state->finding.data(), state->finding.size());
  return 2;
}

}  // namespace

// Lua: require("clamd") -> the module
int OpenClamd(lua_State* L) {
  lua::DefineClass<ClamdState>(L);
  lua_createtable(L, 0, 8);  // module
  lua_pushnumber(L, kDefaultTimeout);
  lua_setfield(L, -2, "TIMEOUT");
  lua_pushstring(L, kDefaultUrl);
  lua_setfield(L, -2, "URL");
  lua::New<ClamdState>(L);  // module, state
  static constexpr std::pair<const char*, lua_CFunction> kFunctions[] = {
      {"scan", &lua::Native<&ScanFile>},
      {"version", &lua::Native<&ClamdVersion>},
      {"ping", &lua::Native<&ClamdPing>},
      {"verdict", &lua::Native<&ClamdVerdict>},
  };
  for (const auto& [name, function] : kFunctions) {
    lua_pushvalue(L, -1);  // module, state, state
    lua_pushvalue(L, -3);  // module, state, state, module
    lua_pushcclosure(L, function, 2);
    lua_setfield(L, -3, name);
  }
  lua_pop(L, 1);
  return 1;
}

}  // namespace validator::modules
