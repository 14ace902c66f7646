/*
 * Reads INFO from a Redis server once per tick, turns the text into one telemetry sample, and
 * reports restarts and stalls. StatusCollector::Cycle asks Due, takes a connection, sends both
 * INFO commands in one pipeline and ends in NoConnection, Failed or Fetched; an event loop can
 * call those steps itself. Fetched joins the two replies in info_ and passes them to Process,
 * where InfoParser fills the sample before the restart check, the fault detector and the hand-over
 * to the queue. The parser's remembered lines and the previous uptime, total and timestamp carry
 * over from cycle to cycle without a lock, so the cycles of one collector must not overlap.
 */
#include "redis/status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/textform.h"
#include "log/log.h"

namespace hm::redis {

namespace {

using namespace std::string_view_literals;

// Learn puts this in front of each name it builds, while Process and ForwardFaults spell out full
// names, so a change here has to be made there too.
constexpr std::string_view kPrefix = "redis.status.";

// The INFO fields reported, with their type letters.
constexpr std::pair<std::string_view, char> kStatusFields[] = {
    {"uptime_in_seconds", 'd'},
    {"connected_clients", 'g'},
    {"client_longest_output_list", 'g'},
    {"client_biggest_input_buf", 'g'},
    {"blocked_clients", 'g'},
    {"used_memory", 'g'},
    {"used_memory_rss", 'g'},
    {"used_memory_peak", 'g'},
    {"used_memory_lua", 'g'},
    {"mem_fragmentation_ratio", 'g'},
    {"loading", 'g'},
    {"rdb_changes_since_last_save", 'g'},
    {"rdb_bgsave_in_progress", 'g'},
    {"rdb_last_save_time", 'g'},
    {"aof_enabled", 'g'},
    {"aof_rewrite_in_progress", 'g'},
    {"aof_rewrite_scheduled", 'g'},
    {"aof_pending_rewrite", 'g'},
    {"aof_pending_bio_fsync", 'g'},
    {"aof_delayed_fsync", 'd'},
    {"loading_start_time", 'g'},
    {"loading_loaded_perc", 'g'},
    {"total_connections_received", 'd'},
    {"total_commands_processed", 'd'},
    {"instantaneous_ops_per_sec", 'g'},
    {"rejected_connections", 'd'},
    {"expired_keys", 'd'},
    {"evicted_keys", 'd'},
    {"keyspace_hits", 'd'},
    {"keyspace_misses", 'd'},
    {"pubsub_channels", 'g'},
    {"pubsub_patterns", 'g'},
    {"latest_fork_usec", 'g'},
    {"connected_slaves", 'g'},
    {"repl_backlog_active", 'g'},
    {"used_cpu_sys", 'd'},
    {"used_cpu_user", 'd'},
    {"used_cpu_sys_children", 'd'},
    {"used_cpu_user_children", 'd'},
    {"cluster_enabled", 'g'},
};

// A whole decimal integer, or nothing.
template <typename Int>
std::optional<Int> ParseInt(std::string_view s) {
  // from_chars takes neither leading blanks nor a plus sign, and the check of end rejects trailing
  // text: "12" gives 12, while "12ab" and "" give nothing.
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A floating-point number as option input reads one; the error text when
// it is not one.
std::expected<double, std::string> ParseFloat(std::string_view s) {
  // Nearly every INFO value is plain digits, perhaps with one point: up to
  // 15 digits are exact as an integer, and the rest read as the general
  // parser would read them, without its syntax pass.
  uint64_t whole = 0;
  // whole may wrap on a long run of digits. That is defined for unsigned arithmetic and does no
  // harm, since the sum is used only for 15 digits or fewer.
  size_t digits = 0, points = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      whole = whole * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      // A sign, an exponent or a letter sets digits to 0, which turns off both shortcuts below and
      // leaves the text to the general parser.
      digits = 0;
      break;
    }
  }
  // Fifteen digits stay below 10^15, which is less than 2^53, so the conversion to double is
  // exact.
  if (digits != 0 && points == 0 && digits <= 15) return static_cast<double>(whole);
  // Takes "1.03" and integers of 16 digits or more. Text with two points, such as "1.2.3", goes
  // straight to the general parser.
  if (digits != 0 && points <= 1) {
    double v = 0;
    // A failure here is not reported: the general parser below gets the same text and has the last
    // word, error message included.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return v;
  }
  auto v = text::ParseFloat(s);
  if (!v) return std::unexpected(fmt::format("parsing {}: {}", text::Quote(s), v.error().message));
  return *v;
}

// Reads "calls=<n>,usec=<n>" (whatever follows the second number is
// ignored) as two unsigned 64-bit counters: the server keeps them 64 bits
// wide and a busy one passes 2^31 microseconds within hours.
std::expected<std::pair<uint64_t, uint64_t>, std::string_view> ScanCommandStats(std::string_view s) {
  // Both lambdas hold s by reference and consume it from the front, so each call goes on where the
  // last one stopped. After a mismatch s is left partway, which is why the callers return at once.
  auto literal = [&s](std::string_view lit) -> std::optional<std::string_view> {
    for (char c : lit) {
      if (s.empty()) return "unexpected EOF"sv;
      if (s.front() != c) return "input does not match format"sv;
      s.remove_prefix(1);
    }
    return std::nullopt;
  };
  auto number = [&s](uint64_t& out) -> std::optional<std::string_view> {
    if (s.empty()) return "unexpected EOF"sv;
    if (s.front() == '+') s.remove_prefix(1);
    // The unsigned overload accepts no minus sign, so "-5" ends as "expected integer", and so does
    // a lone "+", which leaves nothing to read.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc::result_out_of_range) return "integer overflow"sv;
    if (ec != std::errc()) return "expected integer"sv;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    return std::nullopt;
  };
  uint64_t calls = 0, usec = 0;
  // "calls=12,usec=340,usec_per_call=28.33" gives 12 and 340; reading stops before the second
  // comma.
  if (auto e = literal("calls=")) return std::unexpected(*e);
  if (auto e = number(calls)) return std::unexpected(*e);
  if (auto e = literal(",usec=")) return std::unexpected(*e);
  if (auto e = number(usec)) return std::unexpected(*e);
  return std::pair{calls, usec};
}

// Whether a command name is already a clean metric-name component.
bool CleanComponent(std::string_view s) {
  // Upper case, '_', '-' and '|' all fail, and so does an empty name; Learn then sends the name
  // through the scrubber.
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?')) return false;
  }
  return !s.empty();
}

