#pragma once
// The client configuration parsed from an activation link, and the service's
// node records.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q7 {

struct NodeEndpoint {
  std::string Host;
  int64_t ControlPort = 0;
};

struct Node {
  std::string ID;
  std::string Name;
  std::string Country;
  std::string Host;
  int64_t ControlPort = 0;
  int64_t MaxClients = 0;
  int64_t ActiveSessions = 0;
  int64_t LoadPercent = 0;
  bool Online = false;
  bool LocalRoutingEnabled = false;
  bool AutoFallbackOnly = false;
  std::vector<NodeEndpoint> Fallbacks;
  std::string WiFi;
};

struct Config {
  std::string Host;
  int64_t ControlPort = 0;
  std::string Secret;  // the access key: never logged
  std::string NodeID;
  std::string DeviceID;
  std::string ClientVersion;
  std::string TransportPreference;
  std::vector<std::string> DNSServers;  // always empty in this client
  bool UseServerRouting = false;        // always false in this client
  bool ClientDirectCoreEnabled = false; // always false in this client
  bool ClientDirectTCPEnabled = false;  // always false in this client
  bool TorrentBypassEnabled = false;

  // The configuration redirected to one node of the account.
  Config ForNode(const Node& node) const;
};

Result<Config> ParseConfig(const std::string& link);

// Trimmed; "q7://" in front when there is no scheme; empty stays empty.
std::string normalizeLink(std::string_view link);

// JSON of the node records (keys of the control answers; empty optional keys
// left out when written). A value of the wrong type throws
// nlohmann::json::type_error, like the routing policy's decoder.
void to_json(nlohmann::json& j, const NodeEndpoint& e);
void to_json(nlohmann::ordered_json& j, const NodeEndpoint& e);
void from_json(const nlohmann::json& j, NodeEndpoint& e);
void to_json(nlohmann::json& j, const Node& n);
void to_json(nlohmann::ordered_json& j, const Node& n);
void from_json(const nlohmann::json& j, Node& n);

}  // namespace q7
