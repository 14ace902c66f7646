#include "config/config.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/textform.h"
#include "config/paramstore.h"

extern char** environ;

namespace hm::config {
namespace {

std::vector<std::string>& ProcessArgs() {
  static std::vector<std::string> args;
  return args;
}

// Copies the entries, so the result stays valid if the process environment changes afterwards.
std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

Config::Config() : storeFactory_([] { return NewParameterStoreFromEnvironment(); }) {}
Config::~Config() = default;

void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    Add(ConfigFile, "config-file", "Read configuration from this array of files");
    Add(ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(version_, "version", "Show version and exit");
    Add(buildVersion_, "build-version", "Show build version and exit");
    Add(help_, "help", "Show this usage message");
    Add(help_, "h", "Show this usage message");
    Add(helpJson_, "help-json", "Show this usage message as JSON");
    AddHidden({"h", "build-version"});
    sensitive_.clear();
  }
  sources_.clear();
}

void Config::AddValue(std::string_view name, std::string_view usage, std::unique_ptr<Value> value) {
  if (options_.contains(name)) throw Fault(fmt::format("flag redefined: {}", name));
  // Braced initialisation runs left to right, so the default text is read before the value is
  // moved away. The default is thus whatever the value holds at registration.
  Option opt{std::string(name), std::string(usage), value->String(), std::move(value)};
  options_.emplace(opt.name, std::move(opt));
}

void Config::AddHidden(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::SetSensitive(std::string_view name) { sensitive_.emplace(name); }

void Config::SetParameterStoreFactory(StoreFactory factory) { storeFactory_ = std::move(factory); }

Config::Option* Config::Find(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

const Config::Option* Config::Find(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

bool Config::IsDefined(std::string_view name) const { return Find(name) != nullptr; }
// True only once a value has been accepted from some source; an option still at its default gives
// false.
bool Config::IsSet(std::string_view name) const { return actual_.contains(name); }

// None means that no such option exists, which differs from an option whose text is empty.
std::optional<std::string> Config::ValueText(std::string_view name) const {
  const Option* opt = Find(name);
  if (opt == nullptr) return std::nullopt;
  return opt->value->String();
}

std::optional<std::string> Config::DefaultText(std::string_view name) const {
  const Option* opt = Find(name);
  if (opt == nullptr) return std::nullopt;
  return opt->def_value;
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(std::string(name));
  return it == sources_.end() ? std::string() : it->second;
}

namespace {

std::string InvalidValueMessage(const Value& value, std::string_view name, std::string_view text, const Error& e) {
  if (value.IsBoolFlag()) {
    return fmt::format("invalid boolean value {} for -{}: {}", text::Quote(text), name, e.message);
  }
  return fmt::format("invalid value {} for flag -{}: {}", text::Quote(text), name, e.message);
}

}  // namespace

Status Config::Set(std::string_view name, std::string_view value) {
  Option* opt = Find(name);
  if (opt == nullptr) return Fail(fmt::format("no such flag -{}", name));
  if (auto st = opt->value->Set(value); !st) {
    return Fail(InvalidValueMessage(*opt->value, name, value, st.error()));
  }
  // Reached only after the value was accepted, so a rejected text doesn't stop a later source from
  // supplying the option. The source is left to the caller to record, as SetMultiple does.
  actual_.emplace(name);
  return {};
}

// Skips any number of leading hyphens, so malformed arguments are matched too: with db-pass marked
// sensitive, "---db-pass=x=y" has its name at 3 and its first '=' at 10, and becomes
// "---db-pass=<sensitive>". Without a name before the '=', the argument comes back unchanged.
std::string Config::MaskSensitiveValue(std::string_view arg) const {
  size_t eq = arg.find('=');
  size_t start = arg.find_first_not_of("-=");
  if (eq == std::string_view::npos || start == std::string_view::npos || start >= eq) return std::string(arg);
  if (!sensitive_.contains(arg.substr(start, eq - start))) return std::string(arg);
  return std::string(arg.substr(0, eq + 1)) + "<sensitive>";
}

Status Config::ParseCommandLine(const std::vector<std::string>& args, std::string_view source) {
  std::map<std::string, std::string> snapshot;
  for (const auto& name : actual_) snapshot[name] = Find(name)->value->String();

  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", MaskSensitiveValue(arg)));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Option* opt = Find(name);
    if (opt == nullptr) return Fail(fmt::format("flag provided but not defined: -{}", name));
    if (opt->value->IsBoolFlag()) {
      if (!hasValue) value = "true";
    } else {
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return Fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (auto st = opt->value->Set(value); !st) {
      return Fail(InvalidValueMessage(*opt->value, name, value, st.error()));
    }
    actual_.emplace(name);
  }

  for (const auto& name : actual_) {
    auto it = snapshot.find(name);
    std::string before = it == snapshot.end() ? std::string() : it->second;
    if (Find(name)->value->String() != before) sources_[name] = std::string(source);
  }
  return {};
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& environment) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name;
    if (eq > prefix.size()) name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_')
        c = '-';
      else if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Options set before the call are skipped, which is what gives earlier sources precedence. A
// failing entry doesn't stop the rest; the last failure is returned. Load ignores that result for
// the environment and the parameter store, so a prefixed variable that matches no option doesn't
// end the load.
Status Config::SetMultiple(std::string_view source, const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  const auto already = actual_;
  Status result;
  for (const auto& [name, text] : values) {
    if (already.contains(name)) continue;
    if (auto st = Set(name, text); st) {
      sources_[name] = std::string(source);
    } else {
      result = st;
    }
  }
  return result;
}

void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  (void)SetMultiple(source, values);
}

Result<std::map<std::string, std::string>> Config::ReadParameterStore() {
  if (ParameterStorePrefix.empty()) return std::map<std::string, std::string>{};
  if (!store_) return Fail("failed to create ssm client");
  return config::ReadParameterStore(*store_, ParameterStorePrefix);
}

Result<ParseOutcome> Config::Load(const ParseInput& input) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Fail("invalid character in environment prefix: '='");
  }
  const std::vector<std::string>& args = input.args ? *input.args : ProcessArgs();
  const std::string_view cmdlineSource = input.args ? kSourceArgs : kSourceCmdline;
  const std::vector<std::string> environment = input.environment ? *input.environment : ProcessEnvironment();

  // Dry pass: gives every option its command-line, environment and file
  // value (so that parameter-store-prefix is known), then forgets which
  // options were set so that the real pass records the sources afresh.
  {
    auto savedActual = actual_;
    auto savedConfigFile = ConfigFile;
    auto savedSources = sources_;
    if (auto st = ParseCommandLine(args, cmdlineSource); !st) return std::unexpected(st.error());
    (void)SetMultiple(kSourceEnviron, Normalize(environment));
    if (auto st = ReadFiles(); !st) return std::unexpected(st.error());
    actual_ = std::move(savedActual);
    ConfigFile = std::move(savedConfigFile);
    sources_ = std::move(savedSources);
  }

  if (!ParameterStorePrefix.empty()) {
    auto store = storeFactory_ ? storeFactory_() : Result<std::unique_ptr<ParameterStore>>(nullptr);
    if (!store) return std::unexpected(store.error());
    if (!*store) return Fail("failed to create ssm client");
    store_ = std::move(*store);
  }

  if (auto st = ParseCommandLine(args, cmdlineSource); !st) return std::unexpected(st.error());
  if (version_) return ParseOutcome{true, fmt::format("{} version {}\n", Name, Version)};
  if (buildVersion_) return ParseOutcome{true, BuildVersion + "\n"};

  (void)SetMultiple(kSourceEnviron, Normalize(environment));
  if (auto st = ReadFiles(); !st) return std::unexpected(st.error());

  auto params = ReadParameterStore();
  if (!params) return std::unexpected(params.error());
  (void)SetMultiple(kSourceAwsps, *params);

  if (helpJson_) return ParseOutcome{true, UsageJSONText(false, false)};
  if (help_) return ParseOutcome{true, UsageText(false)};
  return ParseOutcome{};
}

Status Config::Parse(const ParseInput& input) {
  auto outcome = Load(input);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit) {
    std::fwrite(outcome->output.data(), 1, outcome->output.size(), stdout);
    // _Exit runs no destructors or exit handlers and need not flush stdio, so without this flush
    // the output could be lost.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return {};
}

// Sensitive options carry their real text here, with the flag set to true, so code that prints the
// result has to check the flag.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, opt] : options_) {
    out[name] = CurrentOption{opt.value->String(), SourceOf(name), sensitive_.contains(name)};
  }
  return out;
}

// Built on first use, so it can be used from the initialisers of other static objects.
Config& Global() {
  static Config config;
  return config;
}

void SetProcessArgs(int argc, const char* const* argv) {
  auto& args = ProcessArgs();
  args.clear();
  // Starts at 1 to leave out the program name, which would otherwise end option parsing at once.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
}

}  // namespace hm::config
