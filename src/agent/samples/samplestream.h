// Decoder of the sample stream that the capture agent writes on the IPC link:
// a self-describing stream of typed records, where each connection first
// defines the types it uses and then sends values of them. The decoder maps
// each top-level record onto a QuerySample by field name: fields it does not
// know are skipped, fields the sender leaves out keep their zero value, and
// integers of any width fit as long as the value does.
//
// The peer is another process, so nothing it sends is trusted: every length,
// count and nesting depth is checked against the limits below before anything
// is allocated for it, and any fault ends the stream with an error.
//
//   FdSource source(conn_fd);
//   Decoder decoder(source);
//   while (auto sample = decoder.Next()) queue.TrySend(*sample);
//   // decoder.Next().error() says why the stream ended ("EOF" when it was clean)
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"

namespace hm::agent::samples {

// Where the decoder's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most buf.size() bytes; 0 at the end of the
  // stream. May block until data arrives.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A connected socket or pipe; the caller keeps the descriptor open and closes
// it. An interrupted read is retried.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Bytes already in memory, which must outlive the source.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

struct Limits {
  size_t max_message = 1 << 20;      // bytes in one message (one sample)
  size_t max_types = 256;            // type definitions per stream
  size_t max_type_bytes = 64 << 10;  // their names and field lists together
  size_t max_elements = 65536;       // entries of a decoded list or map
  int max_depth = 32;                // nesting of values inside values
};

class Decoder {
 public:
  explicit Decoder(ByteSource& source, Limits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next sample of the stream. At its end, the error "EOF" (cause Eof);
  // "unexpected EOF" when it ends inside a message or after type definitions
  // that no value followed; a read error of the source as it was; otherwise
  // a description of what is wrong with the data. After an error the decoder
  // only repeats it.
  Result<api::QuerySample> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The kind of a Next() error, for callers that count errors by kind rather
// than by their text (which may name what the peer sent): "EOF", "unexpected
// EOF", the text itself for a failed read ("read: <reason>"), and "malformed
// stream" for whatever is wrong with the data. A small, fixed set.
std::string ErrorKind(const Error& e);

}  // namespace hm::agent::samples