// An INFO reply's text; a server error reply (its password already masked)
// as the error it is.
Result<std::string_view> InfoText(const client::Reply& reply) {
  if (reply.type == client::Reply::Type::Error) return Fail(reply.str, std::string(client::kServerErrorKind));
  if (reply.type != client::Reply::Type::String && reply.type != client::Reply::Type::Status) {
    return Fail(fmt::format("redis: unexpected type for String, got type {}", client::TypeName(reply.type)));
  }
  // The result is a view into the reply, so it holds only until that reply is changed or read into
  // again.
  return std::string_view(reply.str);
}

int64_t SystemNowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The length and the first and last eight bytes tell the table's names
// apart well enough.
size_t FieldHash(std::string_view s) {
  // From 8 to 15 bytes the two halves overlap. A shorter key such as "loading" is copied by its
  // own size into head, which keeps the read inside the key, and tail stays 0.
  uint64_t head = 0, tail = 0;
  if (s.size() >= 8) {
    std::memcpy(&head, s.data(), 8);
    std::memcpy(&tail, s.data() + s.size() - 8, 8);
  } else {
    std::memcpy(&head, s.data(), s.size());
  }
  // The multipliers differ because a key of exactly eight bytes has equal head and tail; with one
  // multiplier they would cancel out and leave only the length. Folding the upper half down
  // matters because the callers keep just the low seven bits.
  uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ s.size();
  return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

ConnSource FromPool(std::shared_ptr<client::Pool> pool) {
  // The lambda owns a share of the pool, so the pool lives as long as any copy of the source.
  return [pool = std::move(pool)] { return pool->Get(); };
}

// The order of the commands sets the order of the joined text, which InfoParser relies on to find
// each key on the same line as last time.
const std::array<client::Command, 2>& StatusCommands() {
  // A plain INFO leaves the per-command section out: ask for both in one
  // round trip and read them as one text.
  static const std::array<client::Command, 2> kStatus{client::Command{"INFO"},
                                                      client::Command{"INFO", "commandstats"}};
  return kStatus;
}

Status FetchInfo(client::Conn& conn, std::array<client::Reply, 2>& replies, std::string& out) {
  if (auto st = conn.DoPipeline(StatusCommands(), replies); !st) return st;
  return InfoOf(replies, out);
}

// Both replies are checked before out is touched. Assigning into the caller's string lets it keep
// its storage from one cycle to the next.
Status InfoOf(std::span<const client::Reply, 2> replies, std::string& out) {
  auto info = InfoText(replies[0]);
  if (!info) return std::unexpected(std::move(info.error()));
  auto commands = InfoText(replies[1]);
  if (!commands) return std::unexpected(std::move(commands.error()));
  out.assign(*info);
  // Without this line end, the last line of the first text and the first line of the second would
  // run together into one. An empty first text needs no separator.
  if (!out.empty() && !out.ends_with("\r\n")) out.append("\r\n");
  out.append(*commands);
  return {};
}

InfoParser::InfoParser() {
  // At most half of the slots are taken (40 fields in 128), so there is always an empty one to end
  // the probing here and in LetterOf.
  static_assert(std::size(kStatusFields) * 2 <= std::tuple_size_v<decltype(fields_)>);
  // Masking stands in for a remainder and needs a power of two: 128 slots give the mask 127.
  const size_t mask = fields_.size() - 1;
  for (const auto& [name, letter] : kStatusFields) {
    size_t i = FieldHash(name) & mask;
    while (fields_[i].letter != 0) i = (i + 1) & mask;
    // The name is a view of a string literal, so the table stays valid without owning any text.
    fields_[i] = Field{name, letter};
  }
}

char InfoParser::LetterOf(std::string_view key) const {
  const size_t mask = fields_.size() - 1;
  for (size_t i = FieldHash(key) & mask;; i = (i + 1) & mask) {
    // Entries are never removed, so an empty slot on the probe path proves that the key is not in
    // the table.
    if (fields_[i].letter == 0) return 0;
    if (fields_[i].name == key) return fields_[i].letter;
  }
}

// Rewrites a remembered line for a new key. Everything is reset first, because the slot may have
// held a command with two names or a field with a letter.
void InfoParser::Learn(std::string_view key, Line& line) const {
  line.key.assign(key);
  line.name.clear();
  line.second.clear();
  line.letter = 0;
  line.kind = Kind::None;
  if (key.starts_with("cmdstat_")) {
    // Subcommands come as "config|get"; the bar has no place in a metric name.
    std::string_view command = key.substr(key.find('_') + 1);
    line.kind = Kind::Command;
    line.name.assign(kPrefix);
    line.name.append("com_");
    if (CleanComponent(command)) {
      line.name.append(command);
    } else {
      // The scrubbed name is stored in the line, so this cost falls only on a key that is new to
      // its position.
      line.name.append(telemetry::ScrubMetricNameComponent(command));
    }
    // At this point name holds the common stem: "cmdstat_get" gives "redis.status.com_get", which
    // becomes a ".tput" and a ".time_us" name.
    line.second = line.name;
    line.name.append(".tput");
    line.second.append(".time_us");
    return;
  }
  line.letter = LetterOf(key);
  // A key outside the table keeps Kind::None along with its text, so the next cycle skips that
  // line after one compare, without another lookup.
  if (line.letter == 0) return;
  line.name.assign(kPrefix);
  if (key == "uptime_in_seconds") {
    line.kind = Kind::Uptime;
    line.name.append(key);
  } else if (key == "rdb_last_save_time") {
    line.kind = Kind::LastSave;
    // The metric has its own name because Parse reports the age of the last save, not the time the
    // server sends.
    line.name.append("rdb_secs_since_last_save");
  } else {
    line.kind = Kind::Value;
    line.name.append(key);
  }
}

void InfoParser::put(telemetry::Sample& out, std::string_view name, double value, char type) {
  auto [it, added] = out.Points.try_emplace(name);
  // Name comes from the key stored in the map and is set once. If a reply repeats a key, the later
  // value and type overwrite the earlier ones.
  if (added) it->second.Name = it->first;
  it->second.Value = value;
  it->second.Type = type;
}

// A command line gives both metrics or neither: the two counters are scanned before the first one
// is put.
void InfoParser::AddCommand(const Line& line, std::string_view value, telemetry::Sample& out) {
  auto stats = ScanCommandStats(value);
  if (!stats) {
    log::Debugf("variable {} {}", line.key, stats.error());
    return;
  }
  put(out, line.name, static_cast<double>(stats->first), telemetry::kDelta);
  put(out, line.second, static_cast<double>(stats->second), telemetry::kDelta);
}

int64_t InfoParser::Parse(std::string_view reply, int64_t nowUnix, telemetry::Sample& out) {
  int64_t uptime = 0;
  // A Redis 7 reply gives about 40 fields and two metrics per command: size
  // the map once instead of rehashing it as it grows.
  out.Points.reserve(256);
  // Blank lines, '#' headers and lines without a colon take no slot, so n indexes lines_ by key
  // line.
  size_t n = 0;  // key lines so far
  while (!reply.empty()) {
    const size_t eol = reply.find("\r\n");
    // Without a line end eol is npos, and substr then takes the whole rest, so an unterminated
    // last line is still read.
    std::string_view line = reply.substr(0, eol);
    reply.remove_prefix(eol == std::string_view::npos ? reply.size() : eol + 2);
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon divides the line: "a:b:c" gives the key "a" and the value "b:c".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);

    if (n == lines_.size()) lines_.emplace_back();
    Line& known = lines_[n++];
    // When the server adds or drops a line, the lines after it no longer match their slots and are
    // learned again in this pass. That costs time once; the names stay right because each line is
    // compared by key.
    if (known.key != key) Learn(key, known);

    double v = 0;
    switch (known.kind) {
      case Kind::None:
        // Inside the switch, continue moves on to the next line of the reply and so skips the put
        // below; break leads to it.
        continue;
      case Kind::Command:
        AddCommand(known, value, out);
        continue;
      case Kind::Uptime:
        // Text that is not an integer counts as 0 and is still put. With no such line, the
        // returned uptime stays 0 and no metric is added.
        uptime = ParseInt<int64_t>(value).value_or(0);
        v = static_cast<double>(uptime);
        break;
      case Kind::LastSave:
        // With nowUnix 1000 and a last save at 940 the metric is 60.
        v = static_cast<double>(nowUnix - ParseInt<int64_t>(value).value_or(0));
        break;
      case Kind::Value: {
        auto parsed = ParseFloat(value);
        if (!parsed) {
          log::Debugf("variable {} {}", key, parsed.error());
          continue;
        }
        v = *parsed;
        break;
      }
    }
    put(out, known.name, v, known.letter);
  }
  // A reply that has lost lines since: forget what they were.
  if (n < lines_.size()) lines_.resize(n);
  return uptime;
}

