"""Descriptors and idle front-ends: at its descriptor limit the bridge
neither spins on its listening socket nor floods its log; it closes the
front-ends it cannot relay, goes on feeding, settling and answering
/health, and accepts again once the limit is raised. A front-end that sends
nothing for frontend-idle-timeout seconds is closed with a line naming it.

The limit is lowered on the running bridge with prlimit (resource.prlimit),
rather than by opening thousands of sockets."""

import os
import re
import resource
import select
import socket
import time
import unittest

import status_client as sc
import wire
from harness import (BridgeTestCase, WRAPPER, free_port, is_listening, proc_status, report,
                     sanitizer_runtime, scaled, wait_until)

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system CPU time the process has used, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


def set_limit(pid, soft):
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))


def lowest_free(pid):
    """The lowest descriptor number the process has free: the number its
    next open gets."""
    used = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    n = 0
    while n in used:
        n += 1
    return n


def leave_none(pid):
    """Sets the limit so that the process can open no descriptor at all:
    the limit bounds the descriptor numbers, and a new descriptor takes the
    lowest free number. Again until that number holds still for a moment,
    so that a descriptor closed just then does not leave one free."""
    for _ in range(20):
        n = lowest_free(pid)
        set_limit(pid, n)
        time.sleep(0.2)
        if lowest_free(pid) == n:
            return
    raise AssertionError("the descriptors of %d do not hold still" % pid)


