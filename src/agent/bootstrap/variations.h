// Variations of one set of database credentials: other local names for the
// host, the addresses of the binding option, with and without user and
// password, ranked by how close each is to what was given and to where the
// server listens. The connector tries them best first.
//
// A binding text is the binding option: comma-separated "host:port" items
// naming the addresses the database server listens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/bootstrap/creds.h"
#include "base/error.h"

namespace hm::agent::bootstrap {

// The variations of creds, best first. Credentials whose source is "file"
// are varied in host and port only; all others also in user and password
// (the given ones, then each extra one that differs). Binding points count
// only for the sources "file" and "environment" (the latter with a
// non-empty binding). When host, port, user and pass are all empty the
// generation order is kept.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& creds, std::string_view binding,
                                                 const std::vector<std::string>& extraUsers,
                                                 const std::vector<std::string>& extraPasswords);

// Host and port variations of creds in generation order: creds itself first
// when it has both host and port, then per binding item the other local
// names of the host (with the given and the item's port), the item's port
// on the given host, and the item's host (and its local names). A host is
// used once. Every entry is a copy of creds with host and/or port replaced.
std::vector<Creds> EndpointVariations(const Creds& creds, std::string_view binding);

// After the connection with list[i] failed with err, clears the later
// entries that cannot do better: on a name-resolution failure every entry
// with the same host, on a refused connection every entry with the same
// host and port. A cleared entry is an empty map that the caller skips;
// entries up to i are never touched. Throws Fault when i is out of range.
void PruneEndpoints(std::vector<Creds>& list, size_t i, const Error& err);

// user:pass@host:port/db; with mask the password shows as "****" (or "***"
// when it is empty).
std::string LoggingDSN(const Creds& creds, bool mask);

// Logs at INFO that variation i (0: the credentials as given) worked, with
// a note when the database differs from the one requested, then extra.
void LogConnSuccess(const Creds& creds, size_t i, std::string_view requestedDb, std::string_view extra);

// Logs at WARN: prefix, the masked DSN, " with ", the error's kind, ": ",
// its message, suffix.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds, const Error& err);

// Building blocks of the above, exposed for their tests.

// The items of a binding text that hold "host:port" with a decimal port
// (the host ends at the last ":" followed by a digit; nothing is trimmed).
// Other items are dropped.
std::vector<HostPort> parseBindings(std::string_view binding);

// creds crossed over users (creds' own, then the extra ones that differ)
// and passwords likewise, users outer. Without a user or password in creds
// only the extra ones are used.
std::vector<Creds> credentialVariations(const Creds& creds, const std::vector<std::string>& extraUsers,
                                        const std::vector<std::string>& extraPasswords);

// How close v is to base: host (8 or, for a non-local base host, 256 when
// equal; less for other names, nothing for IPv6 texts), port (1), user and
// password (48 both equal, 32 same user, 16 other user without password).
uint32_t endpointScoreAPI(const Creds& base, const Creds& v);

struct BindingMatch {
  bool host = false;  // some item has the host
  bool port = false;  // some item has the port
  bool both = false;  // one item has both
  bool operator==(const BindingMatch&) const = default;
};

// Where host:port stands against the binding's address items. Loopback
// names, and local wildcard addresses in the binding, compare as
// 127.0.0.1; host names in the binding never match. A port that is not a
// number from 1 to 65535 matches nothing.
BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host, std::string_view port);

// How well v fits where the server listens: port match 1; with a host
// match also 16/8/4 for 127.0.0.1/::1/localhost (2 for other hosts) and 32
// when one item matches both. At most 49.
uint32_t endpointScoreBinding(std::string_view binding, const Creds& v);

}  // namespace hm::agent::bootstrap