// failures_ and infoRefused_ are built from settings_ and state_, so those must stay declared
// before them in the class. state is dereferenced here and must not be null.
StatusCollector::StatusCollector(Chan<telemetry::Sample> sampleQueue, Chan<api::Event> eventQueue,
                                 Chan<api::Event> faultRecordQueue, ConnSource conns,
                                 std::shared_ptr<agent::health::checkin::State> state, StatusSettings settings)
    : sampleQueue_(std::move(sampleQueue)),
      eventQueue_(std::move(eventQueue)),
      faultRecordQueue_(std::move(faultRecordQueue)),
      conns_(std::move(conns)),
      state_(std::move(state)),
      settings_(std::move(settings)),
      failures_({.now = settings_.steady_now}),
      infoRefused_({.task = state_->Name(), .command = "INFO", .grant = "+info", .now = settings_.steady_now}) {
  // Filled in once here so that Process can call the clock without a check.
  if (!settings_.now_unix) settings_.now_unix = SystemNowUnix;
}

void StatusCollector::Cycle(polytick::TickTime t) {
  // The previous cycle's connection stays out of the pool until now.
  conn_.reset();
  if (!Due()) return;
  auto conn = conns_();
  if (!conn) return NoConnection(conn.error());
  conn_.emplace(std::move(*conn));
  // The first star opens the optional, the second the pooled handle. The replies land in replies_,
  // which is where Fetched looks for them.
  if (auto st = (**conn_).DoPipeline(StatusCommands(), replies_); !st) return Failed(st.error());
  Fetched(t);
}

