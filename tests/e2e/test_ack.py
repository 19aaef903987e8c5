"""The acknowledged mode (ack-window > 0): rows stay in the insert table
until the core acknowledges their message, at most ack-window of them in
flight; each ack value settles its row as it should; a core that stalls,
resets, closes or never answers, and a bridge killed with SIGKILL, lose no
row (some are sent again, and counted); one bridge per database file in
this mode. Besides: a core that is not there at start, and rows whose
sql_id is not an integer, in both modes.

Random choices come from one seed, printed at the start:
  TABLEGATE_ACK_SEED        the seed (default: a fresh one)
  TABLEGATE_ACK_KILL_ROWS   rows of the feed that is killed (1,500)
  TABLEGATE_ACK_KILLS       SIGKILLs during that feed (4)
"""

import collections
import os
import random
import re
import signal
import socket
import sqlite3
import string
import time
import unittest

import wire
from harness import (CREATE_TABLE, INSERT_TABLE, LOG_TABLE, TIME_SCALE, BridgeTestCase, env_int,
                     FakeCoreAt, free_port, insert_rows, is_listening, report, reset_close,
                     scaled, tail, wait_until)




SEED = env_int("TABLEGATE_ACK_SEED", random.SystemRandom().randrange(1 << 32))
KILL_ROWS = env_int("TABLEGATE_ACK_KILL_ROWS", 1500)
KILLS = env_int("TABLEGATE_ACK_KILLS", 4)

print("test_ack: seed %d (TABLEGATE_ACK_SEED=%d repeats every random choice)" % (SEED, SEED),
      flush=True)

TEXT = string.ascii_letters + string.digits
# The pause before a row refused for now is sent again.
NACK_RETRY_SECONDS = 30.0


def rng_for(name):
    return random.Random("%d/%s" % (SEED, name))


def unscaled(seconds):
    """`seconds` as a time-out for wire.Peer's reads, which the harness
    stretches by TIME_SCALE: for waits that must stay short of a fixed
    pause of the bridge."""
    return seconds / TIME_SCALE


def ack_mode(window, **more):
    keys = {"ack-window": window}
    keys.update(more)
    return keys


def ack(peer, m, nack=0):
    peer.send(wire.Msg(wire.ACK, nack=nack, time=m.time, id=m.id))


def marker_of(m):
    """The unique marker at the head of a test row's text."""
    return m.msgdata.split(b"-", 1)[0].decode("ascii")


def make_rows(prefix, count, rng, longest=120):
    """{marker: text}; the text is left unchanged by URL encoding."""
    return {"%s%05d" % (prefix, i): "%s%05d-%s" % (prefix, i, "".join(
        rng.choice(TEXT) for _ in range(rng.randint(0, longest)))) for i in range(count)}




def table_markers(bridge):
    c = bridge.db()
    try:
        return {r[0].split("-", 1)[0] for r in c.execute("SELECT msgdata FROM %s" % INSERT_TABLE)}
    finally:
        c.close()


def mt_markers(bridge):
    """Markers of the MT log rows, in the order they were written."""
    c = bridge.db()
    try:
        return [r[0].split("-", 1)[0] for r in c.execute(
            "SELECT msgdata FROM %s WHERE momt = 'MT' ORDER BY sql_id" % LOG_TABLE)]
    finally:
        c.close()






class Accounting:
    """What the core saw of a feed, across runs: per marker how often it
    arrived and whether it was acknowledged."""

    def __init__(self, test, rows):
        self.test = test
        self.rows = rows
        self.seen = collections.Counter()
        self.acked = set()

    def take(self, m, run_seen=None):
        """Checks one message from the feeder and counts it; its marker."""
        self.test.assertEqual(m.kind, wire.SMS, m)
        marker = marker_of(m)
        self.test.assertEqual(m.msgdata.decode(), self.rows.get(marker),
                              "row %s arrived changed" % marker)
        if run_seen is not None:
            self.test.assertNotIn(marker, run_seen, "row %s sent twice in one run" % marker)
            run_seen.add(marker)
        self.seen[marker] += 1
        return marker

    def duplicates(self):
        return sum(n - 1 for n in self.seen.values() if n > 1)

    def check_file(self, bridge, where):
        """After a run: no row came back, every row gone from the table was
        acknowledged and has exactly one MT log row, and no row left is
        logged. The markers left in the table."""
        left = table_markers(bridge)
        self.test.assertLessEqual(left, set(self.rows), where)
        gone = set(self.rows) - left
        self.test.assertLessEqual(gone, self.acked, "%s: rows deleted without an ack: %s"
                                  % (where, sorted(gone - self.acked)[:10]))
        logged = mt_markers(bridge)
        twice = [m for m, n in collections.Counter(logged).items() if n > 1]
        self.test.assertEqual(twice, [], "%s: rows logged twice" % where)
        self.test.assertEqual(set(logged), gone, "%s: MT log rows and deleted rows differ" % where)
        return left


