#pragma once
// Panel mode: serves the web control panel on addr until a signal stops it.
#include <string>

#include "base/error.h"

namespace q7 {

Status runWeb(const std::string& addr, const std::string& token);

}  // namespace q7
