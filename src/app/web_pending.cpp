// Panel mode until the web panel is part of the build.
#include "app/web.h"

namespace q7 {

Status runWeb(const std::string&, const std::string&) { return fail("web panel is not available in this build"); }

}  // namespace q7
