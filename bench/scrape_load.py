#!/usr/bin/env python3
"""Scrapes tablegate status ports at a fixed rate while something else (the
relay benchmark) loads the bridges, and reports the scrape latency seen by
the client and the rendering time the bridge itself counted
(tablegate_status_scrape_seconds_total / tablegate_status_scrapes_total).

  bench/scrape_load.py [--hz=100] [--seconds=60] PORT...

Each port is scraped --hz times a second for --seconds (or until it stops
answering once it has); nothing is asserted."""

import re
import sys
import time
import urllib.request


def flag(name, default):
    for a in sys.argv[1:]:
        if a.startswith("--%s=" % name):
            return float(a.split("=", 1)[1])
    return default


def main():
    hz = flag("hz", 100)
    seconds = flag("seconds", 60)
    ports = [int(a) for a in sys.argv[1:] if not a.startswith("--")]
    if not ports:
        sys.exit(__doc__)
    lat = {p: [] for p in ports}
    errors = {p: 0 for p in ports}
    failing = {p: 0 for p in ports}  # errors in a row
    last = {}
    end = time.monotonic() + seconds
    step = 1.0 / hz
    nxt = time.monotonic()
    while time.monotonic() < end and ports:
        for p in list(ports):
            t = time.perf_counter()
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % p, timeout=2) as r:
                    last[p] = r.read().decode()
                lat[p].append(time.perf_counter() - t)
                failing[p] = 0
            except OSError:
                errors[p] += 1
                failing[p] += 1
                # Not up yet: wait for it; gone after answering: done.
                if failing[p] > (5 if lat[p] else 500):
                    ports.remove(p)
        nxt += step
        time.sleep(max(0.0, nxt - time.monotonic()))
    for p in lat:
        xs = sorted(lat[p])
        if not xs:
            print("port %d: no scrape answered (%d errors)" % (p, errors[p]))
            continue
        def pct(q):
            return xs[min(len(xs) - 1, int(q / 100.0 * len(xs)))] * 1e3
        text = last.get(p, "")
        n = re.search(r"^tablegate_status_scrapes_total (\S+)$", text, re.M)
        s = re.search(r"^tablegate_status_scrape_seconds_total (\S+)$", text, re.M)
        own = (float(s.group(1)) / float(n.group(1)) * 1e3) if n and s and float(n.group(1)) else 0
        print("port %d: %d scrapes, %d errors; client latency p50 %.3f ms, p99 %.3f ms, max "
              "%.3f ms; bridge's own rendering %.3f ms per scrape" % (
                  p, len(xs), errors[p], pct(50), pct(99), xs[-1] * 1e3, own))


if __name__ == "__main__":
    main()