# ---- Happy path and window --------------------------------------------------------

class AcknowledgedFeed(BridgeTestCase):
    def test_every_row_delivered_once_and_logged_with_the_window_kept(self):
        # (ack-window, limit-per-cycle). The core answers late: it holds
        # back a random number of acks and sends them in random order. The
        # messages the core has read but not yet answered never exceed the
        # window, since the bridge cannot know of an ack not yet sent.
        rng = rng_for("happy")
        for window, limit in ((1, 10), (7, 3), (64, 10)):
            with self.subTest(window=window, limit=limit):
                b = self.bridge(tg=ack_mode(window, **{"limit-per-cycle": limit}))
                b.create_tables()
                first = make_rows("H%d_" % window, 120, rng)
                later = make_rows("L%d_" % window, 40, rng)
                rows = dict(first, **later)
                insert_rows(b, first)
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5), "no identify\n" + b.output())
                acc = Accounting(self, rows)
                order, unacked, peak = [], [], 0
                run_seen = set()
                hold = window   # the first burst fills the window
                while len(order) < len(rows):
                    if len(order) == len(first):
                        insert_rows(b, later)     # rows that come during the run
                    m = feeder.recv(10)
                    self.assertIsNotNone(m, "feed stalled after %d rows\n%s"
                                         % (len(order), tail(b)))
                    order.append(acc.take(m, run_seen))
                    unacked.append(m)
                    peak = max(peak, len(unacked))
                    self.assertLessEqual(len(unacked), window, "more rows in flight than the "
                                         "window of %d" % window)
                    if len(unacked) >= hold or len(order) == len(rows):
                        hold = rng.randint(1, window)
                        rng.shuffle(unacked)
                        for u in unacked:
                            ack(feeder, u)
                            acc.acked.add(marker_of(u))
                        unacked = []
                self.assertEqual(order, list(first) + list(later), "rows not sent in sql_id order")
                self.assertIsNone(feeder.recv(1.0), "a row came after every row was acknowledged")
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5),
                                "acknowledged rows stay in the table\n" + tail(b))
                self.assertEqual(len(b.wait_log_rows("MT", len(rows))), len(rows))
                acc.check_file(b, "window %d" % window)
                by = {r["receiver"]: r for r in b.log_rows("MT")}
                self.assertEqual({r: v["msgdata"] for r, v in by.items()},
                                 {"+" + m: t for m, t in rows.items()})
                self.assertEqual(peak, window, "the window was never filled")
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)

    def test_a_core_that_never_acks_gets_the_window_and_each_ack_frees_one_place(self):
        b = self.bridge(tg=ack_mode(5))
        b.create_tables()
        rng = rng_for("window")
        rows = make_rows("W", 30, rng)
        insert_rows(b, rows)
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        acc = Accounting(self, rows)
        got = [m for m in feeder.recv_all(1.5)]
        self.assertEqual([acc.take(m) for m in got], list(rows)[:5], b.output())
        self.assertEqual(b.insert_count(), 30, "rows in flight left the table")
        for m in got[:2]:
            ack(feeder, m)
        more = feeder.recv_all(1.5)
        self.assertEqual([acc.take(m) for m in more], list(rows)[5:7])
        self.assertTrue(wait_until(lambda: b.insert_count() == 28, 3), b.insert_count())


# ---- Each ack value ----------------------------------------------------------------

