"""The soak's report and its pass/fail checks, from the logs soak.sh leaves.

    report.py OUT MODE "PANEL_START" "PANEL_END" "CHILD_START" "CHILD_END"

Each figure argument is "RSS_KiB FDS THREADS". Exit status 1 when a check
failed. Files read from OUT: faults.tsv, ping.log, iperf3.log, samples.tsv,
child-transport.txt.
"""
import re
import sys

out, mode = sys.argv[1], sys.argv[2]
panel0, panel1, child0, child1 = (a.split() for a in sys.argv[3:7])
PING_INTERVAL = 0.2
# The watchdog ends a run 30 to 33 s into a silence; with its teardown and a
# sample's delay the status may say connected over a dead path this long.
CONNECTED_SILENT_LIMIT = 40.0
# A word read between the facts around it that changed at that very moment.
STALE_GRACE = 0.5
RSS_DRIFT_LIMIT = 5.0

fails = []


def check(ok, what):
    print(("ok   - " if ok else "FAIL - ") + what)
    if not ok:
        fails.append(what)


# ---- inputs ----------------------------------------------------------------------
faults = []
for line in open(f"{out}/faults.tsv"):
    name, start, end, rec, limit, saved_code, saved_s = line.rstrip("\n").split("\t")[:5] + (
        line.rstrip("\n").split("\t")[5].split() + ["-", "-"])[:2]
    faults.append(dict(name=name, start=float(start), end=float(end), rec=None if rec == "-" else float(rec),
                       limit=float(limit), saved=saved_code, saved_s=saved_s))

replies = []  # answer times
for line in open(f"{out}/ping.log"):
    m = re.match(r"\[(\d+\.\d+)\] \d+ bytes from", line)
    if m:
        replies.append(float(m.group(1)))

UNITS = {"Bytes": 1, "KBytes": 1024, "MBytes": 1024**2, "GBytes": 1024**3}
intervals = []  # (time, bytes) per iperf3 second
iperf_runs = iperf_failed = 0
for line in open(f"{out}/iperf3.log"):
    m = re.match(r"(\d+) \[\s*\d+\]\s+([\d.]+)-([\d.]+)\s+sec\s+([\d.]+) (\w*Bytes)\s", line)
    if m and "sender" not in line and "receiver" not in line:
        if float(m.group(3)) - float(m.group(2)) <= 1.5:
            intervals.append((float(m.group(1)), float(m.group(4)) * UNITS[m.group(5)]))
    elif m and "sender" in line:
        iperf_runs += 1
    if "run failed" in line:
        iperf_failed += 1

samples = []
for line in open(f"{out}/samples.tsv"):
    f = line.rstrip("\n").split("\t")
    if len(f) == 7:
        samples.append(dict(t=float(f[0]), file=f[1], panel=f[2], running=f[3] == "1",
                            dev=(f[4][0] == "1", f[4][1] == "1"), kids=(f[5] != "-", f[6] != "-")))

T0 = samples[0]["t"] if samples else (faults[0]["start"] if faults else 0)


def replies_in(a, b):
    return sum(1 for r in replies if a <= r < b)


# ---- faults ---------------------------------------------------------------------
print(f"\nq7d fault soak ({mode}), {len(faults)} faults over {((samples[-1]['t'] - T0) / 60 if samples else 0):.1f} min\n")
print(f"{'#':>2} {'fault':<8} {'at':>7} {'lasted':>7} {'recovered':>10} {'limit':>6} {'outage':>7} "
      f"{'pings lost':>10} {'iperf3 MB':>9} {'settings':>9}")
for i, f in enumerate(faults, 1):
    rec = "never" if f["rec"] is None else f"{max(0.0, f['rec'] - f['end']):.1f} s"
    stop = f["rec"] if f["rec"] is not None else f["end"]
    expected = int((stop - f["start"]) / PING_INTERVAL)
    lost = max(0, expected - replies_in(f["start"], stop))
    # Longest time without an answer from shortly before the fault to the recovery.
    marks = [f["start"]] + [r for r in replies if f["start"] <= r <= stop] + [stop]
    before = [r for r in replies if r < f["start"]]
    if before:
        marks[0] = before[-1]
    outage = max(b - a for a, b in zip(marks, marks[1:])) if len(marks) > 1 else 0.0
    mb = sum(b for t, b in intervals if f["start"] <= t < stop) / 1e6
    f.update(lost=lost, outage=outage)
    print(f"{i:>2} {f['name']:<8} {f['start'] - T0:>6.0f}s {f['end'] - f['start']:>6.1f}s {rec:>10} "
          f"{f['limit']:>5.0f}s {outage:>6.1f}s {lost:>10} {mb:>9.1f} {f['saved'] + ' ' + f['saved_s'] + 's':>9}")
