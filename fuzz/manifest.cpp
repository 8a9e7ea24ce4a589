// Signed manifests: the literal-number JSON decoder, the canonical signed
// text, the indented cache form and the signature check. Invariants:
//  - canonical text and the indented form of a decoded document decode again;
//  - canonical text is stable from the second round on, and from the first
//    when no invalid UTF-8 had to be replaced;
//  - a document signed over its canonical text verifies, also after a round
//    trip through the indented cache form.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "authority/json_value.h"
#include "authority/manifest.h"
#include "base/crypto.h"
#include "fuzz_target.h"

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string pubB64;
};

const Signer& signer() {
  static Signer s = [] {
    Signer out;
    out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    FUZZ_CHECK(out.key != nullptr);
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(out.key, &der);
    FUZZ_CHECK(n > 0);
    out.pubB64 = q7::base64Encode(std::string_view(reinterpret_cast<const char*>(der), size_t(n)));
    OPENSSL_free(der);
    return out;
  }();
  return s;
}

std::string sign(std::string_view msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  FUZZ_CHECK(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signer().key) == 1);
  size_t len = 0;
  const auto* m = reinterpret_cast<const unsigned char*>(msg.data());
  FUZZ_CHECK(EVP_DigestSign(ctx.get(), nullptr, &len, m, msg.size()) == 1);
  std::string sig(len, '\0');
  FUZZ_CHECK(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, m, msg.size()) == 1);
  sig.resize(len);
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Helpers that take outside text directly.
  (void)q7::normalizedAuthorityHost(text);
  (void)q7::parseRFC3339(text);

  auto doc = q7::DecodeJSONMap(text);
  if (!doc) return 0;
  FUZZ_CHECK(doc->isObject());

  const std::string c1 = q7::canonicalSignedPayload(*doc);
  const bool replaced = c1.find("\\ufffd") != std::string::npos;
  auto d1 = q7::DecodeJSONMap(c1);
  FUZZ_CHECK(d1.has_value());
  const std::string c2 = q7::canonicalSignedPayload(*d1);
  if (!replaced) FUZZ_CHECK(c2 == c1);
  auto d2 = q7::DecodeJSONMap(c2);
  FUZZ_CHECK(d2.has_value());
  FUZZ_CHECK(q7::canonicalSignedPayload(*d2) == c2);

  const std::string indented = q7::encodeIndentedJSON(*doc);
  auto di = q7::DecodeJSONMap(indented);
  FUZZ_CHECK(di.has_value());
  if (!replaced) FUZZ_CHECK(q7::canonicalSignedPayload(*di) == c1);

  // Lookups on outside documents never crash.
  (void)q7::verifyManifestSignature(*doc);
  (void)q7::verifyManifestSignature(*doc, q7::StringValue(doc->find("key")));
  (void)q7::isHostTrusted(*doc, q7::StringValue(doc->find("host")));
  (void)q7::isHostTrusted(*doc, "ctl.q7.test");
  (void)q7::isExpiredManifest(*doc, q7::WallTime(std::chrono::seconds(1700000000)));

  // Signed over its canonical text, the document verifies, and keeps
  // verifying after the cache round trip.
  q7::JsonValue signedDoc = *doc;
  signedDoc.set("signature", q7::JsonValue::string(q7::base64Encode(sign(c1))));
  FUZZ_CHECK(q7::canonicalSignedPayload(signedDoc) == c1);
  FUZZ_CHECK(q7::verifyManifestSignature(signedDoc, signer().pubB64));
  auto cached = q7::DecodeJSONMap(q7::encodeIndentedJSON(signedDoc));
  FUZZ_CHECK(cached.has_value());
  if (!replaced) FUZZ_CHECK(q7::verifyManifestSignature(*cached, signer().pubB64));
  return 0;
}
