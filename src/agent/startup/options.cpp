#include "agent/startup/options.h"
#include "agent/startup/startup.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.h"

namespace hm::agent::startup {
namespace {

std::string& HostTypeStorage() {
  static std::string hostType;
  return hostType;
}

// Writes text to standard output and ends the process with code 0.
[[noreturn]] void PrintAndExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

Options& GlobalOptions() {
  static Options options;
  return options;
}

void SetHostType(std::string_view hostType) { HostTypeStorage().assign(hostType); }
const std::string& HostType() { return HostTypeStorage(); }

std::string BindingUsage(std::string_view programName) {
  std::string name(programName);
  if (size_t pos = name.find("metrics"); pos != std::string::npos) name.replace(pos, 7, "query");
  return fmt::format("The bindings given to {} for this host", name);
}

std::string LogLevelUsage() {
  return fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::kDisabled), log::LevelName(log::kFatal),
                     log::LevelName(log::kDebug));
}

void DefineMetricsAgentOptions(config::Config& cfg, Options& o) {
  cfg.AddHidden({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
                 "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
                 "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run"});
  cfg.Add(o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported "
          "placeholders: %h host number, %t host type");
  cfg.Add(o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to hm-aggregator");
  cfg.Add(o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  cfg.Add(o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(o.aggr_uri, "aggr-uri", "The URI of the HalcyonMesh hm-aggregator agent");
  cfg.Add(o.binding, "binding", BindingUsage(cfg.Name));
  cfg.Add(o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.SetSensitive("proxy-uri");
  cfg.Add(o.api_uri, "api-uri", "The URI of the HalcyonMesh API");
  cfg.Add(o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(o.api_token, "api-token", "The token to use for API communications");
  cfg.SetSensitive("api-token");
  cfg.Add(o.query_obfuscation, "query-obfuscation",
          fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  cfg.Add(o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(o.profiling, "profiling", "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(o.run_dir, "run-dir", "Base run directory for HalcyonMesh's agents");
  cfg.Add(o.event_resend_period, "event-resend-period", "Duration to wait between resending common events");
  cfg.Add(o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  cfg.Add(o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(o.digest_protect_regexp, "digest-protect-regexp",
          "When digesting, protect literals that match the regexp");
  cfg.Add(o.top_table_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(o.top_schema_limit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics");
  cfg.Add(o.disable_sampling, "disable-sampling", "Do not send samples of queries to HalcyonMesh when sent");
  cfg.Add(o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified "
          "defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(o.security_gateway, "security-gateway", "Security Gateway URI");
  cfg.Add(o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
          "describing desired part of comment.");
  cfg.Add(o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if "
          "disable-sampling-text is set.");
  cfg.Add(o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  cfg.Add(o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
          "exact provided set.");
}

void DefineDbAgentOptions(config::Config& cfg, Options& o) {
  cfg.AddHidden({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
                 "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
                 "max-cardinality-slots", "dry-run", "tag-blacklist"});
  cfg.Add(o.license, "license", "Print the usage terms of this program");
  cfg.Add(o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(o.log_level, "log-level", LogLevelUsage());
  cfg.Add(o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(o.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  cfg.Add(o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

void DbConfigInit(config::Config& cfg, Options& o) {
  DefineDbAgentOptions(cfg, o);
  if (auto st = cfg.Parse(); !st) log::Fatalf("{}", st.error().message);
  if (o.help_secret) {
    cfg.Usage(true);
    std::_Exit(0);
  }
  if (o.license) PrintAndExit(std::string(LicenseText()) + "\n");
  log::SetLevel(o.log_level);
  if (o.host_id == 0) log::Fatalf("host-id flag required.");
}

void ConfigInit() {
  config::Config& cfg = config::Global();
  if (cfg.Name.empty()) throw Fault("Config not set");
  Options& o = GlobalOptions();
  DefineMetricsAgentOptions(cfg, o);
  DbConfigInit(cfg, o);
  RunStartSequence(cfg, o);
}

}  // namespace hm::agent::startup
