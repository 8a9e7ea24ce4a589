#!/usr/bin/env bash
# The tunnels on an emulated WAN link: 100 Mbit/s, 50 ms RTT, with and
# without random loss. The kernel here has no netem, so lossy_relay.c
# (link.sh) sits in a namespace of its own between the client's veth and the
# server's and relays every frame: a token bucket at the link rate (counting
# whole Ethernet frames), a drop-tail queue of one bandwidth-delay product,
# half the RTT of delay in each direction and random loss of IP packets in
# each direction (seeded). Kernel TCP crosses the very same relay as the
# tunnels' carriers.
#
# In one run (run.sh -e, the topology and paths of run.sh): the relay's own
# ceiling (kernel TCP through it with no limit, no delay, no loss), then for
# each loss level and repetition one iperf3 TCP stream up (the client sends)
# for SECONDS through
#   q7d over each transport of -t (default: quic with datagrams, udp, tcp:1),
#   wireguard-go,
#   kernel TCP with no tunnel,
# each with the sender's congestion control bbr and cubic (iperf3 -C; inside
# a tunnel that is the inner TCP's, while the tunnel carries what the link
# loses as it is: a datagram tunnel passes the loss on to the inner TCP).
# The report gives medians (min..max), the relay's random losses and queue
# drops per run, and on the clean link the time until the receiver first
# sees a 0.2 s interval at 80 % of the link rate.
#
#   sudo bash bench/tunnel/lossy.sh [-t "quic udp tcp:1"] [-e "0 1"] [REPS] [SECONDS]
#   Q7_LINK_MBIT=100 Q7_LINK_RTT_MS=50 Q7_LINK_SEED=1 Q7_LINK_QUEUE=BYTES (default one BDP)
set -euo pipefail
cd "$(dirname "$0")"
loss="0 1"
args=()
while getopts "e:t:" opt; do
  case $opt in
    e) loss=$OPTARG ;;
    t) args+=(-t "$OPTARG") ;;
    *) echo "usage: lossy.sh [-t \"quic udp tcp:1\"] [-e \"LOSS% ...\"] [REPS] [SECONDS]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
exec bash ./run.sh -e "$loss" "${args[@]}" "${1:-3}" "${2:-10}"
