// The binding option normalised: the addresses the database server listens
// on as canonical "address:port" texts, optionally wrapped as
// namespace@(list).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::agent::bootstrap {

struct Bindings {
  std::vector<std::string> bind;  // 10.0.0.1:6379, [fe80::1]:6379
  std::string ns;                 // empty unless the namespace@(list) form was used
};

// Parses "a:p,b:q" or "name@(a:p,b:q)". Without resolve every item must be
// an IP address with a port; with resolve host names are looked up too and
// the list is sorted. None when the form is wrong or any item yields no
// address.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Each item in canonical form (resolve: expanded to every address of its
// host, then sorted). Empty when any item yields nothing.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve);

// The start-up rule for the binding option: a valid list replaces the value
// by its canonical items joined with ","; a value that does not parse stays
// as it is; a namespace ends the process (FATAL "invalid binding namespace"
// and the value, exit code 1).
void NormalizeBindingOption(std::string& binding);

}  // namespace hm::agent::bootstrap