class AckValues(BridgeTestCase):
    # nack -> (row deleted, MT log row, warning or None)
    CASES = {
        0: (True, True, None),
        3: (True, True, None),
        1: (True, False, "Core refused message (nack 1): sql_id {id}, receiver <{rcv}>; "
                         "row deleted"),
        7: (True, False, "Core refused message (nack 7): sql_id {id}, receiver <{rcv}>; "
                         "row deleted"),
        2: (False, False, "Core refused message for now (nack 2): sql_id {id}, receiver <{rcv}>; "
                          "sending it again in 30 s"),
    }

    def test_each_ack_value_settles_its_row(self):
        b = self.bridge(tg=ack_mode(10))
        b.create_tables()
        ids = {nack: b.insert(receiver="+470%d" % nack, msgdata="nack%d-x" % nack)
               for nack in self.CASES}
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        got = {}
        for _ in self.CASES:
            m = feeder.recv(5)
            self.assertIsNotNone(m, "rows missing\n" + b.output())
            got[int(m.receiver[4:])] = m
        self.assertEqual(sorted(got), sorted(self.CASES))
        t_nack = time.monotonic()
        for nack, m in got.items():
            ack(feeder, m, nack)
        self.assertTrue(wait_until(lambda: b.insert_count() == 1, 5), tail(b))
        # An ack for a row already settled, and one for no row: nothing happens.
        ack(feeder, got[0], 1)
        feeder.send(wire.Msg(wire.ACK, nack=0, time=1))
        # The row refused for now is not sent again within a few seconds
        # (its pause is 30 s) and nothing else comes.
        quiet = min(scaled(3.0), NACK_RETRY_SECONDS - 5 - (time.monotonic() - t_nack))
        self.assertIsNone(feeder.recv(unscaled(quiet)), "a row came again within %.0f s" % quiet)
        self.assertLess(time.monotonic() - t_nack, NACK_RETRY_SECONDS)

        left = {r["receiver"] for r in b.rows(INSERT_TABLE)}
        logged = collections.Counter(r["receiver"] for r in b.log_rows("MT"))
        warnings = [t for lv, t in b.lines() if lv == "WARNING"]
        for nack, (deleted, mt_row, warning) in self.CASES.items():
            with self.subTest(nack=nack):
                rcv = "+470%d" % nack
                self.assertEqual(rcv not in left, deleted, "row deleted")
                self.assertEqual(logged[rcv], 1 if mt_row else 0, "MT log rows")
                mine = [w for w in warnings if "<%s>" % rcv in w]
                expect = [] if warning is None else [warning.format(id=ids[nack], rcv=rcv)]
                self.assertEqual(mine, expect, "warnings")
        self.assertIsNone(b.proc.poll())

        # The row refused for now stays in the table: the next run sends it
        # first and settles it with the core's accepting ack.
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        m = feeder.recv(5)
        self.assertEqual(m.receiver if m else None, b"+4702", b.output())
        ack(feeder, m, 0)
        self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5), tail(b))
        self.assertEqual(len(b.log_rows("MT")), 3)
        self.assertIsNone(feeder.recv(1.0))


# ---- The core stalls, resets, closes -------------------------------------------------

class CoreGoesAway(BridgeTestCase):
    """The core acknowledges some rows, reads some more without answering,
    and then either stalls and resets the connection or closes it in an
    orderly way. The bridge runs on and connects again; what the core
    acknowledged before is settled, the rest is still in the table, and the
    second connection, to a core that acknowledges everything, empties the
    table: no row is lost, some are sent twice (counted)."""

    ROWS = 400

    def test_stall_then_reset_and_orderly_close_lose_no_row(self):
        for end in ("stall-reset", "close"):
            with self.subTest(end=end):
                rng = rng_for("away-" + end)
                b = self.bridge(tg=ack_mode(100))
                b.create_tables()
                rows = make_rows("S" if end == "close" else "R", self.ROWS, rng, 2000)
                insert_rows(b, rows)
                acc = Accounting(self, rows)
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5))
                n_ack, n_read = rng.randint(20, 150), rng.randint(1, 60)
                first_run = set()
                for i in range(n_ack + n_read):
                    m = feeder.recv(10)
                    self.assertIsNotNone(m, "feed stalled after %d rows\n%s" % (i, tail(b)))
                    marker = acc.take(m, first_run)
                    if i < n_ack:
                        ack(feeder, m)
                        acc.acked.add(marker)
                if end == "stall-reset":
                    time.sleep(scaled(1.0))   # the core reads nothing, answers nothing
                    reset_close(feeder.sock)
                else:
                    feeder.sock.shutdown(socket.SHUT_WR)
                    # What the bridge had sent before it saw the end.
                    self.assertTrue(feeder.wait_closed(10), tail(b))
                    for body in feeder.drained:
                        acc.take(wire.unpack(body), first_run)
                    feeder.close()
                # The bridge connects again and identifies itself; nothing
                # is acknowledged on the new connection yet.
                feeder = self.core.next_conn(10)
                self.assertIsNotNone(feeder, "the bridge did not connect again\n" + tail(b))
                ident = feeder.recv(5)
                self.assertEqual((ident.kind, ident.command) if ident else None,
                                 (wire.ADMIN, wire.ADMIN_IDENTIFY), tail(b))
                self.assertIsNone(b.proc.poll(), "the bridge ended\n" + tail(b))
                self.assertTrue(wait_until(lambda: set(rows) - table_markers(b) == acc.acked, 5),
                                "rows acknowledged long before the end are not settled")
                left = acc.check_file(b, end)
                first_seen = set(acc.seen)

                # The second connection, to a core that acknowledges everything.
                run_seen = set()
                while len(run_seen) < len(left):
                    m = feeder.recv(10)
                    self.assertIsNotNone(m, "second run stalled after %d of %d rows\n%s"
                                         % (len(run_seen), len(left), tail(b)))
                    marker = acc.take(m, run_seen)
                    self.assertIn(marker, left, "a settled row was sent again")
                    ack(feeder, m)
                    acc.acked.add(marker)
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5), tail(b))
                self.assertIsNone(feeder.recv(1.0))
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
                self.assertEqual(acc.check_file(b, end + ", second run"), set())
                self.assertEqual(set(acc.seen), set(rows))
                dups = acc.duplicates()
                report("core %s: %d rows, first run %d acked + %d read unanswered (%d seen), "
                       "%d left; second run %d; duplicates %d"
                       % (end, self.ROWS, n_ack, n_read, len(first_seen), len(left),
                          len(run_seen), dups))


