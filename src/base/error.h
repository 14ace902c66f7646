// Error values returned beside results, and the Fault raised for programming
// errors.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace hm {

// Why an operation failed, for callers that decide on it (pruning of
// endpoints, retries, which warnings repeat): they read this, never the
// message, so that a message can be reworded freely. None for everything
// else.
enum class Cause {
  None,
  NameResolution,
  ConnectionRefused,
  Timeout,
  Canceled,
  Eof,
  // The input ended inside a unit it had begun (a sample stream's
  // "unexpected EOF"; a connection's read gives Eof for both).
  Truncated,
  // A read or write of the system failed; the message says why.
  Io,
  // The file system's answers: no such file, not allowed, not a directory.
  NotExist,
  Permission,
  NotDirectory,
  // A number beyond what its type holds.
  OutOfRange,
  // What was asked cannot be done here at all: waiting will not help.
  Unsupported,
};

// An error value: the message the program prints, the kind name that a log
// line shows where it prints an error's type, and the network cause if any.
struct Error {
  std::string message;
  std::string kind = "error";
  Cause cause = Cause::None;

  Error() = default;
  explicit Error(std::string msg, std::string kindName = "error", Cause c = Cause::None)
      : message(std::move(msg)), kind(std::move(kindName)), cause(c) {}

  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string kind = "error", Cause cause = Cause::None) {
  return std::unexpected<Error>(Error(std::move(message), std::move(kind), cause));
}

// Kind names of errors that several modules build.
namespace kind {
inline constexpr char kErrorString[] = "*errors.errorString";
inline constexpr char kOpError[] = "*net.OpError";
inline constexpr char kUrlError[] = "*url.Error";
inline constexpr char kPathError[] = "*fs.PathError";
inline constexpr char kAddrError[] = "*net.AddrError";
inline constexpr char kVerifyError[] = "*tls.CertificateVerificationError";
}  // namespace kind

// The end of a stream reached where more was expected.
inline Error EofError() { return Error("EOF", kind::kErrorString, Cause::Eof); }
inline std::unexpected<Error> FailEof() { return std::unexpected<Error>(EofError()); }

// The cause an errno value stands for (None where no cause names it).
Cause ErrnoCause(int err);

// strerror(err) in the lower-case style of error texts ("connection
// refused"); a leading acronym ("RFS specific error") keeps its case.
std::string ErrnoText(int err);

// "open /etc/x.conf: no such file or directory" (path may name two files).
Error PathError(std::string_view op, std::string_view path, int err);

// A programming error: raised where the program broke its own rules, caught
// and logged with its stack by the robust runner.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message);
  // Stack of the raising thread, one frame per line, captured at construction.
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

}  // namespace hm
