// The "unprotect" module from Lua, in a state with the whole module set as a
// worker has it: opening, reads of every form, seeks, decrypt_file, the
// object's life, and the plaintext of a protected file streamed by icap.reqmod
// to a scanner (a peer of the test's own, and a real c-icap).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "kdcrypto/kdcrypto_enc.h"
#include "modules/testing/c_icap_server.h"
#include "modules/testing/example_policy.h"
#include "modules/testing/loopback_peer.h"
#include "modules/testing/script_fixture.h"
#include "util/testing/temp_dir.h"

namespace validator::modules {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackPeer;
using testing::PeerConnection;
using testing::ScriptFixture;
using testing::Values;
using validator::testing::ReadFile;
using validator::testing::TempDir;

std::string Plaintext(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 7;
  for (char& c : s) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class UnprotectTest : public ::testing::Test {
 protected:
  UnprotectTest() { EXPECT_EQ(lua_.Run("unprotect = require('unprotect')"), ""); }

  // A protected copy of `plain` under `name`, for the passphrase "pw" (and
  // "second" in an extra key record).
  std::string Protect(const std::string& name, const std::string& plain) {
    std::string src = dir_.Write(name + ".plain", plain);
    std::string dst = dir_ / name;
    const char* passphrases[] = {"pw", "second"};
    kdcrypto_protect_options options{passphrases, 2, KDCRYPTO_HASH_SHA256, 0};
    char errbuf[KDCRYPTO_ERRBUF_SIZE] = "";
    EXPECT_EQ(kdcrypto_protect_file(src.c_str(), dst.c_str(), &options, errbuf), KDCRYPTO_OK) << errbuf;
    return dst;
  }

  // Runs `chunk` with the global P set to `path`.
  Values EvalOn(const std::string& path, const std::string& chunk) {
    EXPECT_EQ(lua_.Run("P = '" + path + "'"), "");
    return lua_.Eval(chunk);
  }

  TempDir dir_;
  ScriptFixture lua_;
};

TEST_F(UnprotectTest, OpenFailuresAreNilAndAMessage) {
  std::string good = Protect("good", Plaintext(500));
  std::string plain = dir_.Write("plain.txt", std::string(4000, 'x'));
  std::string missing = dir_ / "missing";
  struct {
    std::string path, passphrase;
    Values expected;
  } cases[] = {
      {good, "wrong", {"nil", "Passphrase doesn't match"}},
      {plain, "pw", {"nil", "File is corrupt: " + plain}},
      {missing, "pw", {"nil", "File " + missing + " open failure: No such file or directory"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalOn(c.path, "return unprotect.open(P, '" + c.passphrase + "')"), c.expected) << c.path;
  }
  // Either passphrase of the file opens it.
  EXPECT_EQ(
      EvalOn(good, "return #unprotect.open(P, 'second'):read('*a'), #unprotect.open(P, 'pw'):read('*a')"),
      Values({"500", "500"}));
}

TEST_F(UnprotectTest, CountedReadsHandOutEachPieceInSlicesThenEof) {
  std::string plain = Plaintext(200000);
  std::string path = Protect("large", plain);
  Values got = EvalOn(path, R"(
    local f = assert(unprotect.open(P, 'pw'))
    local sizes, parts, s, err = {}, {}
    repeat
      s, err = f:read(1000)
      if s then sizes[#sizes + 1] = #s; parts[#parts + 1] = s end
    until not s
    return table.concat(sizes, ' '), err, table.concat(parts), f:read(1000)
  )");
  std::string expected;
  for (int piece : {65536, 65536, 65536, 3392}) {
    for (int left = piece; left > 0; left -= 1000) expected += std::to_string(std::min(left, 1000)) + " ";
  }
  expected.pop_back();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], expected);  // the 66th read: 536, the rest of the first piece
  EXPECT_EQ(got[1], "EOF");
  EXPECT_TRUE(got[2] == plain);
  EXPECT_EQ(got[3], "nil");
  EXPECT_EQ(got[4], "EOF");
}

TEST_F(UnprotectTest, ReadFormsAndCounts) {
  std::string plain = Plaintext(200000);
  std::string path = Protect("large", plain);
  std::string empty = Protect("empty", "");
  struct {
    const char* chunk;
    Values expected;
  } cases[] = {
      {"return f:read(64)", {"nil", "Output buffer too small"}},
      {"return f:read(0)", {"nil", "Output buffer too small"}},
      {"return f:read(-1000)", {"nil", "Output buffer too small"}},
      {"return #f:read(128)", {"128"}},
      {"return f:read('*l')", {"nil", "Unimplemented read format"}},
      {"return #f:read('*all')", {"200000"}},
      {"f:read('*a') return f:read('*a')", {""}},  // nothing left: "", as a Lua file handle
      {"return #f:read(2^40)", {"65536"}},         // at most one piece a call
      {"return (select(2, pcall(f.read, f)))", {"bad argument #2 to '?' (number expected, got no value)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalOn(path, std::string("local f = unprotect.open(P, 'pw') ") + c.chunk), c.expected)
        << c.chunk;
  }
  EXPECT_EQ(EvalOn(empty, "return unprotect.open(P, 'pw'):read('*a')"), Values({""}));
  EXPECT_EQ(EvalOn(empty, "return unprotect.open(P, 'pw'):read(128)"), Values({"nil", "EOF"}));
}

TEST_F(UnprotectTest, SeeksOnTheGridReadFromThere) {
  std::string plain = Plaintext(200000);
  std::string large = Protect("large", plain);
  std::string small = Protect("small", Plaintext(1000));
  struct {
    const std::string& path;
    const char* chunk;
    Values expected;
  } cases[] = {
      {large, "return f:seek()", {"0"}},
      {small, "return f:seek('end')", {"896"}},
      {small, "f:seek('end') return f:seek('set', 0), #f:read('*a')", {"0", "1000"}},
      {small, "return f:seek('set', 100)", {"nil", "Offset must be a multiple of 128 bytes"}},
      {small, "return f:seek('cur', 1)", {"nil", "Offset must be a multiple of 128 bytes"}},
      {small, "return f:seek('set', -128)", {"nil", "Position must not be negative"}},
      {large, "f:read(1024) return f:seek()", {"65536"}},
      {large, "f:read(1024) return f:seek('cur', -65536 + 256)", {"256"}},
      {large, "return f:seek('sideways', 256)", {"0"}},
      {large, "return f:seek('set', 2^30), f:read(128)", {"1073741824", "nil", "EOF"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalOn(c.path, std::string("local f = unprotect.open(P, 'pw') ") + c.chunk), c.expected)
        << c.chunk;
  }
  // After a seek, reads return the plaintext at the new position, in the
  // middle of a piece as well as before it.
  Values got = EvalOn(large, R"(
    local f = unprotect.open(P, 'pw')
    f:read(1000)
    f:seek('set', 1024)
    local a = f:read(128)
    f:seek('set', 65536 + 128)
    return a, f:read(1000)
  )");
  EXPECT_TRUE(got == Values({plain.substr(1024, 128), plain.substr(65536 + 128, 1000)}));
}

TEST_F(UnprotectTest, DecryptFileWritesThePlaintext) {
  std::string plain = Plaintext(200000);
  std::string path = Protect("large", plain);
  std::string out = dir_ / "out.bin";
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(EvalOn(path, "return unprotect.decrypt_file('pw', P, '" + out + "')"), Values({"200000", "nil"}));
  EXPECT_TRUE(ReadFile(out) == plain);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Failures: opening (unchanged), creating the destination.
  EXPECT_EQ(EvalOn(path, "return unprotect.decrypt_file('wrong', P, '" + out + "')"),
            Values({"nil", "Passphrase doesn't match"}));
  EXPECT_EQ(EvalOn(path, "return unprotect.decrypt_file('pw', P, '" + dir_.path() + "/no/such/dir/out')"),
            Values({"nil", "No such file or directory"}));
  // Ciphertext cut short before its footer: the footer's true size disagrees
  // with the file, so it fails at the open and the destination is left alone.
  std::string whole = ReadFile(path);
  size_t footer = KDCRYPTO_META_SIZE + KDCRYPTO_KEY_RECORD_SIZE;
  std::string cut = dir_.Write("cut", whole.substr(0, 100000) + whole.substr(whole.size() - footer));
  EXPECT_EQ(EvalOn(cut, "return unprotect.decrypt_file('pw', P, '" + out + "')"),
            Values({"nil", "File is corrupt: " + cut}));
  EXPECT_TRUE(ReadFile(out) == plain);
}

TEST_F(UnprotectTest, TheObjectsLife) {
  std::string path = Protect("small", Plaintext(1000));
  struct {
    const char* chunk;
    Values expected;
  } cases[] = {
      {"return f:close() == f, f:close() == f", {"true", "true"}},
      {"f:close() return f:read(128)", {"nil", "attempt to use a closed file"}},
      {"f:close() return f:read('*a')", {"nil", "attempt to use a closed file"}},
      {"f:close() return f:size()", {"nil", "attempt to use a closed file"}},
      {"f:close() return f:seek('set', 0)", {"nil", "attempt to use a closed file"}},
      {"return f:size(), unprotect.size(f)", {"1000", "1000"}},
      {"return f.read == unprotect.read, f.seek == unprotect.seek, f.close == unprotect.close",
       {"true", "true", "true"}},
      {"return (tostring(f):match('^ENCFILE%*'))", {"ENCFILE*"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EvalOn(path, std::string("local f = unprotect.open(P, 'pw') ") + c.chunk), c.expected)
        << c.chunk;
  }
  // Misuse raises.
  for (const char* chunk : {"return unprotect.read(nil, 128)", "return unprotect.read(io.stdout, 128)",
                            "return unprotect.close({})", "return unprotect.seek(42)"}) {
    Values got = lua_.Eval(chunk);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("bad argument #1")) << chunk;
    EXPECT_THAT(got[0], HasSubstr("cryptostate expected")) << chunk;
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(UnprotectTest, AForgottenObjectReleasesItsFileWhenCollected) {
  std::string path = Protect("small", Plaintext(1000));
  int before = OpenDescriptors();
  EXPECT_EQ(EvalOn(path, "forgotten = unprotect.open(P, 'pw') forgotten:read(128)"), Values{});
  EXPECT_EQ(OpenDescriptors(), before + 1);
  EXPECT_EQ(lua_.Eval("forgotten = nil collectgarbage('collect')"), Values{});
  EXPECT_EQ(OpenDescriptors(), before);
}

// icap.reqmod on a protected file: the scanner gets the plaintext, announced
// with its true size.
constexpr const char* kScan = R"(
local icap, socket = require('icap'), require('socket')
function scan(path, url, port, headers)
  local f = assert(unprotect.open(path, 'pw'))
  local req = icap.reqmod(url, f)
  req.headers = headers
  if port then
    req.create = function()
      local m = socket.tcp()
      return setmetatable({}, {__index = {
        settimeout = function(_, t) return m:settimeout(t) end,
        connect = function() return m:connect('127.0.0.1', port) end,
        close = function() return m:close() end}})
    end
  end
  local ok, r = icap.request(req)
  lasttarget, lastunmodified = table.concat(req.target), ok and tostring(r.unmodified)
  local _, after = f:read(128)  -- read to its end, the file source closed it
  f:close()
  if not ok then return 'nil', r, after end
  return tostring(r.status_code), r.status, after
end
)";

// The body of a chunked transfer, without its framing.
std::string Dechunk(const std::string& chunked) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = chunked.find("\r\n", at);
    if (eol == std::string::npos) return out + "<bad framing>";
    size_t n = std::stoul(chunked.substr(at, eol - at), nullptr, 16);
    if (n == 0) return out;
    out += chunked.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

TEST_F(UnprotectTest, ReqmodSendsThePlaintextWithItsTrueSize) {
  ASSERT_EQ(lua_.Run(kScan), "");
  std::string plain = Plaintext(200000);
  std::string path = Protect("large", plain);
  std::promise<std::pair<std::string, std::string>> sent;  // HTTP head, body
  LoopbackPeer peer([&](PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");
    std::string httpHead = c.ReadUntil("\r\n\r\n");
    std::string body = c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    sent.set_value({httpHead, body});
    c.WaitForClose();
  });
  EXPECT_EQ(lua_.Eval("return scan('" + path + "', 'icap://127.0.0.1/avscan', " + peer.Port() + ")"),
            Values({"204", "ICAP/1.0 204 No Content", "attempt to use a closed file"}));
  auto [httpHead, body] = sent.get_future().get();
  EXPECT_THAT(httpHead, HasSubstr("Content-Length: 200000\r\n"));  // not seek('end'), 199936
  EXPECT_TRUE(Dechunk(body) == plain);
}

// A preview below the smallest read cannot be read: the request fails
// rather than send an empty preview of a body that is not empty, and the
// failed read closes the object.
TEST_F(UnprotectTest, APreviewBelowTheSmallestReadFails) {
  ASSERT_EQ(lua_.Run(kScan), "");
  std::string path = Protect("small", Plaintext(1000));
  LoopbackPeer peer([&](PeerConnection& c) { c.WaitForClose(); });
  EXPECT_EQ(lua_.Eval("return scan('" + path + "', 'icap://127.0.0.1/avscan', " + peer.Port() +
                      ", {preview = 64})"),
            Values({"nil", "cannot read the preview of the body: Output buffer too small",
                    "attempt to use a closed file"}));
  // 128 is read normally.
  LoopbackPeer scanner([&](PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");
    c.ReadUntil("\r\n\r\n");
    c.ReadUntil("\r\n0\r\n\r\n");
    c.Write("ICAP/1.0 204 No Content\r\n\r\n");
    c.WaitForClose();
  });
  EXPECT_EQ(lua_.Eval("return scan('" + path + "', 'icap://127.0.0.1/avscan', " + scanner.Port() +
                      ", {preview = 128})"),
            Values({"204", "ICAP/1.0 204 No Content", "nil"}));
}

// Against a real c-icap: a protected file scans exactly as its plaintext does
// (the echo service sends the whole request back when there is no preview,
// as it comes in).
TEST_F(UnprotectTest, ACIcapScanSeesThePlaintext) {
  if (std::string why = testing::CIcapServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(lua_.Run(kScan), "");
  std::filesystem::path serverDir = dir_.path() + "/c-icap";
  auto started = testing::CIcapServer::Start(serverDir);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<testing::CIcapServer> server = std::move(started).value();
  std::string plain = Plaintext(300000);
  std::string path = Protect("large", plain);
  EXPECT_EQ(lua_.Eval("return scan('" + path + "', '" + server->Url("echo") + "')"),
            Values({"200", "ICAP/1.0 200 OK", "attempt to use a closed file"}));
  // What came back is the plaintext, as sent.
  EXPECT_EQ(lua_.Eval("return #lasttarget, lastunmodified"), Values({"300000", "true"}));
}

// A scanner passes a file over its size limit unscanned, as clean, and says
// nothing of it in its answer. The example policies refuse such a file
// before any scan, as plaintext and protected alike, and still scan what is
// within the limit. c-icap's virus_scan here scans objects of up to 1 MiB.
TEST_F(UnprotectTest, TheExamplePoliciesRefuseWhatTheScannerWouldPassUnscanned) {
  if (std::string why = testing::CIcapServer::Missing(/*scanner=*/true); !why.empty()) GTEST_SKIP() << why;
  auto started = testing::CIcapServer::Start(dir_.path() + "/c-icap", /*scanner=*/true, /*requestsPerConnection=*/100,
                                             "virus_scan.MaxObjectSize 1M\n");
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<testing::CIcapServer> server = std::move(started).value();
  ASSERT_EQ(lua_.Run(testing::kExamplePolicyRunner), "");

  const std::string marker = testing::kTestMarker;
  auto marked = [&](size_t size) { return Plaintext(size - marker.size()) + marker; };
  struct File {
    const char* name;
    std::string plain;
  } files[] = {{"clean", Plaintext(512 << 10)}, {"marked", marked(512 << 10)}, {"marked-large", marked(2 << 20)}};
  const std::string kTooLarge =
      " is larger than the scanner scans (2097152 bytes > 1048576): raise the scanner's limit and "
      "VALIDATOR_SCAN_MAX_BYTES together";
  const std::string kInfected = std::string("error 524288 infected: ") + testing::kTestThreat;
  for (const char* service : {"virus_scan", "avscan"}) {
    for (const char* example : {"icap-scan.lua", "unprotect-scan.lua"}) {
      const bool isProtected = std::string(example) == "unprotect-scan.lua";
      const std::string prefix = std::string(service) + (isProtected ? "-protected-" : "-");
      std::map<std::string, std::string> got;
      for (const std::string cap : {"104857600", "1048576"}) {
        for (const File& f : files) {
          const std::string name = prefix + cap + "-" + f.name;
          std::string path = isProtected ? Protect(name, f.plain) : dir_.Write(name, f.plain);
          Values v = lua_.Eval(std::string("return policy('" VALIDATOR_EXAMPLES_DIR "/") + example + "', '" + path +
                               "', {VALIDATOR_ICAP_URL = '" + server->Url(service) +
                               "', VALIDATOR_UNPROTECT_PASSPHRASE = 'pw', VALIDATOR_SCAN_MAX_BYTES = '" + cap + "'})");
          ASSERT_EQ(v.size(), 1u) << v[0];
          got[cap + " " + f.name] = v[0];
        }
      }
      SCOPED_TRACE(std::string(service) + " " + example);
      // Allowed past virus_scan's limit, the marked file passes as clean:
      // what the cap is for. (avscan's sizelimit=off hands every object to
      // clamd, whose own limits, far above this file, then apply.)
      if (std::string(service) == "virus_scan") {
        EXPECT_EQ(got["104857600 marked-large"], "ok 2097152");
      }
      EXPECT_EQ(got["1048576 marked-large"], "error 0 " + prefix + "1048576-marked-large" + kTooLarge);
      EXPECT_EQ(got["1048576 clean"], "ok 524288");
      // After its preview, virus_scan sends a marked file back cut and names
      // no finding.
      EXPECT_THAT(got["1048576 marked"], ::testing::AnyOf(kInfected, ::testing::StartsWith(
                                                                         "error 524288 blocked by the scanner: ")));
    }
  }
}

}  // namespace
}  // namespace validator::modules
