"""What the bridge keeps resident: idle with the example configuration, per
connected front-end, and after a load of relayed traffic has ended (within
a few MB of what it was idle)."""

import os
import shutil
import socket
import tempfile
import threading
import time
import unittest

import wire
from harness import (WRAPPER, BridgeTestCase, fast_scratch_root, free_port, proc_status,
                     sanitizer_runtime, scaled)

EXAMPLE_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                            "tablegate.conf")

# Keys of the example's tablegate group that name this machine's places and
# peers; the harness or the caller sets them.
_PLACES = {"group", "id", "corehub-host", "corehub-port", "textgate-port", "textgate-id",
           "sql-log-table", "sql-insert-table", "log-file", "status-port", "box-allow-ip",
           "box-deny-ip"}


def example_groups(path=EXAMPLE_CONF):
    """The example configuration's keys as {group name: {key: value}}, less
    the keys that name places and peers (ports, paths, tables, the core's
    host and the allowed front-end addresses)."""
    groups, cur = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, _, value = (x.strip() for x in line.partition("="))
            if key == "group":
                cur = groups.setdefault(value, {})
            elif cur is not None and key not in _PLACES and key != "database":
                cur[key] = value.strip('"')
    return groups


def example_bridge_keys(scratch):
    """`tg` and `db` overrides that run a harness bridge with the example
    configuration's settings: its status port on a free port of 127.0.0.1,
    its log file in `scratch`."""
    groups = example_groups()
    tg = dict(groups.get("tablegate", {}))
    tg["status-port"] = str(free_port())
    tg["status-interface"] = "127.0.0.1"
    tg["log-file"] = os.path.join(scratch, "tablegate.log")
    return tg, dict(groups.get("sqlite3-connection", {}))


def memory_kb(pid):
    """VmRSS, RssAnon and RssFile of a process in kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(rest.split()[0])
    return out


def measured_plainly(pid):
    """Whether resident figures of this bridge mean what they say: not under
    a sanitizer's allocator or a wrapper such as valgrind."""
    return sanitizer_runtime(pid) is None and not WRAPPER


class IdleMemory(BridgeTestCase):
    # An idle bridge with the example configuration (log writer, status
    # port, acknowledged feeder) keeps well under 8 MB of its own: the
    # anonymous pages (heap, arenas, stacks, the libraries' relocated data)
    # are about 2.5 MB; the rest of its resident set is the shared
    # libraries' pages that it maps. A front-end that connects costs its two
    # threads' stacks and buffers, about 40 kB.
    IDLE_ANON_KB = 5 * 1024
    FRONTENDS = 8
    PER_FRONTEND_KB = 100

    def test_idle_and_per_frontend_resident_memory(self):
        logs = tempfile.mkdtemp(prefix="tablegate-e2e-log-")
        self.addCleanup(shutil.rmtree, logs, True)
        tg, db = example_bridge_keys(logs)
        # The example's production settings are what is measured.
        for key in ("ack-window", "log-commit-interval", "empty-table-wait"):
            self.assertIn(key, tg)
        b, _, _ = self.started(tg=tg, db=db)
        pid = b.proc.pid
        time.sleep(scaled(2.0))
        idle = memory_kb(pid)
        idle_threads = proc_status(pid)["threads"]
        pairs = [self.frontend(b) for _ in range(self.FRONTENDS)]
        time.sleep(scaled(1.0))
        full = memory_kb(pid)
        # Each front-end is relayed by two threads of its own.
        self.assertEqual(proc_status(pid)["threads"] - idle_threads, 2 * self.FRONTENDS,
                         b.output())
        per = (full["VmRSS"] - idle["VmRSS"]) / self.FRONTENDS
        print("\nidle: VmRSS %d kB (RssAnon %d kB, RssFile %d kB); %d front-ends: %.1f kB each"
              % (idle["VmRSS"], idle["RssAnon"], idle["RssFile"], self.FRONTENDS, per))
        for fe, core in pairs:
            fe.close()
            core.close()
        self.assertIsNone(b.proc.poll(), b.output())
        if measured_plainly(pid):
            self.assertLess(idle["RssAnon"], self.IDLE_ANON_KB,
                            "idle bridge: %d kB anonymous resident" % idle["RssAnon"])
            self.assertLess(per, self.PER_FRONTEND_KB,
                            "%.1f kB resident per front-end (idle %d kB, with %d front-ends %d kB)"
                            % (per, idle["VmRSS"], self.FRONTENDS, full["VmRSS"]))


