/*
 * Checks the agent's option vocabulary and the rules that turn parsed options into effective
 * settings. Vocabulary defines the options on a Config of its own, and the tests read them back
 * through the usage texts, the current configuration and the bound Options fields. The rule tests
 * skip parsing: they call the functions directly, first one by one with edge values and then in
 * start-up order on one Options. A rule that ends the process is run in a child process.
 */
#include "agent/startup/options.h"
#include "agent/bootstrap/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "log/log.h"

namespace hm::agent::startup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both layers defined on a fresh Config of this agent's identity.
struct Vocabulary {
  config::Config cfg;
  Options opts;
  Vocabulary() {
    cfg.Name = "hm-redis-metrics";
    cfg.Version = "9.9.9";
    cfg.EnvPrefix = "HM";
    cfg.Init();
    // Add gets no default value here: the 1 and 300 that the usage reports for these two come from
    // what the fields of opts already hold.
    cfg.Add(opts.info_freq, "info-freq", "How frequently to capture INFO");
    cfg.Add(opts.vars_freq, "vars-freq", "How frequently to capture SHOW VARIABLES and other settings");
    DefineMetricsAgentOptions(cfg, opts);
    DefineDbAgentOptions(cfg, opts);
  }
  // Arguments and environment are passed in as lists, so a test names each setting it depends on.
  // A successful Load also shows in opts, because the options were defined on its fields.
  Result<config::ParseOutcome> Load(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return cfg.Load(config::ParseInput{std::move(args), std::move(env)});
  }
};

// Public option names in usage order with their defaults, as the JSON usage
// reports them.
std::vector<std::pair<std::string, std::string>> PublicDefaults(const config::Config& cfg) {
  // The first argument leaves the hidden options out; HiddenOptionsAppearOnlyWithAll passes true
  // to get them too.
  auto doc = nlohmann::json::parse(cfg.UsageJSONText(false, false));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : doc["options"]) out.emplace_back(o["name"], o["default"]);
  return out;
}

TEST(OptionsTest, PublicVocabularyAndDefaults) {
  Vocabulary v;
  // The lists are compared element by element, so a new option, a changed default and a changed
  // position each fail the test. Names are in alphabetical order and defaults are in their text
  // form, for example 1h0m0s for a duration of one hour. A new public option has to be put at its
  // sorted place.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"aggr-bin-proto", "true"},
      {"aggr-uri", "{RUNDIR}/hm-aggregator/ipc.gob,127.0.0.1:8034"},
      {"api-token", ""},
      {"api-uri", std::string(api::kDefaultBaseURI)},
      {"binding", ""},
      {"config-file", ""},
      {"config-file-strict", "true"},
      {"credentials-file", ""},
      {"digest-hex-in-object-names", "true"},
      {"digest-metrics", "true"},
      {"digest-protect-regexp", ""},
      {"disable-sampling", "false"},
      {"disable-sampling-text", "false"},
      {"dyn-sample-text", "false"},
      {"enable-query-tags", "true"},
      {"event-resend-period", "1h0m0s"},
      {"fault-duration", "15s"},
      {"fault-interlude", "2m0s"},
      {"help", "false"},
      {"help-json", "false"},
      {"host-id", "0"},
      {"host-tags", ""},
      {"info-freq", "1"},
      {"lock-dir", "/var/lock/halcyonmesh"},
      {"log-dir", "/var/log/halcyonmesh/"},
      {"log-level", "4"},
      {"log-max-backups", "5"},
      {"log-max-size", "50"},
      {"log-type", "file"},
      {"max-avg-digest-rate", "10"},
      {"max-digest-length", "2048"},
      {"max-important-sample-length", "16384"},
      {"max-query-slots", "20000"},
      {"max-sample-length", "4096"},
      {"max-sample-slots", "7500"},
      {"max-tag-slots", "1000000"},
      {"parameter-store-prefix", ""},
      {"proxy-uri", ""},
      {"query-blacklist-pattern", ""},
      {"query-comment-pattern", ""},
      {"query-log", ""},
      {"query-obfuscation", "0"},
      {"query-whitelist-pattern", ""},
      {"run-dir", "/var/run/halcyonmesh"},
      {"sample-interval", "360"},
      {"sample-min-family-time", "1"},
      {"sample-rate-limit", "120"},
      {"sample-text-whitelist", ""},
      {"tag-allowlist", ""},
      {"tag-delimiters", "= "},
      {"tag-denylist", "uuid"},
      {"tags-sync-mode", "merge"},
      {"top-schema-limit", "50"},
      {"top-table-limit", "50"},
      {"vars-freq", "300"},
      {"version", "false"},
  };
  EXPECT_EQ(PublicDefaults(v.cfg), expected);
}

