# Build variants and optional parts.
#
# A variant is one interface with several implementations, each in its own
# file <stem>_<name>.cpp in the area's folder; an area compiles only the
# chosen file (q7_area skips the files listed in Q7_EXCLUDED_SOURCES). A new
# implementation is one more file and one more name here, never a branch in
# the code that uses the interface.
#
# An optional part (QUIC today; the flow router or the panel could follow) is
# an ON/OFF option; code that must know whether it is present tests the
# compile definition Q7_HAVE_<PART> (0 or 1).

# The router build: one fully static, stripped executable with no run-time
# dependency on the C library's name service switch (musl routers have none).
option(Q7_STATIC "Fully static, stripped executables (the router build)" OFF)
# The reference service, benchmarks, fuzzers and end-to-end tests: host
# tools, left out of a cross build (the host's own build provides them).
option(Q7_TOOLS "Build the reference service, benchmarks and end-to-end tests" ON)
# Without QUIC the quic transport is unavailable and the automatic fallback
# skips it.
option(Q7_QUIC "Build the QUIC transport" ON)
# The TLS 1.3 handshake inside QUIC: GnuTLS (Debian's shared library, loaded on
# the first handshake) or wolfSSL (compiled from Debian's source into the
# executable: the static router build, where GnuTLS does not link).
if(Q7_STATIC)
  set(_q7_quic_tls_default wolfssl)
else()
  set(_q7_quic_tls_default gnutls)
endif()
set(Q7_QUIC_TLS ${_q7_quic_tls_default} CACHE STRING
    "TLS of the QUIC handshake: gnutls (loaded at run time) or wolfssl (built from Debian's source, links statically)")
set_property(CACHE Q7_QUIC_TLS PROPERTY STRINGS gnutls wolfssl)

# One HTTP client on every build by default: our HTTP/1.1 over OpenSSL, the
# one the router build needs anyway, so the client the tests exercise is the
# one that ships. libcurl stays selectable; it maps a dozen libraries (about
# 3.5 MiB of resident memory) for what q7d asks of HTTP.
set(_q7_http_default native)
if(Q7_STATIC)
  set(_q7_lookup_default cares)
else()
  set(_q7_lookup_default system)
endif()
set(Q7_HTTP_CLIENT ${_q7_http_default} CACHE STRING
    "HTTP client: curl (libcurl) or native (HTTP/1.1 over OpenSSL, links statically)")
set_property(CACHE Q7_HTTP_CLIENT PROPERTY STRINGS curl native)
set(Q7_HOST_LOOKUP ${_q7_lookup_default} CACHE STRING
    "Host names: system (getaddrinfo through NSS) or cares (c-ares over /etc/hosts and /etc/resolv.conf)")
set_property(CACHE Q7_HOST_LOOKUP PROPERTY STRINGS system cares)

set(Q7_EXCLUDED_SOURCES "")
# q7_variant(<area dir> <stem> <chosen> <name>...): compile only
# src/<dir>/<stem>_<chosen>.cpp of the named implementations.
function(q7_variant dir stem chosen)
  if(NOT chosen IN_LIST ARGN)
    message(FATAL_ERROR "${stem}: unknown implementation \"${chosen}\" (one of: ${ARGN})")
  endif()
  set(_excluded ${Q7_EXCLUDED_SOURCES})
  foreach(v IN LISTS ARGN)
    if(NOT v STREQUAL chosen)
      list(APPEND _excluded ${PROJECT_SOURCE_DIR}/src/${dir}/${stem}_${v}.cpp)
    endif()
  endforeach()
  set(Q7_EXCLUDED_SOURCES ${_excluded} PARENT_SCOPE)
endfunction()

q7_variant(base http_client ${Q7_HTTP_CLIENT} curl native)
q7_variant(base host_lookup ${Q7_HOST_LOOKUP} system cares)
# Without QUIC the gnutls handshake's loader is what reports the transport
# missing, with GnuTLS's headers only.
if(Q7_QUIC)
  set(_q7_quic_tls ${Q7_QUIC_TLS})
else()
  set(_q7_quic_tls gnutls)
endif()
q7_variant(quic tls_handshake ${_q7_quic_tls} gnutls wolfssl)
# The GnuTLS loader belongs to the gnutls handshake only.
if(NOT _q7_quic_tls STREQUAL gnutls)
  list(APPEND Q7_EXCLUDED_SOURCES ${PROJECT_SOURCE_DIR}/src/quic/gnutls_api.cpp)
endif()

# q7_optional_part(<PART> <option>): Q7_HAVE_<PART> for every target.
function(q7_optional_part part opt)
  if(${opt})
    add_compile_definitions(Q7_HAVE_${part}=1)
  else()
    add_compile_definitions(Q7_HAVE_${part}=0)
  endif()
endfunction()
q7_optional_part(QUIC Q7_QUIC)

if(Q7_STATIC)
  # Static archives only, so a missing one fails at configure time instead of
  # a shared library slipping into the link.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static -Wl,--gc-sections -s)
endif()
