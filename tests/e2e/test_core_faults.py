"""The feeder's core link in the acknowledged mode, and what the feeder holds
while it waits: the core drops the feeder's connection again and again
during a feed and the bridge connects again each time, losing no row; a
shutdown order still ends the program, and the default mode still ends when
the core goes; rows written below the feeder's cursor (reused or explicit
sql_id values) are found; and what waits for the core or for the database
is bounded by ack-window: a database locked by another program, and a core
that answers every message with nack 2.

Sizes come from the environment (scaled down under a wrapper such as
valgrind and on sanitizer builds):

  TABLEGATE_CORE_FAULT_ROWS    rows of the feed the core keeps cutting (60,000)
  TABLEGATE_CORE_FAULTS        faults during that feed (20)
  TABLEGATE_NACK_ROWS          rows of the table the core answers with nack 2 (200,000)
  TABLEGATE_CORE_FAULT_SEED    the seed of the random choices (default: a fresh one)
"""

import collections
import os
import random
import re
import signal
import sqlite3
import subprocess
import threading
import time
import unittest

import wire
from core_faults import (SLOW, Listener, check_deliveries, check_one_loss_line_each,
                         cut_the_core_link)
from harness import (CREATE_TABLE, INSERT_TABLE, WRAPPER, AckingCore, BridgeTestCase,
                     env_int, fast_scratch_root, free_port, insert_rows, proc_status, report,
                     reset_close, sanitizer_runtime, scaled, tail, wait_until)

SEED = env_int("TABLEGATE_CORE_FAULT_SEED", random.SystemRandom().randrange(1 << 32))
print("test_core_faults: seed %d (TABLEGATE_CORE_FAULT_SEED=%d repeats every random choice)"
      % (SEED, SEED), flush=True)


# A slow bridge (valgrind, sanitizers) gets a tenth of the rows and a
# quarter of the faults, so that the file stays well inside its time-out.
ROWS = env_int("TABLEGATE_CORE_FAULT_ROWS", 6000 if SLOW else 60000)
FAULTS = env_int("TABLEGATE_CORE_FAULTS", 5 if SLOW else 20)
NACK_ROWS = env_int("TABLEGATE_NACK_ROWS", 20000 if SLOW else 200000)
WINDOW = 1000


# ---- 1. The core keeps dropping the feeder's connection ----------------------------

class CoreDropsTheFeeder(BridgeTestCase):
    """A feed in the acknowledged mode (ack-window 1000, SQLite) while the
    core drops the feeder's connection FAULTS times (an orderly close, a
    reset, or a frame above max-message-size) and stays away for a moment
    each time. After each fault the process is alive, /health says 503 with
    its reason, and once the core listens again the feeder connects,
    identifies itself, /health says 200 and rows flow again. In the end
    every row was delivered, the table is empty, every row has one MT log
    row, and a row sent twice was in flight (among the last ack-window sent)
    on the connection where the core saw it first."""

    def test_every_row_delivered_through_faults_of_the_core_link(self):
        rng = random.Random("%d/faults" % SEED)
        core_port = free_port()
        status_port = free_port()
        b = self.bridge(core_port=core_port, scratch_root=fast_scratch_root(),
                        tg={"ack-window": WINDOW, "limit-per-cycle": 100,
                            "status-port": status_port})
        b.create_tables()
        rows = {"C%06d" % i: "C%06d-%s" % (i, "x" * rng.randint(0, 60)) for i in range(ROWS)}
        insert_rows(b, rows)

        started = time.monotonic()
        runs, figures = cut_the_core_link(self, b, core_port, status_port, FAULTS, WINDOW,
                                          b.insert_count, rng)
        dups = check_deliveries(self, runs, rows, WINDOW, FAULTS)
        logged = collections.Counter(r["receiver"] for r in b.log_rows("MT"))
        self.assertEqual(set(logged), {"+" + m for m in rows})
        self.assertEqual([m for m, n in logged.items() if n > 1], [], "rows logged twice")
        check_one_loss_line_each(self, b, FAULTS)
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        report("core faults (seed %d): %d rows, %d faults, %d connections, %d duplicates, "
               "%.1f s" % (SEED, ROWS, FAULTS, len(runs), dups, time.monotonic() - started))
        for f in figures:
            report("  fault %d: %-9s after %6d rows on its connection, /health 503 after %s s" % f)


