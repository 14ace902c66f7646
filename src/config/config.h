// The option registry and its loader. Every option is a named, typed variable
// with a usage text and a default; a Config gathers values for them from the
// command line, the environment, JSON configuration files, the parameter
// store and (after parsing, through SetMultipleWithSource) the service API,
// each source only filling options that a higher-ranked one left unset, and
// remembers which source set each option.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "config/config_values.h"

namespace hm::config {

class ParameterStore;

// Names under which sources are recorded.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";  // explicit argument list
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// An option's state as reported to the service.
struct CurrentOption {
  std::string Value;   // current text form
  std::string Source;  // source name, empty when no source set it
  bool Sensitive = false;
};
using CurrentOptions = std::unordered_map<std::string, CurrentOption>;

// Where Parse takes its input from; absent members mean the process's own.
struct ParseInput {
  // Arguments after the program name. When given, the command-line source is
  // recorded as "args" instead of "cmdline".
  std::optional<std::vector<std::string>> args;
  // "NAME=value" entries in place of the process environment.
  std::optional<std::vector<std::string>> environment;
};

// What Parse found on the way: carry on, or print `output` to standard
// output and end the process with code 0 (version, build-version, help,
// help-json).
struct ParseOutcome {
  bool exit = false;
  std::string output;
};

class Config {
 public:
  using StoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;

  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Identity and built-in option variables, filled by the program's entry
  // before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated paths; config-file
  std::string EnvPrefix;             // without the "_"
  std::string ParameterStorePrefix;  // comma-separated paths; parameter-store-prefix
  std::string BuildVersion;          // one line: date, compiler, platform, revision
  bool ConfigFileStrict = true;      // config-file-strict

  // Defines the built-in options on the first call; empties the record of
  // sources on every call.
  void Init();

  // Defines an option bound to `variable`, whose current text form becomes
  // the default. Kinds: bool, integers, floating point, std::string,
  // std::chrono::nanoseconds, StringSlice, enums over those, and any type
  // with `Status Set(std::string_view)` and `std::string String() const`.
  // Other types do not compile. Defining a name twice raises a Fault.
  template <typename T>
  void Add(T& variable, std::string_view name, std::string_view usage) {
    AddValue(name, usage, detail::MakeValue(variable));
  }
  void AddValue(std::string_view name, std::string_view usage, std::unique_ptr<Value> value);

  // Leaves options out of the ordinary usage output.
  void AddHidden(std::initializer_list<std::string_view> names);
  // Never prints the option's current value.
  void SetSensitive(std::string_view name);

  // Loads all sources in order. Errors: an "=" in EnvPrefix, a command-line
  // error, a configuration file error, a parameter store error. Ends the
  // process with code 0 after printing, for version, build-version, help and
  // help-json.
  Status Parse(const ParseInput& input = {});
  // Parse without ending the process: the outcome says whether the caller
  // should print and exit.
  Result<ParseOutcome> Load(const ParseInput& input = {});

  // Environment entries "PREFIX_NAME=value" as option name -> value text.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // Applies values to the options no source has set yet and records `source`
  // for each one set; errors are ignored.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  // Text usage: options by name, hidden ones only when `all`.
  std::string UsageText(bool all) const;
  // JSON usage with a trailing line break; `indent` gives two blanks a level.
  std::string UsageJSONText(bool all, bool indent) const;
  void Usage(bool all) const;
  void UsageJSON(bool all, bool indent) const;

  // Queries of the registry.
  bool IsDefined(std::string_view name) const;
  // Whether some source or Set has given the option a value.
  bool IsSet(std::string_view name) const;
  std::optional<std::string> ValueText(std::string_view name) const;
  std::optional<std::string> DefaultText(std::string_view name) const;
  std::string SourceOf(std::string_view name) const;
  // Sets one option from text, marks it set (no source is recorded). Errors:
  // "no such flag -NAME", or the invalid-value message.
  Status Set(std::string_view name, std::string_view value);

  // Where the parameter store client comes from (tests give a fake).
  void SetParameterStoreFactory(StoreFactory factory);

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string def_value;
    std::unique_ptr<Value> value;
  };

  Option* Find(std::string_view name);
  const Option* Find(std::string_view name) const;
  bool IsHidden(std::string_view name) const;
  std::vector<const Option*> Listed(bool all) const;

  // A malformed argument as an error may show it: the value of a sensitive
  // option is replaced by "<sensitive>".
  std::string MaskSensitiveValue(std::string_view arg) const;
  Status ParseCommandLine(const std::vector<std::string>& args, std::string_view source);
  Status ReadFiles();
  Status ReadFile(const std::string& path);
  Status ReadJsonBuffer(const std::string& path, std::string_view content);
  Status SetMultiple(std::string_view source, const std::map<std::string, std::string>& values);
  Result<std::map<std::string, std::string>> ReadParameterStore();

  bool initialized_ = false;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string, std::less<>> actual_;  // names that have been set
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::unordered_map<std::string, std::string> sources_;
  std::unique_ptr<ParameterStore> store_;
  StoreFactory storeFactory_;

  // Built-in option variables without a public field.
  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJson_ = false;
};

// The process-wide configuration.
Config& Global();

// The process arguments after the program name, for Parse without explicit
// arguments; the program's main hands them over.
void SetProcessArgs(int argc, const char* const* argv);

}  // namespace hm::config