print()
for f in faults:
    ok = f["rec"] is not None and f["rec"] - f["end"] <= f["limit"]
    check(ok, f"{f['name']} at {f['start'] - T0:.0f}s: recovered within {f['limit']:.0f} s of its end")
    check(f["saved"] == "200", f"{f['name']} at {f['start'] - T0:.0f}s: settings saved during the fault")

total_mb = sum(b for _, b in intervals) / 1e6
span = (intervals[-1][0] - intervals[0][0] + 1) if intervals else 0
print(f"\ntraffic: iperf3 {total_mb:.1f} MB in {iperf_runs} complete runs ({iperf_failed} cut short), "
      f"{total_mb * 8 / span if span else 0:.1f} Mbit/s on average; ping {len(replies)} answers, "
      f"{sum(f['lost'] for f in faults)} lost during the faults")

# ---- status truth ---------------------------------------------------------------
def episodes(pred):
    """Runs of consecutive samples where pred holds: (start, length in s)."""
    runs, begin, last = [], None, None
    for s in samples:
        if pred(s):
            if begin is None:
                begin = s["t"]
            last = s["t"]
        elif begin is not None:
            runs.append((begin, last - begin))
            begin = None
    if begin is not None:
        runs.append((begin, last - begin))
    return runs


def stale(word):
    # Connected, while before and after reading it no q7 interface existed or
    # no tunnel child ran.
    return lambda s: s[word] == "connected" and (not any(s["dev"]) or not any(s["kids"]))


print("\nstatus (sampled every 200 ms):")
for word, label in (("panel", "the panel's state"), ("file", "the status file")):
    eps = episodes(stale(word))
    longest = max((d for _, d in eps), default=0.0)
    detail = ", ".join(f"{b - T0:.1f}s for {d:.1f}s" for b, d in eps[:8])
    check(all(d < STALE_GRACE for _, d in eps),
          f"{label} never says connected without a tunnel child and a q7 interface"
          f" ({len(eps)} instants{': ' + detail if detail else ''}; longest {longest:.1f} s)")

# Connected while nothing passes: from each connected sample back to the last
# answer or to the start of this connected run, whichever is later (a new
# tunnel that has just come up is not charged with the outage before it).
worst, worst_at, ri, since = 0.0, 0.0, 0, None
for s in samples:
    while ri < len(replies) and replies[ri] <= s["t"]:
        ri += 1
    if s["panel"] != "connected":
        since = None
        continue
    if since is None:
        since = s["t"]
    if ri > 0:
        gap = s["t"] - max(replies[ri - 1], since)
        if gap > worst:
            worst, worst_at = gap, s["t"]
check(worst <= CONNECTED_SILENT_LIMIT,
      f"connected over a path that carries nothing at most {CONNECTED_SILENT_LIMIT:.0f} s "
      f"(longest {worst:.1f} s, at {worst_at - T0:.0f}s)")

# ---- resources ------------------------------------------------------------------
print("\nresources      RSS KiB (start -> end)   fds        threads")
for label, a, b in (("panel", panel0, panel1), ("tunnel child", child0, child1)):
    print(f"  {label:<13} {a[0]:>8} -> {b[0]:<8}      {a[1]:>3} -> {b[1]:<3}  {a[2]:>3} -> {b[2]:<3}")
try:
    drift = (int(panel1[0]) - int(panel0[0])) * 100.0 / int(panel0[0])
except ValueError:
    drift = float("inf")
check(abs(drift) < RSS_DRIFT_LIMIT, f"panel RSS drift {drift:+.1f} % (under {RSS_DRIFT_LIMIT:.0f} %)")
check(panel0[1] == panel1[1], "panel open descriptors unchanged")
check(panel0[2] == panel1[2], "panel threads unchanged")
try:
    transports = open(f"{out}/child-transport.txt").read().split()
except OSError:
    transports = []
if len(transports) == 2 and transports[0] == transports[1]:
    # The last child is a new process on the first one's transport: the same
    # descriptors and threads once it carries traffic.
    check(child0[1] == child1[1], f"tunnel child descriptors the same at start and end ({transports[0]})")
    check(child0[2] == child1[2], f"tunnel child threads the same at start and end ({transports[0]})")
else:
    print(f"  (the child's transport changed: {' -> '.join(transports)}; its figures are not compared)")

print(f"\n{len(fails)} check(s) failed" if fails else "\nall checks passed")
sys.exit(1 if fails else 0)
