// The low layer of the sample stream decoder: reading the primitive encodings
// out of one message, and the table of type definitions that a stream carries.
// Everything here reads from a message that is already in memory, so every
// length and count is checked against the bytes left before it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace hm::agent::samples::detail {

// Built-in type identifiers.
inline constexpr int64_t kBool = 1;
inline constexpr int64_t kInt = 2;
inline constexpr int64_t kUint = 3;
inline constexpr int64_t kFloat = 4;
inline constexpr int64_t kBytes = 5;
inline constexpr int64_t kString = 6;
inline constexpr int64_t kComplex = 7;
inline constexpr int64_t kInterface = 8;
// Identifiers below this one are reserved for the built-in types.
inline constexpr int64_t kFirstUserId = 64;

class Cursor;

// Supplies the message that continues a value. The sender ends a message
// after a type definition that it sends in the middle of a value (the
// concrete type of an interface value), and goes on with the value in the
// next message.
class Continuation {
 public:
  virtual ~Continuation() = default;
  // Points c at the next message, or fails c.
  virtual void Continue(Cursor& c) = 0;
};

// Reads primitives from one message. The first fault is kept and every later
// read returns a zero value, so callers may check ok() after a group of reads;
// loops check it so that they end early.
class Cursor {
 public:
  Cursor(const char* data, size_t size, Continuation* more = nullptr) : p_(data), end_(data + size), more_(more) {}

  uint64_t Uint();
  int64_t Int();
  double Float();
  // n raw bytes; fails when fewer are left.
  std::string_view Raw(uint64_t n);
  // A length, then that many bytes.
  std::string_view Text() { return Raw(Uint()); }
  // An element count that needs at least minBytes per element.
  uint64_t Count(uint64_t minBytes = 1);

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Cause cause() const { return cause_; }
  void Fail(std::string message, Cause cause = Cause::None);

  // Moves on to the next message of the value when this one is used up;
  // fails when there is no next message.
  void Continue();
  void Reset(std::string_view message) {
    p_ = message.data();
    end_ = p_ + message.size();
  }

 private:
  const char* p_;
  const char* end_;
  Continuation* more_;
  std::string error_;
  Cause cause_ = Cause::None;
};

enum class Kind : uint8_t { Struct, Slice, Array, Map, Opaque };

struct WireField {
  std::string name;
  int64_t id = 0;
};

// One type definition received on the stream. Record types also cache, per
// local record kind, which local field each wire field fills.
struct WireType {
  Kind kind = Kind::Opaque;
  std::string name;
  int64_t elem = 0;  // list, array and map element
  int64_t key = 0;   // map key
  std::vector<WireField> fields;
  mutable std::array<std::optional<std::vector<uint8_t>>, 4> plans;
};

struct TypeLimits {
  size_t max_types;
  size_t max_type_bytes;  // names of types and fields together
  int max_depth;
};

// The type definitions of one stream.
class TypeTable {
 public:
  explicit TypeTable(TypeLimits limits) : limits_(limits) {}

  // Reads the definition of type id from c (the body of a definition
  // message, or an inline definition inside an interface value).
  void Define(Cursor& c, int64_t id);
  // The definition of a user type, or null (built-in or unknown).
  const WireType* Find(int64_t id) const;
  bool Known(int64_t id) const { return (id >= kBool && id <= kInterface) || Find(id); }

  // Reads an interface value's type sequence (inline definitions, then the
  // concrete type's id) after its name; 0 when c failed.
  int64_t InterfaceType(Cursor& c);
  // Reads past one value of type id, depth levels deep.
  void Skip(Cursor& c, int64_t id, int depth);
  // Fails c when depth passes the limit; returns c.ok().
  bool EnterDepth(Cursor& c, int depth) const;

 private:
  void ReadCommon(Cursor& c, WireType& t);
  void ReadFields(Cursor& c, WireType& t);
  void Charge(Cursor& c, size_t bytes);

  TypeLimits limits_;
  size_t typeBytes_ = 0;
  std::unordered_map<int64_t, WireType> types_;
};

// Walks the fields of one record: for each field that is present, calls
// onField(index) with c positioned at its value. Fails c on a field number
// past the record's field count.
template <typename F>
void ForEachField(Cursor& c, size_t fieldCount, F&& onField) {
  uint64_t field = ~uint64_t{0};  // -1: the first delta of 1 names field 0
  while (c.ok()) {
    uint64_t delta = c.Uint();
    if (!c.ok() || delta == 0) return;
    if (delta > fieldCount - (field + 1)) {
      c.Fail("field number out of range");
      return;
    }
    field += delta;
    onField(static_cast<size_t>(field));
  }
}

}  // namespace hm::agent::samples::detail
