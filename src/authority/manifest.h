#pragma once
// The signed infrastructure manifest: its canonical signed text, signature
// check, expiry and the trusted-host lookup.
#include <optional>
#include <string>
#include <string_view>

#include "authority/json_value.h"
#include "base/clock.h"

namespace q7 {

// Text form of a decoded value: a string with surrounding white space removed,
// a number as its literal text, a boolean as "true"/"false". Null, a missing
// value (nullptr), an object or a list give a placeholder that matches no
// host, is not "active", is no signature and no time.
std::string StringValue(const JsonValue* v);
inline std::string StringValue(const JsonValue& v) { return StringValue(&v); }

// The text a manifest's signature covers: compact JSON, object keys in byte
// order, every `signature` member left out at every level, numbers as written.
std::string canonicalSignedPayload(const JsonValue& v);

// Checks the document's `signature` (base64 DER ECDSA over SHA-256 of the
// canonical text) against `pubkeyB64` (base64 DER SubjectPublicKeyInfo).
bool verifyManifestSignature(const JsonValue& doc, std::string_view pubkeyB64);
// The same with the built-in manifest key.
bool verifyManifestSignature(const JsonValue& doc);

// The comparable form of a host as written in a link or a manifest: scheme,
// port, brackets and one trailing dot removed, letters lowered; empty when it
// does not parse.
std::string normalizedAuthorityHost(std::string_view text);

// True when `trusted_control_hosts` lists the host with status "active".
bool isHostTrusted(const JsonValue& doc, std::string_view host);

// An RFC 3339 time ("2025-01-02T03:04:05Z", fraction and numeric offset allowed).
std::optional<WallTime> parseRFC3339(std::string_view s);
// True when `expires_at` parses and `now` is after it.
bool isExpiredManifest(const JsonValue& doc, WallTime now);
bool isExpiredManifest(const JsonValue& doc);

}  // namespace q7
