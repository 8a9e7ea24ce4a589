#!/usr/bin/env python3
"""Summarises the files written by run.sh: medians (min..max) per path and
test, ratios, CPU-seconds per GB of each tunnel process, peak RSS; or, for a
run with loss levels (run.sh -l), the loss table."""
import glob
import json
import os
import statistics
import sys

out, hz = sys.argv[1], int(sys.argv[2])
rss = dict(a.split("=", 1) for a in sys.argv[3:] if not a.startswith("pid:"))
pid_names = dict(a[4:].split("=", 1) for a in sys.argv[3:] if a.startswith("pid:"))
kinds = ["raw", "q7d", "wg"]
tests = {"tcp1": "TCP 1 stream (Mbit/s)", "tcp4": "TCP 4 streams (Mbit/s)",
         "udp64": "UDP 64-byte at 40M (kpps rx)", "ping": "ping RTT (ms)"}
cpu_names = {"q7d": ["q7d", "q7-testserver"], "wg": ["wireguard-go client", "wireguard-go server"]}

def value(test, doc):
    if test == "ping":
        return doc.get("rtt_ms")
    if doc.get("error"):  # cut short (a tunnel that died under the test)
        return None
    end = doc["end"]
    if test == "udp64":
        s = end["sum"]
        lost = s.get("lost_packets", 0)
        return (s["packets"] - lost) / s["seconds"] / 1000.0
    return end["sum_received"]["bits_per_second"] / 1e6

def bytes_moved(test, doc):
    if test == "ping":
        return 0
    end = doc["end"]
    return end["sum"]["bytes"] if test == "udp64" else end["sum_received"]["bytes"]

vals, moved = {}, {}
for path in glob.glob(os.path.join(out, "*.json")):
    if os.path.basename(path).count(".") != 3:
        continue
    kind, test, rep, _ = os.path.basename(path).split(".")
    try:
        doc = json.load(open(path))
        v = value(test, doc)
    except Exception:
        continue
    if v is None:
        continue
    vals.setdefault((kind, test), []).append(v)
    moved[(kind, test, rep)] = bytes_moved(test, doc)

def fmt(xs):
    return f"{statistics.median(xs):9.1f} ({min(xs):.1f}..{max(xs):.1f})" if xs else "        -"

def loss_table(levels):
    """TCP 1 stream through q7d and wireguard-go at each loss level, up and
    down, with the reference service's CPU share during the q7d tests."""
    secs = float(open(os.path.join(out, "secs")).read())
    server_share = {}
    for line in open(os.path.join(out, "cpu.txt")):
        f = line.split()
        if f[0] == "q7d" and len(f) >= 5:
            server_share.setdefault(f[1], []).append(int(f[4]) / hz / secs)
    print()
    print("TCP 1 stream (Mbit/s, median (min..max)) with a share of the UDP IP packets")
    print("dropped on each side's veth; service = reference service CPU (cores) during the q7d test")
    delay = os.path.join(out, "delay")
    if os.path.exists(delay):
        print(f"carriers held {open(delay).read().strip()} ms each way by the delay relay")
    head = ["loss %", "q7d up", "wg up", "q7d down", "wg down", "service up", "service down"]
    print(f"{head[0]:>6} {head[1]:>24} {head[2]:>24} {head[3]:>24} {head[4]:>24} {head[5]:>10} {head[6]:>12}")
    for level in levels:
        pm = int(float(level) * 10 + 0.5)
        cells = [fmt(vals.get((k, f"{d}_{pm}"), [])) for d in ("up", "down") for k in ("q7d", "wg")]
        shares = [server_share.get(f"{d}_{pm}", []) for d in ("up", "down")]
        sh = [f"{statistics.median(x):.2f}" if x else "-" for x in shares]
        print(f"{level:>6} {cells[0]:>24} {cells[1]:>24} {cells[2]:>24} {cells[3]:>24} {sh[0]:>10} {sh[1]:>12}")
    load = os.path.join(out, "loadavg")
    if os.path.exists(load):
        print(f"load average at the end: {' '.join(open(load).read().split()[:3])}")
    restarts = os.path.join(out, "restarts")
    if os.path.exists(restarts):
        print(f"q7d restarts after its watchdog ended it: {open(restarts).read().strip()}")

if os.path.exists(os.path.join(out, "loss")):
    loss_table(open(os.path.join(out, "loss")).read().split())
    sys.exit(0)

print()
print(f"{'test':28} {'raw veth':>24} {'q7d':>24} {'wireguard-go':>24} {'q7d/raw':>8} {'q7d/wg':>8}")
for test, title in tests.items():
    row = [vals.get((k, test), []) for k in kinds]
    med = [statistics.median(x) if x else None for x in row]
    r1 = f"{med[1] / med[0]:8.2f}" if med[0] and med[1] else "       -"
    r2 = f"{med[1] / med[2]:8.2f}" if med[2] and med[1] else "       -"
    print(f"{title:28} {fmt(row[0]):>24} {fmt(row[1]):>24} {fmt(row[2]):>24} {r1} {r2}")

# CPU-seconds per GB over the TCP tests (both directions of the process).
cpu = {}
for line in open(os.path.join(out, "cpu.txt")):
    f = line.split()
    kind, test, rep, ticks = f[0], f[1], f[2], [int(x) for x in f[3:]]
    if test not in ("tcp1", "tcp4") or kind not in cpu_names:
        continue
    b = moved.get((kind, test, rep), 0)
    if b:
        for name, t in zip(cpu_names[kind], ticks):
            cpu.setdefault((name, test), []).append((t / hz) / (b / 1e9))
print()
print("CPU-seconds per GB moved (median over repetitions):")
for (name, test), xs in sorted(cpu.items()):
    print(f"  {name:22} {test:5} {statistics.median(xs):6.2f}")
print()
print("peak RSS (KiB):")
for name, kb in rss.items():
    print(f"  {name:22} {kb}")

# Busy share of each process and of its busiest thread during the TCP tests:
# a process is the limit when one of its threads sits near 100% of a core.
secs = float(open(os.path.join(out, "secs")).read())
def ticks(path):
    d = {}
    for line in open(path):
        f = line.split()
        if len(f) == 2:
            d[f[0]] = int(f[1])
    return d
share = {}
for before in glob.glob(os.path.join(out, "threads.*.before")):
    _, kind, test, rep, pid, _ = os.path.basename(before).split(".")
    if test not in ("tcp1", "tcp4"):
        continue
    a, b = ticks(before), ticks(before[:-len("before")] + "after")
    deltas = [b[t] - a.get(t, 0) for t in b]
    if not deltas:
        continue
    name = pid_names.get(pid, pid)
    share.setdefault((name, test), []).append((sum(deltas) / hz / secs, max(deltas) / hz / secs))
print()
print("CPU share during the TCP tests (cores; median over repetitions):")
print(f"  {'process':22} {'test':5} {'whole':>6} {'busiest thread':>15}")
for (name, test), xs in sorted(share.items()):
    print(f"  {name:22} {test:5} {statistics.median(x[0] for x in xs):6.2f} "
          f"{statistics.median(x[1] for x in xs):15.2f}")
