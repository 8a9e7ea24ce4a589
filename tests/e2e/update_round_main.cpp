// q7-update-round: one round of the panel's update loop, at once, with the
// build's own values (manifest URL and key, 60-second client, the real dpkg
// through the process runner, /etc/q7d/config.json, /tmp/tolvane-update.deb).
// The loop waits two minutes before its first round; the end-to-end test
// runs that round directly instead of waiting.
#include "panel/update.h"

int main() {
  q7::autoUpdateRound(q7::builtinUpdateEnv());
  return 0;
}
