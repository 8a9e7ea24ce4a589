#pragma once
// The trusted root certificates of the machine.
#include <openssl/ssl.h>

namespace q7 {

// OpenSSL's default locations (SSL_CERT_FILE and SSL_CERT_DIR honoured) and,
// when the default bundle is not there, "/etc/ssl/certs/ca-certificates.crt"
// and the hashed directory "/etc/ssl/certs": where Debian and OpenWrt keep
// them. A static OpenSSL looks only under the directory it was built for,
// which a router does not have.
void useSystemRoots(SSL_CTX* ctx);

}  // namespace q7
