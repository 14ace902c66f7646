#include "agent/samples/samplestream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/samples/samplestream_types.h"

namespace hm::agent::samples {

using namespace detail;

namespace {
constexpr std::string_view kReadFailed = "read: ";
}  // namespace

Result<size_t> FdSource::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(fmt::format("{}{}", kReadFailed, std::strerror(errno)), "error", Cause::Io);
  }
}

std::string ErrorKind(const Error& e) {
  if (e.cause == Cause::Eof) return "EOF";
  if (e.cause == Cause::Truncated) return "unexpected EOF";
  if (e.cause == Cause::Io) return e.message;
  return "malformed stream";
}

Result<size_t> MemorySource::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

namespace {

// The local records that stream records are decoded into; each indexes the
// plan cache of a wire record type.
enum Local : uint8_t { kSampleRecord, kRuleRecord, kExplainRecord };

// The local field a wire field fills; kSkip for fields the reader does not
// know.
enum Slot : uint8_t {
  kSkip,
  kQuery,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kHost,
  kTs,
  kLatency,
  kText,
  kTruncated,
  kSampleError,
  kSampleWarnings,
  kPlan,
  kFailedRules,
  kExplainError,
  kConnectionId,
  kInternal,
  kTextEmptyReason,
  kRuleId,
  kRuleMessage,
  kCode,
  kCodeStr,
  kErrMessage,
};

// What a local field accepts on the stream.
enum class Want : uint8_t {
  Bool,
  Int,
  Uint,
  Float,
  Bytes,
  String,
  Interface,
  RuleList,
  ExplainRecord,
  TextToBytes
};

struct LocalField {
  std::string_view name;
  Slot slot;
  Want want;
};

constexpr LocalField kSampleFields[] = {
    {"Query", kQuery, Want::Uint},
    {"Database", kDatabase, Want::String},
    {"User", kUser, Want::String},
    {"Origin", kOrigin, Want::String},
    {"ApplicationName", kApplicationName, Want::String},
    {"Host", kHost, Want::Uint},
    {"Ts", kTs, Want::Uint},
    {"Latency", kLatency, Want::Float},
    {"Text", kText, Want::Bytes},
    {"Truncated", kTruncated, Want::Bool},
    {"SampleError", kSampleError, Want::String},
    {"SampleWarnings", kSampleWarnings, Want::Uint},
    {"Plan", kPlan, Want::Interface},
    {"FailedRules", kFailedRules, Want::RuleList},
    {"ExplainError", kExplainError, Want::ExplainRecord},
    {"ConnectionId", kConnectionId, Want::String},
    {"Internal", kInternal, Want::TextToBytes},
    {"TextEmptyReason", kTextEmptyReason, Want::String},
};
constexpr LocalField kRuleFields[] = {
    {"Id", kRuleId, Want::String},
    {"Message", kRuleMessage, Want::String},
};
constexpr LocalField kExplainFields[] = {
    {"Code", kCode, Want::Int},
    {"CodeStr", kCodeStr, Want::String},
    {"Message", kErrMessage, Want::String},
};

std::span<const LocalField> FieldsOf(Local local) {
  switch (local) {
    case kSampleRecord:
      return kSampleFields;
    case kRuleRecord:
      return kRuleFields;
    case kExplainRecord:
      return kExplainFields;
  }
  return {};
}

constexpr size_t kReadChunk = 64 << 10;

}  // namespace

struct Decoder::Impl : Continuation {
  Impl(ByteSource& s, Limits l)
      : source(s), limits(l), types({l.max_types, l.max_type_bytes, l.max_depth}), rbuf(kReadChunk) {}

  // --- framing ---------------------------------------------------------