# ---- Acknowledgements that never come ------------------------------------------------

class NoAcks(BridgeTestCase):
    WARNING = re.compile(r"^no acknowledgement from the core for (\d+) rows for 1 s$")

    def warnings(self, b):
        return [t for lv, t in b.lines() if lv == "WARNING" and self.WARNING.match(t)]

    def test_ack_timeout_warns_once_and_nothing_is_sent_again(self):
        b = self.bridge(tg=ack_mode(10, **{"ack-timeout": 1}))
        b.create_tables()
        for i in range(3):
            b.insert(receiver="+%d" % i, msgdata="T%d-x" % i)
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        got = feeder.recv_all(3.5)
        self.assertEqual(sorted(m.receiver for m in got), [b"+0", b"+1", b"+2"],
                         "rows sent again while waiting for the ack")
        self.assertEqual(self.warnings(b), ["no acknowledgement from the core for 3 rows for 1 s"],
                         tail(b))
        self.assertEqual(b.insert_count(), 3)

    def stalled(self, tg):
        """A bridge with 600 rows of 40 kB and a window far larger than the
        table, fed to a core that reads nothing after the identify."""
        b = self.bridge(tg=ack_mode(100000, **tg))
        b.create_tables()
        text = "x" * 40000
        rows = {"B%05d" % i: "B%05d-%s" % (i, text) for i in range(600)}
        insert_rows(b, rows)
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        return b, feeder, rows

    def test_a_stalled_core_holds_a_bounded_number_of_rows(self):
        # What is in flight is bounded by the connection's output bound and
        # the kernel's buffers, not by the window: after SIGINT the core
        # reads what the bridge had sent, and every row is still in the table.
        # The bound in bytes: the core's receive buffer, the largest send
        # buffer the kernel gives the bridge, the output bound, and the rows
        # of one query (limit-per-cycle, 10) taken before the bound is seen.
        b, feeder, rows = self.stalled({"save-mt": "false"})
        time.sleep(scaled(3.0))
        self.assertEqual(b.insert_count(), len(rows))
        row_bytes = len(next(iter(rows.values()))) + 200
        try:
            with open("/proc/sys/net/ipv4/tcp_wmem") as f:
                wmem_max = int(f.read().split()[2])
        except (OSError, ValueError, IndexError):
            wmem_max = 4 << 20
        bound = (feeder.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) + wmem_max +
                 16384 + 11 * row_bytes)
        self.assertLess(bound, len(rows) * row_bytes // 2, "the table is too small to show "
                        "the bound on this machine")
        b.signal(signal.SIGINT)
        time.sleep(0.5)
        acc = Accounting(self, rows)
        run_seen = set()
        while True:
            m = feeder.recv(5)
            if m is None:
                break
            acc.take(m, run_seen)
        self.assertExitStatus(b, 0)
        self.assertGreater(len(run_seen), 0)
        self.assertLessEqual(len(run_seen) * row_bytes, bound, "a stalled core had %d of %d "
                             "rows in flight" % (len(run_seen), len(rows)))
        self.assertEqual(b.insert_count(), len(rows), "unacknowledged rows left the table")
        report("stalled core: %d of %d rows of 40 kB in flight (bound %d)"
               % (len(run_seen), len(rows), bound // row_bytes))

    def test_ack_timeout_warns_while_the_core_reads_nothing(self):
        # While the output bound holds the feeder back it still watches the
        # age of the rows in flight: a core that stops reading sends no
        # acknowledgement either.
        b, feeder, rows = self.stalled({"ack-timeout": 1, "save-mt": "false"})
        warned = wait_until(lambda: self.warnings(b), 5)
        self.assertTrue(warned, tail(b))
        self.assertEqual(len(warned), 1, warned)


# ---- SIGKILL during an acknowledged feed -------------------------------------------

class KilledDuringAcknowledgedFeed(BridgeTestCase):
    def test_sigkill_at_random_moments_loses_no_row(self):
        rng = rng_for("kills")
        b = self.bridge(tg=ack_mode(100))
        b.create_tables()
        rows = make_rows("K", KILL_ROWS, rng, 200)
        insert_rows(b, rows)
        acc = Accounting(self, rows)
        remaining = set(rows)
        figures = []
        for rnd in range(1, KILLS + 2):
            final = rnd == KILLS + 1
            feeder = b.start_and_connect(self.core, timeout=20)
            self.assertIsNotNone(feeder.recv(10), "round %d: no identify\n%s" % (rnd, tail(b)))
            settled_before = set(rows) - remaining
            run_seen = set()

            def take(m):
                marker = acc.take(m, run_seen)
                self.assertNotIn(marker, settled_before, "round %d: settled row %s sent again"
                                 % (rnd, marker))
                self.assertIn(marker, remaining)
                return marker

            if final:
                while len(run_seen) < len(remaining):
                    m = feeder.recv(15)
                    self.assertIsNotNone(m, "the last run stalled\n" + tail(b))
                    acc.acked.add(take(m))
                    ack(feeder, m)
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 10), tail(b))
                self.assertIsNone(feeder.recv(1.0))
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
                unanswered = 0
            else:
                per_round = len(remaining) // (KILLS + 2 - rnd)
                target = min(rng.randint(0, max(1, 2 * per_round)), len(remaining) - 1)
                while len(run_seen) < target:
                    m = feeder.recv(15)
                    self.assertIsNotNone(m, "round %d: the feed stalled\n%s" % (rnd, tail(b)))
                    acc.acked.add(take(m))
                    ack(feeder, m)
                time.sleep(rng.random() * 0.01)
                b.proc.kill()
                b.proc.wait()
                self.assertEqual(b.proc.returncode, -signal.SIGKILL)
                self.assertTrue(feeder.wait_closed(10))
                for body in feeder.drained:
                    take(wire.unpack(body))
                unanswered = len(feeder.drained)
            feeder.close()
            left = acc.check_file(b, "round %d" % rnd)
            self.assertLessEqual(left, remaining, "rows came back into the table")
            figures.append((rnd, len(run_seen), unanswered, len(remaining) - len(left), len(left)))
            remaining = left
        self.assertEqual(remaining, set())
        self.assertEqual(set(acc.seen), set(rows))
        c = sqlite3.connect(b.db_path)
        try:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        finally:
            c.close()
        report("SIGKILL during an acknowledged feed (seed %d, %d rows, %d kills): "
               "round/seen/unanswered/settled/left %s; duplicates %d"
               % (SEED, KILL_ROWS, KILLS, figures, acc.duplicates()))


