// Where a Redis connection goes, settled before it starts, so that a
// connection driven by an event loop never waits on a name lookup: a unix
// socket path, or the TCP addresses a host resolved to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/dial.h"

namespace hm::redis::client {

struct Endpoint {
  // As given ("127.0.0.1:6379", "/run/redis.sock:6379"): what the
  // connection is called.
  std::string address;
  // Set for a unix socket (never TLS).
  std::optional<std::string> unix_path;
  // The host of a TCP address: the name TLS checks when no server name is
  // set.
  std::string host;
  // The TCP addresses, tried in turn.
  std::vector<net::ResolvedAddr> addrs;
};

// Whether address names a host to be looked up (not an IP address, not a
// unix socket): ResolveEndpoint may then wait on the resolver, so a loop
// hands it to another thread.
bool NeedsLookup(std::string_view address);

// The endpoint of address ("host:port", "[::1]:6379", "::1:6379" or a unix
// socket path with an optional ":port"), with the errors Conn::Dial gives
// ("dial tcp address x: missing port in address", "dial tcp: lookup h: no
// such host" with Cause::NameResolution). Waits only when
// NeedsLookup(address), for at most timeout (zero or less: as long as the
// resolver takes). Any thread.
Result<Endpoint> ResolveEndpoint(std::string_view address, std::chrono::nanoseconds timeout,
                                 const net::Resolver& resolver = {});

}  // namespace hm::redis::client
