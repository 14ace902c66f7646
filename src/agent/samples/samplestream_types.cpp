/*
 * Decodes the primitive encodings of one in-memory message and keeps the type definitions that
 * give the bytes of later values a shape. Cursor reads move p_ towards end_, and a fault moves it
 * there for good, so the table code can chain reads and test ok() afterwards. Define fills types_;
 * Skip looks ids up there and recurses through records, lists and maps. An interface value met on
 * the way may bring new definitions, so reading a value can add to the table and cross into the
 * next message.
 */
#include "agent/samples/samplestream_types.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace hm::agent::samples::detail {

// The message must not be empty, because ok() is judged by error_ alone. A later Fail changes
// neither the text nor the cause.
void Cursor::Fail(std::string message, Cause cause) {
  if (error_.empty()) {
    error_ = std::move(message);
    cause_ = cause;
  }
  p_ = end_;  // every later read fails at once
}

void Cursor::Continue() {
  if (more_ == nullptr)
    Fail("unexpected end of message");
  else
    more_->Continue(*this);
}

uint64_t Cursor::Uint() {
  if (p_ == end_) {
    Fail("unexpected end of message");
    return 0;
  }
  const auto first = static_cast<uint8_t>(*p_++);
  if (first < 0x80) return first;
  // A first byte of 0x80 or more is the negated count of big-endian bytes that follow. FE 01 00
  // gives n = 256 - 254 = 2 and the value 256; a first byte of 0x80 would mean 128 bytes and is
  // refused.
  const unsigned n = 256u - first;
  if (n > 8) {
    Fail(fmt::format("unsigned integer of {} bytes", n));
    return 0;
  }
  if (remaining() < n) {
    Fail("unexpected end of message");
    return 0;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(*p_++);
  return v;
}

int64_t Cursor::Int() {
  const uint64_t u = Uint();
  // The low bit carries the sign and the rest the magnitude, complemented for negatives: 4 gives
  // 2, and 5 gives ~2 = -3.
  const uint64_t v = (u & 1) ? ~(u >> 1) : (u >> 1);
  return static_cast<int64_t>(v);
}

double Cursor::Float() {
  // Sent with its bytes reversed so that common values encode short.
  const uint64_t bits = __builtin_bswap64(Uint());
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string_view Cursor::Raw(uint64_t n) {
  // The test runs on the full 64-bit n, before it is narrowed to size_t or added to p_. The view
  // returned points into the message, so whoever keeps the text must copy it.
  if (n > remaining()) {
    Fail(fmt::format("length {} exceeds the {} bytes left in the message", n, remaining()));
    return {};
  }
  std::string_view out(p_, static_cast<size_t>(n));
  p_ += n;
  return out;
}

uint64_t Cursor::Count(uint64_t minBytes) {
  const uint64_t n = Uint();
  // Dividing avoids the overflow that n * minBytes could have; minBytes must not be 0. With 5
  // bytes left and minBytes 2, a count of 2 passes and 3 fails.
  if (n > remaining() / minBytes) {
    Fail(fmt::format("count {} exceeds the {} bytes left in the message", n, remaining()));
    return 0;
  }
  return n;
}

const WireType* TypeTable::Find(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

bool TypeTable::EnterDepth(Cursor& c, int depth) const {
  if (depth > limits_.max_depth) c.Fail(fmt::format("values nested deeper than {}", limits_.max_depth));
  return c.ok();
}

void TypeTable::Charge(Cursor& c, size_t bytes) {
  // The sum runs over the whole stream and is never reduced. Callers charge before they store, so
  // a definition over the limit fails c and stays out of the table.
  typeBytes_ += bytes;
  if (typeBytes_ > limits_.max_type_bytes)
    c.Fail(fmt::format("type definitions exceed {} bytes", limits_.max_type_bytes));
}

// The part every kind of definition shares: name (0) and id (1).
void TypeTable::ReadCommon(Cursor& c, WireType& t) {
  ForEachField(c, 2, [&](size_t f) {
    if (f == 0) {
      std::string_view name = c.Text();
      Charge(c, name.size());
      if (c.ok()) t.name = name;
    } else {
      // Read only to move past it: the table is keyed by the id that Define was given.
      c.Int();
    }
  });
}

// A record's field list: each entry a record of name (0) and type id (1).
void TypeTable::ReadFields(Cursor& c, WireType& t) {
  const uint64_t n = c.Count();
  for (uint64_t i = 0; i < n && c.ok(); ++i) {
    WireField field;
    // An entry can be as short as one zero byte on the wire yet costs a whole WireField here, so
    // the struct's size is charged as well as the name.
    Charge(c, sizeof(WireField));
    ForEachField(c, 2, [&](size_t f) {
      if (f == 0) {
        const std::string_view name = c.Text();
        Charge(c, name.size());
        if (c.ok()) field.name = name;
      } else {
        field.id = c.Int();
      }
    });
    if (c.ok()) t.fields.push_back(std::move(field));
  }
}

void TypeTable::Define(Cursor& c, int64_t id) {
  if (id < kFirstUserId) return c.Fail(fmt::format("type id {} is reserved", id));
  // Entries are not replaced or erased, which lets Skip hold a pointer to one while nested values
  // add more.
  if (types_.contains(id)) return c.Fail(fmt::format("type id {} defined twice", id));
  if (types_.size() >= limits_.max_types)
    return c.Fail(fmt::format("more than {} type definitions", limits_.max_types));
  Charge(c, sizeof(WireType));

  // The definition is a record with one field per kind: array (0), list (1),
  // record (2), map (3), and three opaque self-encoding kinds (4 to 6).
  WireType t;
  // Each kind present writes into the same t, so a definition with two would mix their fields; the
  // count lets both that and an empty definition be refused.
  int kinds = 0;
  ForEachField(c, 7, [&](size_t kind) {
    ++kinds;
    switch (kind) {
      case 0:
        t.kind = Kind::Array;
        ForEachField(c, 3, [&](size_t f) {
          if (f == 0)
            ReadCommon(c, t);
          else if (f == 1)
            t.elem = c.Int();
          else
            c.Int();  // the length; each value carries its own count
        });
        break;
      case 1:
        t.kind = Kind::Slice;
        ForEachField(c, 2, [&](size_t f) {
          if (f == 0)
            ReadCommon(c, t);
          else
            t.elem = c.Int();
        });
        break;
      case 2:
        t.kind = Kind::Struct;
        ForEachField(c, 2, [&](size_t f) {
          if (f == 0)
            ReadCommon(c, t);
          else
            ReadFields(c, t);
        });
        break;
      case 3:
        t.kind = Kind::Map;
        ForEachField(c, 3, [&](size_t f) {
          if (f == 0)
            ReadCommon(c, t);
          else if (f == 1)
            t.key = c.Int();
          else
            t.elem = c.Int();
        });
        break;
      default:
        t.kind = Kind::Opaque;
        ForEachField(c, 1, [&](size_t) { ReadCommon(c, t); });
        break;
    }
  });
  if (!c.ok()) return;
  if (kinds != 1) return c.Fail(fmt::format("type definition {} has {} kinds", id, kinds));
  // Element, key and field ids are stored unchecked, so a type may refer to itself or to one
  // defined later. Skip reports an id that is still unknown when a value needs it.
  types_.emplace(id, std::move(t));
}

int64_t TypeTable::InterfaceType(Cursor& c) {
  const std::string_view name = c.Text();
  if (!c.ok() || name.empty()) return 0;  // a nil interface
  if (name.size() > 1024) {
    c.Fail(fmt::format("interface type name of {} bytes", name.size()));
    return 0;
  }
  // Definitions of the concrete type may come first. The sender ends the
  // message after each one and goes on in the next; or, inside another
  // interface value, leaves a count there that readers skip.
  while (c.ok()) {
    const int64_t id = c.Int();
    if (!c.ok()) break;
    if (id > 0) {
      if (!Known(id)) c.Fail(fmt::format("unknown type id {}", id));
      return c.ok() ? id : 0;
    }
    // The minimum has no positive counterpart, so the negation below would overflow.
    if (id == 0 || id == std::numeric_limits<int64_t>::min()) {
      c.Fail(fmt::format("bad interface type id {}", id));
      break;
    }
    // A negative id announces a definition: -65 defines type 65, and the loop then reads the next
    // id.
    Define(c, -id);
    if (c.ok() && c.remaining() > 0)
      c.Uint();
    else if (c.ok())
      c.Continue();
  }
  return 0;
}

void TypeTable::Skip(Cursor& c, int64_t id, int depth) {
  // Bounds the recursion, since a type that contains itself could otherwise nest as deep as the
  // message has bytes.
  if (!EnterDepth(c, depth)) return;
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      // Signed integers and floats are transforms of the same unsigned encoding, so one Uint
      // passes over each of these.
      c.Uint();
      return;
    case kBytes:
    case kString:
      c.Text();
      return;
    case kComplex:
      c.Uint();
      c.Uint();
      return;
    case kInterface:
      if (InterfaceType(c) != 0) c.Text();  // the value is length-delimited
      return;
    default:
      break;
  }
  // The pointer survives definitions added by nested values, because an unordered_map does not
  // move its elements when it grows.
  const WireType* t = Find(id);
  if (t == nullptr) return c.Fail(fmt::format("unknown type id {}", id));
  switch (t->kind) {
    case Kind::Struct:
      ForEachField(c, t->fields.size(), [&](size_t f) { Skip(c, t->fields[f].id, depth + 1); });
      return;
    case Kind::Slice:
    case Kind::Array: {
      const uint64_t n = c.Count();
      for (uint64_t i = 0; i < n && c.ok(); ++i) Skip(c, t->elem, depth + 1);
      return;
    }
    case Kind::Map: {
      // A key and an element take at least one byte each, hence the 2.
      const uint64_t n = c.Count(2);
      for (uint64_t i = 0; i < n && c.ok(); ++i) {
        Skip(c, t->key, depth + 1);
        Skip(c, t->elem, depth + 1);
      }
      return;
    }
    case Kind::Opaque:
      c.Text();
      return;
  }
}

}  // namespace hm::agent::samples::detail
