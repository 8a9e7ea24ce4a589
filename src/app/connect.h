#pragma once
// Tunnel mode: brings the tunnel up with the completed configuration and runs
// until a signal stops it or the data path dies.
#include <string>

#include "base/error.h"
#include "protocol/config.h"

namespace q7 {

Status connect(const std::string& route, bool ruDirect, bool torrentBypass, const Config& cfg);

}  // namespace q7
