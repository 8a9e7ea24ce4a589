// JSON of the control exchange: the request, the response, the node records.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "protocol/config.h"
#include "protocol/control.h"

namespace q7 {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Throws nlohmann's own type_error, so the single catch in decodeControlResponse treats a wrong
// type like a parse failure and exceptionText strips the same prefix from both. An array under
// "username" reads: cannot decode array as string for key "username".
[[noreturn]] void typeFail(const json& v, std::string_view key, std::string_view want) {
  throw json::type_error::create(
      302, fmt::format("cannot decode {} as {} for key \"{}\"", v.type_name(), want, key), &v);
}

// A member that is absent or null leaves the field as it was.
const json* member(const json& o, const char* key) {
  // The returned pointer looks into o, so it is good only while o lives unchanged.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

void readString(const json& o, const char* key, std::string& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (!v->is_string()) typeFail(*v, key, "string");
  out = v->get_ref<const std::string&>();
}

// The parser stores a plain integer as unsigned and one with a minus sign as signed, so both kinds
// have to be accepted. A float fails even when it is whole: 3.0 is refused.
void readInt(const json& o, const char* key, int64_t& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // 9223372036854775808 fits uint64 but would turn negative in the cast, so it is refused here.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) typeFail(*v, key, "int64");
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    typeFail(*v, key, "int64");
  }
}

// Takes the whole uint64 range, so byte counters above the int64 maximum survive. A negative
// number is refused instead of wrapping to a huge count.
void readUint(const json& o, const char* key, uint64_t& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    // A signed value that is not negative still passes below: the parser keeps "-0" as a signed
    // zero.
    out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    typeFail(*v, key, "uint64");
  }
}

void readBool(const json& o, const char* key, bool& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (!v->is_boolean()) typeFail(*v, key, "bool");
  out = v->get<bool>();
}

// Integers are accepted too, so 5 reads as 5.0.
void readDouble(const json& o, const char* key, double& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (!v->is_number()) typeFail(*v, key, "float64");
  out = v->get<double>();
}

// A list that is present replaces the old contents, even when it is empty. A null element becomes
// an empty string, so the later elements keep their positions.
void readStrings(const json& o, const char* key, std::vector<std::string>& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (!v->is_array()) typeFail(*v, key, "list of strings");
  out.clear();
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      typeFail(e, key, "string");
    }
  }
}

