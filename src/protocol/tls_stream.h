#pragma once
// A TLS client connection as a DataStream, over OpenSSL.
#include <memory>
#include <string>

#include "base/socket.h"
#include "protocol/stream_framing.h"

namespace q7 {

// Runs the TLS handshake (TLS 1.2 or later) over a connected socket, with SNI
// and the peer's certificate verified against the system's trusted roots for
// `serverName` (a name or an IP literal). The handshake is bounded by the
// socket's deadline. Reads and writes may run on two threads at once; close()
// from any thread wakes both. Errors are OpenSSL's reason texts.
Result<std::unique_ptr<DataStream>> tlsClient(std::unique_ptr<Socket> sock, const std::string& serverName);

}  // namespace q7
