/* wolfSSL as the router build uses it: the TLS 1.3 handshake inside QUIC and
 * nothing else. QUIC packets are protected by our own code over OpenSSL, so
 * every algorithm here runs a few times per connection: the library is built
 * for size, with only what a TLS 1.3 client (and the unit tests' server role)
 * negotiates with a QUIC peer. */
#ifndef Q7_WOLFSSL_USER_SETTINGS_H
#define Q7_WOLFSSL_USER_SETTINGS_H

/* What configure would find on any Linux toolchain. */
#include <stdint.h>
/* What wolfio.h would bring with its socket layer: the ticket clock and
 * close() of a socket BIO. */
#include <sys/time.h>
#include <unistd.h>
#define HAVE_STDINT_H
#define HAVE_PTHREAD
#define WOLFSSL_PTHREADS

/* Protocol: TLS 1.3 only, with the QUIC hooks. */
#define WOLFSSL_TLS13
#define WOLFSSL_NO_TLS12
#define NO_OLD_TLS
#define WOLFSSL_QUIC
#define HAVE_EX_DATA
/* wolfSSL's QUIC layer is written over its OpenSSL-style EVP calls; the
 * linker keeps only what the handshake reaches. AES-CTR is its header
 * protection. */
#define OPENSSL_EXTRA
#define WOLFSSL_AES_COUNTER
#define WOLFSSL_AES_DIRECT
#define HAVE_TLS_EXTENSIONS
#define HAVE_SUPPORTED_CURVES
#define HAVE_SNI
#define HAVE_ALPN
#define HAVE_HKDF
/* Servers send tickets after the handshake; the client must parse them. */
#define HAVE_SESSION_TICKET
/* No resumption: one handshake per tunnel, and no session cache in memory. */
#define NO_SESSION_CACHE
/* All handshake bytes go through the QUIC hooks, never a socket. */
#define WOLFSSL_USER_IO
#define NO_FILESYSTEM
#define NO_WRITEV

/* The three TLS 1.3 suites QUIC uses: AES-128-GCM, AES-256-GCM and
 * ChaCha20-Poly1305; SHA-256 and SHA-384 for the transcript and HKDF. */
#define HAVE_AESGCM
#define WOLFSSL_AES_128
#define WOLFSSL_AES_256
#define GCM_SMALL
#define WOLFSSL_AES_SMALL_TABLES
#define HAVE_CHACHA
#define HAVE_POLY1305
#define WOLFSSL_SHA384
#define WOLFSSL_SHA512
#define NO_AES_CBC

/* Key exchange: X25519 and P-256. Server signatures: ECDSA P-256, and RSA-PSS
 * for servers with an RSA certificate (verification only). */
#define HAVE_CURVE25519
#define CURVE25519_SMALL
#define HAVE_ECC
#define ECC_USER_CURVES
#define ECC_TIMING_RESISTANT
#define ECC_SHAMIR
#define WC_RSA_PSS
#define WC_RSA_BLINDING
#define WOLFSSL_SP_MATH_ALL
#define WOLFSSL_SP_SMALL
#define WOLFSSL_HAVE_SP_ECC
#define SP_INT_BITS 4096

/* Random numbers from the kernel, hashed through Hash-DRBG (SHA-256). */
#define HAVE_HASHDRBG

/* Everything else off. */
#define NO_DH
#define NO_DSA
#define NO_DES3
#define NO_RC4
#define NO_MD4
#define NO_MD5
#define NO_PSK
#define NO_PWDBASED
#define NO_HC128
#define NO_RABBIT
#define WOLFSSL_NO_SHAKE256
#define NO_OLD_RNGNAME
#define WOLFSSL_NO_CLIENT_AUTH

#endif
