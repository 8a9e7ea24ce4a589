#include "base/tls_roots.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace q7 {
namespace {

// P-256 certificates valid until 2125: a leaf issued by "q7 test root", that
// root, a decoy root with the same subject and another key (listed first in
// the bundles below), and two unrelated roots.
const char* kLeaf = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUYVfkNLJNX/p5rFcTIsxYzq7t29EwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMcTcgdGVzdCByb290MCAXDTI2MTIxNTA1MjYyOFoYDzIxMjYx
MTIxMDUyNjI4WjAXMRUwEwYDVQQDDAxsZWFmLnE3LnRlc3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAQIXwZb06DEyLukO850mGXq8f18F0ejPRKeiqRY6wEiIx7y
YhPyQqLuJxwdRBNVm0b9qBSu4f7BHmnD1kXmdPGqo00wSzAfBgNVHSMEGDAWgBTz
HkZ3+QpCk4o4uNpXMLE5yR1CiDAJBgNVHRMEAjAAMB0GA1UdDgQWBBTzPxjkcY6J
13fsEpzwhSZIHaQtaDAKBggqhkjOPQQDAgNJADBGAiEAuimNHfMICSKgyIq61f5y
zbni9rz3D9pNSvIz86WYNWcCIQCsRcOERyMXiA1m+UVtoKOaFKSMMuWLoPUYFZZR
GJlbZQ==
-----END CERTIFICATE-----
)";
const char* kRoot = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATugAwIBAgIUSzgHkPj54/HDrIWrYAwsIp4hjDkwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMcTcgdGVzdCByb290MCAXDTI2MTIxNTA1MjYyMloYDzIxMjYx
MTIxMDUyNjIyWjAXMRUwEwYDVQQDDAxxNyB0ZXN0IHJvb3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAQS/2B0sNtkh5mJD8y0KZyf9dKt8PZe9s4ws/QCEdFInMIg
lx8zELAXhLbkzGOqgMGqySTUKF8aAru70t31rXYAo2MwYTAdBgNVHQ4EFgQU8x5G
d/kKQpOKOLjaVzCxOckdQogwHwYDVR0jBBgwFoAU8x5Gd/kKQpOKOLjaVzCxOckd
QogwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwCgYIKoZIzj0EAwID
SAAwRQIgT+IQP8eV9jSFjz4s8SXCo6SwzpkgUQQweLtyQnjoXsgCIQDEntlERGoM
b7F6VJY3r++1dEAnplR0VCniX9tW+NjKLQ==
-----END CERTIFICATE-----
)";
const char* kDecoy = R"(-----BEGIN CERTIFICATE-----
MIIBlTCCATugAwIBAgIUaH3/e4eQVX21zPyzGti3rx+YLwgwCgYIKoZIzj0EAwIw
FzEVMBMGA1UEAwwMcTcgdGVzdCByb290MCAXDTI2MTIxNTA1MjYyMloYDzIxMjYx
MTIxMDUyNjIyWjAXMRUwEwYDVQQDDAxxNyB0ZXN0IHJvb3QwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAATIxA+qm++/rggpXIzQa9H2TupDi+7KpoCzyAZeABWE/2R6
fANXOvjTTgD/kkg4zTtpBnJJYFdzFyM6MH9+Gvtxo2MwYTAdBgNVHQ4EFgQUkqze
765P+AAON7M+yr+Qq8YOKeMwHwYDVR0jBBgwFoAUkqze765P+AAON7M+yr+Qq8YO
KeMwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwCgYIKoZIzj0EAwID
SAAwRQIhAJJPjWNY9qCBgiPUCkUy06crEOwcLFUmQq5bk1KCD2O2AiA90D1s6PpD
tp6qAR7SuqUojHJdeb2ogM6Mju/OaDalag==
-----END CERTIFICATE-----
)";
const char* kOther1 = R"(-----BEGIN CERTIFICATE-----
MIIBnjCCAUWgAwIBAgIUawvWCOjDgTOPr5r5oa8gouwCaOIwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRcTcgb3RoZXIgcm9vdCBvbmUwIBcNMjYxMjE1MDUyNjIyWhgP
MjEyNjExMjEwNTI2MjJaMBwxGjAYBgNVBAMMEXE3IG90aGVyIHJvb3Qgb25lMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEj3KvR5NWd8lRcGeR47UR3PgIwCnA5auc
P20w1VE6osGZKE3kiKVqCEAZL1T+iFV9jHECsdESaVk+33jm0nq5nqNjMGEwHQYD
VR0OBBYEFLuCO7FiQcGRE5UsYCQm63N6OS8qMB8GA1UdIwQYMBaAFLuCO7FiQcGR
E5UsYCQm63N6OS8qMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIEMAoG
CCqGSM49BAMCA0cAMEQCIELNwvGlGikAWSNDAtU8gNbgU7FdgyH1Sd9rgab4n7Rm
AiArZ+0/RpuPDlf2z4ot6YsQSRXryHBCeQinvPtpHKU/GQ==
-----END CERTIFICATE-----
)";
const char* kOther2 = R"(-----BEGIN CERTIFICATE-----
MIIBnzCCAUWgAwIBAgIUHB5jY1zRpcEgLFJZHbDRsYJ0Hb0wCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRcTcgb3RoZXIgcm9vdCB0d28wIBcNMjYxMjE1MDUyNjIyWhgP
MjEyNjExMjEwNTI2MjJaMBwxGjAYBgNVBAMMEXE3IG90aGVyIHJvb3QgdHdvMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKZVUUmSkXKtY9H2UuS6lNKGouXRiDDVT
2IGBBNbp1NYw1MoEmkGaM3QUS3iTwOf4sIif6Gs8CDbn36vkR2Qy5KNjMGEwHQYD
VR0OBBYEFK4SzP2aBft9zAyYyrNwGPztLDK0MB8GA1UdIwQYMBaAFK4SzP2aBft9
zAyYyrNwGPztLDK0MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIEMAoG
CCqGSM49BAMCA0gAMEUCIE5i0QvTkjg2kRSEE38nZJ+1e28njZSQqXi4Y+7g3o7y
AiEAolYzTjiMR43pYMj1wjF+2oARFLnliKodulFDdOEbf6A=
-----END CERTIFICATE-----
)";