// Fills the list through the from_json overload for T, found by argument-dependent lookup when the
// template is instantiated. A null element still adds a default-constructed item, so the count
// matches the JSON array.
template <typename T>
void readObjects(const json& o, const char* key, std::vector<T>& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (!v->is_array()) typeFail(*v, key, "list of objects");
  out.clear();
  for (const auto& e : *v) {
    T item;
    if (!e.is_null()) from_json(e, item);
    out.push_back(std::move(item));
  }
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string exceptionText(const std::exception& e) {
  // "[json.exception.type_error.302] cannot decode ..." comes back as "cannot decode ...". Text
  // without that prefix, or without the closing bracket and space, is returned whole.
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    if (auto close = w.find("] "); close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return std::string(w);
}

// A template because json and ordered_json are distinct types: one body serves both, json sorting
// the keys and ordered_json keeping the order of assignment.
template <typename J>
void endpointToJSON(J& j, const NodeEndpoint& e) {
  j = J::object();
  j["host"] = e.Host;
  j["control_port"] = e.ControlPort;
}

// The id, name, host and control_port are written even when empty or zero; the other members only
// when they hold something. from_json leaves a field alone when its key is missing, so reading
// this back into a Node that is already filled would keep its old values for the omitted ones.
template <typename J>
void nodeToJSON(J& j, const Node& n) {
  j = J::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  if (!n.Country.empty()) j["country"] = n.Country;
  j["host"] = n.Host;
  j["control_port"] = n.ControlPort;
  if (n.MaxClients != 0) j["max_clients"] = n.MaxClients;
  if (n.ActiveSessions != 0) j["active_sessions"] = n.ActiveSessions;
  if (n.LoadPercent != 0) j["load_percent"] = n.LoadPercent;
  if (n.Online) j["online"] = true;
  if (n.LocalRoutingEnabled) j["local_routing_enabled"] = true;
  if (n.AutoFallbackOnly) j["auto_fallback_only"] = true;
  if (!n.Fallbacks.empty()) {
    J list = J::array();
    for (const auto& f : n.Fallbacks) {
      J item;
      endpointToJSON(item, f);
      list.push_back(std::move(item));
    }
    j["fallbacks"] = std::move(list);
  }
  if (!n.WiFi.empty()) j["wifi"] = n.WiFi;
}

// Needed because find on a non-object simply returns end(): without this check a string or number
// would read as an object with no members. Null passes, and each caller has to return on it before
// reading members.
void requireObject(const json& j, const char* what) {
  if (!j.is_object() && !j.is_null()) typeFail(j, what, "object");
}

}  // namespace

// nlohmann finds these overloads by argument-dependent lookup, which is why they sit in q7 and
// outside the anonymous namespace.
void to_json(json& j, const NodeEndpoint& e) { endpointToJSON(j, e); }
void to_json(ojson& j, const NodeEndpoint& e) { endpointToJSON(j, e); }

// Null leaves e untouched. The name given to requireObject is used only in the error text.
void from_json(const json& j, NodeEndpoint& e) {
  requireObject(j, "fallbacks");
  if (j.is_null()) return;
  readString(j, "host", e.Host);
  readInt(j, "control_port", e.ControlPort);
}

void to_json(json& j, const Node& n) { nodeToJSON(j, n); }
void to_json(ojson& j, const Node& n) { nodeToJSON(j, n); }

// Members may be missing in any combination, and unknown ones are ignored. A wrong type throws,
// possibly with n already half filled, so the caller must discard n then.
void from_json(const json& j, Node& n) {
  requireObject(j, "nodes");
  if (j.is_null()) return;
  readString(j, "id", n.ID);
  readString(j, "name", n.Name);
  readString(j, "country", n.Country);
  readString(j, "host", n.Host);
  readInt(j, "control_port", n.ControlPort);
  readInt(j, "max_clients", n.MaxClients);
  readInt(j, "active_sessions", n.ActiveSessions);
  readInt(j, "load_percent", n.LoadPercent);
  readBool(j, "online", n.Online);
  readBool(j, "local_routing_enabled", n.LocalRoutingEnabled);
  readBool(j, "auto_fallback_only", n.AutoFallbackOnly);
  readObjects(j, "fallbacks", n.Fallbacks);
  readString(j, "wifi", n.WiFi);
}

// The ordered type makes the keys appear in the order of the assignments below. The action,
// username and secret_key are sent even when empty; the other members are left out when zero or
// empty. The text is a single line without indentation.
std::string encodeControlRequest(const ControlRequest& req) {
  ojson j = ojson::object();
  if (req.ProtocolVersion != 0) j["protocol_version"] = req.ProtocolVersion;
  j["action"] = req.Action;
  j["username"] = req.Username;
  j["secret_key"] = req.SecretKey;
  if (!req.Secret.empty()) j["secret"] = req.Secret;
  if (!req.NodeID.empty()) j["node_id"] = req.NodeID;
  if (!req.DeviceID.empty()) j["device_id"] = req.DeviceID;
  if (!req.ClientVersion.empty()) j["client_version"] = req.ClientVersion;
  if (!req.TransportPreference.empty()) j["transport_preference"] = req.TransportPreference;
  if (!req.DataFeatures.empty()) j["data_features"] = req.DataFeatures;
  // Invalid UTF-8 becomes U+FFFD instead of failing the whole request.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// All or nothing: the first wrong type or syntax error throws, and the partly filled r is dropped
// in favour of an error. Missing or null members keep the values ControlResponse starts with, and
// unknown keys are ignored.
Result<ControlResponse> decodeControlResponse(std::string_view text) {
  ControlResponse r;
  try {
    // Bytes that are not UTF-8 can only be legal inside strings; read them as
    // U+FFFD there rather than refusing the answer.
    json j = json::parse(sanitizeUTF8(text));
    // The bare text null counts as an answer with nothing set, while empty text is a parse error.
    if (j.is_null()) return r;
    if (!j.is_object()) typeFail(j, "response", "object");
    readInt(j, "protocol_version", r.ProtocolVersion);
    readBool(j, "control_tls", r.ControlTLS);
    readString(j, "status", r.Status);
    readString(j, "message", r.Message);
    readString(j, "username", r.Username);
    readString(j, "promo_code", r.PromoCode);
    readString(j, "expires_at", r.ExpiresAt);
    readInt(j, "max_connections", r.MaxConnections);
    readInt(j, "active_sessions", r.ActiveSessions);
    readInt(j, "registered_devices", r.RegisteredDevices);
    readUint(j, "traffic_limit_bytes", r.TrafficLimitBytes);
    readUint(j, "traffic_used_bytes", r.TrafficUsedBytes);
    readUint(j, "traffic_remaining_bytes", r.TrafficRemainingBytes);
    readUint(j, "session_uploaded_bytes", r.SessionUploadedBytes);
    readUint(j, "session_downloaded_bytes", r.SessionDownloadedBytes);
    readInt(j, "udp_port", r.UDPPort);
    readInt(j, "data_port", r.DataPort);
    readInt(j, "data_conn_count", r.DataConnCount);
    readStrings(j, "data_features", r.DataFeatures);
    readString(j, "transport", r.Transport);
    readString(j, "cipher", r.Cipher);
    readInt(j, "support_port", r.SupportPort);
    readString(j, "support_url", r.SupportURL);
    readString(j, "subscription_url", r.SubscriptionURL);
    readString(j, "current_tariff_name", r.CurrentTariffName);
    readInt(j, "current_tariff_days", r.CurrentTariffDays);
    readString(j, "personal_promo_code", r.PersonalPromoCode);
    readString(j, "referral_link", r.ReferralLink);
    readDouble(j, "referral_balance", r.ReferralBalance);
    readString(j, "service_name", r.ServiceName);
    readBool(j, "connection_blocked", r.ConnectionBlocked);
    readString(j, "connection_blocked_reason", r.ConnectionBlockedReason);
    readString(j, "session_id", r.SessionID);
    readString(j, "session_key", r.SessionKey);
    readString(j, "tunnel_ip", r.TunnelIP);
    readInt(j, "tunnel_mtu", r.TunnelMTU);
    readObjects(j, "nodes", r.Nodes);
    // A missing or null routing leaves r.Routing as constructed. Any other non-object is refused
    // before from_json sees it.
    if (const json* routing = member(j, "routing")) {
      if (!routing->is_object()) typeFail(*routing, "routing", "object");
      from_json(*routing, r.Routing);
    }
  } catch (const std::exception& e) {
    // No JSON exception leaves this function; callers see only the Result.
    return fail("decode control response: " + exceptionText(e));
  }
  return r;
}

// Fills in what the configuration knows. Note that cfg.Secret goes into SecretKey, while the
// request's own Secret, Username, TransportPreference and DataFeatures are left for the caller to
// set. The version is nonzero, so encodeControlRequest writes it.
ControlRequest controlRequestFor(std::string action, const Config& cfg) {
  ControlRequest req;
  req.ProtocolVersion = 2;
  req.Action = std::move(action);
  req.SecretKey = cfg.Secret;
  req.NodeID = cfg.NodeID;
  req.DeviceID = cfg.DeviceID;
  req.ClientVersion = cfg.ClientVersion;
  return req;
}

}  // namespace q7
