/*
 * Builds and searches chains of errors. Wrapping copies the cause into shared storage, and hasKind
 * and hasErrno walk from the outermost error down the causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace q7 {

Error Error::wrapping(std::string message, const Error& cause, ErrorKind kind) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// The new outer error has kind None; the cause's own kind is still found by hasKind.
Error wrap(std::string_view prefix, const Error& cause) {
  return Error::wrapping(std::string(prefix) + cause.message(), cause);
}

Error withKind(const Error& inner, ErrorKind kind) {
  return Error::wrapping(inner.message(), inner, kind);
}

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  // A second capital marks an acronym, which stays as it is; "Connection refused" becomes
  // "connection refused".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && (t.size() < 2 || !(t[1] >= 'A' && t[1] <= 'Z')))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

Error sysError(std::string_view op, int err) {
  std::string text = op.empty() ? std::string() : std::string(op) + ": ";
  text += errnoText(err);
  ErrorKind kind = ErrorKind::None;
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::Timeout;
  return Error(std::move(text), kind, err);
}

bool hasKind(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->kind() == kind) return true;
  return false;
}

bool hasErrno(const Error& err, int sysErrno) {
  for (const Error* e = &err; e; e = e->cause())
    if (e->sysErrno() == sysErrno) return true;
  return false;
}

}  // namespace q7
