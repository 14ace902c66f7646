#include "agent/bootstrap/variations.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "net/address.h"

namespace hm::agent::bootstrap {
namespace {

// Names that mean this machine or any local address.
constexpr std::array<std::string_view, 10> kLocalishNames = {"localhost", "127.0.0.1", "0.0.0.0", "%",  "'%'",
                                                             "[::]",      "::1",       "[::1]",   "::", "0"};
// Names that reach this machine's loopback interface.
constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1", "::1"};
// The order in which local names are tried and ranked.
constexpr std::array<std::string_view, 3> kLocalList = {"127.0.0.1", "::1", "localhost"};

// A binding item with the item's greedy host part and its decimal port.
const RE2& BindingItemPattern() {
  static const RE2 pattern("(.*):(\\d+)");
  return pattern;
}

template <size_t N>
bool In(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool IsLocalish(std::string_view host) { return In(kLocalishNames, host); }
bool IsLoopback(std::string_view host) { return In(kLoopbackNames, host); }

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(',', start)) != std::string_view::npos; start = at + 1) {
    parts.push_back(s.substr(start, at - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

// The hosts to try in place of host: none for an empty host, the host alone
// when it is not local, the host and then the other loopback names for a
// loopback name, and every local name for a wildcard address.
std::vector<std::string> CandidateHosts(const std::string& host) {
  if (host.empty()) return {};
  if (!IsLocalish(host)) return {host};
  if (IsLoopback(host)) {
    std::vector<std::string> out{host};
    for (auto name : kLocalList) {
      if (name != host) out.emplace_back(name);
    }
    return out;
  }
  return {kLocalList.begin(), kLocalList.end()};
}

Creds With(const Creds& creds, const std::string& key, const std::string& value) {
  Creds copy = creds;
  copy[key] = value;
  return copy;
}

// A port as a number from 1 to 65535; none otherwise. An optional sign is
// accepted as for any decimal integer.
std::optional<uint16_t> ValidPort(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

struct Endpoint {
  Creds creds;
  uint32_t score;
};

// The address items of a binding text, read once so that scoring each of
// many variations against them costs a lookup rather than a pass over the
// text. Loopback names, and local wildcard addresses in the binding, are
// kept as 127.0.0.1.
class BindingIndex {
 public:
  explicit BindingIndex(std::string_view binding) {
    for (auto raw : SplitComma(binding)) {
      std::string_view item = Trim(raw);
      if (item.empty()) continue;
      auto [address, itemPort] = net::GetIPandPortStr(item);
      std::string compared = IsLocalish(address) ? std::string("127.0.0.1") : std::move(address);
      ports_.insert(itemPort);
      portsByHost_[std::move(compared)].insert(itemPort);
    }
  }

  BindingMatch Match(std::string_view host, std::string_view port) const {
    const std::optional<uint16_t> wantedPort = ValidPort(port);
    const std::string_view wantedHost = IsLoopback(host) ? std::string_view("127.0.0.1") : host;
    BindingMatch match;
    const auto items = portsByHost_.find(wantedHost);
    match.host = items != portsByHost_.end();
    if (!wantedPort) return match;
    match.port = ports_.contains(*wantedPort);
    match.both = match.host && items->second.contains(*wantedPort);
    return match;
  }

 private:
  std::set<int> ports_;
  std::map<std::string, std::set<int>, std::less<>> portsByHost_;
};

uint32_t ScoreBinding(const BindingIndex& index, const Creds& v) {
  const std::string& host = CredValue(v, kCredHost);
  const BindingMatch match = index.Match(host, CredValue(v, kCredPort));
  uint32_t score = match.port ? 1 : 0;
  if (!match.host) return score;

  // 2^(4 - position in the local list): 127.0.0.1 16, ::1 8, localhost 4.
  auto local = std::find(kLocalList.begin(), kLocalList.end(), host);
  score += local != kLocalList.end() ? (16u >> (local - kLocalList.begin())) : 2u;
  if (match.both) score += 32;
  return score;
}

constexpr uint32_t kBindingWeight = 65536;

}  // namespace

std::vector<HostPort> parseBindings(std::string_view binding) {
  std::vector<HostPort> out;
  for (auto item : SplitComma(binding)) {
    HostPort hp;
    if (RE2::PartialMatch(item, BindingItemPattern(), &hp.host, &hp.port)) out.push_back(std::move(hp));
  }
  return out;
}

std::vector<Creds> EndpointVariations(const Creds& creds, std::string_view binding) {
  const std::string& host = CredValue(creds, kCredHost);
  const std::string& port = CredValue(creds, kCredPort);
  const bool hostSet = !host.empty();
  const bool portSet = !port.empty();
  std::set<std::string> used{""};
  std::vector<Creds> out;

  if (hostSet && portSet) {
    out.push_back(creds);
    used.insert(host);
  }

  // Each candidate host not used yet: on the given port, then on the item's.
  auto addHosts = [&](const std::vector<std::string>& candidates, const std::string& itemPort) {
    for (const auto& candidate : candidates) {
      if (!used.insert(candidate).second) continue;
      if (portSet) out.push_back(With(creds, kCredHost, candidate));
      if (!itemPort.empty() && itemPort != port) {
        Creds v = With(creds, kCredHost, candidate);
        v[kCredPort] = itemPort;
        out.push_back(std::move(v));
      }
    }
  };

  // A 4567 item among several is a cluster replication port, not a client one.
  const bool severalItems = binding.find(',') != std::string_view::npos;
  for (const auto& item : parseBindings(binding)) {
    if (item.port == "4567" && severalItems) continue;
    addHosts(CandidateHosts(host), item.port);
    if (!item.port.empty() && item.port != port && hostSet) out.push_back(With(creds, kCredPort, item.port));
    if (item.host != host) addHosts(CandidateHosts(item.host), item.port);
  }
  return out;
}

std::vector<Creds> credentialVariations(const Creds& creds, const std::vector<std::string>& extraUsers,
                                        const std::vector<std::string>& extraPasswords) {
  const std::string& user = CredValue(creds, kCredUser);
  const std::string& pass = CredValue(creds, kCredPass);
  std::vector<std::string> users;
  std::vector<std::string> passwords;
  const bool hasCredentials = !user.empty() || !pass.empty();
  if (hasCredentials) {
    users.push_back(user);
    passwords.push_back(pass);
  }
  for (const auto& u : extraUsers) {
    if (!hasCredentials || u != user) users.push_back(u);
  }
  for (const auto& p : extraPasswords) {
    if (!hasCredentials || p != pass) passwords.push_back(p);
  }

  std::vector<Creds> out;
  out.reserve(users.size() * passwords.size());
  for (const auto& u : users) {
    for (const auto& p : passwords) {
      Creds v = With(creds, kCredUser, u);
      v[kCredPass] = p;
      out.push_back(std::move(v));
    }
  }
  return out;
}

uint32_t endpointScoreAPI(const Creds& base, const Creds& v) {
  const std::string& baseHost = CredValue(base, kCredHost);
  const std::string& host = CredValue(v, kCredHost);
  const uint32_t hostWeight = IsLocalish(baseHost) ? 8 : 256;
  uint32_t score = 0;

  if (host == baseHost) {
    score += hostWeight;
  } else if (host.find(':') == std::string::npos) {
    // A bare name ranks above a dotted one (address or qualified name);
    // IPv6 texts get nothing.
    score += host.find('.') == std::string::npos ? hostWeight * 3 / 4 : hostWeight / 4;
  }

  if (CredValue(v, kCredPort) == CredValue(base, kCredPort)) score += 1;

  const bool sameUser = CredValue(v, kCredUser) == CredValue(base, kCredUser);
  const std::string& pass = CredValue(v, kCredPass);
  if (sameUser) {
    score += pass == CredValue(base, kCredPass) ? 48 : 32;
  } else if (pass.empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port) {
  return BindingIndex(binding).Match(host, port);
}

uint32_t endpointScoreBinding(std::string_view binding, const Creds& v) {
  return ScoreBinding(BindingIndex(binding), v);
}

std::vector<Creds> PrioritizedEndpointVariations(const Creds& creds, std::string_view binding,
                                                 const std::vector<std::string>& extraUsers,
                                                 const std::vector<std::string>& extraPasswords) {
  const std::string& source = CredValue(creds, kCredSource);
  const bool fileMode = source == "file";
  const bool environmentWithBinding = source == "environment" && !binding.empty();

  const BindingIndex index(binding);
  std::vector<Endpoint> endpoints;
  for (auto& v : EndpointVariations(creds, binding)) {
    if (fileMode) {
      // File credentials are used as written: no user or password guesses.
      uint32_t score = endpointScoreAPI(creds, v) + kBindingWeight * ScoreBinding(index, v);
      endpoints.push_back(Endpoint{std::move(v), score});
      continue;
    }
    for (auto& w : credentialVariations(v, extraUsers, extraPasswords)) {
      uint32_t score = endpointScoreAPI(creds, w);
      if (environmentWithBinding) score += kBindingWeight * ScoreBinding(index, w);
      endpoints.push_back(Endpoint{std::move(w), score});
    }
  }

  const bool anyGiven = !CredValue(creds, kCredHost).empty() || !CredValue(creds, kCredPort).empty() ||
                        !CredValue(creds, kCredUser).empty() || !CredValue(creds, kCredPass).empty();
  if (anyGiven) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const Endpoint& a, const Endpoint& b) { return b.score < a.score; });
  }

  std::vector<Creds> out;
  out.reserve(endpoints.size());
  for (auto& e : endpoints) out.push_back(std::move(e.creds));
  return out;
}

void PruneEndpoints(std::vector<Creds>& list, size_t i, const Error& err) {
  if (i >= list.size()) {
    throw Fault(fmt::format("PruneEndpoints: index {} out of range (size {})", i, list.size()));
  }
  const std::string host = CredValue(list[i], kCredHost);
  const std::string port = CredValue(list[i], kCredPort);

  auto clearLater = [&](bool samePortOnly) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (CredValue(list[j], kCredHost) != host) continue;
      if (samePortOnly && CredValue(list[j], kCredPort) != port) continue;
      list[j].clear();
    }
  };

