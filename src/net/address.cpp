/*
 * Reads addresses, networks and address:port texts into a small IP value and prints them back in
 * one normal form. Parsing ends in ParseIP and FromBytes, which shrink an IPv4-mapped IPv6 address
 * to 4 bytes, so later comparisons and output treat both spellings alike. GetIPandPort serves the
 * strict and the lenient binding functions, and GetOrResolveBindStr asks the system resolver when
 * the text is no literal binding. Bad input yields an empty result, not an exception.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace hm::net {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal port, 0 to 65535.
std::optional<int> ParsePort(std::string_view s) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count
  // towards the length: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

// Keeps empty parts and returns at least one part: "a::b" split at ":" gives "a", "" and "b".
// Callers rely on the part count to tell the address forms apart.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string BindText(const IP& ip, int port) {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

// The binding parser behind GetIPandPortStr and GetBindStr.
std::optional<std::pair<IP, int>> GetIPandPort(std::string_view s, bool allowZero) {
  // The shortest accepted text is "0:1", and just with allowZero. This also rules out an empty s
  // before front() is read.
  if (s.size() < 4 && !(allowZero && s.size() == 3)) return std::nullopt;
  std::optional<IP> ip;
  std::optional<int> port;
  if (s.front() == '[') {
    // "[::1]:80" loses its first bracket and splits into "::1" and "80".
    auto parts = Split(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return std::nullopt;
    ip = GetIP(parts[0]);
    port = ParsePort(parts[1]);
  } else {
    auto parts = Split(s, ":");
    if (parts.size() == 2) {
      if (parts[0].size() > 6 && !parts[1].empty()) {
        ip = GetIP(parts[0]);
        port = ParsePort(parts[1]);
      } else if (allowZero && parts[0] == "0" && !parts[1].empty()) {
        ip = IP{.bytes = {}, .size = 16};
        port = ParsePort(parts[1]);
      }
    } else if (parts.size() > 2) {
      // IPv6 without brackets: the last colon starts the port, so "fe80::1:6379" reads as fe80::1
      // with port 6379.
      size_t colon = s.rfind(':');
      ip = GetIP(s.substr(0, colon));
      port = ParsePort(s.substr(colon + 1));
    }
  }
  if (!ip || !port) return std::nullopt;
  return std::make_pair(*ip, *port);
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.size = 4;
  return ip;
}

IP IP::FromBytes(const uint8_t* data, size_t n) {
  // Starts as all zeros with size 0, which is also the result for an unsupported length. Bytes
  // past size must stay zero, because operator== compares the whole array.
  IP ip;
  if (n == 16 && std::memcmp(data, kV4InV6Prefix, sizeof kV4InV6Prefix) == 0) {
    data += 12;
    n = 4;
  }
  if (n != 4 && n != 16) return ip;
  std::memcpy(ip.bytes.data(), data, n);
  ip.size = static_cast<uint8_t>(n);
  return ip;
}

bool IP::IsLoopback() const {
  if (size == 4) return bytes[0] == 127;
  if (size != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IP::String() const {
  if (size == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (size != 16) return "";
  // RFC 5952: the longest run of two or more zero groups (the first of equal
  // runs) becomes "::"; groups in lower-case hex without leading zeros.
  int best = -1, bestEnd = -1;
  // best and bestEnd are byte offsets of the longest zero run. The strict comparison keeps the
  // first of equal runs. For fe80::1 they end as 2 and 14, and the output loop prints "fe80", "::"
  // and then the group at 14.
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && bytes[j] == 0 && bytes[j + 1] == 0) j += 2;
    if (j > i && j - i > bestEnd - best) {
      best = i;
      bestEnd = j;
      i = j;
    }
  }
  // Two bytes are a single zero group, which is printed as 0 and not shortened.
  if (bestEnd - best <= 2) best = bestEnd = -1;
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == best) {
      out += "::";
      i = bestEnd;
      if (i >= 16) break;
    } else if (i > 0) {
      out += ':';
    }
    fmt::format_to(std::back_inserter(out), "{:x}", (bytes[i] << 8) | bytes[i + 1]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return IP::FromBytes(buf, 4);
  if (text.find(':') != std::string::npos && inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return IP::FromBytes(buf, 16);
  }
  return std::nullopt;
}

std::string SockaddrString(const struct sockaddr* sa) {
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied out because sa may not be aligned for the larger type. The caller must supply a full
    // structure for the family it names.
    std::memcpy(&in, sa, sizeof in);
    IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&in.sin_addr), 4);
    return BindText(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), 16);
    return BindText(ip, ntohs(in6.sin6_port));
  }
  return "";
}

bool IPNet::Contains(const IP& other) const {
  if (other.size != ip.size) return false;
  int full = prefix / 8;
  if (!std::equal(ip.bytes.begin(), ip.bytes.begin() + full, other.bytes.begin())) return false;
  int rest = prefix % 8;
  // Also keeps a /128 from reading bytes[16], past the end of the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (other.bytes[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  std::string_view addr = s.substr(0, slash);
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  bool written6 = addr.find(':') != std::string_view::npos;
  if (written6 && ip->Is4()) {
    // An IPv4-mapped network: its prefix counts the 96 bits of the mapping.
    if (prefix > 128) return std::nullopt;
    prefix = std::max(prefix - 96, 0);
  }
  if (prefix > ip->size * 8) return std::nullopt;
  IPNet net{.ip = *ip, .prefix = prefix};
  for (int i = 0; i < net.ip.size; ++i) {
    int keep = std::clamp(prefix - i * 8, 0, 8);
    net.ip.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return net;
}

std::optional<IP> GetIP(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  return ParseIP(s);
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::pair<std::string, int> GetIPandPortStr(std::string_view s) {
  auto bound = GetIPandPort(s, false);
  // Callers must test the text, not the port, since 0 is also a valid port.
  if (!bound) return {"", 0};
  return {bound->first.String(), bound->second};
}

std::string GetBindStr(std::string_view s) {
  auto bound = GetIPandPort(s, true);
  if (!bound) return "";
  return BindText(bound->first, bound->second);
}

std::pair<std::string, int> SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  // An empty s has no colon and leaves at the next check, before s.size() - 1 could wrap around.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {"", 0};
  std::string_view host = s.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  // One bracket per side is already gone, so "[[a]]:80" is refused here.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = ParsePort(s.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  std::string bind = GetBindStr(s);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(s);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // No service was passed to the resolver, so the text carries a placeholder port, as in
    // "[fe80::1]:0". It is cut at the last colon, and GetIP drops the brackets.
    std::string text = SockaddrString(a->ai_addr);
    if (text.empty()) continue;
    // Keep the address, put our port in.
    auto ip = GetIP(text.substr(0, text.rfind(':')));
    if (!ip) continue;
    std::string item = BindText(*ip, port);
    // Keeps the resolver's order and drops repeats, such as an IPv4 address that is also returned
    // in mapped form.
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace hm::net
