// Speed of the comment digest over SQL text: statements with literals, value
// lists, line and block comments, within the default length limit and over a
// long text with the largest limit; and many short INSERT statements under an
// insert column-strip pattern, which is matched once per statement.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/digest.h"

namespace {

std::string Statement(int i) {
  const std::string n = std::to_string(i);
  return "SELECT /* app=checkout,route=/cart/" + n + " */ o.id, o.total, c.name FROM orders o JOIN customers c " +
         "ON c.id = o.customer_id WHERE o.status IN ('open', 'paid', \"held\") AND c.email = 'user" + n +
         "@example.com' -- filter by mail\n AND o.created > '2024-01-0" + std::to_string(i % 9 + 1) +
         "' ORDER BY o.created DESC LIMIT 50; ";
}

// SQL text of about size bytes.
std::string Sql(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += Statement(i);
  s.resize(size);
  return s;
}

void Run(benchmark::State& state, size_t size, int64_t max_length) {
  hm::digest::SetMaxLength(max_length);
  std::string text = Sql(size);  // scanning it again sees the same bytes
  std::string comments;
  for (auto _ : state) {
    hm::digest::Digest(text, hm::digest::kComments, comments);
    benchmark::DoNotOptimize(comments.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
  state.counters["comment_bytes"] = static_cast<double>(comments.size());
  hm::digest::SetMaxLength(hm::digest::kDefaultMaxLength);
}

void BM_DigestComments2K(benchmark::State& state) { Run(state, 2000, hm::digest::kDefaultMaxLength); }
void BM_DigestComments60K(benchmark::State& state) { Run(state, 60000, hm::digest::kMaxLengthCap); }
BENCHMARK(BM_DigestComments2K);
BENCHMARK(BM_DigestComments60K);

// statement repeated to fill the length limit given as the argument, with
// the insert pattern set. The pattern never matches, so every statement is
// tried and the whole limit scanned.
void RunStripped(benchmark::State& state, std::string_view statement) {
  const int64_t max_length = state.range(0);
  hm::digest::SetMaxLength(max_length);
  if (!hm::digest::SetColumnStripRegexp("(?i)insert.*values", {"insert"})) {
    state.SkipWithError("pattern refused");
    return;
  }
  std::string text;
  while (text.size() < static_cast<size_t>(max_length)) text += statement;
  std::string comments;
  for (auto _ : state) {
    hm::digest::Digest(text, hm::digest::kComments, comments);
    benchmark::DoNotOptimize(comments.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  (void)hm::digest::SetColumnStripRegexp("", {"insert"});
  hm::digest::SetMaxLength(hm::digest::kDefaultMaxLength);
}

void BM_DigestInsertStatements(benchmark::State& state) { RunStripped(state, "insert;"); }
// Each statement reaches the point where a match would end the scan.
void BM_DigestInsertStatementsWithColumns(benchmark::State& state) { RunStripped(state, "insert into t (a);"); }
BENCHMARK(BM_DigestInsertStatements)->Arg(2048)->Arg(16384)->Arg(65000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DigestInsertStatementsWithColumns)->Arg(2048)->Arg(16384)->Arg(65000)->Unit(benchmark::kMicrosecond);

}  // namespace
