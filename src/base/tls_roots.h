#pragma once
// The TLS client basics both of q7d's TLS clients (the HTTP client and the
// WebSocket carrier) share: the machine's trusted roots, a verifying client
// context, and OpenSSL's reason for a failure.
#include <openssl/ssl.h>

#include <string>

namespace q7 {

// OpenSSL's default locations (SSL_CERT_FILE and SSL_CERT_DIR honoured) and,
// when the default bundle is not there, "/etc/ssl/certs/ca-certificates.crt"
// and the hashed directory "/etc/ssl/certs": where Debian and OpenWrt keep
// them. A static OpenSSL looks only under the directory it was built for,
// which a router does not have. The bundle file is read on demand: a
// verification parses only the roots named like the issuer it looks for.
void useSystemRoots(SSL_CTX* ctx);

// A new client context: TLS 1.2 or later, the peer verified against the
// system roots, and a peer that drops the connection without close_notify
// ending the stream like a clean close. Null when OpenSSL cannot make one.
SSL_CTX* newVerifyingClientContext();

// The reason of OpenSSL's oldest queued error (the queue is cleared), or
// fallback when there is none.
std::string opensslReason(const char* fallback);

}  // namespace q7
