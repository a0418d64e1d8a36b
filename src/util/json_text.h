#pragma once
// JSON text read directly, for the decoding of records straight into their
// field descriptions (util/fields_json.h) without a document in between
// (they are written with text::AppendJsonString, util/text.h).
//
// JsonReader, a pull reader, takes only what it reads exactly as the
// document parser would and stops at the first thing it does not take: a syntax error, a string that
// is not well-formed UTF-8, a number that is not a plain 64-bit integer, a
// byte order mark, nesting deeper than kMaxDepth. ok() is then false and the
// caller decodes the text the full way, which also says what is wrong. So a
// fault never needs a message here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace validator {

class JsonReader {
 public:
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject, kNone };

  static constexpr int kMaxDepth = 64;

  explicit JsonReader(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }

  // The kind of the next value, by its first byte (kNone: no value starts
  // there).
  Kind Peek() {
    skipSpace();
    if (!ok_ || pos_ >= text_.size()) return Kind::kNone;
    return kKindOf[static_cast<unsigned char>(text_[pos_])];
  }

  // '{', then NextMember until it returns false: each true reads the key
  // (valid until the next read) and its colon; false at the closing '}' or
  // on a fault.
  bool BeginObject();
  bool NextMember(std::string_view& key);
  // The same, quicker when the key is `expected`, which must hold only
  // printable ASCII other than the quote and the backslash (empty: no key
  // is expected). `key` is then `expected` itself, the same view.
  bool NextMember(std::string_view& key, std::string_view expected);
  // '[', then NextElement until it returns false: true when an element
  // follows.
  bool BeginArray();
  bool NextElement();

  // Each reads one value of its kind; false (and not ok) for any other.
  bool ReadNull();
  bool ReadBool(bool& out);
  bool ReadInt64(int64_t& out);
  bool ReadString(std::string& out);
  // Reads over one value of any kind.
  bool Skip();

  // True when only white space is left.
  bool AtEnd();

 private:
  // The kind of value that each byte starts.
  static const std::array<Kind, 256> kKindOf;

  bool fail() { return ok_ = false; }
  void skipSpace() {
    // Compact text has none: the usual case costs one comparison.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skipSomeSpace();
  }
  void skipSomeSpace();
  // Past the comma before a container's next member or element (none before
  // the first); false past the closing byte `close`, or on a fault.
  bool next(char close);
  bool literal(std::string_view word);
  // A string literal: a view of the text when it holds no escape, else of
  // the decoded copy in scratch_.
  bool string(std::string_view& out);
  bool escape();
  // A number token; `integral` is set when it has no fraction or exponent.
  bool number(std::string_view& token, bool& integral);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  // Whether the container just begun has yet to give its first member or
  // element: the next Next... call sees no comma before it.
  bool first_ = false;
  int depth_ = 0;
  std::string scratch_;
};

}  // namespace validator
