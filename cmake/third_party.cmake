# lwIP and cpp-httplib from their Debian sources (scripts/fetch-router-sources)
# for the static build: Debian ships both only as shared libraries. They take
# the target names the host build gets from pkg-config (PkgConfig::LWIP,
# PkgConfig::HTTPLIB), so the areas link them the same way on every build.
# wolfSSL, the TLS 1.3 of QUIC when Q7_QUIC_TLS is wolfssl, comes from the
# same sources as the target q7_wolfssl.
#
# Q7_THIRD_PARTY_SOURCES: the directory fetch-router-sources filled; a static
# build defaults to <build dir>/third-party and fetches into it when empty.
if(Q7_STATIC)
  set(_q7_tp_default ${CMAKE_BINARY_DIR}/third-party)
else()
  set(_q7_tp_default "")
endif()
set(Q7_THIRD_PARTY_SOURCES ${_q7_tp_default} CACHE PATH
    "lwIP and cpp-httplib sources from scripts/fetch-router-sources (empty: the system's shared libraries)")

if(Q7_THIRD_PARTY_SOURCES)
  set(_tp ${Q7_THIRD_PARTY_SOURCES})
  if(NOT EXISTS ${_tp}/lwip/.q7-unpacked OR NOT EXISTS ${_tp}/cpp-httplib/.q7-unpacked
     OR NOT EXISTS ${_tp}/wolfssl/.q7-unpacked)
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-router-sources ${_tp} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "scripts/fetch-router-sources ${_tp} failed")
    endif()
  endif()

  # lwIP as Debian builds it (its lib/CMakeLists.txt): the core without the
  # apps plus Debian's Unix port, with Debian's lwipopts.h. The source lists
  # are the part of lwIP's Filelists.cmake before its generated header and
  # documentation targets.
  set(LWIP_DIR ${_tp}/lwip)
  file(READ ${LWIP_DIR}/src/Filelists.cmake _lists)
  string(FIND "${_lists}" "# Generate lwip/init.h" _cut)
  if(_cut LESS 0)
    message(FATAL_ERROR "${LWIP_DIR}/src/Filelists.cmake: unexpected layout")
  endif()
  string(SUBSTRING "${_lists}" 0 ${_cut} _lists)
  file(WRITE ${CMAKE_BINARY_DIR}/lwip-filelists.cmake "${_lists}")
  include(${CMAKE_BINARY_DIR}/lwip-filelists.cmake)
  include(${LWIP_DIR}/port/Filelists.cmake)
  add_library(q7_lwip STATIC ${lwipnoapps_SRCS} ${lwipportunix_SRCS})
  target_include_directories(q7_lwip SYSTEM PUBLIC ${LWIP_DIR}/src/include ${LWIP_DIR}/port/include)
  target_link_libraries(q7_lwip PUBLIC Threads::Threads)
  add_library(PkgConfig::LWIP ALIAS q7_lwip)

  # cpp-httplib header-only. The panel serves plain HTTP, so no TLS or
  # compression support; poll() as in Debian's build of the library.
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_tp}/cpp-httplib
    INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_USE_POLL
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

# wolfSSL for the QUIC handshake: compiled with the project's C compiler (so
# every cross toolchain builds it the same way) and the settings in
# cmake/wolfssl/user_settings.h, which keep TLS 1.3 and the algorithms QUIC
# negotiates. The handshake runs once per connection, so the whole library is
# optimised for size.
if(Q7_QUIC AND Q7_QUIC_TLS STREQUAL wolfssl)
  if(NOT Q7_THIRD_PARTY_SOURCES)
    message(FATAL_ERROR "Q7_QUIC_TLS=wolfssl builds wolfSSL from Q7_THIRD_PARTY_SOURCES (scripts/fetch-router-sources)")
  endif()
  set(_wolf ${Q7_THIRD_PARTY_SOURCES}/wolfssl)
  # ssl.c includes its helpers (x509.c, pk.c, bio.c, ...) itself; misc.c is
  # inlined into each file.
  set(_wolf_srcs internal.c keys.c quic.c ssl.c tls.c tls13.c wolfio.c)
  set(_wolfcrypt_srcs aes.c asn.c chacha.c chacha20_poly1305.c coding.c curve25519.c ecc.c error.c fe_low_mem.c fe_operations.c
      hash.c hmac.c kdf.c logging.c memory.c poly1305.c random.c rsa.c sha.c sha256.c sha512.c signature.c
      sp_c32.c sp_c64.c sp_int.c wc_encrypt.c wc_port.c wolfmath.c)
  list(TRANSFORM _wolf_srcs PREPEND ${_wolf}/src/)
  list(TRANSFORM _wolfcrypt_srcs PREPEND ${_wolf}/wolfcrypt/src/)
  add_library(q7_wolfssl STATIC ${_wolf_srcs} ${_wolfcrypt_srcs})
  target_compile_definitions(q7_wolfssl PUBLIC WOLFSSL_USER_SETTINGS)
  target_include_directories(q7_wolfssl SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/cmake/wolfssl ${_wolf})
  # No unwind tables: an exception out of one of our callbacks (only
  # bad_alloc can leave them) ends the process instead of unwinding through
  # wolfSSL's C frames, whose state could not be unwound anyway.
  target_compile_options(q7_wolfssl PRIVATE -Os -fno-asynchronous-unwind-tables -fno-unwind-tables)
  # Its OpenSSL-style layer defines a few functions under OpenSSL's own names,
  # which would take the place of OpenSSL's in the same static link (and
  # silently so where OpenSSL's object is not otherwise pulled in). They are
  # stubs the handshake never calls: renamed out of the way.
  foreach(_sym ERR_load_SSL_strings SSL_COMP_get_compression_methods SSL_CTX_set_tmp_dh_callback
               SSL_SESSION_set1_id SSL_SESSION_set1_id_context)
    target_compile_definitions(q7_wolfssl PRIVATE ${_sym}=q7_wolfssl_${_sym})
  endforeach()
  target_link_libraries(q7_wolfssl PUBLIC Threads::Threads)
  # And no other such clash appears with another wolfSSL setting.
  add_custom_command(TARGET q7_wolfssl POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:q7_wolfssl>
            -DOTHERS=${OPENSSL_SSL_LIBRARY},${OPENSSL_CRYPTO_LIBRARY}
            -P ${PROJECT_SOURCE_DIR}/cmake/wolfssl/check_symbols.cmake
    VERBATIM)
endif()
