#pragma once
// GnuTLS, loaded on the first QUIC handshake instead of at program start.
// Linked normally, it and the eight libraries under it are mapped, relocated
// and initialised in every q7d process (the panel, a tunnel over UDP or TCP),
// about 2.3 MiB of resident memory and a few milliseconds of start-up, for a
// transport that most runs never use.
#include <gnutls/gnutls.h>

#include "base/error.h"

namespace q7::quic {

#define Q7_GNUTLS_FUNCTIONS(X)                                                                            \
  X(gnutls_alert_set_read_function)                                                                     \
  X(gnutls_alpn_get_selected_protocol)                                                                  \
  X(gnutls_alpn_set_protocols)                                                                          \
  X(gnutls_buffer_append_data)                                                                          \
  X(gnutls_certificate_allocate_credentials)                                                            \
  X(gnutls_certificate_free_credentials)                                                                \
  X(gnutls_cipher_get)                                                                                  \
  X(gnutls_credentials_set)                                                                             \
  X(gnutls_deinit)                                                                                      \
  X(gnutls_handshake)                                                                                   \
  X(gnutls_handshake_set_read_function)                                                                 \
  X(gnutls_handshake_set_secret_function)                                                               \
  X(gnutls_handshake_write)                                                                             \
  X(gnutls_init)                                                                                        \
  X(gnutls_priority_set_direct)                                                                         \
  X(gnutls_server_name_set)                                                                             \
  X(gnutls_session_ext_register)                                                                        \
  X(gnutls_session_get_ptr)                                                                             \
  X(gnutls_session_set_ptr)                                                                             \
  X(gnutls_strerror)                                                                                    \
  X(gnutls_transport_set_errno)                                                                         \
  X(gnutls_transport_set_ptr)                                                                           \
  X(gnutls_transport_set_pull_function)                                                                 \
  X(gnutls_transport_set_push_function)

// The functions the handshake calls, typed from the library's own header.
struct GnutlsApi {
#define Q7_GNUTLS_POINTER(name) decltype(&::name) name = nullptr;
  Q7_GNUTLS_FUNCTIONS(Q7_GNUTLS_POINTER)
#undef Q7_GNUTLS_POINTER
};

// Loads the library once (thread-safe); later calls return the same table
// or the same error.
Result<const GnutlsApi*> gnutlsApi();

}  // namespace q7::quic
