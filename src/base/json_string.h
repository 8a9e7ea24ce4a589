#pragma once
// JSON string literals as Go's encoding/json writes them, so texts that are
// signed or read by other programs come out byte for byte the same.
#include <string>
#include <string_view>

namespace q7 {

// Appends `s` as a JSON string literal: `"` and `\` escaped, \b \f \n \r \t,
// other control bytes as \u00xx, `<` `>` `&` as \u003c \u003e \u0026, U+2028
// and U+2029 escaped, each byte of an invalid UTF-8 sequence as \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace q7
