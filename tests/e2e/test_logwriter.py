"""The log table's writes against a database another process holds locked.

With log-commit-interval above 0 one writer thread commits the log rows:
relays go on forwarding while the database is locked, the rows wait in the
writer's queue and go in once the lock is gone, and an MO or DLR that the
core sent on the feeder's connection is acknowledged only after its row is
committed. With the default (0) every row is written by the thread that
carries the message, and a feeder-connection message whose row cannot be
stored is not acknowledged. Besides: SIGINT with rows queued (committed
before the store closes, within its bound, or counted), and SIGKILL with
rows queued (lost, and their messages not acknowledged). A row the
database refuses for good costs that row only, its message acknowledged.
Bytes go into the log table's binary columns whole through the writer too.

The lock is a second connection that holds BEGIN IMMEDIATE; the bridge runs
with a short lock-timeout so that its attempts fail quickly.
"""

import re
import signal
import sqlite3
import threading
import time
import unittest

import test_feeder
import wire
from harness import (AckingCore, BridgeTestCase, fast_scratch_root, insert_rows, scaled, tail,
                     wait_until)

# The bridge's busy time-out in these tests, in ms: every attempt on the
# locked database fails after this long.
LOCK_TIMEOUT_MS = 300
WRITER = {"log-commit-interval": 50}
# The default mode: the key left out (also when E2E_TG_KEYS sets it).
IMMEDIATE = {"log-commit-interval": None}

WRITER_FAILS = re.compile(r"^Log writer could not commit (\d+) rows \((.*)\); keeping them and "
                          r"trying again$")
WRITER_RECOVERS = re.compile(r"^Log writer recovered: (\d+) rows committed after "
                             r"([0-9.]+) s of failures$")
WRITER_STOPS = re.compile(r"^Log writer stops with (\d+) rows not written to the log table$")


def not_stored_line(msg):
    return ("Could not store message %s from the core; not acknowledging it, the core keeps it"
            % msg.id)


class DbLock:
    """The write lock of the bridge's database, held by a connection of
    this process (not the bridge's) from take() until release()."""

    def __init__(self, path):
        self.path = path
        self.conn = None
        self.taken_at = None

    def take(self, mode="IMMEDIATE"):
        self.conn = sqlite3.connect(self.path, timeout=10, isolation_level=None)
        self.conn.execute("BEGIN %s" % mode)
        self.taken_at = time.monotonic()
        return self

    def release(self):
        if self.conn is not None:
            self.conn.execute("ROLLBACK")
            self.conn.close()
            self.conn = None
        return time.monotonic()

    def held(self):
        return 0.0 if self.conn is None else time.monotonic() - self.taken_at


def sms(tag, sms_type=0, **kw):
    """A short message whose log row is recognised by its text `tag`."""
    fields = dict(sender=b"+4711", receiver=b"+4722", msgdata=tag, time=1700000000,
                  sms_type=sms_type, smsc_id=b"smscA")
    fields.update(kw)
    return wire.Msg(wire.SMS, **fields)


def tags(rows):
    return [r["msgdata"] for r in rows]


class LogWriterCase(BridgeTestCase):
    def started_writer(self, tg=WRITER, lock_timeout=LOCK_TIMEOUT_MS):
        b, feeder, _ = self.started(tg=tg, db={"lock-timeout": lock_timeout},
                                    scratch_root=fast_scratch_root())
        return b, feeder

    def lock(self, b):
        lock = DbLock(b.db_path).take()
        self.addCleanup(lock.release)
        return lock

    def assertForwarded(self, src, dst, msg, b):
        """Sends `msg` from `src` and checks `dst` gets it; the time it took."""
        t0 = time.monotonic()
        src.send(msg)
        got = dst.recv(5)
        took = time.monotonic() - t0
        self.assertEqual(got, msg, "relayed message\n" + b.output())
        return took

    def acks_until(self, feeder, deadline):
        """Every message on the feeder's connection until `deadline`."""
        out = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            m = feeder.recv(left)
            if m is None:
                return out
            out.append(m)

    def assertAcks(self, got, sent, b):
        self.assertEqual([(m.kind, m.nack, m.time, m.id) for m in got],
                         [(wire.ACK, 0, s.time, s.id) for s in sent],
                         "acks on the feeder connection\n" + b.output())

    def writer_failures(self, b):
        return [WRITER_FAILS.match(t) for t in b.find_lines("ERROR", WRITER_FAILS.pattern)]

    def rows_by_momt(self, b):
        out = {"MT": [], "MO": [], "DLR": []}
        for r in b.log_rows():
            out[r["momt"]].append(r["msgdata"])
        return out


