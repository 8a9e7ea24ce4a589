#!/usr/bin/env python3
"""Summarises the files of an emulated-link run (lossy.sh, run.sh -e): the
relay's own ceiling, then per path and loss level the iperf3 TCP goodput of
one stream up with the sender's congestion control bbr and cubic (inside a
tunnel: the inner TCP's), as median (min..max) over the repetitions, with the
relay's drops in the data direction; then, on the clean link, the time the
receiver first sees a 0.2 s interval at 80 % of the link rate and at 90 % of
the path's own median."""
import glob
import json
import os
import re
import statistics
import sys

from medians import median_range

out = sys.argv[1]
link = open(os.path.join(out, "link")).read().split()
mbit, rtt = float(link[0]), float(link[1])
back = link[2] if len(link) > 2 and link[2] != "-" else None
levels = open(os.path.join(out, "link_loss")).read().split()
titles = {"q7d_quic": "q7d quic (datagrams)", "q7d_quic_stream": "q7d quic-stream", "q7d_udp": "q7d udp",
          "q7d_tcp1": "q7d tcp:1", "q7d_tcp4": "q7d tcp:4", "q7d_ws": "q7d ws",
          "wg": "wireguard-go", "raw": "kernel TCP, no tunnel"}


def hundredths(level):
    return str(int(float(level) * 100 + 0.5))


def load(path):
    try:
        doc = json.load(open(path))
    except Exception:
        return None
    return None if doc.get("error") else doc


def relay_counts(kind, test, rep):
    """The relay's counters of the client-to-server direction."""
    try:
        for line in open(os.path.join(out, f"relay.{kind}.{test}.{rep}")):
            if line.startswith("a->b"):
                f = line.split()
                return {f[i]: int(f[i + 1]) for i in range(1, len(f) - 1, 2) if f[i + 1].isdigit()}
    except OSError:
        pass
    return None


fmt = median_range


INTERVAL = re.compile(r"^\[\s*\d+\]\s+([\d.]+)-([\d.]+)\s+sec\s+[\d.]+ \w?Bytes\s+([\d.]+) (\w?)bits/sec\s*$")
SCALE = {"": 1e-6, "K": 1e-3, "M": 1.0, "G": 1e3}


def reach(doc, threshold):
    """End of the first receiver interval (0.2 s) at or above threshold
    (Mbit/s), from the server's text (its summary line ends in "receiver")."""
    for line in (doc.get("server_output_text") or "").splitlines():
        m = INTERVAL.match(line)
        if m and float(m.group(3)) * SCALE.get(m.group(4), 0) >= threshold:
            return float(m.group(2))
    return None


runs = {}  # (kind, cc, level) -> [(rep, doc)]
ceiling = []
for path in glob.glob(os.path.join(out, "*.json")):
    name = os.path.basename(path)
    m = re.fullmatch(r"([a-z0-9_]+)\.(ceiling|cc_(bbr|cubic)_(\d+))\.(\d+)\.json", name)
    if not m:
        continue
    doc = load(path)
    if doc is None:
        continue
    kind, test, rep = m.group(1), m.group(2), m.group(5)
    if test == "ceiling":
        ceiling.append(doc["end"]["sum_received"]["bits_per_second"] / 1e6)
        continue
    runs.setdefault((kind, m.group(3), m.group(4)), []).append((rep, test, doc))

kinds = [k for k in titles if any(key[0] == k for key in runs)]
where = "in each direction" if back is None else f"client->server (server->client: {back} %)"
print(f"Emulated link: {mbit:g} Mbit/s, {rtt:g} ms RTT, random loss {where}, "
      f"drop-tail queue of one BDP (lossy_relay.c)")
print(f"Relay ceiling (kernel TCP through the relay, no limit, no delay, no loss): {fmt(ceiling, 0)} Mbit/s")
for f in ("loadavg.start", "loadavg"):
    p = os.path.join(out, f)
    if os.path.exists(p):
        print(f"Load average ({'start' if f.endswith('start') else 'end'}): {' '.join(open(p).read().split()[:3])}")
p = os.path.join(out, "restarts")
if os.path.exists(p) and open(p).read().strip() not in ("", "0"):
    print(f"q7d restarts: {open(p).read().strip()}")
print()
print("iperf3 TCP, 1 stream up, goodput in Mbit/s, median (min..max); sender's congestion control")
print("(in a tunnel: the inner TCP's); drops: the relay's random losses / queue drops client->server")
head = f"{'path':24}"
for lv in levels:
    for cc in ("bbr", "cubic"):
        head += f" | {lv + ' % ' + cc:>22}"


def table(cell_of):
    """One row per path, one cell per loss level and controller."""
    print(head)
    print("-" * len(head))
    for kind in kinds:
        line = f"{titles[kind]:24}"
        for lv in levels:
            for cc in ("bbr", "cubic"):
                line += f" | {cell_of(kind, runs.get((kind, cc, hundredths(lv)), [])):>22}"
        print(line)


table(lambda kind, rs: fmt([d['end']['sum_received']['bits_per_second'] / 1e6 for _, _, d in rs]))
print()
print("relay drops per run (median lost / queue drops, client->server)")


def drops(kind, rs):
    counts = [c for c in (relay_counts(kind, t, r) for r, t, _ in rs) if c]
    if not counts:
        return "-"
    return (f"{statistics.median(c.get('lost', 0) for c in counts):.0f} / "
            f"{statistics.median(c.get('queue_drops', 0) for c in counts):.0f}")


table(drops)
if "0" in [hundredths(lv) for lv in levels]:
    print()
    print(f"clean link: seconds until the receiver's first 0.2 s interval at >= {0.8 * mbit:g} Mbit/s "
          f"(80 % of the link rate) / at >= 90 % of the path's median; median over the repetitions")
    print(f"{'path':24} | {'bbr':>22} | {'cubic':>22}")
    for kind in kinds:
        line = f"{titles[kind]:24}"
        for cc in ("bbr", "cubic"):
            rs = runs.get((kind, cc, "0"), [])
            med = statistics.median([d["end"]["sum_received"]["bits_per_second"] / 1e6 for _, _, d in rs]) if rs else 0
            a = [reach(d, 0.8 * mbit) for _, _, d in rs]
            b = [reach(d, 0.9 * med) for _, _, d in rs]
            cell = (f"{fmt([x for x in a if x is not None])}"
                    f"{'' if all(x is not None for x in a) else ' (' + str(a.count(None)) + ' never)'}"
                    f" / {fmt([x for x in b if x is not None])}")
            line += f" | {cell:>22}"
        print(line)
