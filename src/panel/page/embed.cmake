# Writes a C++ source holding the bytes of IN as panelPageHTML(): cmake -P embed.cmake -DIN=... -DOUT=...
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT} "// Generated from index.html; do not edit.\n#include \"panel/page/page.h\"\n\nnamespace q7 {\nnamespace {\nconstexpr unsigned char kPage[] = {\n${_bytes}0};\n}  // namespace\n\nstd::string_view panelPageHTML() { return {reinterpret_cast<const char*>(kPage), ${_size}}; }\n\n}  // namespace q7\n")