bool StatusCollector::Due() {
  if (infoRefused_.Due()) return true;
  // Cycle returns right after this, so the check-in report has to be made here.
  state_->Error("");
  return false;
}

// infoRefused_ is left alone: without a connection the server has neither refused nor answered
// INFO.
void StatusCollector::NoConnection(const Error& e) {
  state_->Error("");
  failures_.Failed(fmt::format("Unable to get redis connection from pool: {}", e.message));
}

void StatusCollector::Failed(const Error& e) {
  state_->Error("");
  // A refusal is told in its own way, after what was going on before.
  if (RefusalOf(e) != Refusal::None) failures_.Reset();
  // An error that infoRefused_ takes as its own is not logged a second time as an ordinary
  // failure.
  if (!infoRefused_.Failed(e)) failures_.Failed(fmt::format("Error retrieving Redis INFO row: {}", e.message));
}

void StatusCollector::Fetched(polytick::TickTime t) {
  // An error reply read as a value shows up here and takes the same path as a failed pipeline.
  if (auto st = InfoOf(replies_, info_); !st) return Failed(st.error());
  // Reached only when both replies are text, so a refusal of either command is not forgotten too
  // early.
  infoRefused_.Answered();
  if (failures_.Failing()) failures_.Cleared(fmt::format("{}: reading Redis INFO again", state_->Name()));
  Process(info_, t);
}

