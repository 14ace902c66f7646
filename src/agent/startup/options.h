// The agent's option vocabulary: every option's variable with its default,
// the two layers that define them on the configuration (the metrics-agent
// layer, then the layer shared by database agents, which parses and handles
// the options that print and exit), and the rules that turn raw option
// values into the settings other parts use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoint.h"
#include "base/error.h"
#include "config/config.h"

namespace hm::agent::startup {

// Delimiters of query tags: between name and value, and between tags. Empty,
// or two or four characters; one character gets a blank appended.
class TagDelimiters {
 public:
  TagDelimiters() = default;
  explicit TagDelimiters(std::string v) : value_(std::move(v)) {}
  // Errors: "invalid number of delimiters".
  Status Set(std::string_view text);
  std::string String() const { return value_; }

 private:
  std::string value_ = "= ";
};

// Every option's variable, in definition order.
struct Options {
  // Defined by the agent's entry.
  int info_freq = 1;
  int vars_freq = 300;

  // Metrics-agent layer.
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int sample_batch_size = 0;
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{"{RUNDIR}/hm-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri{api::kDefaultBaseURI};
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int query_obfuscation = 0;
  int max_digest_length = 2048;
  std::string log_dir = "/var/log/halcyonmesh/";
  std::string log_type = "file";
  int64_t log_max_size = 50;  // decimal megabytes
  int log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/halcyonmesh";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/halcyonmesh";
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);
  int max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int top_table_limit = 50;
  int top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";

  // Database-agent layer.
  bool license = false;
  bool help_secret = false;
  int log_level = 4;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int max_sample_slots = 7500;
  TagDelimiters tag_delimiters;
  int max_tag_slots = 1000000;
  config::StringSlice tag_denylist{"uuid"};  // also tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int sample_rate_limit = 120;
  int max_sample_length = 4096;
  int max_important_sample_length = 16384;
  std::string query_log;
};

// The process-wide options.
Options& GlobalOptions();

// The kind of database this agent watches ("redis"), set by the entry before
// configuration; fills the "%t" placeholder of credentials-file.
void SetHostType(std::string_view hostType);
const std::string& HostType();

// Defines the options of the metrics-agent layer, in table order, with their
// hidden and sensitive marks.
void DefineMetricsAgentOptions(config::Config& cfg, Options& opts);
// Defines the options of the database-agent layer, in table order.
void DefineDbAgentOptions(config::Config& cfg, Options& opts);

// The database-agent layer: defines its options, parses, and handles
// help-secret and license (print, exit 0), the log level and the required
// host-id ("host-id flag required.", exit 1). A parse error ends the process
// at FATAL with exit code 1.
void DbConfigInit(config::Config& cfg, Options& opts);
// The metrics-agent layer on the process-wide configuration and options:
// raises Fault "Config not set" without a Name, defines its options, then
// runs the database-agent layer and the start-up sequence (agent/startup/startup.h).
void ConfigInit();

// What the license option prints (without the final line break).
std::string_view LicenseText();

// The usage texts that are built from parts.
std::string BindingUsage(std::string_view programName);
std::string LogLevelUsage();

// --- Rules that turn option values into settings ---

// "%h" becomes the host ID in decimal, "%t" the host type.
std::string FillCredentialsPlaceholders(std::string_view path, uint64_t hostID, std::string_view hostType);
// Replaces the first "{RUNDIR}" of each entry by runDir (joined with "/"
// and cleaned); entries without it stay as they are.
config::StringSlice ExpandRunDir(const config::StringSlice& uris, std::string_view runDir);
// A path cleaned lexically: doubled slashes collapsed, "." and ".." resolved,
// no trailing slash; "" gives ".".
std::string CleanPath(std::string_view path);

// Each limit <= 0 or above 63488 becomes 63488; the important-sample limit
// is raised to the sample limit when smaller.
struct SampleLengths {
  int max_sample_length;
  int max_important_sample_length;
};
SampleLengths ClampSampleLengths(int maxSampleLength, int maxImportantSampleLength);
void ApplySampleLengthLimits(Options& opts);

// Query IDs from "id, id, ..." (each read by samples::parseQueryID).
// The first bad piece ends the list; `error` then says why.
struct SampleTextWhitelist {
  std::vector<uint64_t> ids;
  std::optional<Error> error;
};
SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text);
// Parses the option and logs the warning for a bad piece.
std::vector<uint64_t> ApplySampleTextWhitelist(const Options& opts);

// The deny list switches off the tag metrics named "db", "user", "origin",
// logging one line for each.
void ApplyTagDenylist(Options& opts);

// dyn-sample-text is not supported: cleared with a log line when set.
void DisableDynSampleText(Options& opts);

// Sets the digest length limit from max-digest-length (<= 0 or above 65000
// become 65000) and stores the limit back in the option.
void ApplyMaxDigestLength(Options& opts);

// log-max-size in bytes (decimal megabytes), saturating.
int64_t LogMaxSizeBytes(int64_t megabytes);

}  // namespace hm::agent::startup
