/*
 * Adapts a socket to the Conn interface, with stream_ choosing how reads, writes and half-close
 * behave.
 */
#include "flow/conn.h"

#include <sys/socket.h>

namespace q7::flow {

Error endOfStream() { return Error("EOF", ErrorKind::EndOfStream); }

Result<size_t> socketConn::Read(uint8_t* buf, size_t n) {
  auto r = s_->read(buf, n);
  if (!r) return r;
  // Zero bytes end a stream, while an empty datagram is valid and passes through as length 0.
  if (*r == 0 && stream_) return fail(endOfStream());
  return r;
}

Status socketConn::Write(const uint8_t* buf, size_t n) {
  if (stream_) return s_->writeAll(buf, n);
  auto r = s_->write(buf, n);
  if (!r) return fail(r.error());
  return {};
}

bool socketConn::CloseWrite() {
  if (!stream_) return false;
  ::shutdown(s_->fd(), SHUT_WR);
  return true;
}

}  // namespace q7::flow
