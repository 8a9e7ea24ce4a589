#pragma once
// Helpers that render and handle text the way the service's other clients do
// (their messages are reproduced byte for byte): %q quoting, durations as
// 31s / 1m5s / 1.28ms, white-space trimming and field splitting.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

// Go's strconv.Quote: double quotes, escapes for control bytes, invalid UTF-8
// bytes as \x.., printable characters unchanged.
std::string goQuote(std::string_view s);

// Go's time.Duration.String.
std::string goDuration(std::chrono::nanoseconds d);

// Removes leading and trailing white space (ASCII and the Unicode spaces).
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Splits at runs of white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Lowercase hexadecimal of bytes.
std::string hexLower(const uint8_t* data, size_t n);

// Replaces each byte of an invalid UTF-8 sequence with U+FFFD.
std::string sanitizeUTF8(std::string_view s);

}  // namespace q7
