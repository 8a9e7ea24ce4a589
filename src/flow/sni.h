#pragma once
// The server name of a TLS ClientHello, read from the first bytes a client
// sends, with strict bounds checks.
#include <cstdint>
#include <span>
#include <string>

namespace q7::flow {

// The normalized host name of the server_name extension; empty when the
// bytes are not a ClientHello, carry no host name, or were cut before the
// end of the extension block.
std::string SNIFromClientHello(std::span<const uint8_t> b);

}  // namespace q7::flow