  // Makes n bytes (n <= rbuf.size()) available from rpos on.
  Status Fill(size_t n) {
    if (rend - rpos >= n) return {};
    std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
    rend -= rpos;
    rpos = 0;
    while (rend < n) {
      auto got = source.Read(std::span<char>(rbuf.data() + rend, rbuf.size() - rend));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return Fail("unexpected EOF", "error", Cause::Truncated);
      rend += *got;
    }
    return {};
  }

  // The length that starts the next message; nullopt at a clean end.
  Result<std::optional<uint64_t>> ReadLength() {
    if (rpos == rend) {
      auto got = source.Read(std::span<char>(rbuf.data(), rbuf.size()));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::nullopt;
      rpos = 0;
      rend = *got;
    }
    const auto first = static_cast<uint8_t>(rbuf[rpos]);
    const size_t extra = first < 0x80 ? 0 : 256u - first;
    if (extra > 8) return Fail(fmt::format("message length of {} bytes", extra));
    if (auto st = Fill(1 + extra); !st) return std::unexpected(st.error());
    Cursor c(rbuf.data() + rpos, 1 + extra);
    rpos += 1 + extra;
    return c.Uint();
  }

  // The next message, valid until the next call; nullopt at a clean end.
  Result<std::optional<std::string_view>> NextMessage() {
    auto length = ReadLength();
    if (!length) return std::unexpected(length.error());
    if (!*length) return std::nullopt;
    const uint64_t n = **length;
    if (n == 0) return Fail("empty message");
    if (n > limits.max_message)
      return Fail(fmt::format("message of {} bytes exceeds the limit of {}", n, limits.max_message));
    if (n <= rbuf.size()) {
      if (auto st = Fill(n); !st) return std::unexpected(st.error());
      std::string_view msg(rbuf.data() + rpos, n);
      rpos += n;
      return msg;
    }
    // Larger than the read buffer: gather it as it arrives, so that a
    // length claimed but never sent costs no more than what was sent.
    big.clear();
    while (big.size() < n) {
      if (rpos == rend) {
        rpos = rend = 0;
        if (auto st = Fill(1); !st) return std::unexpected(st.error());
      }
      const size_t take = std::min<size_t>(n - big.size(), rend - rpos);
      big.append(rbuf.data() + rpos, take);
      rpos += take;
    }
    return std::string_view(big);
  }

  // The rest of a value that the sender split after an inline type
  // definition; all its parts together are held to the message limit.
  void Continue(Cursor& c) override {
    auto next = NextMessage();
    if (!next) return c.Fail(next.error().message, next.error().cause);
    if (!*next) return c.Fail("unexpected EOF", Cause::Truncated);
    value_bytes += (*next)->size();
    if (value_bytes > limits.max_message)
      return c.Fail(fmt::format("sample of more than {} bytes", limits.max_message));
    c.Reset(**next);
  }

  // --- mapping onto the local records ----------------------------------

  // Whether a wire field of type id fits a local field; compiles the plans
  // of nested records on the way.
  bool Fits(Cursor& c, int64_t id, Want want) {
    switch (want) {
      case Want::Bool:
        return id == kBool;
      case Want::Int:
        return id == kInt;
      case Want::Uint:
        return id == kUint;
      case Want::Float:
        return id == kFloat;
      case Want::Bytes:
        return id == kBytes;
      case Want::String:
        return id == kString;
      case Want::Interface:
        return id == kInterface;
      default:
        break;
    }
    const WireType* t = types.Find(id);
    if (t == nullptr) return false;
    switch (want) {
      case Want::RuleList: {
        if (t->kind != Kind::Slice) return false;
        const WireType* elem = types.Find(t->elem);
        return elem != nullptr && elem->kind == Kind::Struct && Plan(c, *elem, kRuleRecord) != nullptr;
      }
      case Want::ExplainRecord:
        return t->kind == Kind::Struct && Plan(c, *t, kExplainRecord) != nullptr;
      case Want::TextToBytes:
        return t->kind == Kind::Map && t->key == kString && t->elem == kBytes;
      default:
        return false;
    }
  }