def knock(port, timeout=2.0):
    """Connects a front-end; the connected socket."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def closed_at_once(sock, within):
    """True when the bridge closes `sock` within `within` seconds."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class AtTheLimit(BridgeTestCase):
    # CPU the bridge may use in CPU_WINDOW seconds at its limit: an idle
    # bridge uses a few hundredths; a loop that spins, the whole window.
    CPU_WINDOW = 3.0

    def cpu_bound(self, pid):
        return 0.5 * (4 if (WRAPPER or sanitizer_runtime(pid)) else 1)

    def start(self):
        status = free_port()
        b, feeder, _ = self.started(tg={"status-port": status, "ack-window": 5})
        self.assertTrue(wait_until(lambda: is_listening(status), 5), b.output())
        budget = b.wait_find("INFO", r"^Descriptor limit \d+: front-ends are admitted while "
                                     r"\d+ descriptors stay free", 2)
        # The reserve the bridge states at start-up; without the line (a
        # bridge that keeps none) the tests go on with a like figure, so
        # that they show what such a bridge does at the limit.
        reserve = int(re.search(r"while (\d+) descriptors", budget[0]).group(1)) if budget else 96
        return b, feeder, status, reserve, budget

    def feed_and_settle(self, b, feeder, marker):
        """Rows go to the core, its answers settle them (the insert table
        empties, the log table gets their MT rows) and /health says ok."""
        for i in range(3):
            b.insert(receiver="+49%d" % i, msgdata="%s-%d" % (marker, i))
        sent = [feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0] for _ in range(3)]
        self.assertNotIn(None, sent, b.output())
        for m in sent:
            feeder.send(wire.Msg(wire.ACK, nack=0, time=m.time, id=m.id))
        self.assertTrue(wait_until(lambda: b.insert_count() == 0, 8),
                        "rows not settled at the limit\n" + b.output())
        logged = b.wait_log_rows("MT", 1)
        self.assertTrue(any(r["msgdata"].startswith(marker) for r in logged), b.output())

    def assertHealthy(self, b, status):
        code, _, body = sc.get(status, "/health", timeout=scaled(1))
        self.assertEqual(code, 200, body + "\n" + b.output())

    @unittest.skipIf(WRAPPER, "valgrind answers getrlimit with the limit it saw at start, so a "
                              "limit lowered later is not seen by the bridge's budget")
    def test_front_ends_beyond_the_budget_are_closed_at_once_while_the_rest_goes_on(self):
        b, feeder, status, reserve, budget = self.start()
        pid = b.proc.pid
        # Room for the reserve and a little more, not for a relay.
        set_limit(pid, proc_status(pid)["fds"] + reserve + 3)

        cpu_before = cpu_seconds(pid)
        began = time.monotonic()
        tries = 30
        for _ in range(tries):
            s = knock(b.textgate_port)
            self.assertTrue(closed_at_once(s, scaled(1)),
                            "a front-end beyond the budget was not closed at once\n"
                            + b.output())
            s.close()
        self.assertIsNone(self.core.next_conn(0.2), "a relay was started beyond the budget")
        time.sleep(max(0, self.CPU_WINDOW - (time.monotonic() - began)))
        used = cpu_seconds(pid) - cpu_before
        report("%d front-ends beyond the budget: %.2f CPU-s in %.0f s, %d log lines in all"
               % (tries, used, self.CPU_WINDOW, len(b.output().splitlines())))
        self.assertLess(used, self.cpu_bound(pid), "CPU seconds in %.0f s at the limit"
                        % self.CPU_WINDOW)

        # One line a second names a front-end; the others are counted.
        named = b.find_lines("WARNING", r"^Front-end <127\.0\.0\.1> refused: \d+ of \d+ "
                                        r"descriptors in use, %d kept free" % reserve)
        counted = b.wait_find("WARNING", r"^\d+ more front-ends refused for want of "
                                         r"descriptors since the last such line$", 3)
        told = len(named)
        for line in named + (counted or []):
            m = re.search(r"(\d+) more", line)
            told += int(m.group(1)) if m else 0
        self.assertEqual(told, tries, "\n".join(named + (counted or [])))
        self.assertLessEqual(len(named) + len(counted or []), 2 + self.CPU_WINDOW * scaled(1))
        s = sc.scrape(status)
        self.assertEqual(sc.value(s, "tablegate_frontends_refused_descriptors_total"), tries)
        self.assertEqual(sc.value(s, "tablegate_frontends_accepted_total"), 0)

        self.feed_and_settle(b, feeder, "limit")
        self.assertHealthy(b, status)

        # The limit raised: the next front-end is relayed.
        set_limit(pid, 4096)
        fe, core_side = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        got = core_side.recv(5)
        self.assertIsNotNone(got, b.output())
        self.assertEqual(got.kind, wire.HEARTBEAT)
        self.assertTrue(budget, "no line stating the descriptor budget\n" + b.output())

    def test_failed_accepts_pause_the_loop_and_leave_a_descriptor_for_the_rest(self):
        b, feeder, status, _, budget = self.start()
        pid = b.proc.pid
        # Not one descriptor left: every accept fails.
        leave_none(pid)
        waiting = knock(b.textgate_port)
        self.addCleanup(waiting.close)

        cpu_before = cpu_seconds(pid)
        time.sleep(self.CPU_WINDOW)
        used = cpu_seconds(pid) - cpu_before
        report("failing accepts: %.2f CPU-s in %.0f s, %d log lines in all"
               % (used, self.CPU_WINDOW, len(b.output().splitlines())))
        self.assertLess(used, self.cpu_bound(pid), "CPU seconds in %.0f s of failing accepts\n%s"
                        % (self.CPU_WINDOW, b.output()[-3000:]))
        failed = b.find_lines("ERROR", r"^Socket accept failed")
        self.assertEqual(failed, ["Socket accept failed: front-end accepts paused, tried again "
                                  "up to once a second until one works"],
                         "%d lines" % len(failed))
        self.assertTrue(b.has_line("ERROR", "System error 24: Too many open files")
                        or "System error 24: Too many open files" in b.output(), b.output())
        self.assertLess(len(b.output().splitlines()), 400, "the log grows at the limit")

        # The spare descriptors were given up: settlements go on.
        self.feed_and_settle(b, feeder, "spare")
        # Not one descriptor left again: the status port answers all the
        # same, in the place of a spare of its own, and does not spin on its
        # listening socket either.
        leave_none(pid)
        cpu_before = cpu_seconds(pid)
        self.assertHealthy(b, status)
        time.sleep(1)
        self.assertLess(cpu_seconds(pid) - cpu_before, self.cpu_bound(pid) / 2,
                        "CPU seconds in 1 s after a health check at the limit")

        # The limit raised: the waiting front-end is accepted and relayed,
        # and one line closes the episode with its count.
        set_limit(pid, 4096)
        core_side = self.core.next_conn(5)
        self.assertIsNotNone(core_side, "no relay after the limit was raised\n" + b.output())
        self._peers.append(core_side)
        again = b.wait_find("INFO", r"^Accepting front-ends again: \d+ accepts failed in "
                                    r"[0-9.]+ s$")
        self.assertTrue(again, b.output())
        count = int(re.search(r"(\d+) accepts", again[0]).group(1))
        self.assertGreaterEqual(count, 2)
        self.assertLessEqual(count, 4 + 2 * self.CPU_WINDOW * scaled(1))
        self.assertEqual(sc.value(sc.scrape(status), "tablegate_accept_failures_total"), count)
        fe = wire.Peer(waiting, "waiting")
        fe.send(wire.Msg(wire.HEARTBEAT, load=2))
        self.assertEqual(core_side.recv(5).kind, wire.HEARTBEAT, b.output())


