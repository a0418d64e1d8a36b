#pragma once
// The TCP object behind the socket.core userdata: a master (not connected;
// bind address, port and options recorded; a listener once it listens) that
// turns into a client (a connection with a 16 KiB read buffer) in place.
// A client may go over to TLS (StartTls); its reads and writes then pass
// through the TLS session, with the same deadlines and results.
//
// No Lua in here: the Lua side (socket_core.cc) checks arguments, calls these
// and pushes the results. Not thread-safe; one object belongs to one state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace validator::modules {

// How an I/O operation ended.
enum class IoStatus {
  kOk,
  kEnd,      // the peer closed the stream
  kTimeout,  // the deadline passed
  kError,    // `error` holds the errno
};

// Resolves host and port and connects to the first address that accepts, all
// within `timeout` seconds (zero or negative: only the system's own limits).
// Returns the connected, non-blocking descriptor, or -1 with `error` set.
int Dial(const char* host, const char* port, double timeout, std::string& error);

// What a receive that did not end with kOk reports, as client:receive
// gives it: "EOF" at the end of the stream (for a count of bytes "closed"),
// "timeout", "closed" for a socket closed meanwhile, or the errno's text.
std::string ReceiveFailureText(IoStatus status, bool count, bool open, int error);

// The text of the first error on OpenSSL's queue of this thread, which it
// clears, or `otherwise` when the queue is empty.
std::string TlsErrorText(const std::string& otherwise);

class Tcp {
 public:
  // The Lua classes: a master becomes a client in place; both are tcp{any}.
  static constexpr const char* kClassName = "tcp{master}";
  static constexpr const char* kClientClass = "tcp{client}";
  static constexpr const char* kAnyGroup = "tcp{any}";

  // A TLS record's worth: a small answer, or one record, takes one read.
  static constexpr std::size_t kBufferSize = 16384;

  enum class Pattern { kLine, kCount, kAll };

