"""The SQLite store's waits for another program's lock: while another
connection holds the database in an exclusive transaction, SIGINT and
SIGTERM end the bridge within 3 s, in the default and the acknowledged
mode, with the log writer on and off, with the feeder's read and an MO's
log row waiting behind the lock. (The server stores' waits are tested in
server_stores.py.)
"""

import signal
import sqlite3
import time
import unittest

import wire
from core_faults import sanitizer_build
from harness import INSERT_TABLE, BridgeTestCase, scaled

STOP_PROMISE = 3.0
# A sanitizer runtime's own work at exit (and a machine busy with a whole
# test run) comes on top of the bridge's stop.
EXIT_SLACK = 1.0 if sanitizer_build() else 0.0


class LockedDatabase(BridgeTestCase):
    def test_the_stop_comes_within_3_s_while_another_program_holds_the_database(self):
        cases = [
            ("default mode", {}, signal.SIGINT),
            ("default mode, log writer", {"log-commit-interval": 50}, signal.SIGTERM),
            ("acknowledged", {"ack-window": 100}, signal.SIGTERM),
            ("acknowledged, log writer", {"ack-window": 100, "log-commit-interval": 50},
             signal.SIGINT),
        ]
        for name, tg, sig in cases:
            with self.subTest(case=name):
                b, feeder, _ = self.started(tg=tg)
                b.insert(receiver="+4711", msgdata="first")
                got = feeder.recv(5)
                self.assertIsNotNone(got, b.output())
                if "ack-window" in tg:
                    feeder.send(wire.Msg(wire.ACK, nack=0, time=got.time, id=got.id))
                locker = sqlite3.connect(b.db_path, timeout=10, isolation_level=None)
                self.addCleanup(locker.close)
                locker.execute("BEGIN EXCLUSIVE")
                locker.execute("INSERT INTO %s (receiver, msgdata) VALUES ('+4712', 'second')"
                               % INSERT_TABLE)
                # An MO whose log row waits behind the lock, as does the
                # feeder's next read.
                feeder.send(wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO"))
                time.sleep(1.5)
                t0 = time.monotonic()
                b.signal(sig)
                self.assertExitStatus(b, 0, timeout=scaled(10))
                waited = time.monotonic() - t0
                print("SQLite locked, %s: %s to exit %.2f s"
                      % (name, signal.Signals(sig).name, waited), flush=True)
                self.assertLess(waited, scaled(STOP_PROMISE) + EXIT_SLACK, b.output()[-3000:])
                locker.execute("ROLLBACK")


if __name__ == "__main__":
    unittest.main()
