// The files the agent reads: the configuration file (through the whole
// option loader, with a parameter store that serves the input's
// parameters, then the rules that read option values), the credentials
// file (loaded, then looked up), and fault files (decoded; what decodes
// must come back the same through the writer). Properties: a fault event
// round-trips; no credentials-file error shows the secret of the input
// unless a member name holds it.
//
// Input: NUL-separated parts. Part 0 is option bytes: the first one's value
// modulo 3 chooses the file (0: configuration, 1: credentials, 2: fault);
// for the credentials file the rest of part 0 is a "host:port" to look up.
// Part 1 is the file's content. Part 2, for the configuration file, holds
// the parameter store's answers, one "name=value" a line ("name" alone: a
// parameter without a value; a line "--next--" starts a second page; a
// line "--fail--" makes the page an error).
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/bootstrap/credsfile.h"
#include "agent/faults/faultfile.h"
#include "agent/startup/options.h"
#include "base/strings.h"
#include "config/paramstore.h"
#include "fuzz_support.h"

namespace {

using namespace hm;
using fuzz::Broken;

// The secret the credentials seeds carry as a password.
constexpr std::string_view kSecret = "Zq7-cr3d-pw";

class FakeStore : public config::ParameterStore {
 public:
  explicit FakeStore(std::string_view text) : text_(text) {}

  Result<config::ParameterPage> GetParametersByPath(const std::string&, const std::string& next_token) override {
    std::string_view text = text_;
    size_t second = text.find("--next--\n");
    if (next_token.empty()) {
      text = text.substr(0, second);
    } else {
      text = second == std::string_view::npos ? std::string_view() : text.substr(second + 9);
    }
    config::ParameterPage page;
    if (next_token.empty() && second != std::string_view::npos) page.next_token = "2";
    while (!text.empty()) {
      size_t eol = text.find('\n');
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
      if (line == "--fail--") return Fail("parameter store: refused");
      size_t eq = line.find('=');
      config::Parameter p;
      p.name = std::string(line.substr(0, eq));
      if (eq != std::string_view::npos) p.value = std::string(line.substr(eq + 1));
      page.parameters.push_back(std::move(p));
    }
    return page;
  }

 private:
  std::string_view text_;
};

void ConfigFile(const fuzz::Parts& parts) {
  config::Config cfg;
  agent::startup::Options opts;
  cfg.Name = "hm-redis-metrics";
  cfg.Version = "9.9.9";
  cfg.EnvPrefix = "HM";
  cfg.Init();
  cfg.Add(opts.info_freq, "info-freq", "How frequently to capture INFO");
  cfg.Add(opts.vars_freq, "vars-freq", "How frequently to capture settings");
  agent::startup::DefineMetricsAgentOptions(cfg, opts);
  agent::startup::DefineDbAgentOptions(cfg, opts);
  std::string store_text(parts[2]);
  cfg.SetParameterStoreFactory([&store_text]() -> Result<std::unique_ptr<config::ParameterStore>> {
    return std::make_unique<FakeStore>(store_text);
  });
  const std::string path = fuzz::WriteScratch("agent.conf", parts[1]);
  auto loaded =
      cfg.Load(config::ParseInput{std::vector<std::string>{"-config-file=" + path}, std::vector<std::string>{}});
  if (!loaded) return;
  (void)cfg.CurrentConfig();
  (void)agent::startup::ParseSampleTextWhitelist(opts.sample_text_whitelist);
  (void)agent::startup::ClampSampleLengths(opts.max_sample_length, opts.max_important_sample_length);
  (void)agent::startup::CleanPath(opts.log_dir);
  (void)agent::startup::ExpandRunDir(opts.aggr_uri, opts.run_dir);
  (void)agent::startup::FillCredentialsPlaceholders(opts.credentials_file, opts.host_id, "redis");
  (void)agent::startup::LogMaxSizeBytes(opts.log_max_size);
}

// Whether a member name anywhere in the document holds the secret.
bool NameHoldsSecret(const nlohmann::json& j) {
  if (j.is_object()) {
    for (const auto& [name, value] : j.items()) {
      if (name.find(kSecret) != std::string::npos || NameHoldsSecret(value)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& value : j) {
      if (NameHoldsSecret(value)) return true;
    }
  }
  return false;
}

void CredentialsFile(const fuzz::Parts& parts, std::string_view lookup) {
  const std::string path = fuzz::WriteScratch("creds.json", parts[1]);
  agent::bootstrap::LoadedCreds loaded = agent::bootstrap::newCredsContainer(path);
  if (!loaded.container) Broken("no container");
  if (!loaded.status) {
    if (loaded.container->Len() != 0) Broken("a failed load stored {} keys", loaded.container->Len());
    const std::string& message = loaded.status.error().message;
    auto doc = nlohmann::json::parse(Trim(parts[1]), nullptr, false);
    if (message.find(kSecret) != std::string::npos && (doc.is_discarded() || !NameHoldsSecret(doc))) {
      Broken("credentials error shows the secret: {:?}", message);
    }
    return;
  }
  (void)loaded.container->String();
  if (auto hp = agent::bootstrap::GetHostPortFromBinding(lookup)) {
    (void)loaded.container->GetCredsForHostPort(*hp);
  }
  (void)loaded.container->GetCredsForHostPort({"*", "*"});
  (void)loaded.container->GetCredsForHostPort({"127.0.0.1", "6379"});
}

void FaultFile(const fuzz::Parts& parts) {
  auto event = agent::faults::DecodeFaultEvent(parts[1]);
  if (!event) return;
  (void)agent::faults::EventDebugForm(*event);
  auto file = agent::faults::EncodeFaultFile(*event);
  if (!file) {
    if (std::isfinite(event->Duration) && std::isfinite(event->Score)) {
      Broken("event decoded from {:?} is not written back: {}", parts[1], file.error().message);
    }
    return;
  }
  auto again = agent::faults::DecodeFaultEvent(*file);
  if (!again || *again != *event)
    Broken("event decoded from {:?}, written {:?}, reads back otherwise", parts[1], *file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hm::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  hm::fuzz::Bytes opt(parts[0]);
  switch (opt.Byte() % 3) {
    case 0:
      ConfigFile(parts);
      break;
    case 1:
      CredentialsFile(parts, opt.Rest());
      break;
    default:
      FaultFile(parts);
      break;
  }
  return 0;
}