class OneLinePerLostConnection(BridgeTestCase):
    """The core sends a burst of MO messages on the feeder's connection and
    resets it without reading the acknowledgements: the bridge still holds
    many messages to answer when its writes start failing. The loss is
    reported once, not once per message; the default mode then ends, the
    acknowledged mode is back on a new connection."""

    MOS = 20000

    def test_a_lost_connection_is_one_report(self):
        for window, writer in ((0, "off"), (0, "on"), (100, "off"), (100, "on")):
            with self.subTest(ack_window=window, log_writer=writer):
                b, feeder, _ = self.started(
                    scratch_root=fast_scratch_root(),
                    tg={"ack-window": window,
                        "log-commit-interval": 50 if writer == "on" else 0})
                mo = b"".join(wire.frame(wire.pack(wire.Msg(
                    wire.SMS, sender=b"+15550100", receiver=b"12345", msgdata=b"mo%d" % i,
                    sms_type=0))) for i in range(self.MOS))
                feeder.sock.sendall(mo)
                time.sleep(scaled(0.3))
                reset_close(feeder.sock)
                if window == 0:
                    self.assertExitStatus(b, 0)
                else:
                    again = self.core.next_conn(10)
                    self.assertIsNotNone(again, "the feeder did not connect again\n" + tail(b))
                    self.assertIsNotNone(again.recv(5), "no identify on the new connection")
                    time.sleep(scaled(0.5))
                errors = [t for lv, t in b.lines() if lv == "ERROR"]
                writes = [t for t in errors if t.startswith("Couldn't write Msg to box")]
                self.assertLessEqual(len(writes), 1, "%d write failures reported" % len(writes))
                # At most a failed read and a failed write, with their
                # system-error lines, when both threads meet the loss at once.
                self.assertLessEqual(len(errors), 6, "%d error lines for one lost connection:\n%s"
                                     % (len(errors), "\n".join(errors[:12])))
                self.assertEqual(len(b.find_lines("WARNING", r"^Feeder lost its connection")), 1)
                report("lost connection with MOs to answer, ack-window %d, log writer %s: %d "
                       "error lines, %d of them write failures"
                       % (window, writer, len(errors), len(writes)))
                if window:
                    b.signal(signal.SIGINT)
                    self.assertExitStatus(b, 0)


class AnswersStayWithTheirConnection(BridgeTestCase):
    def test_an_mo_answered_after_the_loss_is_not_acknowledged_on_the_new_connection(self):
        """With the log writer on, an MO from the core is acknowledged once
        its row is committed. The database is locked, so the answer waits;
        the connection is lost meanwhile. Once the lock goes the row is
        committed, but the acknowledgement does not go out on the new
        connection: the core keeps the message and delivers it again."""
        b = self.bridge(tg={"ack-window": 10, "log-commit-interval": 50},
                        db={"lock-timeout": 200})
        b.create_tables()
        lock = sqlite3.connect(b.db_path, timeout=10, isolation_level=None)
        self.addCleanup(lock.close)
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        lock.execute("BEGIN IMMEDIATE")
        mo = wire.Msg(wire.SMS, sender=b"+15550100", receiver=b"12345", msgdata=b"kept",
                      sms_type=0, time=4321)
        feeder.send(mo)
        self.assertIsNone(feeder.recv(1.0), "an MO was acknowledged before its row was stored")
        feeder.close()
        again = self.core.next_conn(10)
        self.assertIsNotNone(again, "the feeder did not connect again\n" + tail(b))
        self.assertIsNotNone(again.recv(5))
        lock.execute("COMMIT")
        self.assertEqual(len(b.wait_log_rows("MO", 1, 10)), 1, tail(b))
        self.assertIsNone(again.recv(1.5), "the answer of the old connection came on the new one")
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


# ---- 1. How the program ends ---------------------------------------------------------

