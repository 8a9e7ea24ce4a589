#!/usr/bin/env python3
"""Summarises the files written by run.sh: medians (min..max) per path and
test, ratios, CPU-seconds per GB of each tunnel process, peak RSS; or, for a
run with loss levels (run.sh -l), the loss table."""
import glob
import json
import os
import statistics
import sys

from medians import median_range

out, hz = sys.argv[1], int(sys.argv[2])
rss = dict(a.split("=", 1) for a in sys.argv[3:] if not a.startswith("pid:"))
tests = {"tcp1": "TCP 1 stream up (Mbit/s)", "tcp1r": "TCP 1 stream down (Mbit/s)",
         "tcp4": "TCP 4 streams up (Mbit/s)", "tcp4r": "TCP 4 streams down (Mbit/s)",
         "udp64": "UDP 64 B up (kpps rx)", "udp64r": "UDP 64 B down (kpps rx)",
         "ping": "ping idle (ms)", "pingload": "ping, 1 TCP stream up (ms)"}
titles = {"raw": "raw veth", "q7d_udp": "q7d udp", "q7d_tcp1": "q7d tcp:1", "q7d_tcp4": "q7d tcp:4",
          "q7d_ws": "q7d ws", "q7d_quic": "q7d quic", "q7d_quic_stream": "q7d quic-stream", "wg": "wireguard-go", "ovpn": "OpenVPN-TCP"}

def roles(kind):
    """The processes measure() counts for a kind, in its order."""
    if kind.startswith("q7d"):
        t = titles.get(kind, kind)[4:]
        return [f"q7d ({t})", f"service ({t})"] + ([f"nginx ({t})"] if kind == "q7d_ws" else [])
    return {"wg": ["wireguard-go client", "wireguard-go server"],
            "ovpn": ["openvpn client", "openvpn server"]}.get(kind, [])

def value(test, doc):
    if test.startswith("ping"):
        return doc.get("rtt_ms")
    if doc.get("error"):  # cut short (a tunnel that died under the test)
        return None
    end = doc["end"]
    if test.startswith("udp64"):
        # The receiver's count: 64-byte payloads it got, per second.
        s = end.get("sum_received", end["sum"])
        return s["bytes"] / 64 / s["seconds"] / 1000.0
    return end["sum_received"]["bits_per_second"] / 1e6

def bytes_moved(test, doc):
    if test.startswith("ping"):
        return 0
    return doc["end"]["sum_received"]["bytes"]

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
        if f[0].startswith("q7d") and len(f) >= 5:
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
        q = next((k for k, _ in vals if k.startswith("q7d")), "q7d")
        cells = [fmt(vals.get((k, f"{d}_{pm}"), [])) for d in ("up", "down") for k in (q, "wg")]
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

def med(kind, test):
    xs = vals.get((kind, test), [])
    return statistics.median(xs) if xs else None

cell = median_range

order = ["raw", "q7d_udp", "q7d_tcp1", "q7d_tcp4", "q7d_ws", "q7d_quic", "q7d_quic_stream", "wg", "ovpn"]
kinds = [k for k in order if any(k == kk for kk, _ in vals)]
print()
print("Medians (min..max) over the repetitions; kpps = thousand 64-byte datagrams the receiver got per second")
print()
print("| test | " + " | ".join(titles[k] for k in kinds) + " |")
print("|---" * (len(kinds) + 1) + "|")
for test, title in tests.items():
    d = 2 if test.startswith("ping") else (0 if test.startswith("tcp") else 1)
    print(f"| {title} | " + " | ".join(cell(vals.get((k, test), []), d) for k in kinds) + " |")

def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"

print()
print("Ratios of medians:")
goals = [("q7d tcp:1 / OpenVPN-TCP, 1 stream up", ("q7d_tcp1", "tcp1"), ("ovpn", "tcp1")),
         ("q7d tcp:1 / OpenVPN-TCP, 1 stream down", ("q7d_tcp1", "tcp1r"), ("ovpn", "tcp1r")),
         ("q7d tcp:4 4 streams / tcp:1 1 stream, up", ("q7d_tcp4", "tcp4"), ("q7d_tcp1", "tcp1")),
         ("q7d tcp:4 4 streams / tcp:1 1 stream, down", ("q7d_tcp4", "tcp4r"), ("q7d_tcp1", "tcp1r")),
         ("q7d ws / tcp:1, 1 stream up", ("q7d_ws", "tcp1"), ("q7d_tcp1", "tcp1")),
         ("q7d ws / tcp:1, 1 stream down", ("q7d_ws", "tcp1r"), ("q7d_tcp1", "tcp1r")),
         ("q7d udp / raw, 64 B up (pps)", ("q7d_udp", "udp64"), ("raw", "udp64")),
         ("q7d udp / raw, 64 B down (pps)", ("q7d_udp", "udp64r"), ("raw", "udp64r"))]
