#!/usr/bin/env python3
"""Resident memory of a process by mapping, from /proc/PID/smaps.

  smaps.py PID            one table: file-backed memory per file, anonymous
                          memory per kind (heap, stacks, malloc arenas, other)
  smaps.py -s PID         the process's total Rss in KiB (for sampling)

Anonymous mappings are told apart by shape: a thread stack is a mapping with
a guard page (no access) right below it; a malloc arena is a 64 MiB aligned
reservation (its usable part read-write, the rest no access).
"""
import collections
import os
import re
import sys

HDR = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def mappings(pid):
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HDR.match(line)
            if m:
                cur = {"start": int(m[1], 16), "end": int(m[2], 16), "perm": m[3], "name": m[4].strip()}
                out.append(cur)
                continue
            k, _, v = line.partition(":")
            v = v.split()
            if cur is not None and len(v) == 2 and v[1] == "kB":
                cur[k] = int(v[0])
    return out


def kind(maps, i):
    m = maps[i]
    n = m["name"]
    if n.startswith("/"):
        return n.rsplit("/", 1)[1]
    if n:
        return n  # [heap], [stack], [vdso], ...
    prev = maps[i - 1] if i else None
    # An arena starts 64 MiB aligned, its read-write part first; a thread
    # stack sits right above its guard page.
    if m["perm"].startswith("rw") and m["start"] % (64 << 20) == 0:
        return "anon: malloc arena"
    if prev and prev["end"] == m["start"] and prev["perm"].startswith("---") and m["perm"].startswith("rw"):
        return "anon: thread stack"
    if m["perm"].startswith("---"):
        return "anon: reserved (no access)"
    return "anon: other"


def main():
    args = sys.argv[1:]
    if args and args[0] == "-s":
        print(sum(m.get("Rss", 0) for m in mappings(args[1])))
        return
    pid = args[0]
    maps = mappings(pid)
    agg = collections.OrderedDict()
    for i, m in enumerate(maps):
        k = kind(maps, i)
        a = agg.setdefault(k, collections.Counter())
        a["n"] += 1
        for f in ("Rss", "Pss", "Private_Dirty", "Private_Clean", "Shared_Clean", "Shared_Dirty", "Size"):
            a[f] += m.get(f, 0)
        if k.startswith("anon"):
            a["anon"] += m.get("Rss", 0)
    rows = sorted(agg.items(), key=lambda kv: -kv[1]["Rss"])
    tot = collections.Counter()
    print(f"{'mapping':34} {'n':>3} {'Rss':>7} {'PrivDirty':>9} {'PrivClean':>9} {'Shared':>7} {'Size':>9}  (KiB)")
    for k, a in rows:
        if a["Rss"] == 0:
            continue
        tot.update(a)
        print(f"{k[:34]:34} {a['n']:>3} {a['Rss']:>7} {a['Private_Dirty']:>9} {a['Private_Clean']:>9} "
              f"{a['Shared_Clean'] + a['Shared_Dirty']:>7} {a['Size']:>9}")
    file_rss = sum(a["Rss"] for k, a in agg.items() if not k.startswith("anon") and not k.startswith("["))
    anon_rss = sum(a["Rss"] for k, a in agg.items() if k.startswith("anon") or k in ("[heap]", "[stack]"))
    print(f"{'total':34} {'':>3} {tot['Rss']:>7} {tot['Private_Dirty']:>9} {tot['Private_Clean']:>9} "
          f"{tot['Shared_Clean'] + tot['Shared_Dirty']:>7}")
    print(f"file-backed {file_rss} KiB, anonymous (heap, stacks, arenas, other) {anon_rss} KiB, "
          f"Pss {tot['Pss']} KiB, threads {len(os.listdir('/proc/%s/task' % pid))}")


main()
