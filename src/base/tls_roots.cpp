/*
 * Builds OpenSSL client contexts that check the peer against the machine's CA roots, and turns
 * queued OpenSSL errors into text.
 */
#include "base/tls_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>

namespace q7 {

void useSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const char* file = env && *env ? env : X509_get_default_cert_file();
  // An empty variable counts as unset; a readable bundle ends the search here.
  if (access(file, R_OK) == 0) return;
  static const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  static const char* kDir = "/etc/ssl/certs";
  // With a null file, OpenSSL uses the directory alone.
  SSL_CTX_load_verify_locations(ctx, access(kBundle, R_OK) == 0 ? kBundle : nullptr, kDir);
}

SSL_CTX* newVerifyingClientContext() {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return c;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  useSystemRoots(c);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return c;
}

std::string opensslReason(const char* fallback) {
  unsigned long e = ERR_get_error();
  // Later queued errors go too, so none is reported for a following failure.
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : fallback;
}

}  // namespace q7
