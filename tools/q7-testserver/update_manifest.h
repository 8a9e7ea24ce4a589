#pragma once
// The signed Linux update manifest and its package, built from the
// "update" subsection of the scenario's "authority" section:
//
//   "update": {
//     "signing_key": "manifest-key.pem",   P-256 private key (PEM) the manifest is signed with (required)
//     "current_build": 702,                announced build, written into the manifest as given
//     "arch": "amd64",                     architecture whose keys are announced (default "amd64")
//     "package_path": "/pkg/q7d.deb",      where the package is served (default "/pkg/q7d.deb")
//     "package_file": "q7d.deb",           the package's bytes (read again for every download)
//     "download_url": "http://...",        announced URL (default "http://<listen><package_path>")
//     "sha256": "...",                     announced checksum (default: the package's own)
//     "fault": "..."                       one of the switches below
//   }
//
// Faults: "bad_signature" (the signature covers other bytes), "wrong_checksum"
// (the announced digest is not the package's), "no_arch_keys" (only another
// architecture's keys), "oversize" (the package path streams 201 MiB of
// zeros, never stored; the manifest announces their true digest),
// "redirect_loop" (the package path redirects to itself forever).
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/error.h"

namespace q7ts {

struct UpdateSite {
  std::string manifest;     // signed manifest text
  std::string packagePath;  // request path of the package
  std::string packageFile;  // file to serve there ("" for generated answers)
  std::string fault;
  unsigned long long oversizeBytes = 0;
};

// `resolve` turns a scenario file name into a path.
q7::Result<UpdateSite> buildUpdateSite(const nlohmann::json& sec, const std::string& listen,
                                       const std::function<std::string(const std::string&)>& resolve);

// The digest of `n` zero bytes as 64 lowercase hexadecimal digits.
std::string zeroesSha256(unsigned long long n);

}  // namespace q7ts