void StatusCollector::Process(std::string_view info, polytick::TickTime t) {
  telemetry::Sample sample = telemetry::NewSample(settings_.hostID, ts::FromTime(t));
  const int64_t uptime = parser_.Parse(info, settings_.now_unix(), sample);
  bool ok = true;

  // Uptime can fall only if the server started again: 86400 followed by 12 sends "uptime 86400 ->
  // 12". prevUptime_ starts at 0, so a first reading of 0 or more sends nothing.
  if (uptime < prevUptime_) {
    api::Event event;
    event.Type = "Database Server Restart";
    event.Metric = "redis.status.uptime_in_seconds";
    event.Level = "warn";
    event.Start = sample.Timestamp;
    event.UUID = telemetry::Rand();
    event.Host = settings_.hostID;
    event.Message = fmt::format("uptime {} -> {}", prevUptime_, uptime);
    // TrySend never waits, so a full event queue cannot hold up the sample. The lost event makes
    // the check-in report not ok.
    if (eventQueue_.TrySend(std::move(event)) != SendStatus::Sent) {
      log::Println("unable to send event to events channel");
      ok = false;
    }
  }

  const double total = sample.Get("redis.status.total_commands_processed").Value;
  double rate = 0;
  // The rate stays 0 in the first cycle, when the timestamp has not advanced, and when the counter
  // went back, as it does after a restart. Totals of 1000 and 1600 at stamps 100 and 110 give 60.
  if (prevTs_ != 0 && prevTs_ < sample.Timestamp && prevTotal_ <= total) {
    rate = (total - prevTotal_) / static_cast<double>(sample.Timestamp - prevTs_);
  }
  const double instantaneous = sample.Get("redis.status.instantaneous_ops_per_sec").Value;
  const bool faultInProgress = detector_.AddObservation(sample.Timestamp, rate, instantaneous);
  // Has to come before the sample is moved into its queue, because it may add a metric to it.
  if (!ForwardFaults(faultInProgress, sample)) ok = false;

  // Copied out because the next statement moves the sample away, and prevTs_ still needs the
  // stamp.
  const ts::Ts stamp = sample.Timestamp;
  // Send waits for room and its false is read as Closed, so Full can come only from TrySend. A
  // dropped sample does not change ok, which tracks the events.
  const SendStatus sent = settings_.never_wait                   ? sampleQueue_.TrySend(std::move(sample))
                          : sampleQueue_.Send(std::move(sample)) ? SendStatus::Sent
                                                                 : SendStatus::Closed;
  if (sent == SendStatus::Closed) log::Println("sample queue closed, sample dropped");
  if (sent == SendStatus::Full && settings_.sample_dropped) settings_.sample_dropped();
  state_->CondOk(ok);
  // Updated whether or not the sends succeeded, so a restart is reported once and the next rate
  // covers a single interval.
  prevUptime_ = uptime;
  prevTotal_ = total;
  prevTs_ = stamp;
}