class MemoryComesBack(BridgeTestCase):
    # Two front-ends stream messages that the core echoes back as MOs, in
    # rounds: each round connects them, streams for a few seconds and
    # disconnects, which ends the relays. Everything is logged through the
    # log writer. Once every relay has ended, the bridge's resident memory
    # must be back within a few MB of what it was idle: the relays' grown
    # buffers and what the allocator kept of their memory go back. What
    # stays is the log writer's: the SQLite page cache that the load filled
    # (up to 2 MB) and the allocator's pages that it pins.
    LOAD_SECONDS = 20.0
    ROUND_SECONDS = 6.0
    SLACK_KB = 8 * 1024

    @staticmethod
    def stream(fe, core, until, counts):
        """Runs one round of one front-end: its writer, its reader and the
        core's echo, until `until` (monotonic); counts echoed MOs."""
        mt = wire.frame(wire.pack(wire.Msg(wire.SMS, sender=b"4915112345",
                                           receiver=b"491701234567", msgdata=b"t" * 150,
                                           sms_type=2)))
        mo = wire.frame(wire.pack(wire.Msg(wire.SMS, sender=b"491701234567",
                                           receiver=b"4915112345", msgdata=b"e" * 150,
                                           sms_type=0)))
        block = mt * (65536 // len(mt))

        def write():
            fe.sock.settimeout(0.5)
            while time.monotonic() < until:
                try:
                    fe.sock.sendall(block)
                except socket.timeout:
                    continue
                except OSError:
                    return

        def read():
            fe.sock.settimeout(0.5)
            while time.monotonic() < until:
                try:
                    if not fe.sock.recv(1 << 16):
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return

        def echo():
            # Runs until the bridge closes the relay's core connection.
            buf = bytearray()
            core.sock.settimeout(None)
            while True:
                try:
                    data = core.sock.recv(1 << 16)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                pos, n = 0, 0
                while len(buf) - pos >= 4:
                    length = int.from_bytes(buf[pos:pos + 4], "big")
                    if len(buf) - pos - 4 < length:
                        break
                    pos += 4 + length
                    n += 1
                del buf[:pos]
                if n:
                    counts.append(n)
                    try:
                        core.sock.sendall(mo * n)
                    except OSError:
                        return

        return [threading.Thread(target=f, daemon=True) for f in (write, read, echo)]

    def test_memory_returns_to_idle_after_the_relays_end(self):
        b, _, _ = self.started(tg={"log-commit-interval": "50"},
                               scratch_root=fast_scratch_root())
        pid = b.proc.pid
        time.sleep(1.0)
        idle_kb = proc_status(pid)["rss_kb"]
        counts = []
        peak_kb = idle_kb
        load_end = time.monotonic() + scaled(self.LOAD_SECONDS)
        rounds = 0
        while time.monotonic() < load_end - 2.0:
            pairs = [self.frontend(b), self.frontend(b)]
            until = min(time.monotonic() + scaled(self.ROUND_SECONDS), load_end)
            threads = []
            for fe, core in pairs:
                threads += self.stream(fe, core, until, counts)
            for t in threads:
                t.start()
            while time.monotonic() < until:
                time.sleep(0.5)
                peak_kb = max(peak_kb, proc_status(pid)["rss_kb"])
            for t in threads[0::3] + threads[1::3]:
                t.join(scaled(5))
            for fe, _ in pairs:
                fe.close()
            # The echo threads end when the bridge closes the relays' core
            # connections, that is when the relays have ended.
            for t in threads[2::3]:
                t.join(scaled(10))
                self.assertFalse(t.is_alive(), "a relay did not end\n" + b.output())
            for _, core in pairs:
                core.close()
            rounds += 1
        time.sleep(scaled(10.0))
        after_kb = proc_status(pid)["rss_kb"]
        echoed = sum(counts)
        print("\nmemory after %d rounds, %d MOs echoed: idle %d kB, peak %d kB, 10 s after the "
              "relays %d kB" % (rounds, echoed, idle_kb, peak_kb, after_kb))
        self.assertGreater(echoed, 10000, "the load never got going\n" + b.output())
        self.assertIsNone(b.proc.poll(), b.output())
        if sanitizer_runtime(pid) is None:
            self.assertLess(after_kb - idle_kb, self.SLACK_KB,
                            "the bridge stayed %d kB above idle after the relays ended "
                            "(peak %d kB)" % (after_kb - idle_kb, peak_kb))


if __name__ == "__main__":
    unittest.main()
