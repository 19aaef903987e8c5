#!/usr/bin/env python3
"""Resident memory of the real tablegate: the idle daemon after start-up,
then with many front-ends connected at once, and the cost of each.

The floor beside the idle figure, in the same run: the same executable
with its shared libraries loaded and the core library initialised, held
before it has read a byte of its configuration (the configuration file is
a FIFO that nothing writes). What the idle bridge has above the floor is
what its configuration, store, threads and status port cost; the floor is
what loading the program costs.

The bridge runs with a fake core on 127.0.0.1 (the end-to-end tests'
harness). Front-ends connect one after the other; the bridge's accept loop
takes at most one a second, so 200 front-ends take about 200 s. After each
phase the script prints VmRSS, the thread count and where the resident
memory sits according to /proc/<pid>/smaps (thread stacks, malloc arenas,
the main heap, libraries). It prints figures and asserts nothing.

  bench/memory_bench.py [--bin DIR] [--frontends N] [--settle SECONDS] [--minimal]

The bridge runs with the settings of examples/tablegate.conf (acknowledged
feeder, log writer, status port on 127.0.0.1), its ports, paths and tables
the harness's; --minimal runs it with the harness's few keys instead.

DIR holds the tablegate executable (default $TABLEGATE_BIN, else build/bin).
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402  (the fake core and the bridge process)
import test_memory  # noqa: E402  (the example configuration's keys)
import wire  # noqa: E402

# glibc places every secondary malloc arena in a heap aligned to this size.
ARENA_HEAP_ALIGN = 64 * 1024 * 1024


def status(pid):
    """VmRSS and VmSize in kB and the thread count, from /proc/<pid>/status."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmSize", "RssAnon", "RssFile"):
                out[key] = int(rest.split()[0])
            elif key == "Threads":
                out[key] = int(rest)
    return out