# ---- One bridge per database file in the acknowledged mode ----------------------

class DatabaseLock(BridgeTestCase):
    def test_second_bridge_on_the_same_database_panics(self):
        first, feeder, _ = self.started(tg=ack_mode(10))
        lock = first.db_path + ".tablegate-lock"
        second = self.bridge(tg=ack_mode(10), db={"database": first.db_path})
        second.start()
        self.assertExitStatus(second, 1)
        self.assertEqual(second.find_lines("PANIC", "."), [
            "TABLEGATE: Sqlite3: database `%s' is used by another tablegate (lock file `%s' "
            "held by process %d)" % (first.db_path, lock, first.proc.pid)],
            second.output())
        # The first goes on feeding.
        first.insert(receiver="+1", msgdata="after")
        m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
        self.assertEqual(m.receiver if m else None, b"+1", first.output())
        ack(feeder, m)
        self.assertTrue(wait_until(lambda: first.insert_count() == 0, 5))
        # Once the first has ended, the lock is free again.
        first.signal(signal.SIGINT)
        self.assertExitStatus(first, 0)
        feeder = second.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        time.sleep(0.5)
        self.assertIsNone(second.proc.poll(), second.output())
        self.assertEqual(second.find_lines("PANIC", "."), [])


# ---- A core that is not there at start ---------------------------------------------

