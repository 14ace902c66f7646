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
//   parse "socks5://xxxxx@h:x": invalid port ":x" after host
// (the user information of the input is never shown, nor any part of it
// in the reason).
Result<Url> ParseUrl(std::string_view raw);

// ParseUrl for proxy settings, which have no use for a path, query or
// fragment: an "@" past the host part is taken for a password holding an
// unescaped "/", "?" or "#", and refused rather than read as a host.
Result<Url> ParseProxyUrl(std::string_view raw);

// raw with the password of its user information replaced by "xxxxx"; when
// an "@" only follows the host part, masked as MaskUrlUserinfo does.
std::string RedactUrlText(std::string_view raw);

// raw with everything between the scheme's "//" (or the start, when there
// is none) and the last "@" replaced by "xxxxx": how a URL that could not
// be read is shown, whatever made it fail.
std::string MaskUrlUserinfo(std::string_view raw);

}  // namespace hm::net
