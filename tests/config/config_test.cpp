/*
 * Checks how a Config fills the program's variables from the command line, the environment, JSON
 * files and a parameter store, in that falling order of rank. A value from a higher source blocks
 * the lower ones, and SourceOf tells which source won. Registry ties a Config to plain variables;
 * the fixture builds one, hands it a factory for FakeStore, and passes arguments and environment
 * to Load as explicit lists. A test sets files and store pages first, calls Load once, then reads
 * the variables, the sources or the error text. The later tests cover the usage text, its JSON
 * form and the StringSlice list type.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/paramstore.h"

namespace hm::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A parameter store answering from a fixed set of pages per path; records
// the requests it gets.
class FakeStore : public ParameterStore {
 public:
  // Keyed by the path as it is requested, with its closing slash: a prefix given as "/p" is looked
  // up here as "/p/".
  std::map<std::string, std::vector<ParameterPage>> pages;
  std::optional<Error> fail;
  // The store is handed over to the code under test, so requests are written to a vector the
  // fixture owns and can still read afterwards.
  std::vector<std::string>* requests = nullptr;

  // A token is the decimal index of a page, and an empty one means page 0. If page 0 carries the
  // token "1", the next request returns element 1 of the vector. An unknown path or an index past
  // the end gives an empty page with no further token, which ends the paging without an error. A
  // token that is not a number would make std::stoul throw.
  Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& token) override {
    // Recorded before the failure check, so a request that fails is listed too.
    if (requests) requests->push_back(path + "|" + token);
    if (fail) return std::unexpected(*fail);
    auto it = pages.find(path);
    if (it == pages.end()) return ParameterPage{};
    size_t index = token.empty() ? 0 : std::stoul(token);
    if (index >= it->second.size()) return ParameterPage{};
    return it->second[index];
  }
};

// A small registry like the agent's on its own Config, with its variables.
struct Registry {
  // Add ties the options to the members below, and Load writes through to them. A copied or moved
  // Registry would leave its Config tied to the old object's variables, which is why the fixture
  // keeps it behind a unique_ptr.
  Config cfg;
  std::string api_token;
  // The values given here double as the options' defaults, so they must be in place before Add
  // runs. The usage text goes on showing 1 for info-freq after a load has set it to 7.
  int info_freq = 1;
  int log_level = 4;
  uint64_t host_id = 0;
  bool flag = false;
  double rate = 10;
  std::chrono::nanoseconds period = 15s;
  StringSlice tags{"uuid"};

  explicit Registry(const std::string& default_file) {
    cfg.Name = "prog";
    cfg.Version = "1.2.3";
    cfg.BuildVersion = "2024-01-02T03:04:05Z GNU-12 linux/x86_64 abc123";
    cfg.EnvPrefix = "HM";
    // UsageText expects this path as the default of -config-file, so the name is set ahead of
    // Init.
    cfg.ConfigFile = default_file;
    cfg.Init();
    cfg.Add(api_token, "api-token", "The token to use for API communications");
    cfg.SetSensitive("api-token");
    cfg.Add(info_freq, "info-freq", "How frequently to capture INFO");
    cfg.Add(log_level, "log-level", "Logging level");
    cfg.Add(host_id, "host-id", "Host ID");
    cfg.Add(flag, "flag", "A switch");
    cfg.Add(rate, "rate", "A rate");
    cfg.Add(period, "period", "A period");
    cfg.Add(tags, "tags", "Tags");
  }
};

// Files live in a temporary folder; the parameter store is a fake whose
// behaviour each test sets. Fresh() starts over with a new registry, since
// a Config is parsed once.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs a writable string; the finished name is
    // then kept in dir_. If it fails, the fatal assertion keeps the test body from running with a
    // null r_.
    std::string pattern = ::testing::TempDir() + "/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Fresh();
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Fresh() {
    r_ = std::make_unique<Registry>(Path("missing-default.conf"));
    // The lambda reads the fixture's members when it is called, not when it is installed. A test
    // may therefore set an error or pages after Fresh(), as long as it does so before Load.
    r_->cfg.SetParameterStoreFactory([this]() -> Result<std::unique_ptr<ParameterStore>> {
      // Counted before either failure is looked at, so the number stands for attempts and not for
      // stores made.
      ++factory_calls_;
      if (factory_error_) return std::unexpected(*factory_error_);
      if (factory_null_) return std::unique_ptr<ParameterStore>();
      auto store = std::make_unique<FakeStore>();
      store->pages = store_pages_;
      store->fail = store_error_;
      store->requests = &store_requests_;
      return store;
    });
  }

  Config& cfg() { return r_->cfg; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name)) << content;
    return Path(name);
  }

  // An omitted env means an empty environment, so variables of the process running the tests
  // cannot change a result.
  Result<ParseOutcome> Load(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return cfg().Load(ParseInput{std::move(args), std::move(env)});
  }
  // Success gives a marker text instead of reading the error of a result that has none, so a load
  // that should have failed shows up as a plain text mismatch.
  std::string LoadError(std::vector<std::string> args, std::vector<std::string> env = {}) {
    auto r = Load(std::move(args), std::move(env));
    return r ? std::string("<no error>") : r.error().message;
  }

  std::string dir_;
  std::unique_ptr<Registry> r_;

  // The members from here down survive Fresh(). A test that runs several loads has to reset them
  // itself, or the next registry meets the same failure and the counts keep growing.
  int factory_calls_ = 0;
  std::optional<Error> factory_error_;
  bool factory_null_ = false;
  std::map<std::string, std::vector<ParameterPage>> store_pages_;
  std::optional<Error> store_error_;
  // One entry per request as path, a bar and the token, such as "/p/|" for a first page.
  std::vector<std::string> store_requests_;
};

// One or two dashes mean the same, and a value may follow "=" or be the next word. Numbers accept
// a base prefix, so 0x10 is 16. Values read back in a normal form: 1e6 as "1e+06", 1h30m as
// "1h30m0s". Setting a list replaces its default "uuid" and drops empty parts, so "a,,b," leaves a
// and b.
TEST_F(ConfigTest, CommandLineForms) {
  ASSERT_TRUE(Load({"-info-freq=5", "--log-level", "6", "-flag", "--host-id=0x10", "-rate", "1e6", "-period=1h30m",
                    "--tags=a,,b,", "stop-here", "-api-token=x"}));
  EXPECT_EQ(r_->info_freq, 5);
  EXPECT_EQ(r_->log_level, 6);
  EXPECT_TRUE(r_->flag);
  EXPECT_EQ(r_->host_id, 16u);
  EXPECT_EQ(*cfg().ValueText("rate"), "1e+06");
  EXPECT_EQ(*cfg().ValueText("period"), "1h30m0s");
  EXPECT_THAT(r_->tags, ElementsAre("a", "b"));
  EXPECT_EQ(r_->api_token, "") << "parsing stops at the first non-option";

  // A bool takes its value only in the = form; "--" and "-" end the options.
  Fresh();
  // Since -flag does not take the next word, "false" is the first non-option and ends the parse.
  // The flag is true, and info_freq stays 1 although -info-freq=2 follows.
  ASSERT_TRUE(Load({"-flag", "false", "-info-freq=2", "--", "-log-level=1"}));
  EXPECT_TRUE(r_->flag);
  EXPECT_EQ(r_->info_freq, 1);
  Fresh();
  // 0b1_01 is binary 101 with an underscore as digit separator, hence 5.
  ASSERT_TRUE(Load({"-flag=false", "-info-freq=0b1_01", "-", "-log-level=1"}));
  EXPECT_FALSE(r_->flag);
  EXPECT_EQ(r_->info_freq, 5);
  EXPECT_EQ(r_->log_level, 4);
  // A value that looks like an option is still the value.
  Fresh();
  ASSERT_TRUE(Load({"-api-token", "-x"}));
  EXPECT_EQ(r_->api_token, "-x");
}

TEST_F(ConfigTest, CommandLineErrors) {
  // Messages name an option with a single dash however it was typed. Three dashes or an empty name
  // are bad syntax, and the value of a sensitive option is masked even then. 99999999999 does not
  // fit a 32-bit int and 1e400 exceeds a double, so both are out of range, while -1 for an
  // unsigned option is a parse error. Control characters in a quoted value are escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-info-freq"}, "flag needs an argument: -info-freq"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---api-token=s3cr3t"}, "bad flag syntax: ---api-token=<sensitive>"},
      {{"-info-freq=abc"}, "invalid value \"abc\" for flag -info-freq: parse error"},
      {{"-info-freq=99999999999"}, "invalid value \"99999999999\" for flag -info-freq: value out of range"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-rate=x\ty"}, "invalid value \"x\\ty\" for flag -rate: parse error"},
      {{"-rate=1e400"}, "invalid value \"1e400\" for flag -rate: value out of range"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"-tags="}, "invalid value \"\" for flag -tags: empty list"},
  };
  for (const auto& [args, message] : cases) {
    Fresh();
    EXPECT_EQ(LoadError(args), message) << args[0];
  }
  Fresh();
  EXPECT_THAT(LoadError({"-period=30"}), HasSubstr("missing unit in duration"));
  EXPECT_EQ(r_->period, 15s) << "a bad value leaves the variable alone";
}

// A number's error reads as out of range by its cause, whatever its text.
TEST(NumberErrorTest, FollowsTheCauseNotTheText) {
  // The first and third rows have the same text and differ only in the cause, which alone decides
  // the result. The second shows that another text with that cause still reads as out of range.
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error("value out of range", "error", Cause::OutOfRange), "value out of range"},
      {Error("too large for 32 bits", "error", Cause::OutOfRange), "value out of range"},
      {Error("value out of range"), "parse error"},
      {Error("invalid syntax"), "parse error"},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(detail::NumberError(err).error().message, want) << err.message;
}

TEST_F(ConfigTest, EnvironmentAppliesWhereTheCommandLineIsSilent) {
  // Two of these entries must have no effect: HMX_INFO_FREQ does not begin with "HM_", and
  // HM_INFO_FREQ has no "=". That leaves info-freq at its default, with an empty source because
  // nothing set it.
  ASSERT_TRUE(Load({}, {"HM_LOG_LEVEL=6", "HM_API_TOKEN=tok", "HMX_INFO_FREQ=7", "HM_INFO_FREQ", "OTHER=1"}));
  EXPECT_EQ(r_->log_level, 6);
  EXPECT_EQ(cfg().SourceOf("log-level"), "environ");
  EXPECT_EQ(r_->api_token, "tok");
  EXPECT_EQ(r_->info_freq, 1);
  EXPECT_EQ(cfg().SourceOf("info-freq"), "");
}

TEST_F(ConfigTest, CommandLineBeatsEnvironment) {
  // A bad value fails the load when it comes from the command line or a file, but from the
  // environment it is passed over. The variable listed after the bad one is still applied.
  ASSERT_TRUE(Load({"-log-level", "3"}, {"HM_LOG_LEVEL=6", "HM_HOST_ID=bad", "HM_INFO_FREQ=2"}));
  EXPECT_EQ(r_->log_level, 3);
  EXPECT_EQ(cfg().SourceOf("log-level"), "args");
  EXPECT_EQ(r_->host_id, 0u) << "a bad environment value is ignored";
  EXPECT_EQ(cfg().SourceOf("host-id"), "");
  EXPECT_EQ(r_->info_freq, 2);
}

TEST_F(ConfigTest, ProcessArgumentsRecordCmdline) {
  const char* argv[] = {"prog", "-log-level=5"};
  SetProcessArgs(2, argv);
  // With no argument list in the input, Load falls back on the arguments given to SetProcessArgs,
  // and the source reads "cmdline" instead of "args". The program name in argv[0] is skipped;
  // taken as an argument, it would end the parse as a non-option.
  auto r = cfg().Load(ParseInput{std::nullopt, std::vector<std::string>{}});
  // Cleared before the first ASSERT, since that returns from the test on failure and would leave
  // these arguments in place for later tests.
  SetProcessArgs(0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r_->log_level, 5);
  EXPECT_EQ(cfg().SourceOf("log-level"), "cmdline");
}

TEST_F(ConfigTest, EmptyCommandLineValueKeepsEmptySourceButBlocksLowerRanks) {
  // An empty value counts as set, so HM_API_TOKEN cannot fill the option, yet its source stays
  // empty. IsSet is therefore the way to tell this case from an untouched option; an empty
  // SourceOf is not enough.
  ASSERT_TRUE(Load({"-api-token=", "-log-level=4"}, {"HM_API_TOKEN=tok"}));
  EXPECT_EQ(r_->api_token, "");
  EXPECT_EQ(cfg().SourceOf("api-token"), "");
  EXPECT_TRUE(cfg().IsSet("api-token"));
  EXPECT_EQ(cfg().SourceOf("log-level"), "args") << "set to its default is still set";
}

TEST_F(ConfigTest, NormalizeMapsPrefixedVariables) {
  // The prefix and its underscore are removed, the rest is lowercased and underscores become
  // dashes. Only the first "=" splits, so the token keeps its own: "a=b". The prefix must match in
  // case and stand at the very start, which rules out hm_lower and XHM_A.
  auto m = cfg().Normalize({"HM_API_TOKEN=a=b", "HM_INFO_FREQ=60", "hm_lower=1", "HM_NOEQUALS", "XHM_A=1"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"api-token", "a=b"}, {"info-freq", "60"}}));
}

TEST_F(ConfigTest, EqualsInEnvPrefixFails) {
  cfg().EnvPrefix = "H=M";
  // The prefix is refused even with an empty environment, so the check does not wait for a
  // variable to match.
  EXPECT_EQ(LoadError({}), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, FilesRankBelowEnvironmentAndFirstFileWins) {
  std::string a = Write("a.conf", R"({"info-freq": 60, "log-level": 2, "unknown-member": {"x": [1]}})");
  std::string b = Write("b.conf", R"({"info-freq": 30, "host-id": 42, "rate": 0.5,
                                     "tags": ["x", "y"], "api-token": null, "flag": true})");
  // Set directly, the list counts as the default, so the missing file in the middle is skipped.
  // Files are taken in order: info-freq is 60 from the first and the 30 in the second is ignored,
  // while host-id comes from the second because the first lacks it. Unknown members do no harm.
  cfg().ConfigFile = a + "," + Path("missing.conf") + "," + b;
  ASSERT_TRUE(Load({}, {"HM_LOG_LEVEL=6"}));
  EXPECT_EQ(r_->info_freq, 60);
  EXPECT_EQ(cfg().SourceOf("info-freq"), "cfgfile");
  EXPECT_EQ(r_->log_level, 6);
  EXPECT_EQ(cfg().SourceOf("log-level"), "environ");
  EXPECT_EQ(r_->host_id, 42u);
  EXPECT_EQ(r_->rate, 0.5);
  // Arrays become "[x y]", a single list element; null becomes "<nil>".
  EXPECT_THAT(r_->tags, ElementsAre("[x y]"));
  EXPECT_EQ(r_->api_token, "<nil>");
  EXPECT_TRUE(r_->flag);
}

TEST_F(ConfigTest, FileValueErrors) {
  // A JSON number is turned into text before the option parses it. 1000000 becomes "1e+06", which
  // an integer option rejects, though 60 passes as "60". An empty file is an error, unlike a
  // missing one in the default list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"info-freq": "abc"})", "invalid value \"abc\" for flag -info-freq: parse error"},
      {R"({"info-freq": 1000000})", "invalid value \"1e+06\" for flag -info-freq: parse error"},
      {R"({"period": 30})", "missing unit in duration"},
      {R"({"flag": "maybe"})", "invalid boolean value \"maybe\" for -flag: parse error"},
      {R"({"info-freq": )", "config file "},
      {"", "config file "},
      {R"(["info-freq", 1])", "not a JSON object"},
      {"{\"tags\": " + std::string(40, '[') + "1" + std::string(40, ']') + "}", "nested too deeply"},
  };
  for (const auto& [content, message] : cases) {
    Fresh();
    cfg().ConfigFile = Write("bad.conf", content);
    EXPECT_THAT(LoadError({}), HasSubstr(message)) << content;
  }
  // The parse error of a broken file does not quote the secret in it.
  Fresh();
  // The string is never closed, so the JSON parser fails right at the secret, the place where an
  // error message would be likeliest to quote it.
  cfg().ConfigFile = Write("secret.conf", R"({"api-token": "s3cr3t)");
  std::string message = LoadError({});
  EXPECT_THAT(message, HasSubstr("config file "));
  EXPECT_THAT(message, Not(HasSubstr("s3cr3t")));
}

TEST_F(ConfigTest, FileStrictness) {
  const std::string missing = Path("nowhere.conf");
  // The default list may name missing files.
  cfg().ConfigFile = missing;
  EXPECT_TRUE(Load({}));
  // Named on the command line or in the environment it must exist, unless
  // strictness is off.
  Fresh();
  EXPECT_EQ(LoadError({"-config-file", missing}), "open " + missing + ": no such file or directory");
  Fresh();
  EXPECT_EQ(LoadError({}, {"HM_CONFIG_FILE=" + missing}), "open " + missing + ": no such file or directory");
  Fresh();
  // The switch comes after the file name and still counts, because files are opened only once the
  // command line has been read.
  EXPECT_TRUE(Load({"-config-file", missing, "-config-file-strict=false"}));
  // A folder opens but cannot be read: skipped.
  Fresh();
  std::filesystem::create_directory(Path("folder"));
  EXPECT_TRUE(Load({"-config-file", Path("folder")}));
}

TEST_F(ConfigTest, VersionAndBuildVersionExitAfterTheCommandLine) {
  // Load does not end the process itself. It sets exit and puts the text in output, and the caller
  // has to act on them.
  auto r = Load({"-version"}, {"HM_LOG_LEVEL=6"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit);
  EXPECT_EQ(r->output, "prog version 1.2.3\n");
  EXPECT_EQ(cfg().SourceOf("log-level"), "") << "the environment is not applied for real";

  Fresh();
  auto b = Load({"--build-version"});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->exit);
  EXPECT_EQ(b->output, "2024-01-02T03:04:05Z GNU-12 linux/x86_64 abc123\n");

  // A malformed file fails the dry pass before version is looked at.
  Fresh();
  cfg().ConfigFile = Write("bad.conf", "{");
  EXPECT_THAT(LoadError({"-version"}), HasSubstr("config file "));
}

TEST_F(ConfigTest, VersionDoesNotAskTheParameterStore) {
  // This page would set info-freq to 9 if it were requested, so the unchanged 1 below confirms
  // that the store was left alone.
  store_pages_["/p/"] = {ParameterPage{{Parameter{"/p/info-freq", "9"}}, ""}};
  auto r = Load({"-version", "-parameter-store-prefix=/p"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->exit);
  EXPECT_TRUE(store_requests_.empty());
  EXPECT_EQ(r_->info_freq, 1);
}

TEST_F(ConfigTest, ParameterStoreRanksBelowFiles) {
  cfg().ConfigFile = Write("a.conf", R"({"info-freq": 60, "parameter-store-prefix": "/agents/redis,/global"})");
  // The token "1" leads to the second page, whose log-level has no value and so leaves the default
  // 4. The parameter named just like the path has no option name left after it and is ignored. The
  // 9 for info-freq loses to the file's 60.
  store_pages_["/agents/redis/"] = {ParameterPage{{Parameter{"/agents/redis/info-freq", "9"},
                                                   Parameter{"/agents/redis/", "x"},
                                                   Parameter{"/agents/redis/api-token", "tok"}},
                                                  "1"},
                                    ParameterPage{{Parameter{"/agents/redis/log-level", std::nullopt}}, ""}};
  // Prefixes are asked in the order listed and the first value stays: api-token remains "tok" and
  // not "other", while host-id is still unset and becomes 77.
  store_pages_["/global/"] = {
      ParameterPage{{Parameter{"/global/api-token", "other"}, Parameter{"/global/host-id", "77"}}, ""}};
  ASSERT_TRUE(Load({}));
  // Both prefixes are served by one store.
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(r_->info_freq, 60);
  EXPECT_EQ(r_->api_token, "tok");
  EXPECT_EQ(cfg().SourceOf("api-token"), "awsps");
  EXPECT_EQ(r_->host_id, 77u);
  EXPECT_EQ(r_->log_level, 4) << "an empty value is not a level";
  EXPECT_EQ(cfg().SourceOf("parameter-store-prefix"), "cfgfile");
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  // Errors of the factory and of a request come through unchanged, while a null store gets a
  // message of its own. Each setting is cleared before the next case because the factory checks
  // for its error first, then for null, and only then builds a store.
  factory_error_ = Error("no region");
  EXPECT_EQ(LoadError({"-parameter-store-prefix=/p"}), "no region");
  factory_error_.reset();
  factory_null_ = true;
  Fresh();
  EXPECT_EQ(LoadError({"-parameter-store-prefix=/p"}), "failed to create ssm client");
  factory_null_ = false;
  store_error_ = Error("unexpected EOF");
  Fresh();
  EXPECT_EQ(LoadError({"-parameter-store-prefix=/p"}), "unexpected EOF");
  // Without a prefix nothing is created or asked.
  factory_calls_ = 0;
  Fresh();
  EXPECT_TRUE(Load({}));
  EXPECT_EQ(factory_calls_, 0);
}

TEST_F(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  ASSERT_TRUE(Load({"-info-freq=2"}));
  // Each pair is judged alone and nothing is reported: the option already set keeps its 2, the bad
  // host-id and the unknown name are dropped, and log-level still takes its 5.
  cfg().SetMultipleWithSource("api", {{"info-freq", "3"}, {"log-level", "5"}, {"host-id", "x"}, {"nope", "1"}});
  EXPECT_EQ(r_->info_freq, 2);
  EXPECT_EQ(cfg().SourceOf("info-freq"), "args");
  EXPECT_EQ(r_->log_level, 5);
  EXPECT_EQ(cfg().SourceOf("log-level"), "api");
  EXPECT_EQ(cfg().SourceOf("host-id"), "");

  auto current = cfg().CurrentConfig();
  // Eight options from Registry and eight built in, counting the hidden h and build-version. A new
  // option in either place changes this number.
  EXPECT_EQ(current.size(), 16u);
  EXPECT_EQ(current["log-level"].Value, "5");
  EXPECT_EQ(current["log-level"].Source, "api");
  EXPECT_FALSE(current["log-level"].Sensitive);
  EXPECT_TRUE(current["api-token"].Sensitive);
  EXPECT_EQ(current["period"].Value, "15s");
  EXPECT_EQ(current["tags"].Value, "uuid");
}

TEST_F(ConfigTest, RedefiningAnOptionIsAFault) {
  int other = 0;
  // Defining a name twice is a mistake in the program, not in its input, so Add throws where Load
  // would return an error.
  EXPECT_THROW(cfg().Add(other, "info-freq", "again"), Fault);
}

TEST_F(ConfigTest, UsageText) {
  // The tab checks that values are escaped in the listing, and the other signs that they are not
  // turned into HTML or JSON escapes.
  std::string greeting = "a\tb<&>";
  cfg().Add(greeting, "greeting", "Greeting text");
  bool secret = false;
  cfg().Add(secret, "secret-switch", "Hidden");
  cfg().AddHidden({"secret-switch"});
  cfg().Synopsis = "does things";
  ASSERT_TRUE(Load({"-api-token=s3cr3t", "-info-freq=7"}));

  const std::string missing = Path("missing-default.conf");
  // The upper list shows defaults and the lower one current values, hence 1 and then 7 for
  // info-freq. Options are sorted by name, not by the order they were added. Descriptions start 31
  // characters in; the long path of -config-file runs past that, so its description moves to the
  // next line at the same column.
  std::string expected =
      "prog is does things\n"
      "\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -config-file=\"" +
      missing +
      "\"\n"
      "                               Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be read from\n"
      "  -flag=\"false\"                A switch\n"
      "  -greeting=\"a\\tb<&>\"          Greeting text\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -host-id=\"0\"                 Host ID\n"
      "  -info-freq=\"1\"               How frequently to capture INFO\n"
      "  -log-level=\"4\"               Logging level\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -period=\"15s\"                A period\n"
      "  -rate=\"10\"                   A rate\n"
      "  -tags=\"uuid\"                 Tags\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"" +
      missing +
      "\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -flag                        \"false\"\n"
      "  -greeting                    \"a\\tb<&>\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -host-id                     \"0\"\n"
      "  -info-freq                   \"7\"\n"
      "  -log-level                   \"4\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -period                      \"15s\"\n"
      "  -rate                        \"10\"\n"
      "  -tags                        \"uuid\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(cfg().UsageText(false), expected);

  // With all, hidden options appear too, still without the secret.
  std::string all = cfg().UsageText(true);
  EXPECT_THAT(all, HasSubstr("  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(all, HasSubstr("  -build-version               \"false\"\n"));
  EXPECT_THAT(all, HasSubstr("  -secret-switch               \"false\"\n"));
  EXPECT_THAT(all, Not(HasSubstr("s3cr3t")));

  // -help and -h both ask for it; help-json takes precedence.
  for (const char* arg : {"-help", "--h"}) {
    Fresh();
    auto r = Load({arg});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exit);
    EXPECT_THAT(r->output, HasSubstr("  -version=\"false\"             Show version and exit\n"));
  }
  Fresh();
  auto j = Load({"-help", "-help-json"});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->output, cfg().UsageJSONText(false, false));
}

TEST_F(ConfigTest, UsageListsCurrentValuesAfterAllSources) {
  store_pages_["/p/"] = {ParameterPage{{Parameter{"/p/log-level", "6"}, Parameter{"/p/api-token", "s3cr3t"}}, ""}};
  // Unlike -version, -help waits until the store has been read: the 6 that exists only there must
  // appear in the listing.
  auto r = Load({"-help", "-parameter-store-prefix=/p"});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->output, HasSubstr("  -log-level                   \"6\"\n"));
  EXPECT_THAT(r->output, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(r->output, Not(HasSubstr("s3cr3t")));
}

TEST_F(ConfigTest, UsageJson) {
  Config c;
  c.Name = "prog";
  c.Version = "1.2.3";
  c.BuildVersion = "b <&> \xe2\x80\xa8";
  c.Init();
  std::string token = "t";
  c.Add(token, "api-token", "Use <token> & more");
  c.SetSensitive("api-token");
  EXPECT_EQ(
      c.UsageJSONText(false, false),
      R"({"name":"prog","version":"1.2.3","buildVersion":"b <&> \u2028","options":[)"
      R"({"name":"api-token","description":"Use <token> & more","default":"t"},)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
      R"({"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n");

  // An empty synopsis leaves its member out, as in the text above; once set, it stands between
  // version and buildVersion.
  c.Synopsis = "s";
  std::string indented = c.UsageJSONText(true, true);
  EXPECT_THAT(indented, ::testing::StartsWith("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n"
                                              "  \"synopsis\": \"s\",\n  \"buildVersion\": "));
  EXPECT_THAT(indented, HasSubstr("    {\n      \"name\": \"build-version\",\n"
                                  "      \"description\": \"Show build version and exit\",\n"
                                  "      \"default\": \"false\",\n      \"scope\": \"hidden\"\n    },\n"));
  EXPECT_THAT(indented, HasSubstr("\"scope\": \"public\""));
  EXPECT_THAT(indented, ::testing::EndsWith("  ]\n}\n"));
}

TEST(StringSliceTest, SetAndText) {
  StringSlice s{"keep"};
  // With nothing but empty parts Set fails before it touches the list, so the old element remains.
  // This is the error behind an empty -tags= on the command line.
  EXPECT_EQ(s.Set(",,").error().message, "empty list");
  EXPECT_THAT(s, ElementsAre("keep"));
  // Only commas split and spaces are kept. The empty part between b and c is dropped, so String()
  // gives " a, b,c " and not the exact input.
  ASSERT_TRUE(s.Set(" a, b,,c "));
  EXPECT_THAT(s, ElementsAre(" a", " b", "c "));
  EXPECT_EQ(s.String(), " a, b,c ");
  EXPECT_EQ(StringSlice{}.String(), "");
}

}  // namespace
}  // namespace hm::config