class CoreComesLater(BridgeTestCase):
    def test_feeder_retries_with_backoff_and_delivers_once_the_core_listens(self):
        port = free_port()
        b = self.bridge(core_port=port)
        b.create_tables()
        b.start()
        text = "Feeder could not connect to corehub at 127.0.0.1:%d, trying again in %%d s" % port
        self.assertLine(b, "WARNING", text % 1)
        b.insert(receiver="+4799", msgdata="waited")
        self.assertLine(b, "WARNING", text % 2, timeout=3)
        # The front-end side works meanwhile.
        self.assertTrue(is_listening(b.textgate_port), b.output())
        self.assertIsNone(b.proc.poll())
        self.assertEqual(b.insert_count(), 1, "a row was taken without a core")
        core = FakeCoreAt(port, tls=self.core_tls())
        self.addCleanup(core.close)
        feeder = core.next_conn(10)
        self.assertIsNotNone(feeder, b.output())
        ident = feeder.recv(5)
        self.assertEqual((ident.kind, ident.command) if ident else None,
                         (wire.ADMIN, wire.ADMIN_IDENTIFY))
        m = feeder.recv(5)
        self.assertEqual((m.receiver, m.msgdata) if m else None, (b"+4799", b"waited"),
                         b.output())
        self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5))
        self.assertEqual(len(b.wait_log_rows("MT", 1)), 1)
        # The pauses double from 1 s; none after the connection.
        pauses = [int(re.match(r".* (\d+) s$", t).group(1))
                  for t in b.find_lines("WARNING", "^Feeder could not connect")]
        self.assertEqual(pauses, [2 ** i for i in range(len(pauses))])
        self.assertLessEqual(len(pauses), 3)
        time.sleep(1.0)
        self.assertEqual(len(b.find_lines("WARNING", "^Feeder could not connect")), len(pauses))
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


# ---- Rows whose sql_id is not an integer ---------------------------------------------

class SqlIdNotAnInteger(BridgeTestCase):
    def test_unusable_rows_are_reported_once_and_the_others_flow(self):
        # The insert table made by another tool, without INTEGER PRIMARY KEY.
        loose = CREATE_TABLE.replace("sql_id INTEGER PRIMARY KEY AUTOINCREMENT",
                                     "sql_id INTEGER NULL")
        self.assertNotEqual(loose, CREATE_TABLE)
        for mode, tg in (("row by row", {}), ("acknowledged", ack_mode(5))):
            with self.subTest(mode=mode):
                b = self.bridge(tg=tg)
                with b.db() as c:
                    c.execute(CREATE_TABLE % LOG_TABLE)
                    c.execute(loose % INSERT_TABLE)
                    c.executemany("INSERT INTO %s (sql_id, receiver, msgdata) VALUES (?, ?, ?)"
                                  % INSERT_TABLE, [(None, "+0", "null"), (1, "+1", "one"),
                                                   ("x7", "+7", "text"), (2, "+2", "two"),
                                                   (3, "+3", "three")])
                c.close()
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5))
                got = []
                for _ in range(3):
                    m = feeder.recv(5)
                    self.assertIsNotNone(m, "rows behind the unusable ones stay\n" + b.output())
                    got.append(m)
                    if tg:
                        ack(feeder, m)
                self.assertEqual([m.receiver for m in got], [b"+1", b"+2", b"+3"])
                self.assertIsNone(feeder.recv(2.0), "an unusable row was sent")
                self.assertTrue(wait_until(lambda: b.insert_count() == 2, 5), tail(b))
                self.assertEqual(sorted(r["receiver"] for r in b.rows(INSERT_TABLE)), ["+0", "+7"])
                self.assertEqual(len(b.wait_log_rows("MT", 3)), 3)
                errors = b.find_lines("ERROR", "^Row with sql_id")
                self.assertEqual(sorted(errors), sorted(
                    "Row with sql_id %s in the insert table cannot be taken or deleted (sql_id "
                    "is not an integer), skipping it" % v for v in ("NULL", "'x7'")), b.output())
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)


if __name__ == "__main__":
    unittest.main()
