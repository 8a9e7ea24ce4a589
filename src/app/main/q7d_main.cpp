// q7d: the VPN client daemon (query, tunnel and panel modes).
#include <csignal>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return q7::q7dMain(args, q7::defaultEntryEnv());
}
