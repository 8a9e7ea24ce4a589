#pragma once
// Unicode letter case for names that people type: node ids, feature words.
// Covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, Armenian and the
// fullwidth Latin letters; other characters have no case here.
#include <cstdint>
#include <string>
#include <string_view>

namespace q7 {

// The lower-case form of one character (unchanged when it has none).
uint32_t lowerRune(uint32_t r);
// One representative of the characters that are equal ignoring case: "Σ",
// "σ" and "ς" give the same value, as do "K", "k" and the Kelvin sign.
uint32_t foldRune(uint32_t r);

// Every character lowered; each byte of an invalid UTF-8 sequence becomes U+FFFD.
std::string toLowerText(std::string_view s);
// Equal ignoring letter case (simple case folding, character by character).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace q7
