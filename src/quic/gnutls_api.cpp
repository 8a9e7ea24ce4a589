#include "quic/gnutls_api.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace q7::quic {
namespace {

// The soname of the ABI the header describes (GnuTLS 3.x).
constexpr const char* kLibrary = "libgnutls.so.30";

Result<const GnutlsApi*> load() {
#if !Q7_HAVE_QUIC
  // Built without QUIC (a static build with -DQ7_QUIC=OFF): a static executable must not
  // load a shared GnuTLS, which would bring a second C library into the process.
  return fail("quic tls: this build has no QUIC transport");
#else
  // Never closed: sessions may live until the process ends.
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return fail(std::string("quic tls: cannot load ") + kLibrary + ": " + (e ? e : "unknown error"));
  }
  static GnutlsApi api;
  std::string missing;
#define Q7_GNUTLS_RESOLVE(name)                                              \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(h, #name));        \
  if (!api.name) missing += std::string(missing.empty() ? "" : ", ") + #name;
  Q7_GNUTLS_FUNCTIONS(Q7_GNUTLS_RESOLVE)
#undef Q7_GNUTLS_RESOLVE
  if (!missing.empty()) return fail(std::string("quic tls: ") + kLibrary + " lacks " + missing);
  return &api;
#endif
}

}  // namespace

Result<const GnutlsApi*> gnutlsApi() {
  static std::once_flag once;
  static std::optional<Result<const GnutlsApi*>> loaded;
  std::call_once(once, [] { loaded.emplace(load()); });
  return *loaded;
}

}  // namespace q7::quic