bool StatusCollector::ForwardFaults(bool faultInProgress, telemetry::Sample& sample) {
  const uint64_t host = settings_.hostID;
  // Run on the events being forwarded. It reads the Duration and Score they already carry and
  // fills in the fields this collector knows.
  auto decorate = [host](api::Event& e) {
    e.Host = host;
    e.Type = "Redis Server Stall";
    e.Metric = "redis.status.total_commands_processed";
    e.Level = "warn";
    e.Message = fmt::format("Redis Server Stall - Duration {}, Severity {}", text::FormatFloatFixed(e.Duration, 6),
                            text::FormatFloatFixed(e.Score, 6));
  };
  bool ok = true;
  const std::chrono::nanoseconds budget =
      settings_.never_wait ? std::chrono::nanoseconds::zero() : agent::faults::kForwardBudget;
  if (faultInProgress) {
    log::Println("fault in progress");
    // Only a fault in progress goes to the record queue; ended ones go to the event queue below.
    ok = agent::faults::ForwardFaults(detector_.UnrecordedFaults(), faultRecordQueue_, "tracker", decorate,
                                      budget) &&
         ok;
  }
  agent::faults::FaultEvents ended = detector_.EndedFaults();
  // The call stands left of && on purpose: the other way round, a failed record above would keep
  // the ended faults from being sent.
  ok = agent::faults::ForwardFaults(ended, eventQueue_, "API", decorate, budget) && ok;
  // In a cycle where no fault ended the metric is absent rather than 0.
  if (!ended.empty()) {
    sample.Add("redis.status.halcyonmesh_faults", static_cast<double>(ended.size()), telemetry::kCount);
  }
  return ok;
}

void getStatus(Chan<telemetry::Sample> sampleQueue, Chan<api::Event> eventQueue, Chan<api::Event> faultRecordQueue,
               Chan<polytick::TickTime> ticks, ConnSource conns,
               std::shared_ptr<agent::health::checkin::State> state, StatusSettings settings) {
  if (settings.info_freq == 0) {
    log::Println("show status sampling is disabled");
    return;
  }
  // Built once, outside the loop, because restart detection and the command rate compare each
  // cycle with the one before.
  StatusCollector collector(std::move(sampleQueue), std::move(eventQueue), std::move(faultRecordQueue),
                            std::move(conns), std::move(state), std::move(settings));
  while (auto t = ticks.Recv()) collector.Cycle(*t);
}

}  // namespace hm::redis