TEST(OptionsTest, HiddenOptionsAppearOnlyWithAll) {
  Vocabulary v;
  // The order of these names does not matter, as they are matched without regard to order, but the
  // set has to be exact.
  const std::vector<std::string> hidden = {"robust-rate",
                                           "robust-timeout",
                                           "fetch-config",
                                           "profiling",
                                           "pid-dir",
                                           "override-os-certs",
                                           "skip-certs",
                                           "sample-batch-size",
                                           "strip-columns-regexp",
                                           "strip-columns-regexp-insert",
                                           "strip-columns-regexp-select",
                                           "strip-columns-regexp-update",
                                           "security-gateway",
                                           "dry-run",
                                           "license",
                                           "help-secret",
                                           "disable-tagging",
                                           "disable-db-metrics",
                                           "disable-user-metrics",
                                           "disable-caller-metrics",
                                           "digest-stopwords",
                                           "enable-cardinality-metrics",
                                           "max-cardinality-slots",
                                           "tag-blacklist",
                                           "h",
                                           "build-version"};
  auto doc = nlohmann::json::parse(v.cfg.UsageJSONText(true, false));
  std::vector<std::string> scoped_hidden;
  for (const auto& o : doc["options"]) {
    if (o["scope"] == "hidden") scoped_hidden.push_back(o["name"]);
  }
  EXPECT_THAT(scoped_hidden, ::testing::UnorderedElementsAreArray(hidden));
  // This catches an option that appears only in the full list but has a scope other than hidden:
  // it would be in neither group, and the sizes would no longer add up.
  EXPECT_EQ(doc["options"].size(), PublicDefaults(v.cfg).size() + hidden.size());
}

TEST(OptionsTest, ComposedUsageTexts) {
  Vocabulary v;
  // Most of the expected pieces start with a space and all end with a newline, so text added after
  // a description, such as a default, would make the match fail.
  std::string usage = v.cfg.UsageText(true);
  EXPECT_THAT(usage, HasSubstr(" The bindings given to hm-redis-query for this host\n"));
  EXPECT_THAT(usage, HasSubstr(" Logging level (DISABLED, FATAL, ... DEBUG)\n"));
  EXPECT_THAT(usage, HasSubstr(" Obfuscate SQL: 0=raw, 1=digest, 2=checksum\n"));
  EXPECT_THAT(usage, HasSubstr(" Whether samples should be restricted to query comments: `` No, `*` Yes, "
                               "`...` regexp describing desired part of comment.\n"));
  EXPECT_THAT(usage, HasSubstr("profiling: <type>/<interval>, e.g. cpu/30s\n"));
  EXPECT_THAT(usage, HasSubstr(" Output type for logging (file|syslog|stderr)\n"));
}

