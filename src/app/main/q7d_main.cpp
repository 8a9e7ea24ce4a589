// q7d: the VPN client daemon (query, tunnel and panel modes).
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc gives threads up to eight malloc arenas per core, each keeping its
  // own freed pages; the flow router runs two threads per flow. Two arenas
  // keep memory flat as flows come and go; the data path allocates nothing
  // per packet, so it does not wait on them.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv, argv + argc);
  return q7::q7dMain(args, q7::defaultEntryEnv());
}
