#include "base/tls_roots.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>

namespace q7 {

void useSystemRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const char* file = env && *env ? env : X509_get_default_cert_file();
  if (access(file, R_OK) == 0) return;
  static const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  static const char* kDir = "/etc/ssl/certs";
  SSL_CTX_load_verify_locations(ctx, access(kBundle, R_OK) == 0 ? kBundle : nullptr, kDir);
}

}  // namespace q7