class ProgramEnd(BridgeTestCase):
    def test_a_shutdown_order_ends_the_program_in_both_modes(self):
        for window in (0, 100):
            with self.subTest(window=window):
                b, feeder, _ = self.started(tg={"ack-window": window})
                feeder.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN))
                self.assertExitStatus(b, 0)
                self.assertTrue(b.has_line("INFO", "Corehub told us to shutdown."), tail(b))
                self.assertIsNone(self.core.next_conn(0.5), "the feeder connected again")

    def test_sigint_while_the_feeder_connects_again_ends_the_program(self):
        core_port = free_port()
        core = Listener(core_port, tls=self.core_tls())
        self.addCleanup(core.close)
        b = self.bridge(core_port=core_port, tg={"ack-window": 100})
        b.create_tables()
        feeder = b.start_and_connect(core)
        self.assertIsNotNone(feeder.recv(5))
        core.stop_listening()
        feeder.close()
        # The feeder tries again and again, with the back-off.
        self.assertTrue(b.wait_find("WARNING", r"^Feeder could not connect to corehub .*trying "
                                    r"again in 2 s$", 10), tail(b))
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        self.assertLess(time.monotonic() - t0, scaled(3.0))

    def test_the_default_mode_ends_when_the_core_goes(self):
        for mode in ("close", "reset"):
            with self.subTest(mode=mode):
                b, feeder, _ = self.started()
                if mode == "reset":
                    reset_close(feeder.sock)
                else:
                    feeder.close()
                self.assertExitStatus(b, 0)
                self.assertEqual(len(b.find_lines("WARNING", r"^Feeder lost its connection to "
                                                  r"corehub .*, shutting down$")), 1, tail(b))


# ---- 2. Rows below the cursor ---------------------------------------------------------

class RowsBelowTheCursor(BridgeTestCase):
    """The acknowledged feeder reads the table in sql_id order from a
    cursor. Rows that get a lower sql_id than what it has read are still
    sent within 10 s: a table without AUTOINCREMENT that empties and hands
    out its ids again, and rows written with explicit low ids."""

    def test_reused_and_explicit_ids_are_sent(self):
        for case in ("reused ids", "explicit ids"):
            with self.subTest(case=case):
                b = self.bridge(tg={"ack-window": 50})
                with b.db() as c:
                    c.execute(CREATE_TABLE % "sms_log")
                    create = CREATE_TABLE % INSERT_TABLE
                    if case == "reused ids":
                        create = create.replace("AUTOINCREMENT", "")
                        self.assertNotIn("AUTOINCREMENT", create)
                    c.execute(create)
                insert_rows(b, {"A%02d" % i: "A%02d-first" % i for i in range(10)})
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5))
                acking = AckingCore(feeder)
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 10), tail(b))
                if case == "reused ids":
                    insert_rows(b, {"B%02d" % i: "B%02d-again" % i for i in range(5)})
                    ids = sorted(r["sql_id"] for r in b.rows(INSERT_TABLE))
                    self.assertEqual(ids, [1, 2, 3, 4, 5], "the table did not reuse its ids")
                else:
                    # Above the ids the table handed out, then below them.
                    with b.db() as c:
                        for sql_id, m in ((1000, "B00"), (3, "B01"), (1, "B02")):
                            c.execute("INSERT INTO %s (sql_id, receiver, msgdata) VALUES "
                                      "(?, ?, ?)" % INSERT_TABLE, (sql_id, "+" + m, m + "-x"))
                t0 = time.monotonic()
                want = 5 if case == "reused ids" else 3
                got = wait_until(lambda: sum(1 for m in acking.seen if m.startswith("B")) >= want,
                                 10)
                self.assertTrue(got, "%s: rows below the cursor not sent within 10 s: %s\n%s"
                                % (case, sorted(acking.seen), tail(b)))
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5), tail(b))
                report("%s: sent %.2f s after they were written" % (case, time.monotonic() - t0))
                self.assertEqual(max(acking.seen.values()), 1, "a row was sent twice")
                acking.stop()
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)


# ---- 3. Bounds while waiting ---------------------------------------------------------

