// q7-testserver: the reference service for tests, benchmarks and the demo.
//
//   q7-testserver --scenario FILE
//
// Every registered component looks at its own section of the scenario file
// and starts when that section is present. The process runs until SIGINT or
// SIGTERM. SIGUSR1 makes the data node silent and SIGUSR2 ends that. One line "q7-testserver: ready" on standard output tells a test
// that every component is listening.
#include <csignal>
#include <cstring>
#include <iostream>

#include "base/file_util.h"
#include "component.h"

namespace q7ts {

std::vector<ComponentFactory>& componentFactories() {
  static std::vector<ComponentFactory> f;
  return f;
}

void ServerContext::log(const std::string& line) {
  std::lock_guard lk(logMu);
  std::cout << line << std::endl;
}

}  // namespace q7ts

int main(int argc, char** argv) {
  std::string scenarioPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--scenario" || a == "-scenario") && i + 1 < argc) {
      scenarioPath = argv[++i];
    } else {
      std::cerr << "usage: q7-testserver --scenario FILE\n";
      return 2;
    }
  }
  if (scenarioPath.empty()) {
    std::cerr << "usage: q7-testserver --scenario FILE\n";
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  q7ts::ServerContext ctx;
  ctx.scenarioPath = scenarioPath;
  {
    auto text = q7::readFileResult(scenarioPath);
    if (!text) {
      std::cerr << "q7-testserver: " << text.error().message() << "\n";
      return 1;
    }
    try {
      ctx.scenario = nlohmann::json::parse(*text);
    } catch (const std::exception& e) {
      std::cerr << "q7-testserver: bad scenario: " << e.what() << "\n";
      return 1;
    }
  }
  std::vector<std::unique_ptr<q7ts::Component>> running;
  for (auto& make : q7ts::componentFactories()) {
    auto c = make();
    if (auto st = c->start(ctx); !st) {
      std::cerr << "q7-testserver: " << c->name() << ": " << st.error().message() << "\n";
      for (auto& r : running) r->stop();
      return 1;
    }
    running.push_back(std::move(c));
  }
  ctx.log("q7-testserver: ready");
  int sig = 0;
  while (sigwait(&set, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
    ctx.dataSilent.store(sig == SIGUSR1);
    ctx.log(sig == SIGUSR1 ? "q7-testserver: data node silent" : "q7-testserver: data node answers again");
  }
  for (auto& r : running) r->stop();
  return 0;
}