class WriterDuringALock(LogWriterCase):
    def test_relays_flow_feeder_acks_wait_and_every_row_arrives(self):
        b, feeder = self.started_writer()
        fe, core = self.frontend(b)
        # The writer works before the lock.
        warm = sms("warm", sms_type=2)
        self.assertForwarded(fe, core, warm, b)
        self.assertEqual(tags(b.wait_log_rows("MT", 1)), ["warm"])

        lock_for = scaled(3.0)
        lock = self.lock(b)
        mt = [sms("mt-%d" % i, sms_type=2, receiver="+%d" % i) for i in range(40)]
        mo = [sms("mo-%d" % i, receiver="+%d" % i) for i in range(40)]
        latency = [self.assertForwarded(fe, core, m, b) for m in mt]
        latency += [self.assertForwarded(core, fe, m, b) for m in mo]
        on_feeder = []
        for i in range(5):
            on_feeder.append(sms("fmo-%d" % i, time=1700000100 + i))
            on_feeder.append(sms("fdlr-%d" % i, sms_type=wire.DLR_SMS_TYPE, time=1700000200 + i))
        for m in on_feeder:
            feeder.send(m)
        self.assertTrue(b.wait_find("ERROR", WRITER_FAILS.pattern, lock_for - lock.held()),
                        "no writer failure while locked\n" + b.output())
        # Messages the relays carried on while locked took no lock time.
        self.assertGreater(lock.held(), LOCK_TIMEOUT_MS / 1000.0)
        self.assertLess(max(latency), scaled(LOCK_TIMEOUT_MS / 1000.0 * 0.8),
                        "a relayed message waited for the database")
        early = self.acks_until(feeder, lock.taken_at + lock_for)
        self.assertEqual(early, [], "acks went out while the rows could not be committed")
        self.assertEqual(b.log_rows("MO") + b.log_rows("DLR"), [])

        released = lock.release()
        late = []
        while len(late) < len(on_feeder):
            m = feeder.recv(max(0.0, released + scaled(8.0) - time.monotonic()))
            if m is None:
                break
            late.append(m)
        ack_delay = time.monotonic() - released
        self.assertAcks(late, on_feeder, b)
        self.assertIsNone(feeder.recv(0.5), "more than one ack per message")

        want = {"MT": ["warm"] + tags_of(mt), "MO": tags_of(mo) + tags_of(on_feeder[0::2]),
                "DLR": tags_of(on_feeder[1::2])}
        got = wait_until(lambda: (lambda r: r if all(sorted(r[k]) == sorted(want[k])
                                                      for k in want) else None)(
            self.rows_by_momt(b)), 5) or self.rows_by_momt(b)
        for k in want:
            self.assertEqual(sorted(got[k]), sorted(want[k]), "%s rows after the lock" % k)
        # Relay rows keep their order.
        self.assertEqual(got["MT"], want["MT"])

        fails = self.writer_failures(b)
        self.assertEqual(len(fails), 1, "one failure line per episode\n" + b.output())
        self.assertEqual(fails[0].group(2), "database is locked")
        # Nor does the store repeat its own error line for every attempt:
        # the writer's thread logs the episode's first failure only.
        self.assertEqual(len(thread_errors(b, fails[0].group(0))), 2, b.output())
        self.assertTrue(b.wait_find("INFO", WRITER_RECOVERS.pattern, 2), b.output())
        rec = [WRITER_RECOVERS.match(t) for t in b.find_lines("INFO", WRITER_RECOVERS.pattern)]
        self.assertEqual(len(rec), 1, b.output())
        total = sum(len(v) for v in want.values()) - 1
        self.assertTrue(1 <= int(rec[0].group(1)) <= total, rec[0].group(0))
        self.assertTrue(int(fails[0].group(1)) <= int(rec[0].group(1)), b.output())
        self.assertGreater(float(rec[0].group(2)), lock_for - 1.5, rec[0].group(0))
        print("\nwriter during a %.1f s lock: relay latency max %.1f ms, median %.1f ms over %d "
              "messages; %d feeder acks withheld, all sent %.2f s after the release; %s"
              % (lock_for, max(latency) * 1000, sorted(latency)[len(latency) // 2] * 1000,
                 len(latency), len(on_feeder), ack_delay, rec[0].group(0)))


class ImmediateMode(LogWriterCase):
    def test_feeder_message_whose_row_fails_is_not_acked(self):
        b, feeder = self.started_writer(tg=IMMEDIATE)
        lock = self.lock(b)
        failed = [sms("fmo-locked", time=1700000301),
                  sms("fdlr-locked", sms_type=wire.DLR_SMS_TYPE, time=1700000302)]
        for m in failed:
            t0 = time.monotonic()
            feeder.send(m)
            self.assertLine(b, "ERROR", not_stored_line(m), timeout=3)
            # The row was tried for the whole busy time-out.
            self.assertGreater(time.monotonic() - t0, LOCK_TIMEOUT_MS / 1000.0 * 0.9)
        self.assertIsNone(feeder.recv(0.5), "a message whose row failed was acknowledged")
        lock.release()

        stored = [sms("fmo-after", time=1700000303),
                  sms("fdlr-after", sms_type=wire.DLR_SMS_TYPE, time=1700000304)]
        for m in stored:
            feeder.send(m)
        got = [feeder.recv(5) for _ in stored]
        self.assertAcks(got, stored, b)
        self.assertIsNone(feeder.recv(1.0), "the failed messages are never acknowledged")
        rows = self.rows_by_momt(b)
        self.assertEqual((rows["MO"], rows["DLR"]), (["fmo-after"], ["fdlr-after"]))
        for m in stored:
            self.assertFalse(b.has_line("ERROR", not_stored_line(m)))


class RefusedRows(LogWriterCase):
    """A row the database refuses for good (a trigger that aborts it, as a
    CHECK or a constraint would) is written on an error line, and its
    message acknowledged; the rows around it are stored."""

    def test_a_refused_row_is_logged_and_its_message_acknowledged(self):
        for tg in (WRITER, IMMEDIATE):
            with self.subTest(tg=tg):
                b, feeder = self.started_writer(tg=tg)
                db = sqlite3.connect(b.db_path)
                db.execute("CREATE TRIGGER no_poison BEFORE INSERT ON sms_log WHEN NEW.sender "
                           "= 'poison' BEGIN SELECT RAISE(ABORT, 'poison refused'); END")
                db.commit()
                db.close()
                fe, core = self.frontend(b)
                for m in (sms("mt-poison", sender="poison"), sms("mt-fine")):
                    self.assertForwarded(fe, core, m, b)
                sent = [sms("mo-poison", sender="poison", time=1700000501),
                        sms("mo-fine", time=1700000502)]
                for m in sent:
                    feeder.send(m)
                got = [feeder.recv(5) for _ in sent]
                self.assertAcks(got, sent, b)
                rows = wait_until(lambda: (lambda r: r if len(r["MT"]) + len(r["MO"]) == 2
                                           else None)(self.rows_by_momt(b)), 5)
                self.assertEqual(rows, {"MT": ["mt-fine"], "MO": ["mo-fine"], "DLR": []})
                refused = b.find_lines("ERROR", r"^Log table refused a row for good \(poison "
                                       r"refused\); not writing it: momt=(MT|MO) "
                                       r"sender=\"poison\"")
                self.assertEqual(len(refused), 2, b.output())
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)

    def test_a_row_whose_delete_is_refused_is_sent_once(self):
        # Acknowledged mode: the settlement of the row a trigger keeps in the
        # insert table is refused for good; the row is passed over for the
        # rest of the run, not read and sent again.
        for tg in (WRITER, IMMEDIATE):
            with self.subTest(tg=tg):
                b, feeder = self.started_writer(tg=dict(tg, **{"ack-window": 100}))
                with b.db() as db:
                    db.execute("CREATE TRIGGER keep BEFORE DELETE ON sms_insert WHEN "
                               "OLD.receiver = '+K' BEGIN SELECT RAISE(ABORT, 'kept'); END")
                insert_rows(b, {"A%d" % i: "A%d-x" % i for i in range(10)})
                insert_rows(b, {"K": "K-x"})
                insert_rows(b, {"B%d" % i: "B%d-x" % i for i in range(10)})
                core = AckingCore(feeder)
                self.addCleanup(core.stop)
                self.assertTrue(wait_until(lambda: b.insert_count() == 1, scaled(10)),
                                tail(b))
                # Long enough for several reads of the table after it.
                time.sleep(scaled(3))
                self.assertEqual(core.seen["K"], 1, tail(b))
                self.assertEqual(core.total(), 21, tail(b))
                self.assertEqual(len(b.find_lines("ERROR", r"^Could not delete row with sql_id "
                                                  r"11 from the insert table")), 1, tail(b))
                self.assertEqual(sorted(r["msgdata"] for r in b.log_rows("MT")),
                                 sorted(["A%d-x" % i for i in range(10)] +
                                        ["B%d-x" % i for i in range(10)]))
                core.stop()
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)


