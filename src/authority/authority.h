#pragma once
// Server authorization: a control host must be built in or listed as active
// in the signed infrastructure manifest.
#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace q7 {

// Success, or the error "Неавторизованный сервис".
Status RequireAuthorizedServerWithClient(const std::string& host, const HttpClient& client);

}  // namespace q7