def smaps(pid):
    """Resident kB of the process by kind of mapping: {kind: [mappings, kB]}.

    Anonymous read-write mappings are told apart by shape: a secondary malloc
    arena starts on a 64 MB boundary; a thread stack is the default stack size
    (ulimit -s) or that plus a page; everything else is "other anonymous"."""
    stack_kb = {8192}
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_STACK)[0]
        if soft > 0:
            stack_kb = {soft // 1024, soft // 1024 + 4}
    except (ImportError, ValueError):
        pass
    kinds = {}
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                start, end = (int(x, 16) for x in parts[0].split("-"))
                path = parts[5] if len(parts) > 5 else ""
                size_kb = (end - start) // 1024
                if path == "[heap]":
                    kind = "main heap ([heap])"
                elif path == "[stack]":
                    kind = "main thread stack"
                elif path.startswith("/"):
                    kind = "file: " + os.path.basename(path)
                elif path:
                    kind = path
                elif start % ARENA_HEAP_ALIGN == 0 and "rw" in parts[1]:
                    kind = "malloc arenas (64 MB-aligned heaps)"
                elif size_kb in stack_kb and "rw" in parts[1]:
                    kind = "thread stacks"
                else:
                    kind = "other anonymous"
                cur = kinds.setdefault(kind, [0, 0])
                cur[0] += 1
            elif parts[0] == "Rss:" and cur is not None:
                cur[1] += int(parts[1])
    return kinds


def floor_status(exe):
    """/proc status of the executable waiting to open its configuration, a
    FIFO: its libraries are mapped and the core library is up."""
    d = tempfile.mkdtemp(prefix="tablegate-floor-")
    fifo = os.path.join(d, "tablegate.conf")
    os.mkfifo(fifo)
    proc = subprocess.Popen([exe, fifo], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open("/proc/%d/wchan" % proc.pid) as f:
                waiting = f.read().strip() in ("wait_for_partner", "fifo_open")
            if waiting:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        return status(proc.pid), smaps(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        os.unlink(fifo)
        os.rmdir(d)


def print_smaps(pid, title):
    kinds = smaps(pid)
    files = sum(v[1] for k, v in kinds.items() if k.startswith("file: "))
    nfiles = sum(v[0] for k, v in kinds.items() if k.startswith("file: "))
    print("  %s, resident by mapping kind:" % title)
    rows = [(k, v) for k, v in kinds.items() if not k.startswith("file: ")]
    rows.append(("files (executable, libraries, their copied pages)", [nfiles, files]))
    for kind, (count, kb) in sorted(rows, key=lambda r: -r[1][1]):
        print("    %-50s %5d mappings %8d kB" % (kind, count, kb))
    return kinds


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.environ.get("TABLEGATE_BIN")
                    or os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--frontends", type=int, default=200)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to wait before each measurement")
    ap.add_argument("--minimal", action="store_true",
                    help="the harness's configuration rather than the example's settings")
    opts = ap.parse_args()

    exe = os.path.abspath(os.path.join(opts.bin, "tablegate"))
    if not os.access(exe, os.X_OK):
        sys.exit("no tablegate executable at %s (use --bin)" % exe)
    harness.TABLEGATE = exe

    core = harness.FakeCore()
    logs = tempfile.mkdtemp(prefix="memory-bench-")
    tg, db = ({}, {}) if opts.minimal else test_memory.example_bridge_keys(logs)
    bridge = harness.Bridge(core.port, tg=tg, db=db)
    frontends = []
    try:
        feeder = bridge.start_and_connect(core)
        feeder.recv(5)  # the identify message
        pid = bridge.proc.pid
        time.sleep(opts.settle)
        with open("/proc/%d/maps" % pid) as f:
            if any(lib in f.read() for lib in ("libasan", "libtsan", "vgpreload")):
                print("warning: %s runs with a sanitizer or valgrind; figures say little" % exe)

        idle = status(pid)
        floor, floor_kinds = floor_status(exe)
        print("tablegate %s, pid %d, %s" % (exe, pid, "the harness's configuration" if opts.minimal
                                            else "the settings of examples/tablegate.conf"))
        print("floor: VmRSS %d kB (RssAnon %d kB, RssFile %d kB), VmSize %d kB, %d threads: "
              "the executable with its libraries, before its configuration"
              % (floor["VmRSS"], floor["RssAnon"], floor["RssFile"], floor["VmSize"],
                 floor["Threads"]))
        print("idle daemon: VmRSS %d kB (RssAnon %d kB, RssFile %d kB), VmSize %d kB, %d threads"
              % (idle["VmRSS"], idle["RssAnon"], idle["RssFile"], idle["VmSize"],
                 idle["Threads"]))
        idle_kinds = print_smaps(pid, "idle")
        print("  idle above the floor by mapping kind:")
        for kind in sorted(set(idle_kinds) | set(floor_kinds),
                           key=lambda k: -(idle_kinds.get(k, [0, 0])[1]
                                           - floor_kinds.get(k, [0, 0])[1])):
            a = floor_kinds.get(kind, [0, 0])
            b = idle_kinds.get(kind, [0, 0])
            if b[1] != a[1] or b[0] != a[0]:
                print("    %-50s %+5d mappings %+8d kB" % (kind, b[0] - a[0], b[1] - a[1]))

        t0 = time.monotonic()
        print("connecting %d front-ends (one a second at most)..." % opts.frontends)
        for i in range(1, opts.frontends + 1):
            s = socket.create_connection(("127.0.0.1", bridge.textgate_port), timeout=10)
            fe = wire.Peer(s, "fe%d" % i)
            core_side = core.next_conn(10.0)
            if core_side is None:
                print("front-end %d: the bridge opened no core connection; stopping here" % i)
                fe.close()
                break
            frontends.append((fe, core_side))
            if i % 10 == 0 or i == opts.frontends:
                st = status(pid)
                print("  %3d front-ends after %5.1f s: VmRSS %d kB, %d threads"
                      % (i, time.monotonic() - t0, st["VmRSS"], st["Threads"]), flush=True)

        n = len(frontends)
        time.sleep(opts.settle)
        full = status(pid)
        print("%d front-ends connected: VmRSS %d kB (RssAnon %d kB, RssFile %d kB), "
              "VmSize %d kB, %d threads"
              % (n, full["VmRSS"], full["RssAnon"], full["RssFile"], full["VmSize"],
                 full["Threads"]))
        full_kinds = print_smaps(pid, "%d front-ends" % n)
        if n:
            print("per front-end: %.1f kB resident (VmRSS), %.1f kB anonymous, %.2f threads"
                  % ((full["VmRSS"] - idle["VmRSS"]) / n, (full["RssAnon"] - idle["RssAnon"]) / n,
                     (full["Threads"] - idle["Threads"]) / n))
            print("  growth per front-end by mapping kind:")
            for kind in sorted(set(idle_kinds) | set(full_kinds),
                               key=lambda k: -(full_kinds.get(k, [0, 0])[1]
                                               - idle_kinds.get(k, [0, 0])[1])):
                a = idle_kinds.get(kind, [0, 0])
                b = full_kinds.get(kind, [0, 0])
                if b[1] != a[1] or b[0] != a[0]:
                    print("    %-50s %+5d mappings %+8d kB  (%.1f kB each)"
                          % (kind, b[0] - a[0], b[1] - a[1], (b[1] - a[1]) / n))
    finally:
        for fe, core_side in frontends:
            fe.close()
            core_side.close()
        rc = bridge.stop(15.0)
        print("bridge stopped with status %s" % rc)
        bridge.cleanup()
        core.close()
        for name in os.listdir(logs):
            os.unlink(os.path.join(logs, name))
        os.rmdir(logs)


if __name__ == "__main__":
    main()
