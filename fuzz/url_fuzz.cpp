// The proxy URL reader, its redaction, the environment's proxy rule
// (HTTP(S)_PROXY with NO_PROXY) and the proxy dialers made from a URL
// (with the per-host bypass list). Each input builds a URL around a known
// password, "<scheme>://<user>:<password><after>@<host>", and the property
// is that no text made from it - the parse error, the redacted forms, the
// environment rule's error, the dialer's error - shows the password. Any
// raw URL of the input is read as well.
//
// Input: NUL-separated parts: an options byte (which password; bit 3: a CGI
// request), the scheme (only its scheme characters are kept), the user
// ('@', '/', '?', '#', '[' and ']' dropped, so that the password stays in
// the user information), what follows the password, the host part, the
// NO_PROXY list, a request host, and a raw URL.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzz_support.h"
#include "net/env_proxy.h"
#include "net/proxy.h"
#include "net/url.h"

namespace {

using namespace hm;
using fuzz::Broken;

// Passwords with the characters that end a URL's authority or start an
// escape, none of them digits only (a port).
constexpr std::array<std::string_view, 4> kPasswords = {"Sh0wN0t-pw", "pa?ss-w0rd", "pa/ss#w0rd", "p%zzw0rd!"};

std::string Keep(std::string_view s, bool (*keep)(char)) {
  std::string out;
  for (char c : s) {
    if (keep(c)) out += c;
  }
  return out;
}

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
bool UserChar(char c) { return std::string_view("@/?#[]").find(c) == std::string_view::npos; }

void Hidden(std::string_view text, std::string_view password, std::string_view raw, std::string_view what) {
  if (text.find(password) != std::string_view::npos)
    Broken("{} of {:?} shows the password: {:?}", what, raw, text);
}

void Exercise(const net::Url& url) {
  (void)url.Hostname();
  (void)url.Port();
  (void)net::proxy::FromURL(url, net::proxy::Direct());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hm::fuzz::Parts parts(hm::fuzz::AsText(data, size));
  const uint8_t flags = hm::fuzz::Bytes(parts[0]).Byte();
  const std::string_view password = kPasswords[flags % kPasswords.size()];
  const std::string raw = Keep(parts[1], SchemeChar) + "://" + Keep(parts[2], UserChar) + ":" +
                          std::string(password) + std::string(parts[3]) + "@" + std::string(parts[4]);
  const std::string_view no_proxy = parts[5];
  const std::string request_host(parts[6]);

  // The password must be the only place the text appears, else showing the
  // rest of the URL would show it too.
  const size_t first = raw.find(password);
  if (raw.find(password, first + 1) == std::string::npos) {
    Hidden(net::RedactUrlText(raw), password, raw, "RedactUrlText");
    if (auto parsed = net::ParseUrl(raw); !parsed)
      Hidden(parsed.error().message, password, raw, "the parse error");
    // Only proxy URLs are shown redacted, and they are read as proxy URLs:
    // a plain URL whose "@" fell into the path carries no user information
    // to hide.
    if (auto url = net::ParseProxyUrl(raw)) {
      Hidden(url->Redacted(), password, raw, "Redacted");
      Exercise(*url);
      if (auto dialer = net::proxy::FromURL(*url, net::proxy::Direct()); !dialer) {
        Hidden(dialer.error().message, password, raw, "the dialer's error");
      }
    } else {
      Hidden(url.error().message, password, raw, "the proxy parse error");
    }
    net::EnvProxyRule rule(raw, raw, no_proxy, flags & 8);
    for (std::string_view scheme : {"http", "https"}) {
      auto proxy = rule.ProxyFor(scheme, request_host, flags & 16 ? "8080" : "");
      if (!proxy) {
        Hidden(proxy.error().message, password, raw, "the proxy rule's error");
      } else if (*proxy) {
        Hidden((*proxy)->Redacted(), password, raw, "the proxy rule's URL");
      }
    }
  }

  net::proxy::PerHost per_host(net::proxy::Direct(), net::proxy::Direct());
  per_host.AddFromString(no_proxy);
  (void)per_host.Bypasses(request_host);
  if (auto url = net::ParseUrl(parts[7])) Exercise(*url);
  (void)net::RedactUrlText(parts[7]);
  net::EnvProxyRule plain(parts[7], "", no_proxy, false);
  (void)plain.ProxyFor("http", request_host, "");
  return 0;
}
