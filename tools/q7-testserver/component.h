#pragma once
// The reference service is a set of components (control channel, data node,
// authority host, ...) started from one scenario file. Each component reads
// its own section of the scenario and registers itself with REGISTER_COMPONENT.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "sessions.h"

namespace q7ts {

struct ServerContext {
  nlohmann::json scenario;   // the whole scenario document
  std::string scenarioPath;  // where it came from ("" when built in code)
  SessionRegistry sessions;  // data sessions created by "open"
  std::mutex logMu;
  // The data node goes silent (no pong, no packet forwarded or answered, on
  // UDP and TCP lanes alike) from SIGUSR1 until SIGUSR2; the control channel
  // keeps answering.
  std::atomic<bool> dataSilent{false};
  void log(const std::string& line);
};

class Component {
 public:
  virtual ~Component() = default;
  virtual const char* name() const = 0;
  // Starts serving when the scenario asks for this component; returns at once.
  virtual q7::Status start(ServerContext& ctx) = 0;
  virtual void stop() = 0;
};

using ComponentFactory = std::function<std::unique_ptr<Component>()>;
std::vector<ComponentFactory>& componentFactories();

struct ComponentRegistrar {
  explicit ComponentRegistrar(ComponentFactory f) { componentFactories().push_back(std::move(f)); }
};

#define Q7TS_CONCAT2(a, b) a##b
#define Q7TS_CONCAT(a, b) Q7TS_CONCAT2(a, b)
#define REGISTER_COMPONENT(Type) \
  static ::q7ts::ComponentRegistrar Q7TS_CONCAT(q7ts_registrar_, __LINE__)([] { return std::make_unique<Type>(); })

}  // namespace q7ts
