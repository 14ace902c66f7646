// Database credentials as the connection bootstrap passes them around.
#pragma once

#include <compare>
#include <map>
#include <string>

namespace hm::agent::bootstrap {

// One set of database credentials, keyed by the names below; any other key
// is carried along unchanged. An absent key reads as the empty text.
using Creds = std::map<std::string, std::string>;

inline constexpr const char* kCredHost = "host";
inline constexpr const char* kCredPort = "port";  // decimal text
inline constexpr const char* kCredUser = "user";
inline constexpr const char* kCredPass = "pass";
inline constexpr const char* kCredDb = "db";
inline constexpr const char* kCredSource = "source";
inline constexpr const char* kCredSourceDb = "source_db";
inline constexpr const char* kCredRoot = "root";
inline constexpr const char* kCredSslEnabled = "sslEnabled";

// The value of key in creds, or the empty text when it is absent.
inline const std::string& CredValue(const Creds& creds, const std::string& key) {
  static const std::string kEmpty;
  auto it = creds.find(key);
  return it == creds.end() ? kEmpty : it->second;
}

// A server address as two texts; either part may be "*" where a pattern
// is meant (a credentials-file key).
struct HostPort {
  std::string host;
  std::string port;
  auto operator<=>(const HostPort&) const = default;
};

}  // namespace hm::agent::bootstrap