for name, a, b in goals:
    print(f"  {name:44} {ratio(med(*a), med(*b))}")
for k in kinds:
    if not k.startswith("q7d"):
        continue
    for test in ("tcp1", "tcp1r", "tcp4", "tcp4r"):
        r = [ratio(med(k, test), med(ref, test)) for ref in ("raw", "wg", "ovpn")]
        print(f"  {titles[k]:10} {test:6} /raw {r[0]:>6}  /wireguard-go {r[1]:>6}  /OpenVPN-TCP {r[2]:>6}")
for k in kinds:
    if k == "raw":
        continue
    a, b = med(k, "ping"), med("raw", "ping")
    c, d = med(k, "pingload"), med("raw", "pingload")
    if a is not None and b is not None and c is not None and d is not None:
        print(f"  added ping RTT over raw veth, {titles[k]:13} idle {a - b:5.2f} ms, under load {c - d:5.2f} ms")

# CPU-seconds per GB moved, per process, for each TCP test.
cpu = {}
for line in open(os.path.join(out, "cpu.txt")):
    f = line.split()
    kind, test, rep, ticks = f[0], f[1], f[2], [int(x) for x in f[3:]]
    if test not in ("tcp1", "tcp1r", "tcp4", "tcp4r"):
        continue
    b = moved.get((kind, test, rep), 0)
    if b:
        for name, t in zip(roles(kind), ticks):
            cpu.setdefault(name, {}).setdefault(test, []).append((t / hz) / (b / 1e9))
tcp_tests = ["tcp1", "tcp1r", "tcp4", "tcp4r"]
print()
print("CPU-seconds per GB moved (median over repetitions):")
print()
print("| process | " + " | ".join(tests[t].replace(" (Mbit/s)", "") for t in tcp_tests) + " |")
print("|---" * 5 + "|")
for name in cpu:
    print(f"| {name} | " + " | ".join(
        f"{statistics.median(cpu[name][t]):.2f}" if t in cpu[name] else "-" for t in tcp_tests) + " |")

print()
print("RSS (KiB): q7d's peak once connected (under the tests' load), once connected and idle, and")
print("the high-water mark of its bring-up")
def kib(name):
    path = os.path.join(out, name)
    return open(path).read().strip() if os.path.exists(path) else "-"
for k in kinds:
    if k.startswith("q7d"):
        print(f"  {titles[k]:22} peak {kib(f'rss.{k}'):>8}  idle {kib(f'rss_idle.{k}'):>8}  bring-up {kib(f'rss_start.{k}'):>8}")
for name, kb in rss.items():
    print(f"  {name:22} peak {kb:>8}")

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
    _, kind, test, rep, idx, _ = os.path.basename(before).split(".")
    if test not in tcp_tests:
        continue
    a, b = ticks(before), ticks(before[:-len("before")] + "after")
    deltas = [b[t] - a.get(t, 0) for t in b]
    names = roles(kind)
    if not deltas or int(idx) >= len(names):
        continue
    share.setdefault((names[int(idx)], test), []).append((sum(deltas) / hz / secs, max(deltas) / hz / secs))
print()
print("CPU share during the TCP tests (cores; median over repetitions):")
print(f"  {'process':24} {'test':6} {'whole':>6} {'busiest thread':>15}")
for (name, test), xs in sorted(share.items()):
    print(f"  {name:24} {test:6} {statistics.median(x[0] for x in xs):6.2f} "
          f"{statistics.median(x[1] for x in xs):15.2f}")
for f in ("loadavg.start", "loadavg"):
    path = os.path.join(out, f)
    if os.path.exists(path):
        when = "start" if f.endswith("start") else "end"
        print(f"load average at the {when}: {' '.join(open(path).read().split()[:3])}")
path = os.path.join(out, "restarts")
if os.path.exists(path):
    print(f"q7d restarts after it ended: {open(path).read().strip()}")
