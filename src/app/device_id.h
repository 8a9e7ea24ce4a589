#pragma once
// The device identifier every control request carries: "q7d-" and 16 hex
// digits, stable for a machine.
#include <functional>
#include <string>
#include <string_view>

namespace q7 {

// "q7d-" + the first 8 bytes of SHA-256("q7d:" + seed) in lowercase hex.
std::string hashID(std::string_view seed);

// From the machine id file when it holds anything, else the host name, else "router".
std::string deviceIDFrom(const std::string& machineIDPath, const std::function<std::string()>& hostname);
std::string deviceID();

}  // namespace q7