class BoundsWhileWaiting(BridgeTestCase):
    def test_rows_waiting_for_a_locked_database_count_against_the_window(self):
        """Another program holds the write lock: the core acknowledges, but
        nothing can be settled, so the bridge sends no more than ack-window
        rows. Once the lock goes, everything is settled and the rest
        flows."""
        window = 100
        for writer in ("off", "on"):
            with self.subTest(log_writer=writer):
                b = self.bridge(tg={"ack-window": window,
                                    "log-commit-interval": 50 if writer == "on" else 0},
                                db={"lock-timeout": 200})
                b.create_tables()
                rows = {"L%05d" % i: "L%05d-locked" % i for i in range(3000)}
                insert_rows(b, rows)
                lock = sqlite3.connect(b.db_path, timeout=10, isolation_level=None)
                self.addCleanup(lock.close)
                lock.execute("BEGIN IMMEDIATE")
                feeder = b.start_and_connect(self.core)
                self.assertIsNotNone(feeder.recv(5))
                acking = AckingCore(feeder)
                self.assertTrue(wait_until(lambda: acking.total() >= window, 10), tail(b))
                time.sleep(scaled(3.0))
                sent_locked = acking.total()
                self.assertLessEqual(sent_locked, window, "rows sent while none could be "
                                     "settled")
                self.assertEqual(b.insert_count(), len(rows))
                lock.execute("COMMIT")
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 30),
                                "%d rows left\n%s" % (b.insert_count(), tail(b)))
                self.assertEqual(set(acking.seen), set(rows))
                self.assertEqual(max(acking.seen.values()), 1)
                report("locked database, log writer %s: %d rows sent while locked (window %d)"
                       % (writer, sent_locked, window))
                acking.stop()
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)

    def test_a_core_that_answers_nack_2_holds_the_window_and_no_more(self):
        """Every message is refused for now. The deferred rows count against
        the window: the bridge holds ack-window rows, its memory grows by
        less than 20 MB with NACK_ROWS rows in the table, and it warns once
        a second at most, with a count."""
        b = self.bridge(scratch_root=fast_scratch_root(),
                        tg={"ack-window": WINDOW, "limit-per-cycle": 100})
        b.create_tables()
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5))
        # The idle bridge is the base; then the table fills.
        time.sleep(scaled(0.5))
        base_kb = proc_status(b.proc.pid)["rss_kb"]
        c = b.db()
        c.executemany("INSERT INTO %s (receiver, msgdata) VALUES (?, ?)" % INSERT_TABLE,
                      (("+N%06d" % i, "N%06d-%s" % (i, "n" * 120)) for i in range(NACK_ROWS)))
        c.commit()
        c.close()
        seen = collections.Counter()
        stop = threading.Event()

        def refuse():
            while not stop.is_set():
                m = feeder.recv(0.2)
                if m is None:
                    if feeder.closed:
                        return
                    continue
                if m.kind == wire.SMS:
                    seen[m.receiver] += 1
                    feeder.send(wire.Msg(wire.ACK, nack=2, time=m.time, id=m.id))

        t = threading.Thread(target=refuse, daemon=True)
        t.start()
        # Long enough for the window to fill and the warnings to be counted;
        # under a wrapper the bridge is some ten times slower.
        run = 18.0 if WRAPPER else 6.0
        peak_kb = base_kb
        deadline = time.monotonic() + run
        while time.monotonic() < deadline:
            peak_kb = max(peak_kb, proc_status(b.proc.pid)["rss_kb"])
            time.sleep(0.1)
        stop.set()
        t.join(5)
        growth_mb = (peak_kb - base_kb) / 1024
        self.assertGreaterEqual(len(seen), WINDOW, "the window was never filled\n" + tail(b))
        self.assertLessEqual(len(seen), WINDOW, "more rows in hand than the window")
        # Sanitizers and valgrind keep memory of their own.
        if sanitizer_runtime(b.proc.pid) is None and not WRAPPER:
            self.assertLess(growth_mb, 20, "memory grew by %.1f MB" % growth_mb)
        warnings = b.find_lines("WARNING", r"^Core refused (message|\d+ messages) for now")
        self.assertLessEqual(len(warnings), run + 2, "more than one nack-2 line a second")
        counted = sum(int(m.group(1)) if m else 1 for m in
                      (re.match(r"^Core refused (\d+) messages", w) for w in warnings))
        self.assertGreaterEqual(counted, WINDOW, "the warnings do not count the refusals")
        self.assertEqual(b.insert_count(), NACK_ROWS)
        report("nack 2 from the core: %d rows in the table, %d held, memory %d -> %d kB "
               "(+%.1f MB), %d warning lines counting %d refusals in %.0f s"
               % (NACK_ROWS, len(seen), base_kb, peak_kb, growth_mb, len(warnings), counted, run))
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


if __name__ == "__main__":
    unittest.main()