X509* parse(const char* pem) {
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

// The system roots pointed at a bundle of the given certificates and an empty
// hashed directory, for one test.
class SystemRoots : public testing::Test {
 protected:
  void TearDown() override {
    restore("SSL_CERT_FILE", savedFile_);
    restore("SSL_CERT_DIR", savedDir_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A client context whose system roots are a bundle holding certs and an
  // empty hashed directory.
  SSL_CTX* contextWithBundle(const std::string& certs) {
    // One directory per test process: ctest runs the cases of this suite
    // side by side, and a shared bundle would be rewritten under another.
    auto dir = std::filesystem::path(testing::TempDir()) /
               ("q7-roots-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    dir_ = dir;
    std::filesystem::create_directories(dir / "hashed");
    bundle_ = dir / "bundle.pem";
    writeBundle(certs);
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    setenv("SSL_CERT_DIR", (dir / "hashed").c_str(), 1);
    SSL_CTX* ctx = newVerifyingClientContext();
    EXPECT_NE(ctx, nullptr);
    return ctx;
  }
  void writeBundle(const std::string& certs) { std::ofstream(bundle_, std::ios::trunc) << certs; }

  // kLeaf verified against the context's roots: X509_V_OK or the error.
  static int verifyLeaf(SSL_CTX* ctx) {
    X509* leaf = parse(kLeaf);
    X509_STORE_CTX* vc = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vc, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
    int err = X509_verify_cert(vc) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(vc);
    X509_STORE_CTX_free(vc);
    X509_free(leaf);
    return err;
  }
  // How many certificates the context's store holds.
  static int held(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

 private:
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  }
  std::filesystem::path dir_, bundle_;
  std::optional<std::string> savedFile_ = env("SSL_CERT_FILE"), savedDir_ = env("SSL_CERT_DIR");
};

TEST_F(SystemRoots, BundleIsReadOnlyForTheSubjectsVerificationAsksFor) {
  // Both certificates named like the issuer are loaded, the decoy first; the
  // unrelated roots never are.
  SSL_CTX* ctx = contextWithBundle(std::string(kOther1) + kDecoy + kOther2 + kRoot);
  int err = verifyLeaf(ctx);
  EXPECT_EQ(err, X509_V_OK) << X509_verify_cert_error_string(err);
  EXPECT_EQ(held(ctx), 2);
  SSL_CTX_free(ctx);
}

TEST_F(SystemRoots, IssuerMissingFromTheBundleFailsVerification) {
  SSL_CTX* ctx = contextWithBundle(std::string(kOther1) + kOther2 + kDecoy);
  EXPECT_NE(verifyLeaf(ctx), X509_V_OK);
  EXPECT_EQ(held(ctx), 1);  // the decoy, tried and refused
  SSL_CTX_free(ctx);
}

TEST_F(SystemRoots, RewrittenBundleIsReadAgain) {
  SSL_CTX* ctx = contextWithBundle(std::string(kOther1) + kOther2);
  EXPECT_NE(verifyLeaf(ctx), X509_V_OK);
  // A CA update rewrites the file; the root now sits where nothing did.
  writeBundle(std::string(kOther2) + kOther1 + kOther2 + kRoot);
  int err = verifyLeaf(ctx);
  EXPECT_EQ(err, X509_V_OK) << X509_verify_cert_error_string(err);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace q7
