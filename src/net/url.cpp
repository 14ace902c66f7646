/*
 * Splits a URL into scheme, opaque part, user information, host, path and query, and writes it
 * back with the password masked. ParseUrl drops the fragment and hands the rest to Parse, which
 * cuts off one piece after another and sends user name, password, host and path through Unescape;
 * the first problem ends the parse. The helpers return only a reason, and ParseUrl adds the masked
 * input and the error kind. The query is stored without being unescaped.
 */
#include "net/url.h"

#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/textform.h"

namespace hm::net {

namespace {

using kind::kUrlError;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a URL cannot be read, before the "parse ..." prefix is added.
struct Problem {
  std::string why;
};

template <typename T>
using Step = std::expected<T, Problem>;

// Turns each %XX into one byte: "%41" gives 4 * 16 + 1 = 65, 'A'. A '+' stays a plus. With host
// set, characters written plainly are also checked against the set a host may contain.
Step<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so that s[i + 1] and s[i + 2] exist when they are read; "%4"
      // at the end of the text fails here.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return std::unexpected(Problem{fmt::format("invalid URL escape {}", text::Quote(bad))});
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass, so a host name written in UTF-8 is kept as it is.
    if (host && static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c) &&
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) {
      return std::unexpected(
          Problem{fmt::format("invalid character {} in host name", text::Quote(std::string_view(&c, 1)))});
    }
    out += c;
  }
  return out;
}

// Accepts no port, a bare ":" and ":" with any digits. There is no range check: ":99999" passes,
// and the dialer judges the number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

Step<std::string> ParseHost(std::string_view host) {
  std::string_view colonPort;
  // For a bracketed host only what follows the last ']' is a port, so the colons of "[::1]:1080"
  // are not mistaken for one: ":1080" is tested. In "[::1]x" the tail "x" lacks its colon and is
  // refused.
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Problem{"missing ']' in host"});
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!ValidOptionalPort(colonPort)) {
    return std::unexpected(Problem{fmt::format("invalid port {} after host", text::Quote(colonPort))});
  }
  return Unescape(host, true);
}

// Sees the text still escaped, hence '%' in the set. '@' is allowed because Parse splits at the
// last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Step<Url> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Problem{"net/url: invalid control character in URL"});
    }
  }
  Url url;
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(Problem{"missing protocol scheme"});
      url.scheme = Lower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected(Problem{"first path segment in URL cannot contain colon"});
    }
  }
  // With a scheme, "///x" is an empty authority and the path "/x"; without one the whole of it is
  // a path.
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user information and its first ':' ends the user name: "u:a:b@c@h"
    // gives user "u", password "a:b@c" and host "h".
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return std::unexpected(Problem{"net/url: invalid userinfo"});
      url.has_user = true;
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), false);
      if (!user) return std::unexpected(user.error());
      url.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), false);
        if (!password) return std::unexpected(password.error());
        // Set apart from the text, so that "u:@h" (empty password) differs from "u@h" (none).
        url.has_password = true;
        url.password = std::move(*password);
      }
    }
  }
  auto path = Unescape(rest, false);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  return url;
}

}  // namespace

// "[::1]:1080" has its ']' at 4, so the three characters from 1 on, "::1", are returned.
std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // A last colon inside the brackets belongs to the address: "[::1]" has no port.
  if (h.starts_with('[') && h.find(']') > colon) return "";
  std::string_view port = h.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(port);
}

std::string Url::Redacted() const {
  std::string out = scheme + ":";
  if (!opaque.empty()) return out + opaque;
  out += "//";
  if (has_user) {
    out += user;
    if (has_password) out += ":xxxxx";
    out += "@";
  }
  out += host + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string RedactUrlText(std::string_view raw) {
  size_t start = raw.find("://");
  if (start == std::string_view::npos) return std::string(raw);
  start += 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return fmt::format("{}xxxxx{}", raw.substr(0, start + colon + 1), raw.substr(start + at));
}

Result<Url> ParseUrl(std::string_view raw) {
  std::string_view withoutFragment = raw.substr(0, raw.find('#'));
  auto url = Parse(withoutFragment);
  if (!url) {
    return Fail(fmt::format("parse {}: {}", text::Quote(RedactUrlText(withoutFragment)), url.error().why),
                std::string(kUrlError));
  }
  return std::move(*url);
}

}  // namespace hm::net