class QueuedRows(LogWriterCase):
    """Rows queued behind a lock when the bridge is stopped or killed."""

    def queue_behind_lock(self, b, feeder, n_mt=30, n_mo=10, n_feeder=4):
        """Takes the lock, carries MT and MO through a relay and MO on the
        feeder's connection, and waits until the writer failed on them.
        Returns (lock, {momt: tags}, messages sent on the feeder)."""
        fe, core = self.frontend(b)
        lock = self.lock(b)
        mt = [sms("mt-%d" % i, sms_type=2) for i in range(n_mt)]
        mo = [sms("mo-%d" % i) for i in range(n_mo)]
        on_feeder = [sms("fmo-%d" % i, time=1700000400 + i) for i in range(n_feeder)]
        for m in mt:
            self.assertForwarded(fe, core, m, b)
        for m in mo:
            self.assertForwarded(core, fe, m, b)
        for m in on_feeder:
            feeder.send(m)
        self.assertTrue(b.wait_find("ERROR", WRITER_FAILS.pattern, 3),
                        "no writer failure while locked\n" + b.output())
        self.assertEqual(self.acks_until(feeder, time.monotonic() + 0.3), [])
        want = {"MT": tags_of(mt), "MO": tags_of(mo) + tags_of(on_feeder), "DLR": []}
        return lock, want, on_feeder

    def stop(self, b):
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        return t0

    def test_sigint_commits_what_is_queued_within_the_bound(self):
        # (case, seconds the lock stays after SIGINT: None for released
        # before it)
        cases = [("released before SIGINT", None), ("released 1 s after SIGINT", 1.0)]
        for name, hold in cases:
            with self.subTest(name):
                b, feeder = self.started_writer()
                lock, want, on_feeder = self.queue_behind_lock(b, feeder)
                if hold is None:
                    lock.release()
                t0 = self.stop(b)
                if hold is not None:
                    time.sleep(scaled(hold))
                    lock.release()
                self.assertExitStatus(b, 0, timeout=10)
                took = time.monotonic() - t0
                got = self.rows_by_momt(b)
                for k in want:
                    self.assertEqual(sorted(got[k]), sorted(want[k]), "%s rows\n%s"
                                     % (k, b.output()))
                self.assertEqual(b.find_lines("ERROR", WRITER_STOPS.pattern), [], b.output())
                acks = feeder.wait_closed(2) and [wire.unpack(x) for x in feeder.drained]
                print("\nSIGINT with rows queued, %s: exit after %.2f s, %d rows kept, "
                      "%d of %d feeder acks sent" % (name, took, sum(map(len, got.values())),
                                                     len(acks or []), len(on_feeder)))

    def test_sigint_with_the_lock_past_the_bound_counts_what_is_lost(self):
        b, feeder = self.started_writer()
        lock, want, _ = self.queue_behind_lock(b, feeder)
        t0 = self.stop(b)
        self.assertExitStatus(b, 0, timeout=10)
        took = time.monotonic() - t0
        held = lock.held()
        lock.release()
        lost = [WRITER_STOPS.match(t) for t in b.find_lines("ERROR", WRITER_STOPS.pattern)]
        self.assertEqual(len(lost), 1, b.output())
        got = self.rows_by_momt(b)
        missing = sum(len(set(want[k]) - set(got[k])) for k in want)
        self.assertEqual(int(lost[0].group(1)), missing, b.output())
        self.assertEqual(missing, sum(map(len, want.values())), "rows written under the lock")
        self.assertTrue(feeder.wait_closed(2))
        self.assertEqual(feeder.drained, [], "acks for rows that were never written")
        print("\nSIGINT with the lock held %.1f s: exit after %.2f s; %s"
              % (held, took, lost[0].group(0)))

    # Rows the writer holds at most before producers wait, counting the
    # batch it is retrying.
    FULL = 10000

    def test_sigint_stops_the_writer_in_its_bound_while_locked(self):
        # (case, how the rows are queued). The writer's bound is 3 s; one
        # attempt in progress may add the busy time-out.
        bound = scaled(3.0 + LOCK_TIMEOUT_MS / 1000.0 + 0.7)
        for name in ("retry pause grown to its longest", "producers waiting on a full queue"):
            with self.subTest(name):
                b, feeder = self.started_writer()
                if name.startswith("retry"):
                    lock, want, _ = self.queue_behind_lock(b, feeder)
                    time.sleep(6.0)
                    queued = sum(map(len, want.values()))
                else:
                    queued = self.fill_queue(b)
                    lock = self.locks[-1]
                t0 = self.stop(b)
                rc = b.wait_exit(bound + scaled(2.0))
                took = time.monotonic() - t0
                lock.release()
                if rc is None:
                    rc = b.wait_exit(10)
                    took = time.monotonic() - t0
                    self.assertEqual(rc, 0, b.output())
                    self.fail("the bridge did not stop while the database was locked; it did "
                              "%.1f s after SIGINT, when the lock was released" % took)
                self.assertEqual(rc, 0, b.output())
                lost = [WRITER_STOPS.match(t) for t in
                        b.find_lines("ERROR", WRITER_STOPS.pattern)]
                self.assertEqual(len(lost), 1, b.output())
                present = len(b.log_rows())
                self.assertIn(int(lost[0].group(1)) + present, (queued, queued + 1))
                print("\nSIGINT, %s: exit after %.2f s; %s" % (name, took, lost[0].group(0)))
                self.assertLess(took, bound, "the writer's stop overran its bound")

    def test_sigkill_loses_queued_rows_and_acks_only_what_was_committed(self):
        # Behind the lock nothing is committed: every queued row is lost
        # and no feeder message is acknowledged.
        b, feeder = self.started_writer()
        lock, want, on_feeder = self.queue_behind_lock(b, feeder)
        b.kill()
        lock.release()
        got = self.rows_by_momt(b)
        lost_mt = len(set(want["MT"]) - set(got["MT"]))
        self.assertEqual(sum(map(len, got.values())), 0, got)
        self.assertTrue(feeder.wait_closed(2))
        self.assertEqual(feeder.drained, [], "acks for rows that were never committed")
        print("\nSIGKILL behind the lock: %d of %d relay MT rows lost, %d of %d feeder MO "
              "acks withheld" % (lost_mt, len(want["MT"]), len(on_feeder), len(on_feeder)))

        # Without a lock, a kill in the middle of traffic loses at most the
        # newest rows, and every feeder message acked has its row.
        b, feeder = self.started_writer()
        fe, core = self.frontend(b)
        mt = [sms("burst-%d" % i, sms_type=2) for i in range(3000)]
        fmo = [sms("kmo-%d" % i, time=1700000500 + i) for i in range(200)]
        sender = threading.Thread(target=self.send_quietly, daemon=True, args=(
            fe, b"".join(wire.frame(wire.pack(m)) for m in mt)))
        sender.start()
        feeder.send_raw(b"".join(wire.frame(wire.pack(m)) for m in fmo))
        # Killed half-way through the relay's traffic.
        forwarded = []
        while len(forwarded) < len(mt) // 2:
            m = core.recv(5)
            self.assertIsNotNone(m, b.output())
            forwarded.append(m.msgdata.decode())
        b.kill()
        self.assertEqual(forwarded, tags_of(mt)[:len(forwarded)])
        self.assertTrue(feeder.wait_closed(2))
        acked = [wire.unpack(x) for x in feeder.drained]
        got = self.rows_by_momt(b)
        present = got["MT"]
        self.assertEqual(present, tags_of(mt)[:len(present)],
                         "the rows kept are not the oldest ones, in order")
        lost = len(set(forwarded) - set(present))
        by_id = {m.id: m for m in fmo}
        acked_tags = [by_id[a.id].msgdata.decode() for a in acked]
        self.assertEqual(acked_tags, tags_of(fmo)[:len(acked)], "acks out of order")
        self.assertEqual(sorted(set(acked_tags) - set(got["MO"])), [],
                         "acked messages without their row")
        print("SIGKILL during traffic: %d rows of %d relay MT messages forwarded lost; %d of %d "
              "feeder MO acked, %d MO rows kept" % (lost, len(forwarded), len(acked), len(fmo),
                                                     len(got["MO"])))

    def fill_queue(self, b):
        """Takes the lock and carries MT messages through a relay until the
        relay stops forwarding (its log rows wait); the number forwarded."""
        fe, core = self.frontend(b)
        lock = self.lock(b)
        self.locks.append(lock)
        n = self.FULL + 1000
        data = b"".join(wire.frame(wire.pack(sms("q-%d" % i, sms_type=2))) for i in range(n))
        sender = threading.Thread(target=self.send_quietly, args=(fe, data), daemon=True)
        sender.start()
        forwarded = 0
        while core.recv(1.0) is not None:
            forwarded += 1
        self.assertGreaterEqual(forwarded, self.FULL, b.output())
        self.assertLess(forwarded, n, "the relay went on forwarding with a full queue")
        return forwarded

    @staticmethod
    def send_quietly(peer, data):
        peer.sock.settimeout(60)
        try:
            peer.send_raw(data)
        except OSError:
            pass

    def setUp(self):
        super().setUp()
        self.locks = []


def thread_errors(b, line):
    """The error lines of the thread that logged `line`."""
    rx = re.compile(r"^\S+ \S+ \[\d+\] \[(-?\d+)\] ERROR: (.*)$")
    found = [m.groups() for m in map(rx.match, b.output().splitlines()) if m]
    threads = {t for t, text in found if text == line}
    return [text for t, text in found if t in threads]


def tags_of(msgs):
    return [m.msgdata.decode() for m in msgs]


class BytesThroughTheWriter(test_feeder.BytesStayBytes):
    """Bytes stay bytes with the log writer, in both feeding modes."""

    MODES = [WRITER, dict(WRITER, **{"ack-window": 10})]


if __name__ == "__main__":
    unittest.main()