  // For each field of a wire record, the local field it fills; null when
  // the record does not fit the local one (c has failed then).
  const std::vector<uint8_t>* Plan(Cursor& c, const WireType& t, Local local) {
    auto& cached = t.plans[local];
    if (cached) return &*cached;
    std::vector<uint8_t> plan(t.fields.size(), kSkip);
    bool any = false;
    for (size_t i = 0; i < t.fields.size() && c.ok(); ++i) {
      for (const LocalField& lf : FieldsOf(local)) {
        if (lf.name != t.fields[i].name) continue;
        if (!Fits(c, t.fields[i].id, lf.want)) {
          c.Fail(fmt::format("field {} of {}: type id {} does not fit", lf.name, t.name, t.fields[i].id));
          return nullptr;
        }
        plan[i] = lf.slot;
        any = true;
      }
    }
    if (!c.ok()) return nullptr;
    if (!any && !t.fields.empty()) {
      c.Fail(fmt::format("record type {} has none of the fields the reader knows", t.name));
      return nullptr;
    }
    cached = std::move(plan);
    return &*cached;
  }

  template <typename Record>
  void DecodeRecord(Cursor& c, const WireType& t, Local local, Record& rec, int depth) {
    if (!types.EnterDepth(c, depth)) return;
    const std::vector<uint8_t>* plan = Plan(c, t, local);
    if (plan == nullptr) return;
    ForEachField(c, t.fields.size(), [&](size_t f) {
      const int64_t id = t.fields[f].id;
      if ((*plan)[f] == kSkip)
        types.Skip(c, id, depth + 1);
      else
        Store(c, static_cast<Slot>((*plan)[f]), id, rec, depth + 1);
    });
  }

  uint32_t Uint32(Cursor& c, std::string_view field) {
    const uint64_t v = c.Uint();
    if (v > std::numeric_limits<uint32_t>::max()) c.Fail(fmt::format("field {}: {} out of range", field, v));
    return static_cast<uint32_t>(v);
  }

  uint64_t Elements(Cursor& c, uint64_t minBytes) {
    const uint64_t n = c.Count(minBytes);
    if (n > limits.max_elements) c.Fail(fmt::format("{} elements exceed the limit of {}", n, limits.max_elements));
    return c.ok() ? n : 0;
  }

  // A plan is kept when it is text; other kinds of value are skipped.
  void StorePlan(Cursor& c, api::QuerySample& s) {
    s.Plan.reset();
    const int64_t id = types.InterfaceType(c);
    if (id == 0) return;
    const std::string_view value = c.Text();
    if (!c.ok() || id != kString) return;
    Cursor v(value.data(), value.size());
    if (v.Uint() != 0) v.Fail("text plan without its leading zero");
    const std::string_view text = v.Text();
    if (v.ok() && v.remaining() != 0) v.Fail("extra data after the text plan");
    if (!v.ok()) return c.Fail(v.error());
    s.Plan = api::JsonValue(std::string(text));
  }