class ListenQueue(BridgeTestCase):
    def test_a_burst_of_front_ends_waits_in_the_queue(self):
        b, _, _ = self.started()
        # The first front-end is taken on; the loop then waits a second
        # before it accepts again, and the burst must wait in the queue.
        first = knock(b.textgate_port)
        self.addCleanup(first.close)
        self.assertIsNotNone(self.core.next_conn(5), b.output())
        burst = []
        for _ in range(100):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", b.textgate_port))
            burst.append(s)
            self.addCleanup(s.close)
        # A connection the kernel put in the queue is complete at once; one
        # for which the queue had no room is still waiting for its SYN's
        # answer.
        pending = set(burst)
        deadline = time.monotonic() + 0.5
        while pending and time.monotonic() < deadline:
            _, writable, _ = select.select([], list(pending), [], 0.05)
            for s in writable:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    pending.discard(s)
        self.assertEqual(len(pending), 0, "%d of 100 connections not completed" % len(pending))


class IdleFrontEnds(BridgeTestCase):
    def test_silent_front_end_is_closed_and_one_that_beats_is_kept(self):
        b, _, _ = self.started(tg={"frontend-idle-timeout": 2})
        silent, silent_core = self.frontend(b)
        beating, beating_core = self.frontend(b)
        # The heartbeating one sends every half second for well past the
        # time-out; each heartbeat reaches the core.
        deadline = time.monotonic() + scaled(4.5)
        beats = 0
        while time.monotonic() < deadline:
            beating.send(wire.Msg(wire.HEARTBEAT, load=beats))
            beats += 1
            got = beating_core.recv(2)
            self.assertIsNotNone(got, "heartbeat %d lost\n%s" % (beats, b.output()))
            time.sleep(0.5)
        self.assertTrue(silent.wait_closed(1), "the silent front-end is still open\n" + b.output())
        self.assertTrue(silent_core.wait_closed(3), "its core connection is still open")
        lines = b.find_lines("WARNING", r"frontend-idle-timeout")
        self.assertEqual(lines, ["Relay of front-end <127.0.0.1> ends: nothing received for 2 s "
                                 "(frontend-idle-timeout)"], b.output())
        self.assertFalse(beating.closed)
        beating.send(wire.Msg(wire.HEARTBEAT, load=99))
        self.assertIsNotNone(beating_core.recv(2), b.output())

    def test_closed_after_the_time_out_not_before(self):
        b, _, _ = self.started(tg={"frontend-idle-timeout": 2})
        # The relay's clock starts between these two moments.
        before = time.monotonic()
        fe, _ = self.frontend(b)
        after = time.monotonic()
        self.assertTrue(fe.wait_closed(4), b.output())
        closed = time.monotonic()
        self.assertGreaterEqual(closed - before, 2.0, "closed before its time-out")
        self.assertLess(closed - after, scaled(3.5))

    def test_default_keeps_a_silent_front_end(self):
        b, _, _ = self.started()
        fe, core_side = self.frontend(b)
        self.assertFalse(fe.wait_closed(3), b.output())
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertIsNotNone(core_side.recv(2), b.output())


if __name__ == "__main__":
    unittest.main()
