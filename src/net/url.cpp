/*
 * Reads a URL into its parts and writes URLs back for messages with passwords hidden. ParseUrl
 * cuts the fragment and calls Parse, which takes off scheme, query and authority in that order and
 * decodes the pieces through Unescape. A failure travels up as a Problem whose quoted part is a
 * view into the caller's text; Describe compares its position with the span before the last "@" to
 * decide whether to show it. The views passed down must therefore keep pointing into the original
 * buffer. ParseProxyUrl adds a stricter rule about "@" on top.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/textform.h"

namespace hm::net {

namespace {

using kind::kUrlError;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Gives -1 for anything but a hex digit, which Unescape takes as a broken escape; 'f' gives 5 + 10
// = 15.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a URL cannot be read, before the "parse ..." prefix is added. The
// part of the input a reason quotes stays a view into that input, so that
// it can be hidden when it lies in the user information.
struct Problem {
  // Describe returns before it looks at part when there is no "{}", so such reasons may leave part
  // empty.
  const char* why;          // with "{}" where the quoted part goes, if any
  std::string_view part{};  // into the text being parsed
};

template <typename T>
using Step = std::expected<T, Problem>;

// Decodes %XX escapes: "%41" gives 4 * 16 + 1 = 65, 'A'. A "+" stays a "+". With host set,
// characters written plainly are also checked against a list; the check does not apply to decoded
// bytes or to bytes from 0x80 up.
Step<std::string> Unescape(std::string_view s, bool host) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%4" at the end is refused before s[i + 2] is read, and substr clips the quoted part to
      // what is left.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return std::unexpected(Problem{"invalid URL escape {}", s.substr(i, 3)});
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c) &&
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) {
      return std::unexpected(Problem{"invalid character {} in host name", s.substr(i, 1)});
    }
    out += c;
  }
  return out;
}

// Takes the port with its colon. Both "" and ":" pass, and so does ":99999", as no range is
// checked; ":x" does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

Step<std::string> ParseHost(std::string_view host) {
  std::string_view colonPort;
  // Inside brackets the colons belong to the address, so the port is what follows the last "]":
  // "[::1]:1080" leaves ":1080". Any other text there fails the port check.
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(Problem{"missing ']' in host"});
    colonPort = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!ValidOptionalPort(colonPort)) {
    return std::unexpected(Problem{"invalid port {} after host", colonPort});
  }
  return Unescape(host, true);
}

// "%" passes because Unescape checks the escapes afterwards, and "@" because Parse splits at the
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
  // The query is cut first so that a "/", ":" or "@" in it is not taken for part of the authority.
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
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" ends the user information: "u:a@b@h" has password "a@b" and host "h". The host
    // is read first, so its error is the one reported when both are bad.
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return std::unexpected(Problem{"net/url: invalid userinfo"});
      url.has_user = true;
      // The first colon ends the user name, so "a:b:c" has password "b:c". Without a colon, npos
      // makes substr take the whole text and has_password stays false, unlike "a:", whose password
      // is empty.
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), false);
      if (!user) return std::unexpected(user.error());
      url.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto password = Unescape(userinfo.substr(colon + 1), false);
        if (!password) return std::unexpected(password.error());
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

std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    // For "[::1]:1080" close is 4, and the 3 characters from index 1 are "::1".
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon)))
    return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  // In "[::1]" the last colon, at 2, lies before the "]" at 4: it is part of the address, not a
  // port.
  if (h.starts_with('[') && h.find(']') > colon) return "";
  std::string_view port = h.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(port);
}

// Built from decoded fields without escaping them again, so the result is for display and need not
// read back as the same URL.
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

namespace {

// Where the authority of "scheme://authority" begins; 0 when raw does not
// start that way.
size_t AuthorityStart(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0 || !IsAlnum(raw[0])) return 0;
  for (char c : raw.substr(0, sep)) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  // sep is at least 1 here, so a start that was found is at least 4 and cannot be confused with
  // the 0 for none.
  return sep + 3;
}

// Where a URL's user information may be: from the authority's start (or
// from the start of raw) to the last "@"; none when raw has no "@".
struct Span {
  // Half open: end is the position of the "@" itself, which the masked text therefore keeps.
  size_t begin = 0, end = 0;
  bool Overlaps(size_t at, size_t n) const { return at < end && begin < at + n; }
};

std::optional<Span> UserinfoSpan(std::string_view raw) {
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return Span{std::min(AuthorityStart(raw), at), at};
}

// The reason, with its quoted part hidden if that lies in span.
std::string Describe(const Problem& problem, std::string_view raw, std::optional<Span> span) {
  std::string_view why = problem.why;
  size_t slot = why.find("{}");
  if (slot == std::string_view::npos) return std::string(why);
  size_t at = static_cast<size_t>(problem.part.data() - raw.data());
  std::string shown = span && span->Overlaps(at, problem.part.size()) ? "xxxxx" : text::Quote(problem.part);
  return fmt::format("{}{}{}", why.substr(0, slot), shown, why.substr(slot + 2));
}

}  // namespace

std::string MaskUrlUserinfo(std::string_view raw) {
  auto span = UserinfoSpan(raw);
  if (!span) return std::string(raw);
  return fmt::format("{}xxxxx{}", raw.substr(0, span->begin), raw.substr(span->end));
}

std::string RedactUrlText(std::string_view raw) {
  size_t start = raw.find("://");
  if (start == std::string_view::npos) return MaskUrlUserinfo(raw);
  start += 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  // An "@" only past the host part may end a password that holds a "/",
  // "?" or "#": hide all that may be user information.
  if (at == std::string_view::npos) return MaskUrlUserinfo(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  return fmt::format("{}xxxxx{}", raw.substr(0, start + colon + 1), raw.substr(start + at));
}

Result<Url> ParseUrl(std::string_view raw) {
  auto url = Parse(raw.substr(0, raw.find('#')));
  if (!url) {
    return Fail(fmt::format("parse {}: {}", text::Quote(MaskUrlUserinfo(raw)),
                            Describe(url.error(), raw, UserinfoSpan(raw))),
                std::string(kUrlError));
  }
  return std::move(*url);
}

Result<Url> ParseProxyUrl(std::string_view raw) {
  auto url = ParseUrl(raw);
  if (!url) return url;
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos) return url;
  size_t start = AuthorityStart(raw);
  if (start > 0 && at < raw.find_first_of("/?#", start)) return url;
  return Fail(fmt::format("parse {}: \"@\" past the host: a user name or password must write \"/\", \"?\" and "
                          "\"#\" as %2F, %3F and %23",
                          text::Quote(MaskUrlUserinfo(raw))),
              std::string(kUrlError));
}

}  // namespace hm::net
