#pragma once
// Errors are values. An Error has a message, an optional cause (what Go's %w
// keeps: the cause stays inspectable) and an optional kind tag, plus the errno
// it came from when it came from the system.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace q7 {

enum class ErrorKind {
  None,
  DataOpen,  // a failure of the data path; starts the transport fallback
  Timeout,   // a deadline passed
  Closed,    // the socket/device/queue was closed
  EndOfStream,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None, int sysErrno = 0)
      : msg_(std::move(message)), kind_(kind), errno_(sysErrno) {}

  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }
  int sysErrno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // A new error whose text is `message` and whose cause is `cause`.
  static Error wrapping(std::string message, const Error& cause, ErrorKind kind = ErrorKind::None);

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::None;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "prefix" + cause's text, cause kept: Go's fmt.Errorf("prefix%w", cause).
Error wrap(std::string_view prefix, const Error& cause);
// Marks an error with a kind while keeping its text and the error itself as cause.
Error withKind(const Error& inner, ErrorKind kind);
// Error from errno: "<op>: <strerror>" (or just strerror when op is empty).
Error sysError(std::string_view op, int err);

// The system's text for an errno, in lower case as the service's other
// clients write it ("connection refused").
std::string errnoText(int err);

// True when err or any of its causes carries the kind / errno.
bool hasKind(const Error& err, ErrorKind kind);
bool hasErrno(const Error& err, int sysErrno);

}  // namespace q7
