/*
 * Pins the exact output of the aggregator's encoders: one-line text, binary frames, and text lines
 * grouped into datagrams. The text checks encode a single observation into a string, while the
 * frame checks compare the returned counts with the raw bytes left in a FrameBuffer. The frame
 * encoder takes a prefix of its input and reports how much it consumed, so a caller has to loop on
 * that count until nothing is left. TextDatagrams instead pushes finished datagrams to a callback
 * and needs a closing Finish for what it still holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "aggregator/wire.h"
#include "base/error.h"

namespace hm {
namespace {

using telemetry::Observation;

std::string Line(const Observation& o) {
  std::string out;
  aggregator::encodeObservation(o, out);
  return out;
}

// Host 0 drops the leading number. A 't' value is divided by 1000 and marked "us", so 2500000
// gives 2500us and 1500 gives 1.5us. 1e21 is written out in full, without an exponent, and the
// largest 64-bit host must survive unsigned.
TEST(TextLine, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Observation o;
    std::string want;
  } cases[] = {
      {{42, "redis.status.connected_clients", 3, 'g'}, "42 redis.status.connected_clients 3 g"},
      {{0, "redis.status.connected_clients", 3, 'g'}, "redis.status.connected_clients 3 g"},
      {{0, "x", 2500000, 't'}, "x 2500us t"},
      {{0, "x", 1500, 't'}, "x 1.5us t"},
      {{0, "x", 0.5, 'd'}, "x 0.5 d"},
      {{0, "x", 1e21, 'c'}, "x 1000000000000000000000 c"},
      {{0, "x", -2.25, 'g'}, "x -2.25 g"},
      {{0, "x", std::nan(""), 'g'}, "x NaN g"},
      {{0, "x", inf, 'g'}, "x +Inf g"},
      {{0, "x", -inf, 'g'}, "x -Inf g"},
      {{18446744073709551615ull, "x", 1, 'g'}, "18446744073709551615 x 1 g"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.o), c.want);

  // The encoder appends, so text already in the string survives, and it adds no line end of its
  // own.
  std::string appended = "prefix|";
  aggregator::encodeObservation({0, "a", 1, 'g'}, appended);
  EXPECT_EQ(appended, "prefix|a 1 g");
}

// The offending letter is glued to the end of the fault's message, hence "typex".
TEST(TextLine, UnknownLetterFaults) {
  try {
    Line({0, "x", 1, 'x'});
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unimplemented typex");
  }
}

std::vector<uint8_t> Bytes(const aggregator::FrameBuffer& b) { return {b.bytes().begin(), b.bytes().end()}; }

TEST(BinaryFrame, SingleObservationLayout) {
  aggregator::FrameBuffer buf(aggregator::kDatagramFrameSize);
  std::vector<Observation> obs = {{1, "ab", 1.0, 'g', 2}};
  auto r = aggregator::encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.oversized, 0u);
  // Big-endian layout: total length 0x001C = 28, record count 1, the observation's first field in
  // 8 bytes and its last in 4. Then comes the record: the double 1.0 (0x3FF0...), the letter, a
  // one-byte name length and the name. That makes 16 header bytes + 10 fixed + 2 of name.
  std::vector<uint8_t> want = {0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,    1,    0,    0,
                               0,    2,    0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x67, 0x02, 0x61, 0x62};
  EXPECT_EQ(Bytes(buf), want);
}

// The header holds 7 and 99 once for the whole frame, so the observations share them. A record
// takes 10 + name_len bytes.
std::vector<Observation> Named(size_t n, size_t name_len) {
  std::vector<Observation> obs;
  for (size_t i = 0; i < n; ++i) {
    std::string name(name_len, 'a' + static_cast<char>(i % 26));
    obs.push_back({7, name, static_cast<double>(i), 'd', 99});
  }
  return obs;
}

TEST(BinaryFrame, TakesLongestPrefixThatFits) {
  aggregator::FrameBuffer buf(aggregator::kDatagramFrameSize);
  auto obs = Named(40, 20);
  auto r = aggregator::encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.count, 16u);  // 16 + 16*30 = 496; a 17th would make 526
  ASSERT_EQ(buf.bytes().size(), 496u);
  EXPECT_EQ(buf.bytes()[0] << 8 | buf.bytes()[1], 496);
  EXPECT_EQ(buf.bytes()[2] << 8 | buf.bytes()[3], 16);

  // The caller walks the rest; every observation goes out exactly once.
  size_t sent = r.count, frames = 1;
  // Records split 16 + 16 + 8, giving three frames. The assertion on the count keeps a stalled
  // encoder from looping here forever.
  while (sent < obs.size()) {
    auto next = aggregator::encodeObservationsBinbuf(std::span(obs).subspan(sent), buf);
    ASSERT_GT(next.count, 0u);
    sent += next.count;
    ++frames;
  }
  EXPECT_EQ(sent, 40u);
  EXPECT_EQ(frames, 3u);
}

TEST(BinaryFrame, NothingToWrite) {
  aggregator::FrameBuffer buf(aggregator::kDatagramFrameSize);
  // Empty input must not produce a frame that is only a header.
  auto r = aggregator::encodeObservationsBinbuf({}, buf);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(buf.empty());

  // A buffer too small for even the first record.
  aggregator::FrameBuffer tiny(20);
  std::vector<Observation> obs = {{1, "abcdefgh", 1, 'g', 2}};
  // 16 + 10 + 8 = 34 bytes are needed; 20 would hold the header but no record.
  EXPECT_EQ(aggregator::encodeObservationsBinbuf(obs, tiny).count, 0u);
  EXPECT_TRUE(tiny.empty());
}

// The name length is a single byte, so 255 is the longest name a record can describe.
TEST(BinaryFrame, OverlongNamesAreLeftOutNotCorrupted) {
  aggregator::FrameBuffer buf(aggregator::kStreamFrameSize);
  std::vector<Observation> obs = {
      {1, std::string(256, 'x'), 1, 'g', 2},
      {1, std::string(255, 'y'), 2, 'g', 2},
      {1, std::string(300, 'z'), 3, 'g', 2},
      {1, "ok", 4, 'g', 2},
  };
  auto r = aggregator::encodeObservationsBinbuf(obs, buf);
  // The count includes the skipped names, so that a caller advancing by it gets past them; the
  // header's own count covers just the two records written.
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.oversized, 2u);
  auto b = buf.bytes();
  size_t want_len = 16 + (10 + 255) + (10 + 2);
  ASSERT_EQ(b.size(), want_len);
  EXPECT_EQ(static_cast<size_t>(b[0] << 8 | b[1]), want_len);
  EXPECT_EQ(b[2] << 8 | b[3], 2);
  EXPECT_EQ(b[16 + 9], 255);               // first record's name length
  EXPECT_EQ(b[16 + 10 + 255 + 9], 2);      // second record's name length

  // Only over-long names: everything is taken, no frame is written.
  std::vector<Observation> bad = {{1, std::string(400, 'q'), 1, 'g', 2}};
  auto rb = aggregator::encodeObservationsBinbuf(bad, buf);
  EXPECT_EQ(rb.count, 1u);
  EXPECT_EQ(rb.oversized, 1u);
  EXPECT_TRUE(buf.empty());
}

TEST(TextDatagrams, GroupsLinesAtThreshold) {
  // Lines of exactly 100 bytes: "name 1 g" with a 96-byte name.
  std::vector<Observation> obs;
  for (int i = 0; i < 12; ++i) obs.push_back({0, std::string(96, 'a' + i), 1, 'g'});
  std::vector<std::string> datagrams;
  auto send = [&](std::string_view d) { datagrams.emplace_back(d); };
  aggregator::TextDatagrams batch;
  for (const auto& o : obs) batch.Add(o, send);
  batch.Finish(send);
  // 5 lines with separators: 5*100 + 4 = 504 < 508, so a 6th line is added
  // and the buffer (605 bytes) goes out without a trailing line end.
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_EQ(datagrams[0].size(), 605u);
  EXPECT_NE(datagrams[0].back(), '\n');
  EXPECT_EQ(datagrams[1].size(), 605u);  // again six lines fill a datagram
  for (auto& d : datagrams) {
    size_t lines = 1 + std::count(d.begin(), d.end(), '\n');
    EXPECT_EQ(lines, 6u);
  }

  datagrams.clear();
  batch.Add(obs[0], send);
  batch.Finish(send);
  ASSERT_EQ(datagrams.size(), 1u);
  // A datagram flushed by Finish keeps its trailing line end, unlike one that went out because it
  // was full.
  EXPECT_EQ(datagrams[0], std::string(96, 'a') + " 1 g\n");
  batch.Finish(send);
  EXPECT_EQ(datagrams.size(), 1u);  // nothing left to send
}

}  // namespace
}  // namespace hm
