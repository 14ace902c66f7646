// IP addresses and "host:port" bindings: recognising, normalising and
// resolving them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace hm::net {

// An IP address: 4 bytes for IPv4 (IPv4-mapped IPv6 addresses included),
// 16 bytes for every other IPv6 address.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 4 or 16 bytes; a 16-byte IPv4-mapped address becomes 4 bytes.
  static IP FromBytes(const uint8_t* data, size_t n);

  bool Is4() const { return size == 4; }
  bool IsLoopback() const;
  // Standard text: 10.0.0.1, fe80::1, :: (the shortest IPv6 form).
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// A literal address without brackets or zone; none if s is not one.
std::optional<IP> ParseIP(std::string_view s);

// The address and port of an IPv4 or IPv6 socket address as "1.2.3.4:80" or
// "[fe80::1]:80"; empty for other families.
std::string SockaddrString(const struct sockaddr* sa);

// An IP network ("10.0.0.0/8", "fd00::/8").
struct IPNet {
  IP ip;  // the network address (host bits cleared)
  int prefix = 0;
  bool Contains(const IP& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

// s, with one pair of enclosing brackets removed, as an IP address; none for
// texts shorter than 2 characters or that do not parse.
std::optional<IP> GetIP(std::string_view s);
// The text form of GetIP(s), or empty.
std::string GetIPStr(std::string_view s);
// An "address:port" binding as address text and port; empty and 0 when s is
// not one (host names are not accepted).
std::pair<std::string, int> GetIPandPortStr(std::string_view s);
// A binding in its normal form: 10.0.0.1:6379, [fe80::1]:6379; "0:6379"
// reads as [::]:6379. Empty when s is not a binding of an IP address.
std::string GetBindStr(std::string_view s);
// A "host:port" text (host may be bracketed) as host and port; empty and 0
// when s contains a blank, ",", "@" or "!", or has no proper host or port.
std::pair<std::string, int> SplitHostAndPort(std::string_view s);
// GetBindStr(s) when s is a binding; else the bindings of every address the
// system resolver gives for the host of s. Empty when nothing resolves.
std::vector<std::string> GetOrResolveBindStr(std::string_view s);

}  // namespace hm::net
