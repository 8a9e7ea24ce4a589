#include "base/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace q7 {
namespace {

// A bundle of trusted certificates (one PEM file) read on demand. OpenSSL's
// file lookup parses the whole bundle into the store when the context is
// made, and the store keeps every root (Debian's 140-odd take about 1 MiB)
// for the context's life, where a connection needs one or two. This lookup
// notes once where each certificate starts and the hash of its subject, and
// parses only the certificates whose subject a verification asks for. The
// trusted set is the same; a bundle that also carries CRLs, which only the
// eager load brings in, is loaded whole. A bundle rewritten since (a CA
// update) is indexed again, so the offsets always fit the file.
struct LazyBundle {
  std::string path;
  std::mutex mu;
  bool indexed = false;
  struct stat seen {};
  std::vector<std::pair<unsigned long, long>> entries;  // subject hash, offset of the PEM block
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool isCertBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
         std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

// The next PEM block of bio: a certificate (with its trust settings when it
// is a trusted one), or null; *end at the end of the file, *crl for a CRL.
X509* readBlock(BIO* bio, bool* end, bool* crl) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  *end = PEM_read_bio(bio, &name, &header, &data, &len) != 1;
  X509* x = nullptr;
  if (!*end) {
    const unsigned char* p = data;
    if (std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0)
      x = d2i_X509_AUX(nullptr, &p, len);
    else if (isCertBlock(name))
      x = d2i_X509(nullptr, &p, len);
    else if (std::strcmp(name, PEM_STRING_X509_CRL) == 0)
      *crl = true;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return x;
}

// Notes every certificate of the bundle; a bundle with CRLs goes into the
// store whole instead (entries stay empty).
void indexBundle(LazyBundle& b, X509_STORE* store) {
  BIO* bio = BIO_new_file(b.path.c_str(), "r");
  if (!bio) return;
  bool crl = false;
  for (;;) {
    long off = BIO_tell(bio);
    bool end = false;
    X509* x = readBlock(bio, &end, &crl);
    if (end) break;
    if (x) b.entries.emplace_back(X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr), off);
    X509_free(x);
  }
  BIO_free(bio);
  if (crl) {
    b.entries.clear();
    X509_STORE_load_file(store, b.path.c_str());
  }
}

int bundleBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  auto* b = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lu));
  if (!b || type != X509_LU_X509) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lu);
  ERR_set_mark();
  std::lock_guard lk(b->mu);
  struct stat now {};
  if (stat(b->path.c_str(), &now) != 0) now = {};
  if (!b->indexed || !sameFile(now, b->seen)) {
    b->indexed = true;
    b->seen = now;
    b->entries.clear();
    indexBundle(*b, store);
  }
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  BIO* bio = nullptr;
  int found = 0;
  // Every certificate with that subject goes into the store (a root may be
  // there under one name with several keys); the verifier picks among them.
  for (const auto& [h, off] : b->entries) {
    if (h != hash) continue;
    if (!bio && !(bio = BIO_new_file(b->path.c_str(), "r"))) break;
    if (BIO_seek(bio, off) != 0) continue;
    bool end = false, crl = false;
    X509* x = readBlock(bio, &end, &crl);
    if (x && X509_NAME_cmp(X509_get_subject_name(x), name) == 0 && X509_STORE_add_cert(store, x) == 1 &&
        !found && X509_OBJECT_set1_X509(ret, x) == 1) {
      found = 1;
      // The caller takes its own reference to what ret holds; the store's
      // one keeps the certificate alive.
      X509_free(x);
    }
    X509_free(x);
  }
  BIO_free(bio);
  ERR_pop_to_mark();
  return found;
}

void freeBundle(X509_LOOKUP* lu) { delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lu)); }

X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* m = [] {
    X509_LOOKUP_METHOD* meth = X509_LOOKUP_meth_new("q7 bundle on demand");
    if (meth) {
      X509_LOOKUP_meth_set_get_by_subject(meth, bundleBySubject);
      X509_LOOKUP_meth_set_free(meth, freeBundle);
    }
    return meth;
  }();
  return m;
}

// The bundle at path as a lookup of the context's store, ahead of the rest.
bool addLazyBundle(SSL_CTX* ctx, const char* path) {
  X509_LOOKUP_METHOD* meth = lazyBundleMethod();
  X509_LOOKUP* lu = meth ? X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), meth) : nullptr;
  if (!lu) return false;
  auto* b = new LazyBundle;
  b->path = path;
  X509_LOOKUP_set_method_data(lu, b);
  return true;
}

// The hashed directories, as OpenSSL's defaults have them (SSL_CERT_DIR or
// the built-in list), or dir.
void addHashedDir(SSL_CTX* ctx, const char* dir) {
  X509_LOOKUP* lu = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (lu) X509_LOOKUP_add_dir(lu, dir, dir ? X509_FILETYPE_PEM : X509_FILETYPE_DEFAULT);
}

}  // namespace

void useSystemRoots(SSL_CTX* ctx) {
  // OpenSSL's default file and hashed directories, the file read on demand.
  static const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  static const char* kDir = "/etc/ssl/certs";
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const char* file = env && *env ? env : X509_get_default_cert_file();
  bool defaultFile = access(file, R_OK) == 0;
  const char* bundle = defaultFile ? file : access(kBundle, R_OK) == 0 ? kBundle : nullptr;
  if (bundle && !addLazyBundle(ctx, bundle)) SSL_CTX_load_verify_locations(ctx, bundle, nullptr);
  addHashedDir(ctx, nullptr);
  if (!defaultFile) addHashedDir(ctx, kDir);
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
