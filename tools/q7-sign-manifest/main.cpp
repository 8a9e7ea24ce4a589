// q7-sign-manifest: signs a manifest the way the service does.
//
//   q7-sign-manifest --key KEY.pem [--in MANIFEST.json] [--out SIGNED.json]
//
// Reads the manifest (standard input when --in is missing), computes its
// canonical signed text, signs SHA-256 of it with the P-256 private key in
// KEY.pem and writes the manifest with "signature" (base64 DER) set, as
// indented JSON, to --out or standard output. Numbers keep their literal text.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "authority/json_value.h"
#include "authority/manifest.h"
#include "base/crypto.h"
#include "base/file_util.h"

namespace {

int usage() {
  std::cerr << "usage: q7-sign-manifest --key KEY.pem [--in MANIFEST.json] [--out SIGNED.json]\n";
  return 2;
}

std::string signDER(EVP_PKEY* key, const std::string& message) {
  std::string sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath, inPath, outPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--key") keyPath = argv[++i];
    else if (a == "--in") inPath = argv[++i];
    else if (a == "--out") outPath = argv[++i];
    else return usage();
  }
  if (keyPath.empty()) return usage();

  std::string input;
  if (inPath.empty()) {
    input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (auto data = q7::readFileResult(inPath)) {
    input = std::move(*data);
  } else {
    std::cerr << "q7-sign-manifest: " << data.error().message() << "\n";
    return 1;
  }
  auto doc = q7::DecodeJSONMap(input);
  if (!doc) {
    std::cerr << "q7-sign-manifest: " << doc.error().message() << "\n";
    return 1;
  }

  FILE* kf = std::fopen(keyPath.c_str(), "r");
  if (!kf) {
    std::cerr << "q7-sign-manifest: cannot read " << keyPath << "\n";
    return 1;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    EVP_PKEY_free(key);
    std::cerr << "q7-sign-manifest: " << keyPath << " holds no EC private key\n";
    return 1;
  }
  doc->erase("signature");
  std::string sig = signDER(key, q7::canonicalSignedPayload(*doc));
  EVP_PKEY_free(key);
  if (sig.empty()) {
    std::cerr << "q7-sign-manifest: signing failed\n";
    return 1;
  }
  doc->set("signature", q7::JsonValue::string(q7::base64Encode(sig)));
  std::string out = q7::encodeIndentedJSON(*doc);
  if (outPath.empty()) {
    std::cout << out;
    return std::cout.good() ? 0 : 1;
  }
  if (auto st = q7::writeFileAtomic(outPath, out, 0644); !st) {
    std::cerr << "q7-sign-manifest: " << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
