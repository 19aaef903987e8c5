"""How soon the feeder finds a row that another program inserts into an
empty insert table: with a short `empty-table-wait` the row reaches the
core well inside the second the feeder used to sleep, in both modes, and
commits to the log table alone make the feeder send nothing."""

import sqlite3
import time
import unittest

import wire
from harness import (INSERT_TABLE, LOG_TABLE, WRAPPER, AckingCore, BridgeTestCase,
                     sanitizer_runtime, scaled, wait_until)

# The bound on one row's way from its commit to the core: a fifth of the
# second the feeder sleeps on an empty table without the key, so that the
# rows of a run all beating it by chance under the old behaviour is about
# as likely as 0.2 ** ROWS (twice that on a sanitizer build).
BOUND = 0.2
ROWS = 6


def bound(bridge):
    """The bound for this bridge's build."""
    return BOUND * (2 if sanitizer_runtime(bridge.proc.pid) else 1)


def insert_outside(bridge, marker):
    """Inserts a row with the text MARKER-wake through a connection of its
    own (as the software around the bridge does) and returns the moment its
    commit returned."""
    c = sqlite3.connect(bridge.db_path, timeout=10)
    try:
        c.execute("INSERT INTO %s (receiver, msgdata) VALUES ('+47', ?)" % INSERT_TABLE,
                  ("%s-wake" % marker,))
        c.commit()
        return time.monotonic()
    finally:
        c.close()


def sms_marker(feeder, timeout):
    """The marker of the next short message on `feeder`, or None."""
    m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, timeout)
    return None if m is None else m.msgdata.split(b"-", 1)[0].decode()


class ShortWait(BridgeTestCase):
    def latencies(self, bridge, receive):
        """Seconds from each row's commit to its arrival at the core
        (`receive(timeout)` returns the next marker the core got), one row
        at a time into an empty table that the feeder has been idle on for
        a moment (a different fraction of its wait each time)."""
        got = []
        for n in range(ROWS):
            time.sleep(0.13 + 0.07 * n)
            committed = insert_outside(bridge, "m%d" % n)
            marker = receive(scaled(5))
            arrived = time.monotonic()
            self.assertEqual(marker, "m%d" % n, "row %d\n%s" % (n, bridge.output()[-3000:]))
            got.append(arrived - committed)
        return got

    def assert_prompt(self, got, bridge):
        if WRAPPER:
            return  # the way is measured, not bounded, under a wrapper
        self.assertLess(max(got), bound(bridge), "seconds from commit to core: %s\n%s"
                        % (["%.3f" % g for g in got], bridge.output()[-3000:]))

    def test_rows_reach_the_core_within_the_short_wait_in_either_mode(self):
        for window in (0, 1000):
            with self.subTest(ack_window=window):
                b, feeder, _ = self.started(tg={"empty-table-wait": 10, "ack-window": window,
                                                "limit-per-cycle": 100})
                if window == 0:
                    got = self.latencies(b, lambda t: sms_marker(feeder, t))
                else:
                    core = AckingCore(feeder)
                    self.addCleanup(core.stop)

                    def receive(t):
                        n = len(got_markers)
                        if not wait_until(lambda: core.total() > n, t, step=0.002):
                            return None
                        with core.lock:
                            got_markers.append(core.order[n])
                        return got_markers[-1]

                    got_markers = []
                    got = self.latencies(b, receive)
                    # Acknowledged rows are deleted: the table is empty again.
                    self.assertTrue(wait_until(lambda: b.insert_count() == 0, scaled(5)),
                                    b.output())
                self.assert_prompt(got, b)
                self.assertEqual(b.stop(), 0, b.output())

    def test_log_rows_alone_send_nothing(self):
        # Commits that add no insert-table row (the log table is in the same
        # file) change what SQLite reports, but the feeder has no row to send.
        b, feeder, _ = self.started(tg={"empty-table-wait": 5})
        c = sqlite3.connect(b.db_path, timeout=10)
        try:
            for n in range(20):
                c.execute("INSERT INTO %s (momt, receiver) VALUES ('MO', ?)" % LOG_TABLE,
                          ("+%d" % n,))
                c.commit()
                time.sleep(0.02)
        finally:
            c.close()
        self.assertIsNone(sms_marker(feeder, 0.5))
        # And the row that follows them still goes out at once.
        committed = insert_outside(b, "last")
        self.assertEqual(sms_marker(feeder, scaled(5)), "last", b.output())
        self.assert_prompt([time.monotonic() - committed], b)


if __name__ == "__main__":
    unittest.main()
