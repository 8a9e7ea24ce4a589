#!/usr/bin/env python3
"""GET /api/state at a fixed rate; prints the latency percentiles.

    state_latency.py HOST PORT TOKEN [RATE_PER_SEC] [SECONDS]
"""
import http.client
import sys
import time

host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rate = float(sys.argv[4]) if len(sys.argv) > 4 else 100
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 30

lat, errors = [], 0
start = time.monotonic()
n = int(rate * seconds)
for i in range(n):
    due = start + i / rate
    now = time.monotonic()
    if due > now:
        time.sleep(due - now)
    t0 = time.monotonic()
    try:
        c = http.client.HTTPConnection(host, port, timeout=5)
        c.request("GET", "/api/state", headers={"Authorization": "Bearer " + token})
        r = c.getresponse()
        r.read()
        c.close()
        if r.status != 200:
            errors += 1
    except OSError:
        errors += 1
    lat.append((time.monotonic() - t0) * 1000)

lat.sort()
pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p / 100))]
took = time.monotonic() - start
print(f"requests {n} in {took:.1f}s ({n / took:.0f}/s), errors {errors}")
print(f"latency ms: p50 {pct(50):.2f}  p90 {pct(90):.2f}  p99 {pct(99):.2f}  max {lat[-1]:.2f}")
