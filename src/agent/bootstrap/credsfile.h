// The local credentials file (option credentials-file): one JSON object that
// is either a flat credential map for every server,
//
//   {"user": "monitor", "pass": "..."}
//
// or credential maps keyed by "host:port", where "*" stands for any host or
// any port:
//
//   {"*:*": {"user": "monitor"}, "10.0.0.5:6380": {"user": "monitor", "db": "0"}}
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/bootstrap/creds.h"
#include "base/error.h"

namespace hm::agent::bootstrap {

// Credentials loaded from the file, looked up by server address.
class CredsContainer {
 public:
  virtual ~CredsContainer() = default;

  // A copy of the credentials stored under the key that fits hp best: a key
  // part fits when it equals hp's part or either side is "*", and each "*"
  // involved costs one point; the fitting key with the fewest points wins
  // (ties are broken by key order). None when no key fits.
  virtual std::optional<Creds> GetCredsForHostPort(const HostPort& hp) const = 0;

  // Number of stored keys.
  virtual size_t Len() const = 0;

  // The whole content, passwords included, as
  // map[{host port}:map[key:value ...] ...]. For debugging only: never log it.
  virtual std::string String() const = 0;
};

// The loader's outcome: always a container (empty when status is an error).
struct LoadedCreds {
  std::unique_ptr<CredsContainer> container;
  Status status;
};

// Loads the credentials file at path. An empty path, a file holding only
// white space and an empty object all give an empty container and no error.
// Errors: the read error; "invalid json (does not start with '{')"; the JSON
// error when the text is neither shape; "invalid host:port %q (%s)" for a
// key that GetHostPortFromBinding rejects. Error texts never quote the
// file's content other than its member names.
LoadedCreds newCredsContainer(const std::string& path);

// Splits "host:port" at its last ":" and trims white space from both parts;
// the host may itself hold ":" (an IPv6 address). Errors: "unexpected ','"
// when text holds a comma, "expected ':'" when there is no ":" or it is the
// first or last character, "extra spaces" when a trimmed part is empty.
Result<HostPort> GetHostPortFromBinding(std::string_view text);

}  // namespace hm::agent::bootstrap
