// Tunnel mode until the connect orchestration is part of the build.
#include "app/connect.h"

namespace q7 {

Status connect(const std::string&, bool, bool, const Config&) {
  return fail("tunnel mode is not available in this build");
}

}  // namespace q7
