/*
 * Builds a signed update manifest and describes the package to serve with it, bending one detail
 * when a fault is chosen. buildUpdateSite settles the package and its digest first, then writes
 * the URL and digest into the document, signs the canonical payload and adds the signature last.
 * That order matters because the signature has to cover the other fields but not itself. Failures
 * come back as an error result.
 */
#include "update_manifest.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "authority/json_value.h"
#include "authority/manifest.h"
#include "base/crypto.h"
#include "base/file_util.h"
#include "base/gotext.h"

namespace q7ts {
namespace {

// 201 * 1024 * 1024 is 210763776 bytes, which zeroesSha256 hashes in 201 full blocks.
constexpr unsigned long long kOversizeBytes = 201ull * 1024 * 1024;

q7::Result<std::string> signDER(const std::string& keyPath, const std::string& message) {
  FILE* kf = std::fopen(keyPath.c_str(), "r");
  if (!kf) return q7::fail("cannot read " + keyPath);
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  // Takes ownership before the type check, so a key that is not EC is freed on the early return
  // too.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return q7::fail(keyPath + " holds no EC private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null output buffer, EVP_DigestSign only reports the largest size the signature can
  // take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1)
    return q7::fail("signing failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()) != 1)
    return q7::fail("signing failed");
  // A DER-encoded ECDSA signature varies in length, so the buffer is cut from the maximum to the
  // bytes written.
  sig.resize(len);
  return sig;
}

std::string hex(const std::array<uint8_t, 32>& d) { return q7::hexLower(d.data(), d.size()); }

}  // namespace

// Feeds one shared 1 MiB zero block repeatedly, so memory use does not grow with n; 0 gives the
// digest of empty input.
std::string zeroesSha256(unsigned long long n) {
  q7::Sha256 h;
  static const std::string block(1 << 20, '\0');
  while (n > 0) {
    size_t take = n < block.size() ? static_cast<size_t>(n) : block.size();
    h.update(std::string_view(block.data(), take));
    n -= take;
  }
  return hex(h.final());
}

q7::Result<UpdateSite> buildUpdateSite(const nlohmann::json& sec, const std::string& listen,
                                       const std::function<std::string(const std::string&)>& resolve) {
  UpdateSite site;
  site.fault = sec.value("fault", std::string());
  static const char* known[] = {"", "bad_signature", "wrong_checksum", "no_arch_keys", "oversize", "redirect_loop"};
  bool ok = false;
  for (const char* k : known) ok = ok || site.fault == k;
  if (!ok) return q7::fail("unknown update fault \"" + site.fault + "\"");

  std::string arch = sec.value("arch", std::string("amd64"));
  site.packagePath = sec.value("package_path", std::string("/pkg/q7d.deb"));
  std::string url = sec.value("download_url", "http://" + listen + site.packagePath);

  std::string sum;
  if (site.fault == "oversize") {
    site.oversizeBytes = kOversizeBytes;
    sum = zeroesSha256(kOversizeBytes);
  } else if (site.fault != "redirect_loop") {
    site.packageFile = resolve(sec.value("package_file", std::string()));
    // A digest given in the scenario makes reading the file unnecessary here.
    if (!sec.contains("sha256")) {
      auto bytes = q7::readFileResult(site.packageFile);
      if (!bytes) return q7::fail(bytes.error());
      sum = hex(q7::sha256(*bytes));
    }
  }
  if (sec.contains("sha256")) sum = sec.at("sha256").get<std::string>();
  // Reached without a digest for redirect_loop, which has no package bytes to hash; the field
  // still gets 64 hex digits.
  if (sum.empty()) sum = std::string(64, '0');
  // Hashing the digest's own text gives a different value that is still well formed.
  if (site.fault == "wrong_checksum") sum = hex(q7::sha256(sum));

  // Numbers keep the scenario's literal text (702.9 stays 702.9).
  std::string text = "{\"current_build\": " + sec.value("current_build", nlohmann::json(702)).dump() + "}";
  auto doc = q7::DecodeJSONMap(text);
  if (!doc) return q7::fail("current_build: " + doc.error().message());
  // For no_arch_keys, "amd64" becomes "arm64" and any other value becomes "amd64".
  std::string keyArch = site.fault == "no_arch_keys" ? (arch == "amd64" ? "arm64" : "amd64") : arch;
  doc->set("download_url_" + keyArch, q7::JsonValue::string(url));
  doc->set("sha256_" + keyArch, q7::JsonValue::string(sum));

  std::string payload = q7::canonicalSignedPayload(*doc);
  if (site.fault == "bad_signature") payload += " ";  // a valid signature, over other bytes
  auto sig = signDER(resolve(sec.at("signing_key").get<std::string>()), payload);
  if (!sig) return q7::fail(sig.error());
  doc->set("signature", q7::JsonValue::string(q7::base64Encode(*sig)));
  site.manifest = q7::encodeIndentedJSON(*doc);
  return site;
}

}  // namespace q7ts