  Tcp() = default;
  ~Tcp() { Close(); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Seconds; zero or negative: none.
  void SetTimeout(double seconds) { timeout_ = seconds; }
  double timeout() const { return timeout_; }

  // Master: the recorded bind address (the port lives on the Lua side).
  std::string& bindAddress() { return bindAddress_; }

  // Master: listens on the address and port. False with `error` set.
  bool Listen(const char* port, std::string& error);
  // Master: waits for one connection (within the timeout when it is
  // positive) and becomes its client; the listener is closed.
  IoStatus Accept(int& error);
  // Turns this object into a client of an already connected descriptor.
  void BecomeClient(int fd);

  // Client: reads by pattern. On kOk the data is data()/size(); on kEnd with
  // kCount the bytes read before the end are there too.
  IoStatus Receive(Pattern pattern, std::size_t count, int& error);
  std::string_view data() const { return result_; }
  // Drops the data of the last Receive (and memory kept for a large one).
  void ReleaseData();

  // Client: writes all of `bytes`, bounded by the deadline in force (none
  // when no receive has set one). On failure `error` holds the errno
  // (ETIMEDOUT when the deadline passed).
  bool Send(std::string_view bytes, std::size_t& written, int& error);

  // Client: writes the parts one after another as one gathered write (no
  // copy into one buffer), with the same deadline rule as Send.
  bool SendParts(const std::string_view* parts, std::size_t count, std::size_t& written, int& error);

  // SendParts that does not start, or stops early, when the peer has sent
  // something before the write or while it waits for room: `answered` is
  // then true, `written` tells how far it got and the result is true. A
  // peer that answers while it is still being sent to has finished with the
  // request, or echoes it back and would wait for ever on a sender that
  // does not read.
  bool SendPartsUntilAnswered(const std::string_view* parts, std::size_t count, std::size_t& written, int& error,
                              bool& answered);

  // Client: keeps the parts to go out in front of the next write, so that
  // the pieces of a small request leave in one write; the next read sends
  // them first. False (nothing kept) when they would make more than
  // kHoldLimit bytes kept: the caller sends them itself.
  static constexpr std::size_t kHoldLimit = 64 * 1024;
  bool Hold(const std::string_view* parts, std::size_t count);

  // Client: true when a receive would find something at once: buffered
  // bytes, bytes from the peer, the end of the stream or a pending error.
  // (Over TLS, records that carry no data, such as session tickets, are
  // taken in and do not count.)
  bool HasInput();

  // Client: runs a TLS handshake with a session of `context` over the
  // connection, within the timeout, verifying that the peer's certificate
  // names `host` (a name or an address); the context decides what is
  // trusted. From then on every read and write goes through TLS. False with
  // `error` set to a text that says what failed (the connection is then of
  // no further use).
  // With `resume`, a session of an earlier connection to the same peer
  // with the same context, the handshake offers to take it up again
  // (which spares both sides the certificate and its checks); a peer that
  // declines runs a full handshake.
  bool StartTls(ssl_ctx_st* context, const std::string& host, std::string& error,
                ssl_session_st* resume = nullptr);
  bool IsTls() const { return ssl_ != nullptr; }
  // Over TLS: whether the handshake took up the session it was given.
  bool TlsResumed() const;
  // Over TLS: a new reference to the connection's session when it can be
  // taken up again by a later connection, else nullptr. (With TLS 1.3 the
  // peer sends it after the handshake: it is there once an answer was read.)
  ssl_session_st* TlsSession() const;

  // Sets the deadline as a receive does (the timeout from now, or none).
  void ArmDeadline() { setDeadline(); }

  // Holds every deadline that receives and ArmDeadline set to at most
  // `seconds` from now (zero or negative: releases the hold), so that a
  // message read in many receives is bounded as a whole: a peer that drips
  // it cannot stretch it, since each receive would set a deadline of its own.
  void LimitDeadlines(double seconds);

  // Closes the descriptor (the listener of a master). False with `error` set
  // when the close failed; a second close is EBADF.
  bool Close(int& error);
  // Closes what is still open, without reporting; idempotent (collection by
  // the garbage collector runs it).
  void Close();

 private:
  using Clock = std::chrono::steady_clock;

  void setDeadline();
  // Waits until the descriptor is ready for `events` or the deadline passes.
  IoStatus wait(short events, int& error);
  // Before a receive waits for more of what the peer has begun to send:
  // acknowledges what came in since the last write at once. A peer that
  // sends its answer in several small writes holds the later ones back
  // until the first is acknowledged (Nagle's rule), while this side would
  // delay that acknowledgement (up to 40 ms) to send it with data of its
  // own, which it has none of until the answer is whole.
  void acknowledge();
  bool sendParts(const std::string_view* parts, std::size_t count, std::size_t& written, int& error, bool* answered);
  bool sendPlain(const std::string_view* parts, std::size_t count, std::size_t& written, int& error, bool* answered);
  IoStatus readSome(char* into, std::size_t capacity, std::size_t& got, int& error);
  IoStatus readTls(char* into, std::size_t capacity, std::size_t& got, int& error);
  bool sendTls(const std::string_view* parts, std::size_t count, std::size_t& written, int& error, bool* answered);
  void endTls();
  IoStatus fillBuffer(int& error);
  IoStatus receiveLine(int& error);
  IoStatus receiveCount(std::size_t count, int& error);
  IoStatus receiveAll(int& error);

  int fd_ = -1;
  double timeout_ = 0;
  bool hasDeadline_ = false;
  Clock::time_point deadline_{};
  bool hasLimit_ = false;
  Clock::time_point limit_{};  // no deadline goes past this one while hasLimit_
  std::string bindAddress_;

  // The read buffer: bytes [start_, end_) are read and not yet consumed.
  char buffer_[kBufferSize];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string result_;

  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  std::unique_ptr<ssl_st, SslFree> ssl_;
  std::string tlsOut_;  // small parts gathered into one TLS record
  // HasInput found nothing and nothing was sent since: the peer has had
  // nothing new to answer, so a send need not look again before it writes
  // (a connection taken from the idle ones was just looked at).
  bool quiet_ = false;
  std::string held_;  // to go out in front of the next write (Hold)
  // Bytes taken from the socket (over TLS the session counts them), and
  // their count when this side last wrote or acknowledged: more came in
  // since, the peer may be waiting for their acknowledgement (acknowledge).
  std::uint64_t received_ = 0;
  std::uint64_t acknowledgedAt_ = 0;
  std::uint64_t receivedBytes() const;
  void markAcknowledged() { acknowledgedAt_ = receivedBytes(); }
};

}  // namespace validator::modules