TEST(OptionsTest, SecretsNeverShow) {
  Vocabulary v;
  // The load has to succeed first: with the values never set, the checks that they are absent
  // would pass without proving anything.
  ASSERT_TRUE(v.Load({"-api-token=tok-123", "-proxy-uri=socks5://u:pw@h:1"}));
  // Both the public and the full usage are checked, since either may be printed.
  for (bool all : {false, true}) {
    std::string usage = v.cfg.UsageText(all);
    EXPECT_THAT(usage, Not(HasSubstr("tok-123")));
    EXPECT_THAT(usage, Not(HasSubstr("pw@h")));
    EXPECT_THAT(usage, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
    EXPECT_THAT(usage, HasSubstr("  -proxy-uri                   \"<sensitive>\"\n"));
  }
  // The flag travels with the value, and ConfigReport relies on it when it replaces a value in the
  // report. The address of the API is not a secret and stays readable.
  auto current = v.cfg.CurrentConfig();
  EXPECT_TRUE(current["api-token"].Sensitive);
  EXPECT_TRUE(current["proxy-uri"].Sensitive);
  EXPECT_FALSE(current["api-uri"].Sensitive);
}

TEST(OptionsTest, TagBlacklistIsTheDenylist) {
  Vocabulary v;
  // Both names lead to one value, so setting the hidden one is seen through the other. The given
  // list replaces the default "uuid" and is not appended to it, or uuid would appear twice.
  ASSERT_TRUE(v.Load({"-tag-blacklist=uuid,db"}));
  EXPECT_EQ(*v.cfg.ValueText("tag-denylist"), "uuid,db");
  EXPECT_EQ(*v.cfg.ValueText("tag-blacklist"), "uuid,db");
  EXPECT_THAT(v.opts.tag_denylist, ElementsAre("uuid", "db"));
}

TEST(OptionsTest, TagDelimiters) {
  // A single character is completed with a space, so ":" becomes ": ". Two or four characters are
  // kept as given, and an empty text stays empty.
  const std::vector<std::pair<std::string, std::string>> ok = {{"", ""},
                                                               {":", ": "},
                                                               {":;", ":;"},
                                                               {"=;,|", "=;,|"}};
  for (const auto& [in, out] : ok) {
    TagDelimiters d;
    ASSERT_TRUE(d.Set(in)) << in;
    EXPECT_EQ(d.String(), out);
  }
  // Lengths three and five are refused, and a refused Set leaves the default "= " in place.
  for (std::string bad : {"abc", "abcde"}) {
    TagDelimiters d;
    EXPECT_EQ(d.Set(bad).error().message, "invalid number of delimiters");
    EXPECT_EQ(d.String(), "= ");
  }
  Vocabulary v;
  // The parser wraps the message of the option type with the refused text and the flag name, so
  // the type itself needs to know neither.
  EXPECT_EQ(v.Load({"-tag-delimiters=abc"}).error().message,
            "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters");
}

TEST(OptionRulesTest, Limits) {
  // Zero, negative and too large values all become the upper limit of 65000; the limit itself and
  // a smaller positive value such as 100 pass unchanged.
  for (auto [in, out] :
       std::vector<std::pair<int, int>>{{-1, 65000}, {0, 65000}, {70000, 65000}, {65000, 65000}, {100, 100}}) {
    Options o;
    o.max_digest_length = in;
    ApplyMaxDigestLength(o);
    EXPECT_EQ(o.max_digest_length, out) << in;
  }

  // A sample length of 0 becomes the limit, 63488. The important length is never left below the
  // sample length, so 16384 rises to 63488 as well.
  auto a = ClampSampleLengths(0, 16384);
  EXPECT_EQ(a.max_sample_length, 63488);
  EXPECT_EQ(a.max_important_sample_length, 63488) << "raised to the sample limit";
  // 4096 is within the limit and stays, and the important length of 100 is raised to it.
  auto b = ClampSampleLengths(4096, 100);
  EXPECT_EQ(b.max_sample_length, 4096);
  EXPECT_EQ(b.max_important_sample_length, 4096);
  // 70000 is cut to the limit. For -5 the limit and the raise to the sample length lead to the
  // same 63488.
  auto c = ClampSampleLengths(70000, -5);
  EXPECT_EQ(c.max_sample_length, 63488);
  EXPECT_EQ(c.max_important_sample_length, 63488);

  // The option counts decimal megabytes: 50 times 1,000,000, not 50 times 1,048,576.
  EXPECT_EQ(LogMaxSizeBytes(50), 50'000'000);
  EXPECT_EQ(LogMaxSizeBytes(0), 0);
  // The product would overflow a 64-bit integer, so the result stops at the largest value instead
  // of wrapping round.
  EXPECT_EQ(LogMaxSizeBytes(INT64_MAX / 10), INT64_MAX);
}

TEST(OptionRulesTest, SampleTextWhitelist) {
  // Parsing stops at the first bad item: 1 and 2 are kept, and 3 is lost although it is valid. A
  // caller therefore gets ids and an error together and has to look at both.
  auto a = ParseSampleTextWhitelist("1, 2, x, 3");
  EXPECT_THAT(a.ids, ElementsAre(1u, 2u));
  ASSERT_TRUE(a.error);
  EXPECT_THAT(a.error->message, HasSubstr("\"x\""));

  // Items are separated by a comma and a space. Without the space "1,2" is one item, which is no
  // number in either base.
  auto b = ParseSampleTextWhitelist("1,2");
  EXPECT_TRUE(b.ids.empty());
  EXPECT_TRUE(b.error);

  // 16 characters are always hexadecimal; zero or a failed decimal falls
  // back to hexadecimal.
  auto c = ParseSampleTextWhitelist("1000000000000000, ff, 0, 18446744073709551615, 10");
  // The first item has 16 characters and so is read as hexadecimal, not as ten to the power of 15.
  // "ff" fails as decimal and becomes 255. The 20-digit item is the largest 64-bit value in
  // decimal, and "10" is ten, not sixteen.
  EXPECT_THAT(c.ids, ElementsAre(0x1000000000000000u, 0xffu, 0u, 18446744073709551615u, 10u));
  EXPECT_FALSE(c.error);

  // This fails as decimal and falls back to hexadecimal, where it needs more than 64 bits.
  auto d = ParseSampleTextWhitelist("ffffffffffffffffff");
  EXPECT_TRUE(d.ids.empty());
  EXPECT_THAT(d.error->message, HasSubstr("out of range"));
  EXPECT_TRUE(ParseSampleTextWhitelist("").ids.empty());
  EXPECT_FALSE(ParseSampleTextWhitelist("").error);
  // A sign is refused, even before a valid number.
  EXPECT_TRUE(ParseSampleTextWhitelist("+1").error);
}

TEST(OptionRulesTest, Placeholders) {
  // Each %h is replaced, not just the first, and %t takes the host type.
  EXPECT_EQ(FillCredentialsPlaceholders("/etc/%t/%h-%h.json", 42, "redis"), "/etc/redis/42-42.json");
  EXPECT_EQ(FillCredentialsPlaceholders("", 42, "redis"), "");

  // The part after the placeholder is joined to the run directory as a path and cleaned, so
  // "/../x/./y/" climbs out of halcyonmesh and gives /var/run/x/y. The "unix:" prefix stays in
  // front, an entry without a placeholder is untouched, and only the first placeholder of an entry
  // is expanded.
  config::StringSlice uris{"{RUNDIR}/hm-aggregator/ipc.gob", "127.0.0.1:8034", "unix:{RUNDIR}/../x/./y/",
                           "{RUNDIR}{RUNDIR}"};
  EXPECT_THAT(ExpandRunDir(uris, "/var/run/halcyonmesh"),
              ElementsAre("/var/run/halcyonmesh/hm-aggregator/ipc.gob", "127.0.0.1:8034", "unix:/var/run/x/y",
                          "/var/run/halcyonmesh/{RUNDIR}"));
  // An empty result stays empty here, whereas CleanPath turns an empty path into ".".
  EXPECT_THAT(ExpandRunDir({"{RUNDIR}"}, ""), ElementsAre(""));

  // Cleaning works on the text alone. A ".." removes the name before it, is dropped at the root,
  // and is kept at the start of a relative path because there is nothing left to remove.
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"}, {"a/../..", ".."}};
  for (const auto& [in, out] : clean) EXPECT_EQ(CleanPath(in), out) << in;
}

// Log lines of the rules go to standard error in this test process.
TEST(OptionRulesTest, RulesWithLogLines) {
  Options o;
  // "db" is listed twice to show that its warning is still logged once.
  o.tag_denylist = {"uuid", "db", "origin", "db"};
  o.dyn_sample_text = true;
  o.sample_text_whitelist = "7, nope";
  o.max_digest_length = -1;
  o.max_sample_length = 0;
  o.host_id = 5;
  o.credentials_file = "/c/%h.json";
  o.binding = "0:6379,10.0.0.1:6380";
  ::testing::internal::CaptureStderr();
  SetHostType("redis");
  // The rules in start-up order.
  ApplySampleLengthLimits(o);
  DisableDynSampleText(o);
  o.aggr_uri = ExpandRunDir(o.aggr_uri, o.run_dir);
  // The bad second item of "7, nope" is logged as a warning, and the 7 parsed before it stays in
  // use.
  auto ids = ApplySampleTextWhitelist(o);
  bootstrap::NormalizeBindingOption(o.binding);
  ApplyMaxDigestLength(o);
  ApplyTagDenylist(o);
  o.credentials_file = FillCredentialsPlaceholders(o.credentials_file, o.host_id, HostType());
  std::string logged = ::testing::internal::GetCapturedStderr();

  // Each listed tag turns off its own group: db the database metrics and origin the caller
  // metrics. "user" is not listed, so user metrics stay on.
  EXPECT_TRUE(o.disable_db_metrics);
  EXPECT_FALSE(o.disable_user_metrics);
  EXPECT_TRUE(o.disable_caller_metrics);
  EXPECT_FALSE(o.dyn_sample_text);
  EXPECT_THAT(ids, ElementsAre(7u));
  EXPECT_EQ(o.max_digest_length, 65000);
  EXPECT_EQ(o.max_sample_length, 63488);
  EXPECT_EQ(o.max_important_sample_length, 63488);
  EXPECT_EQ(o.credentials_file, "/c/5.json");
  // Host 0 stands for all addresses and is written as [::]; a binding with a real address is kept.
  EXPECT_EQ(o.binding, "[::]:6379,10.0.0.1:6380");
  EXPECT_THAT(o.aggr_uri, ElementsAre("/var/run/halcyonmesh/hm-aggregator/ipc.gob", "127.0.0.1:8034"));

  // Counting the matches, instead of testing for one, is what shows a line logged twice.
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t p = logged.find(needle); p != std::string::npos; p = logged.find(needle, p + 1)) ++n;
    return n;
  };
  // The needles follow the logged wording exactly: "tag metrics" for db and user, "tags metrics"
  // for origin.
  EXPECT_EQ(count("Disabling 'db' query tag metrics"), 1u);
  EXPECT_EQ(count("Disabling 'user' query tag metrics"), 0u);
  EXPECT_EQ(count("Disabling 'origin' query tags metrics"), 1u);
  EXPECT_EQ(count("RT signals unsupported; ignoring dyn-sample-text"), 1u);
  EXPECT_EQ(count("Ignoring sample-text-whitelist due to error:"), 1u);
}

TEST(OptionRulesDeathTest, NamespacedBindingIsFatal) {
  log::detail::ResetForTest();
  // NormalizeBindingOption ends the process itself, so it runs in the child that EXPECT_EXIT
  // creates, and the pattern is matched against the child's standard error. The parentheses are
  // escaped because the pattern is a regular expression.
  EXPECT_EXIT(
      {
        Options o;
        o.binding = "ns@(127.0.0.1:6379)";
        bootstrap::NormalizeBindingOption(o.binding);
      },
      ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] invalid binding namespace ns@\\(127.0.0.1:6379\\)\n");
}

// The call has to throw and not exit, since it runs in the test process itself and would take the
// remaining tests with it.
TEST(OptionsTest, ConfigInitWithoutNameIsAFault) {
  // The process-wide configuration has no Name in this test program.
  EXPECT_THROW(ConfigInit(), Fault);
}

}  // namespace
}  // namespace hm::agent::startup