  void Store(Cursor& c, Slot slot, int64_t id, api::QuerySample& s, int depth) {
    switch (slot) {
      case kQuery:
        s.Query = c.Uint();
        break;
      case kDatabase:
        s.Database = c.Text();
        break;
      case kUser:
        s.User = c.Text();
        break;
      case kOrigin:
        s.Origin = c.Text();
        break;
      case kApplicationName:
        s.ApplicationName = c.Text();
        break;
      case kHost:
        s.Host = c.Uint();
        break;
      case kTs:
        s.Ts = Uint32(c, "Ts");
        break;
      case kLatency:
        s.Latency = c.Float();
        break;
      case kText:
        s.Text = c.Text();
        break;
      case kTruncated:
        s.Truncated = c.Uint() != 0;
        break;
      case kSampleError:
        s.SampleError = c.Text();
        break;
      case kSampleWarnings:
        s.SampleWarnings = Uint32(c, "SampleWarnings");
        break;
      case kPlan:
        StorePlan(c, s);
        break;
      case kFailedRules: {
        const WireType& elem = *types.Find(types.Find(id)->elem);  // checked by the plan
        const uint64_t n = Elements(c, 1);
        std::vector<api::RuleResult> rules;
        rules.reserve(std::min<uint64_t>(n, 64));
        for (uint64_t i = 0; i < n && c.ok(); ++i) DecodeRecord(c, elem, kRuleRecord, rules.emplace_back(), depth);
        s.FailedRules = std::move(rules);
        break;
      }
      case kExplainError:
        DecodeRecord(c, *types.Find(id), kExplainRecord, s.ExplainError.emplace(), depth);
        break;
      case kConnectionId:
        s.ConnectionId = c.Text();
        break;
      case kInternal: {
        const uint64_t n = Elements(c, 2);
        for (uint64_t i = 0; i < n && c.ok(); ++i) {
          std::string key(c.Text());
          s.Internal[std::move(key)] = c.Text();
        }
        break;
      }
      case kTextEmptyReason:
        s.TextEmptyReason = c.Text();
        break;
      default:
        c.Fail("internal: field of another record");
        break;
    }
  }

  void Store(Cursor& c, Slot slot, int64_t, api::RuleResult& r, int) {
    if (slot == kRuleId)
      r.Id = c.Text();
    else
      r.Message = c.Text();
  }

  void Store(Cursor& c, Slot slot, int64_t, api::ExplainError& e, int) {
    switch (slot) {
      case kCode:
        e.Code = c.Int();
        break;
      case kCodeStr:
        e.CodeStr = c.Text();
        break;
      default:
        e.Message = c.Text();
        break;
    }
  }

  // --- messages --------------------------------------------------------

  Result<api::QuerySample> ReadSample() {
    bool defined = false;  // type definitions since the last value
    for (;;) {
      auto next = NextMessage();
      if (!next) return std::unexpected(next.error());
      if (!*next) {
        if (defined) return Fail("unexpected EOF", "error", Cause::Truncated);
        return Fail("EOF", "error", Cause::Eof);
      }
      value_bytes = (*next)->size();
      Cursor c((*next)->data(), (*next)->size(), this);
      const int64_t id = c.Int();
      if (c.ok() && id < 0) {
        if (id == std::numeric_limits<int64_t>::min()) return Fail("bad type id");
        types.Define(c, -id);
        if (c.ok() && c.remaining() != 0) c.Fail("extra data after a type definition");
        if (!c.ok()) return Fail(c.error(), "error", c.cause());
        defined = true;
        continue;
      }
      const WireType* t = types.Find(id);
      if (c.ok() && (t == nullptr || t->kind != Kind::Struct)) {
        return Fail(types.Known(id) ? fmt::format("value of type id {} is not a record", id)
                                    : fmt::format("unknown type id {}", id));
      }
      api::QuerySample sample;
      if (c.ok()) DecodeRecord(c, *t, kSampleRecord, sample, 0);
      if (c.ok() && c.remaining() != 0) c.Fail("extra data after a sample");
      if (!c.ok()) return Fail(c.error(), "error", c.cause());
      return sample;
    }
  }

  ByteSource& source;
  Limits limits;
  TypeTable types;
  std::vector<char> rbuf;
  size_t rpos = 0;
  size_t rend = 0;
  std::string big;
  size_t value_bytes = 0;
  std::optional<Error> failed;
};

Decoder::Decoder(ByteSource& source, Limits limits) : impl_(std::make_unique<Impl>(source, limits)) {}

Decoder::~Decoder() = default;

Result<api::QuerySample> Decoder::Next() {
  if (impl_->failed) return std::unexpected(*impl_->failed);
  auto sample = impl_->ReadSample();
  if (!sample) impl_->failed = sample.error();
  return sample;
}

}  // namespace hm::agent::samples
