#pragma once
// The panel's single HTML document, compiled into the program.
#include <string_view>

namespace q7 {

std::string_view panelPageHTML();

}  // namespace q7
