// A rate-limited reporter of a recurring error: a new error code is logged as
// a warning at once, repeats of the same code at most once per interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace hm::agent::bootstrap {

// The code an error is recognised by: empty for none, else its text.
std::string getErrorCode(const std::optional<Error>& err);

class currentError {
 public:
  using Clock = std::chrono::steady_clock;

  // interval zero: every repeat is logged at debug level. sticky: a nil error
  // does not forget the remembered code.
  currentError(std::string prefix, Clock::duration interval, bool sticky,
               std::function<Clock::time_point()> now = Clock::now)
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), now_(std::move(now)) {}

  // True when err was logged as a new error code.
  bool Update(const std::optional<Error>& err);

 private:
  std::string prefix_;
  Clock::duration interval_;
  bool sticky_;
  std::function<Clock::time_point()> now_;
  std::string lastErrCode_;
  Clock::time_point lastLog_{};
};

// Identifiers of query classes that have no query text: the first 8 bytes of
// the MD5 of a fixed text, read big-endian.
struct WellKnownQueryIds {
  uint64_t unknown_prepared_statement;
  uint64_t login;
  uint64_t malformed_query;
  uint64_t empty;
};
const WellKnownQueryIds& WellKnownQueries();
uint64_t QueryIdOfText(std::string_view text);

}  // namespace hm::agent::bootstrap
