// The URL reader for proxy addresses: scheme, user information, host and
// port, read the lenient way proxy settings are written (any port digits are
// kept so that the dialers can report a bad port themselves). Request URLs
// go through libcurl's CURLU (see Target::Of); this reader stays because
// CURLU refuses what proxy settings must accept (ports past 65535, bare
// "host:port" read as an opaque URL) and cannot give these error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hm::net {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when no "//" does
  bool has_user = false;
  std::string user;  // unescaped
  bool has_password = false;
  std::string password;  // unescaped
  std::string host;      // as written, port included: "proxy:3128", "[::1]:1080"
  std::string path;
  std::string raw_query;

  // The host without port and brackets.
  std::string Hostname() const;
  // The digits after the host's last ':', or empty.
  std::string Port() const;
  // scheme://host/path?query with the password, if any, shown as "xxxxx".
  std::string Redacted() const;
};

// Reads raw. Errors read like
//   parse "socks5://u:xxxxx@h:x": invalid port ":x" after host
// (the password of the input is never shown).
Result<Url> ParseUrl(std::string_view raw);

// raw with the password of its user information replaced by "xxxxx".
std::string RedactUrlText(std::string_view raw);

}  // namespace hm::net
