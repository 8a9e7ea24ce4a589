"""Samples every 200 ms what the tunnel says of itself and what is true.

    sampler.py PANEL_ADDR STATUS_FILE PANEL_PID OUT_TSV   (token in Q7_TOKEN)

Runs in the client namespace. One line per sample, tab-separated: time, the
status file's state, the panel's reported state ("-" when it did not
answer), whether the panel says running, then the facts looked at just
before and just after the two words: whether the q7 interface existed (0 or
1, before and after) and the tunnel children's pids (comma-separated, "-" for
none, before and after). A word is stale only when the facts on both sides of
it contradict it.
"""
import glob
import json
import os
import sys
import time
import urllib.request

panel, status_path, panel_pid, out = sys.argv[1:5]
token = os.environ.get("Q7_TOKEN", "")


def file_state():
    try:
        with open(status_path) as f:
            return json.load(f).get("state", "?")
    except (OSError, ValueError):
        return "none"


def panel_state():
    req = urllib.request.Request(f"http://{panel}/api/state", headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(req, timeout=2) as r:
            d = json.loads(r.read())
            return d["status"]["state"], d["running"]
    except Exception:
        return "-", False


def children():
    pids = []
    for path in glob.glob(f"/proc/{panel_pid}/task/*/children"):
        try:
            with open(path) as f:
                pids += f.read().split()
        except OSError:
            pass
    return ",".join(pids) or "-"


with open(out, "a", buffering=1) as o:
    while True:
        t = time.time()
        dev0, kids0 = os.path.exists("/sys/class/net/q7"), children()
        ps, running = panel_state()
        fs = file_state()
        dev1, kids1 = os.path.exists("/sys/class/net/q7"), children()
        o.write(f"{t:.3f}\t{fs}\t{ps}\t{int(running)}\t{int(dev0)}{int(dev1)}\t{kids0}\t{kids1}\n")
        time.sleep(max(0.0, 0.2 - (time.time() - t)))
