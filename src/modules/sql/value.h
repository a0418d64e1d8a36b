#pragma once
// The values that travel between scripts and the SQL client modules, free of
// both the Lua API and the database libraries:
//   - Value: what a script hands over (a query parameter, an options table);
//   - ResultSet: the rows a query produced, in a compact form that is cheap to
//     fill row by row and cheap to walk when the rows become Lua tables.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace validator::modules::sql {

// A script value after conversion: nil, a boolean, an integral number, any
// other number, a string, a list (a table with integer keys only) or a map.
struct Value {
  enum class Kind { kNull, kBool, kInt, kDouble, kText, kList, kMap };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> map;  // in the table's traversal order

  // Declared here and defaulted below the class: `map` holds pairs of this
  // type, which clang cannot check for construction and destruction before
  // the class is complete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value Null() { return {}; }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind = Kind::kInt;
    v.integer = i;
    return v;
  }
  static Value Double(double d) {
    Value v;
    v.kind = Kind::kDouble;
    v.number = d;
    return v;
  }
  static Value Text(std::string s) {
    Value v;
    v.kind = Kind::kText;
    v.text = std::move(s);
    return v;
  }
  static Value Map(std::vector<std::pair<std::string, Value>> entries) {
    Value v;
    v.kind = Kind::kMap;
    v.map = std::move(entries);
    return v;
  }

  // The map entry named `key` (the last one, should a table have held both
  // 1 and "1"), or nullptr.
  const Value* Find(std::string_view key) const {
    const Value* found = nullptr;
    for (const auto& [name, value] : map) {
      if (name == key) found = &value;
    }
    return found;
  }
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// One cell of a result row.
enum class CellKind : uint8_t {
  kNull,
  kInt,
  kUint,
  kDouble,
  kBytes,
  kTime,  // a date or time value; its text form is kept for messages
};

struct Cell {
  CellKind kind = CellKind::kNull;
  union {
    int64_t integer;
    uint64_t unsignedInteger;
    double number;
  };
  std::size_t offset = 0;  // bytes of kBytes and kTime cells, in ResultSet's arena
  std::size_t size = 0;

  Cell() : integer(0) {}
};

// The rows of one query: the column names, then the cells row after row, with
// all their bytes in one arena. Not thread-safe.
class ResultSet {
 public:
  void Reset(std::vector<std::string> columns) {
    columns_ = std::move(columns);
    cells_.clear();
    bytes_.clear();
    shadowed_.assign(columns_.size(), false);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      for (std::size_t later = i + 1; later < columns_.size() && !shadowed_[i]; ++later) {
        shadowed_[i] = columns_[later] == columns_[i];
      }
    }
  }
  void Clear() { Reset({}); }

  const std::vector<std::string>& Columns() const { return columns_; }
  std::size_t RowCount() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  // True when a later column has the same name: in a row keyed by column
  // name, the later one wins (also when its value is NULL).
  bool Shadowed(std::size_t column) const { return shadowed_[column]; }
  const Cell& At(std::size_t row, std::size_t column) const { return cells_[row * columns_.size() + column]; }
  std::string_view Bytes(const Cell& cell) const { return {bytes_.data() + cell.offset, cell.size}; }

  // Appending, one column after the other; a row is complete after
  // Columns().size() appends.
  void AddNull() { add(CellKind::kNull); }
  void AddInt(int64_t i) { add(CellKind::kInt).integer = i; }
  void AddUint(uint64_t u) { add(CellKind::kUint).unsignedInteger = u; }
  void AddDouble(double d) { add(CellKind::kDouble).number = d; }
  void AddBytes(std::string_view bytes) { addText(CellKind::kBytes, bytes); }
  void AddTime(std::string_view text) { addText(CellKind::kTime, text); }

  // Drops a row that was begun but not completed.
  void DropPartialRow() { cells_.resize(RowCount() * columns_.size()); }

 private:
  Cell& add(CellKind kind) {
    Cell& cell = cells_.emplace_back();
    cell.kind = kind;
    return cell;
  }
  void addText(CellKind kind, std::string_view bytes) {
    Cell& cell = add(kind);
    cell.offset = bytes_.size();
    cell.size = bytes.size();
    bytes_.append(bytes);
  }

  std::vector<std::string> columns_;
  std::vector<bool> shadowed_;
  std::vector<Cell> cells_;
  std::string bytes_;
};

}  // namespace validator::modules::sql