  if (err.cause == Cause::NameResolution) {
    // The name will not resolve on any port either.
    log::Debugf("DNS error trying to connect to {}", host);
    clearLater(false);
  } else if (err.cause == Cause::ConnectionRefused) {
    log::Debugf("Connection refused trying to connect to {}:{}", host, port);
    clearLater(true);
  }
}

std::string LoggingDSN(const Creds& creds, bool mask) {
  std::string pass = CredValue(creds, kCredPass);
  if (mask) pass = pass.empty() ? "***" : "****";
  return fmt::format("{}:{}@{}:{}/{}", CredValue(creds, kCredUser), pass, CredValue(creds, kCredHost),
                     CredValue(creds, kCredPort), CredValue(creds, kCredDb));
}

void LogConnSuccess(const Creds& creds, size_t i, std::string_view requestedDb, std::string_view extra) {
  std::string suffix;
  if (requestedDb != CredValue(creds, kCredDb)) {
    suffix = fmt::format(" (original db was {})", requestedDb.empty() ? "<empty>" : requestedDb);
  }
  suffix += extra;
  const std::string dsn = LoggingDSN(creds, true);
  if (i == 0) {
    log::Printf("authenticated with creds {}{}", dsn, suffix);
  } else {
    log::Printf("(variation {}) authenticated with creds {}{}", i, dsn, suffix);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds, const Error& err) {
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(creds, true), err.kind, err.message, suffix);
}

}  // namespace hm::agent::bootstrap
