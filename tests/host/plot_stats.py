#!/usr/bin/python3
"""scripts/plot-stats on a small made-up stats file.

    plot_stats.py SOURCE/scripts/plot-stats FOLDER

A node that sends 1000 bytes/s of EUB and 100 of EUA, a line a second, and a
last line a moment after the one before (as vorlan-host writes one when it
stops): every interval's rate must be the steady one (no fall to zero at the
end), the legend must say what EUB and EUA carry, and the picture must show
the round-trip time and loss of the peer.
"""
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys


def load(path):
    loader = importlib.machinery.SourceFileLoader("plot_stats", path)
    spec = importlib.util.spec_from_loader("plot_stats", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def line(t, eub, eua, rtt, loss):
    return json.dumps({"time": 1000.0 + t, "node": "server",
                       "types": {"EUB": {"sent": [int(eub / 100), eub], "recv": [0, 0]},
                                 "EUA": {"sent": [int(eua / 50), eua], "recv": [0, 0]}},
                       "peers": [{"host": "server", "id": 1, "rtt": rtt, "loss": loss, "queue": 0, "inflight": 0,
                                  "sent": [0, 0], "recv": [0, 0]}]})


def main():
    script, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    stats = os.path.join(folder, "server.stats")
    times = [0, 1, 2, 3]
    with open(stats, "w") as f:
        for t in times:
            f.write(line(t, 1000 * t, 100 * t, 20 + t, 0.01 * t) + "\n")
        f.write(line(3.05, 3000, 300, 23, 0.03) + "\n")   # the line at the stop: nothing new in 50 ms

    ps = load(script)
    failures = []
    rows = ps.read_file(stats)
    edges, series = ps.rates(rows, "sent")
    if len(edges) != len(series["EUB"]) + 1:
        failures.append("edges %s do not bound the %d rates" % (edges, len(series["EUB"])))
    low = [r for r in series["EUB"] if not 900 <= r <= 1000]
    if low:
        failures.append("EUB rates %s: not the steady 1000 bytes/s in every interval" % series["EUB"])
    for tag, meaning in (("EUB", "entity state batches"), ("EUA", "script arrays")):
        if ps.label(tag) != "%s (%s)" % (tag, meaning):
            failures.append("the legend says %r for %s" % (ps.label(tag), tag))
    peer = ps.links(rows).get("client 1")
    if not peer or peer[1][-1] != 23 or abs(peer[2][-1] - 3.0) > 1e-9:
        failures.append("round trip and loss of client 1 not read: %s" % (peer,))

    svg = os.path.join(folder, "traffic.svg")
    r = subprocess.run([sys.executable, script, stats, "--out", svg], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        failures.append("plot-stats failed: %s" % r.stderr[-2000:])
    else:
        with open(svg) as f:
            picture = f.read()
        for text in ("entity state batches", "script arrays", "round-trip time"):
            if text not in picture:
                failures.append("the picture lacks %r" % text)
    for f in failures:
        print("plot_stats: FAILED: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
