// Panel mode: the web panel with this machine's device identity.
#include "app/web.h"

#include "app/device_id.h"
#include "panel/web_server.h"

namespace q7 {

Status runWeb(const std::string& addr, const std::string& token) {
  WebOptions opts;
  opts.deviceID = deviceID();
  return runWebPanel(addr, token, opts);
}

}  // namespace q7
