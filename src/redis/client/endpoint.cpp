/*
 * Sorts an address into a socket path or a host and port, testing for the path first in both
 * functions, and has the resolver turn the latter into addresses to dial.
 */
#include "redis/client/endpoint.h"

#include "net/address.h"
#include "redis/client/conn.h"

namespace hm::redis::client {

bool NeedsLookup(std::string_view address) {
  // Must precede the split: "/run/redis.sock:6379" would give the host "/run/redis.sock", which is
  // no IP address and would pass for a name.
  if (UnixSocketPath(address)) return false;
  auto hostPort = SplitAddress(address);
  // An address that does not split fails without a lookup.
  if (!hostPort || hostPort->first.empty()) return false;
  return !net::ParseIP(hostPort->first).has_value();
}

Result<Endpoint> ResolveEndpoint(std::string_view address, std::chrono::nanoseconds timeout,
                                 const net::Resolver& resolver) {
  Endpoint endpoint;
  endpoint.address = std::string(address);
  endpoint.unix_path = UnixSocketPath(address);
  if (endpoint.unix_path) return endpoint;
  auto hostPort = SplitAddress(address);
  if (!hostPort) return Fail("dial tcp " + hostPort.error().message, kind::kOpError);
  endpoint.host = hostPort->first;
  const net::Clock::time_point deadline = net::Context{}.DeadlineWithin(timeout);
  // The split leaves an IPv6 host bare; joining brackets it again, so "::1:6379" is resolved as
  // "[::1]:6379".
  auto addrs =
      net::ResolveForDial(nullptr, "tcp", net::JoinHostPort(endpoint.host, hostPort->second), deadline, resolver);
  if (!addrs) return std::unexpected(addrs.error());
  endpoint.addrs = std::move(*addrs);
  return endpoint;
}

}  // namespace hm::redis::client
