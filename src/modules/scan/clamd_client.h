#pragma once
// A client of clamd's own protocol, free of Lua: one connection in a
// session (zIDSESSION ... zEND) that carries request after request, each a
// file passed by its descriptor (zFILDES, over a local socket only) or a body
// streamed in chunks (zINSTREAM: a 4-byte big-endian length before each
// chunk, a zero length at the end), and the answer read up to its NUL:
// "<id>: stream: OK", "<id>: fd[N]: <name> FOUND", "<text> ERROR".
//
// Sends watch for an early answer: clamd answers a stream over its limit
// before the stream ends, and closes the connection; the answer is then
// read, not the rest sent. Every wait is bounded by a deadline.
//
// Not thread-safe; one connection belongs to one worker.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/scan/scan_error.h"

namespace validator::modules::scan {

// Where clamd listens: "unix:/path/clamd.ctl" or "tcp://host[:port]"
// (port 3310 when none is given; an IPv6 address in brackets).
struct ClamdAddress {
  static constexpr const char* kDefaultPort = "3310";

  std::string path;  // the local socket, empty for TCP
  std::string host;
  std::string port;

  bool Local() const { return !path.empty(); }
  // The URL it was read from, in its normal form.
  std::string Url() const;
  // False with `error` set when `url` is neither form.
  static bool Parse(std::string_view url, ClamdAddress& out, std::string& error);
};

// The body of a streamed request, read in pieces.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // A regular file's descriptor that the sender reads by itself (offsets
  // from 0; the descriptor's own position is left alone), or -1: then Read.
  virtual int Descriptor() const { return -1; }
  // Up to `capacity` bytes; `got` 0 at the end.
  virtual ScanError Read(char* into, std::size_t capacity, std::size_t& got) = 0;
  // Back to the start, for a request sent again; false when it cannot be.
  virtual bool Rewind() = 0;
  // The size the body had when it was opened (0: unknown): a body that
  // ends short of it changed while it was sent, and is an error.
  virtual std::uint64_t Announced() const = 0;
};

class ClamdConnection {
 public:
  // One chunk of a stream; what a larger read is cut into.
  static constexpr std::size_t kChunk = 1 << 20;
  // An answer longer than this is no answer of clamd's.
  static constexpr std::size_t kMaxAnswer = 64 * 1024;

  // Bytes of the body sent so far, after each chunk.
  using Progress = std::function<void(std::uint64_t)>;

  ~ClamdConnection();
  ClamdConnection(const ClamdConnection&) = delete;
  ClamdConnection& operator=(const ClamdConnection&) = delete;

  // Connects within `timeout` seconds (<= 0: no limit of ours). With
  // `session`, the requests go in one session, which the first of them
  // opens; without, the connection carries one request.
  static ScanError Open(const ClamdAddress& address, double timeout, bool session,
                        std::unique_ptr<ClamdConnection>& out);

  // True when clamd closed the idle connection, or sent something nobody
  // asked for: it is of no further use.
  bool Stale() const;

  // A command without a body ("zPING", "zVERSION"): its answer.
  ScanError Command(std::string_view command, double timeout, std::string& answer);
  // The file of the open descriptor `fd`, read by clamd itself.
  ScanError ScanDescriptor(int fd, double timeout, std::string& answer);
  // The body streamed from `body`; `sent` counts its bytes sent.
  ScanError ScanStream(BodySource& body, double timeout, const Progress& progress, std::string& answer,
                       std::uint64_t& sent);

  // Whether the last request saw a byte of its answer (before that, a
  // closed connection may be one that clamd closed while it was idle).
  bool AnswerBegun() const { return answerBegun_; }
  // Whether the connection can carry another request: in a session, its
  // last request answered in full, with no error.
  bool Reusable() const { return reusable_; }

 private:
  ClamdConnection(int fd, std::string peer, bool session) : fd_(fd), peer_(std::move(peer)), session_(session) {}

  class Deadline;
  ScanError begin(std::string_view command, const Deadline& deadline, bool& answered);
  ScanError sendAll(const std::string_view* parts, std::size_t count, const Deadline& deadline, bool& answered);
  ScanError sendFile(int fd, std::uint64_t& offset, std::size_t count, const Deadline& deadline, bool& answered);
  ScanError sendChunks(BodySource& body, double timeout, const Progress& progress, std::uint64_t& sent,
                       bool& answered);
  ScanError readAnswer(double timeout, std::string& answer);
  ScanError failure(ScanError::Kind kind, const std::string& what) const;
  ScanError ioFailure(int error, const std::string& what) const;

  int fd_;
  std::string peer_;  // the URL, for messages
  bool session_;
  bool sessionOpen_ = false;
  unsigned long id_ = 0;  // of the last request in the session
  bool answerBegun_ = false;
  bool reusable_ = false;
  std::vector<char> buffer_;  // the chunks read from a body
  std::string in_;            // bytes read beyond the last answer
};

// An answer of clamd, taken apart. Status kOk, kFound (`text` the
// signature), kError (`text` clamd's message without " ERROR"); false for
// something else.
struct ClamdAnswer {
  enum class Status { kOk, kFound, kError };
  Status status = Status::kError;
  std::string text;
  static bool Parse(std::string_view answer, ClamdAnswer& out);
};

// The verdict on an answer, failing closed: "clean" only for OK;
// "blocked" with the reason when a limit of the scanner stopped the scan
// (a Heuristics.Limits.Exceeded.* finding, an encrypted archive it could not
// look into, a stream over its size limit); "infected" with the signature;
// else "error".
struct ScanVerdict {
  const char* verdict;
  std::string finding;
};
ScanVerdict JudgeClamd(std::string_view status, std::string_view text);

}  // namespace validator::modules::scan
