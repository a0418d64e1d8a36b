#pragma once
// What a request to a scanner can fail with, by kind: what a caller does next
// depends on it (try another service, or not), never on the text.

#include <string>
#include <utility>

namespace validator::modules::scan {

class ScanError {
 public:
  enum class Kind {
    kNone,
    kRefused,   // no connection: nobody listens, the address does not exist
    kTimeout,   // the deadline passed
    kClosed,    // the service closed the connection (or reset it) before its answer was whole
    kProtocol,  // an answer that the protocol does not allow
    kLocal,     // this side failed: the file could not be read, or changed while it was sent
  };

  ScanError() = default;
  ScanError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static ScanError None() { return {}; }

  explicit operator bool() const { return kind_ != Kind::kNone; }  // true when an error is set
  Kind kind() const { return kind_; }
  const std::string& Text() const { return text_; }

  // The service's failure rather than this side's or the file's: another
  // service could take the request.
  bool OfTheService() const { return kind_ == Kind::kRefused || kind_ == Kind::kTimeout || kind_ == Kind::kClosed; }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
};

}  // namespace validator::modules::scan
