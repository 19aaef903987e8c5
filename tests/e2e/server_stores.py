"""Tests that every store on a database server passes, written once and
mixed into each store's test file: the default feed with MO and DLR
logging; values the database would refuse, which cost only their rows;
SIGINT and the log while the server is gone; the status port's
view of the store (/health and the insert table's depth and age); three
bridges on one insert table, each with its own core: every row reaches
exactly one core, and with one bridge killed (SIGKILL) mid-feed and
restarted no row is lost and every duplicate is a row whose message the
killed bridge's core had read while its row was still in the table; the
bounds on database waits (a lock another session holds, a link that passes
nothing, a stopped server: SIGINT and SIGTERM within 3 s), a claim whose
answer was lost, and one table for inserts and logs refused; the core
dropping the feeder's connection again and again during an acknowledged
feed, which loses no row; the starts that could only idle refused
(missing columns, tables and privileges), at a start and by --check; and
bytes that stay bytes from the insert table to the core and from the core
and the front-ends to the log table.

A store's file mixes them into its BridgeTestCase, which provides
  bridge_for(tg, db)   a Bridge on the store (tg, db: group keys to add)
  connect(bridge)      starts it and returns the core's feeder connection
  count(sql)           the number the statement returns
  run_sql(sql)         runs a statement
  insert_markers(ms)   one insert-table row per marker (+marker, marker-x)
  table_markers()      the markers of the rows in the insert table
  CLAIMED_SQL          counts the insert table's rows under a running claim
  AGE_SQL              sets `time` of every insert-table row to ten minutes ago
  drop_tables()        drops both tables
  SERVER_ADDRESS       (host, port) of the server
  DRIVER               the driver's log prefix ("PGSQL", "MYSQL")
  HEX                  SQL of a text column's UTF-8 bytes in lower-case hex (%s: the column)
  NUL_HEX              that of "ab\0cd" as the store keeps it
  INSERT_TABLE, LOG_TABLE, ROWS
and the pieces that DatabaseWaitsOfTheStore and BytesOfTheStore list.
"""

import collections
import os
import random
import signal
import socket
import threading
import time

import status_client as sc
import wire
from core_faults import (SLOW, check_deliveries, check_one_loss_line_each, cut_the_core_link,
                         sanitizer_build)
from harness import (TABLEGATE, AckingCore, FakeCore, env_int, free_port, report, scaled,
                     wait_until)


def make_tables(test):
    """Both tables as a start on the test's own account makes them (a check
    makes none)."""
    b = test.bridge_for({}, {})
    test.connect(b)
    b.signal(signal.SIGINT)
    test.assertExitStatus(b, 0)


class DefaultFeedOfTheStore:
    def test_default_mode_feeds_logs_and_answers_the_core(self):
        b = self.bridge_for({}, {})
        feeder = self.connect(b)
        t0 = time.time()
        self.insert_markers(["D1", "D2", "D3"])
        got = [feeder.recv(5) for _ in range(3)]
        t1 = time.time()
        self.assertTrue(all(got), b.output())
        self.assertEqual([m.msgdata for m in got], [b"D1-x", b"D2-x", b"D3-x"])
        self.assertTrue(wait_until(lambda: self.count("SELECT count(*) FROM %s WHERE momt = 'MT'"
                                                      % self.LOG_TABLE) == 3, 5), b.output())
        self.assertEqual(self.count("SELECT count(*) FROM %s" % self.INSERT_TABLE), 0)
        # The rows had no time: each MT row carries the time it went out.
        for (logged,) in self.run_sql("SELECT time FROM %s WHERE momt = 'MT'" % self.LOG_TABLE):
            self.assertRegex(logged, r"^\d+$", "an MT row without a time")
            self.assertTrue(int(t0) <= int(logged) <= int(t1), "MT time %s" % logged)
        # A row that cannot be sent is named by its sql_id.
        self.run_sql("INSERT INTO %s (sql_id, receiver, msgdata) VALUES (777001, '+BAD', "
                     "'bad%%zz')" % self.INSERT_TABLE)
        self.assertTrue(b.wait_line("ERROR", "Dropped row: sql_id 777001, receiver <+BAD>"),
                        b.output())
        # An MO and a DLR from the core: logged, then acknowledged.
        mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"Hi & you")
        dlr = wire.Msg(wire.SMS, sender="1234", receiver="+4766", msgdata=b"DELIVRD",
                       sms_type=wire.DLR_SMS_TYPE)
        for m in (mo, dlr):
            feeder.send(m)
            a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK, 5)
            self.assertIsNotNone(a, b.output())
            self.assertEqual(a.id, m.id)
        rows = self.run_sql("SELECT momt, sender, msgdata FROM %s WHERE momt <> 'MT' ORDER BY "
                            "sql_id" % self.LOG_TABLE)
        self.assertEqual(rows, [["MO", "+4766", "Hi+%26+you"], ["DLR", "1234", "DELIVRD"]])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class BadValuesOfTheStore:
    """Values the database would refuse cost only their rows: text that is
    not UTF-8 (Latin-1 from a front-end and from the core), a 300-byte call-back
    URL and a NUL are stored repaired, with a warning; a row the table still
    refuses (a CHECK constraint here) is written on an error line, counted,
    and its message acknowledged; every other row is committed and a load
    that follows is not held up. With the log writer and without it."""

    POISON = "poison"

    def hex_of(self, column, where):
        rows = self.run_sql("SELECT %s FROM %s WHERE %s" % (self.HEX % column, self.LOG_TABLE,
                                                            where))
        return [r[0] for r in rows]

    def test_a_bad_value_costs_only_its_row(self):
        url = b"http://example.com/dlr?" + b"u" * 277
        for tg in ({"ack-window": 100, "log-commit-interval": 50}, {"ack-window": 100}):
            with self.subTest(tg=tg):
                self.drop_tables()
                port = free_port()
                b = self.bridge_for(dict(tg, **{"status-port": port}), {})
                feeder = self.connect(b)
                self.run_sql("ALTER TABLE %s ADD CONSTRAINT no_poison CHECK (sender <> '%s')"
                             % (self.LOG_TABLE, self.POISON))
                # MT from a front-end.
                fe, core_side = self.frontend(b)
                mts = [wire.Msg(wire.SMS, sender=b"Caf\xe9", receiver="+4701", msgdata=b"a"),
                       wire.Msg(wire.SMS, sender="+4711", receiver="+4702", msgdata=b"b",
                                dlr_url=url),
                       wire.Msg(wire.SMS, sender="+4711", receiver="+4703", msgdata=b"c",
                                service=b"ab\0cd"),
                       wire.Msg(wire.SMS, sender=self.POISON, receiver="+4704", msgdata=b"d"),
                       wire.Msg(wire.SMS, sender="+4711", receiver="+4705", msgdata=b"e")]
                for m in mts:
                    fe.send(m)
                    self.assertEqual(core_side.recv(5), m, b.output()[-3000:])
                # A load behind them, with a settlement whose MT row is refused.
                markers = ["B%04d" % i for i in range(300)]
                self.run_sql("INSERT INTO %s (sender, receiver, msgdata) VALUES ('%s', '+P0', "
                             "'P0-x')" % (self.INSERT_TABLE, self.POISON))
                self.insert_markers(markers)
                core = AckingCore(feeder)
                self.addCleanup(core.stop)
                self.assertTrue(wait_until(lambda: self.count(
                    "SELECT count(*) FROM %s" % self.INSERT_TABLE) == 0, scaled(30), 0.1),
                    "rows left in the insert table\n" + b.output()[-3000:])
                mt_rows = "SELECT count(*) FROM %s WHERE momt = 'MT'" % self.LOG_TABLE
                self.assertTrue(wait_until(lambda: self.count(mt_rows) == len(markers) + 4,
                                           scaled(10), 0.1),
                                "%d MT rows\n%s" % (self.count(mt_rows), b.output()[-3000:]))
                self.assertEqual(set(core.seen), set(markers) | {"P0"})
                core.stop()
                # MO from the core, each acknowledged once stored or refused.
                mos = [wire.Msg(wire.SMS, sender=b"Caf\xe9", receiver="1234", msgdata=b"MO1"),
                       wire.Msg(wire.SMS, sender=self.POISON, receiver="1234", msgdata=b"MO2"),
                       wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO3")]
                for m in mos:
                    feeder.send(m)
                    a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK, scaled(5))
                    self.assertIsNotNone(a, "no ack for %r\n%s" % (m, b.output()[-3000:]))
                    self.assertEqual(a.id, m.id)
                self.assertEqual(self.count("SELECT count(*) FROM %s WHERE momt = 'MO'"
                                            % self.LOG_TABLE), 2)
                self.assertEqual(self.count("SELECT count(*) FROM %s WHERE sender = '%s'"
                                            % (self.LOG_TABLE, self.POISON)), 0)
                # Stored repaired: U+FFFD for the Latin-1 byte, the URL whole.
                cafe = "436166efbfbd"
                self.assertEqual(self.hex_of("sender", "receiver = '+4701'"), [cafe])
                self.assertEqual(self.hex_of("sender", "msgdata = 'MO1'"), [cafe])
                self.assertEqual(self.count("SELECT length(dlr_url) FROM %s WHERE receiver = "
                                            "'+4702'" % self.LOG_TABLE), len(url))
                self.assertEqual(self.hex_of("service", "receiver = '+4703'"), [self.NUL_HEX])
                self.assertEqual(len(b.find_lines("WARNING", r"^Log row (MO|MT): sender: 1 "
                                                  r"ill-formed UTF-8 sequences")), 2,
                                 b.output()[-3000:])
                # The refused rows: in full on one line each, counted.
                refused = b.find_lines("ERROR", r"^Log table refused a row for good \(.*\); "
                                       r"not writing it: .*sender=\"poison\"")
                self.assertEqual(len(refused), 3, b.output()[-3000:])
                self.assertTrue(any(r"sql_id=" in line and "receiver=\"+P0\"" in line
                                    for line in refused), refused)
                self.assertEqual(sc.value(sc.scrape(port), "tablegate_log_rows_refused_total"), 3)
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
                self.assertFalse(b.find_lines("ERROR", r"rows not written"), b.output()[-3000:])


class BytesOfTheStore:
    """Bytes stay bytes: a udhdata value the database holds as bytes (0x00
    and 0x2B among them) reaches the core whole, as does text whose %00 is
    decoded into a NUL; the log table's binary udhdata gets the raw bytes
    and its text msgdata the URL-encoded text, for the MT copy of a fed
    row, MO on the feeder's connection, a DLR through a relay and an MT
    from a front-end. In the default mode, the acknowledged mode and with
    the log writer.

    The store's test case adds
      BYTES_HEX       SQL of a binary column's bytes in lower-case hex (%s:
                      the column)
      BYTES_LITERAL   SQL of the bytes whose hex is %s
    or overrides insert_values(), log_values() and empty_insert_table()."""

    MODES = [{}, {"ack-window": 10}, {"log-commit-interval": 50}]
    UDH = b"\x05\x00\x03\x2b\x02\x01"
    # (marker, the insert-table row's udhdata and msgdata: bytes for a binary
    # value, str for text; what the core gets; what the MT log row keeps)
    ROWS = [
        ("binary UDH", UDH, "B1", UDH, b"B1", UDH, "B1"),
        # Bytes that look URL-encoded are bytes all the same.
        ("binary UDH of % and +, text with %00", b"%2B\x00+", "T1+ab%00cd", b"%2B\x00+",
         b"T1 ab\x00cd", b"%2B\x00+", "T1+ab%00cd"),
    ]

    def insert_values(self, b, receiver, udhdata, msgdata):
        def literal(v):
            return self.BYTES_LITERAL % v.hex() if isinstance(v, bytes) else "'%s'" % v
        self.run_sql("INSERT INTO %s (receiver, udhdata, msgdata) VALUES ('%s', %s, %s)"
                     % (self.INSERT_TABLE, receiver, literal(udhdata), literal(msgdata)))

    def empty_insert_table(self):
        self.drop_tables()

    def log_values(self, b, momt, receiver):
        """(udhdata as bytes, msgdata) of the log rows of `momt` to `receiver`."""
        rows = self.run_sql("SELECT %s, msgdata FROM %s WHERE momt = '%s' AND receiver = '%s'"
                            % (self.BYTES_HEX % "udhdata", self.LOG_TABLE, momt, receiver))
        return [(bytes.fromhex(r[0]), r[1]) for r in rows]

    def wait_log(self, b, momt, receiver):
        got = wait_until(lambda: self.log_values(b, momt, receiver), scaled(5))
        self.assertTrue(got, "no %s log row to %s\n%s" % (momt, receiver, b.output()[-3000:]))
        return got

    def each_mode(self, check):
        for n, tg in enumerate(self.MODES):
            with self.subTest(tg=tg):
                self.empty_insert_table()
                b = self.bridge_for(tg, {})
                try:
                    feeder = self.connect(b)
                    check(b, feeder, "+%d" % n)
                    b.signal(signal.SIGINT)
                    self.assertExitStatus(b, 0)
                finally:
                    # A failed mode leaves no bridge to feed the next one's rows.
                    b.kill()

    def test_insert_table_bytes_reach_the_core_and_the_log_whole(self):
        def check(b, feeder, prefix):
            for i, (what, udh, text, *_rest) in enumerate(self.ROWS):
                self.insert_values(b, "%s%d" % (prefix, i), udh, text)
            for i, (what, _udh, _text, core_udh, core_text, log_udh, log_text) in \
                    enumerate(self.ROWS):
                m, _ = feeder.recv_where(lambda x: x.kind == wire.SMS, scaled(5))
                self.assertIsNotNone(m, "%s: nothing reached the core\n%s"
                                     % (what, b.output()[-3000:]))
                self.assertEqual((m.receiver, m.udhdata, m.msgdata),
                                 (("%s%d" % (prefix, i)).encode(), core_udh, core_text), what)
                feeder.send(wire.Msg(wire.ACK, nack=0, time=m.time, id=m.id))
                self.assertEqual(self.wait_log(b, "MT", "%s%d" % (prefix, i)),
                                 [(log_udh, log_text)], what)
        self.each_mode(check)

    def test_bytes_from_the_core_and_a_front_end_reach_the_log_whole(self):
        def check(b, feeder, prefix):
            # On the feeder's connection, acknowledged.
            mo = wire.Msg(wire.SMS, sender="+4766", receiver=prefix + "mo",
                          udhdata=b"\x00\x2b\x05", msgdata=b"mo\x00+")
            feeder.send(mo)
            a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK, scaled(5))
            self.assertIsNotNone(a, b.output()[-3000:])
            # Through a relay: a DLR from the core, an MT from the front-end.
            fe, core_side = self.frontend(b)
            dlr = wire.Msg(wire.SMS, sender="+4766", receiver=prefix + "dlr",
                           udhdata=b"\x2b\x00", msgdata=b"id:1 %00", sms_type=wire.DLR_SMS_TYPE)
            core_side.send(dlr)
            self.assertEqual(fe.recv(scaled(5)), dlr, b.output()[-3000:])
            mt = wire.Msg(wire.SMS, sender="+4711", receiver=prefix + "fe",
                          udhdata=b"\x00\x00\x2b", msgdata=b"fe\x00")
            fe.send(mt)
            self.assertEqual(core_side.recv(scaled(5)), mt, b.output()[-3000:])
            for momt, receiver, logged in (("MO", "mo", (b"\x00\x2b\x05", "mo%00%2B")),
                                           ("DLR", "dlr", (b"\x2b\x00", "id%3A1+%2500")),
                                           ("MT", "fe", (b"\x00\x00\x2b", "fe%00"))):
                self.assertEqual(self.wait_log(b, momt, prefix + receiver), [logged], momt)
        self.each_mode(check)


class ServerProxy:
    """A TCP forwarder on 127.0.0.1 to `address` (host, port); close() ends
    every forwarded connection and stops listening, as a server that went
    away. freeze() stops forwarding and reading in both directions, as a
    link that drops every packet. cut_after(patterns) ends the connection
    whose client sends the byte strings `patterns` in that order, right
    after the last has gone to the server, once."""

    def __init__(self, address):
        self.address = address
        self.frozen = False
        self.cut_patterns = None
        self.cuts = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.socks = []
        self.closed = False
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.closed:
                    client.close()
                    return
                server = socket.create_connection(self.address)
                self.socks += [client, server]
            for a, b, up in ((client, server, True), (server, client, False)):
                threading.Thread(target=self._pump, args=(a, b, up), daemon=True).start()

    def freeze(self):
        self.frozen = True

    def cut_after(self, patterns):
        with self.lock:
            self.cut_patterns = list(patterns)

    def _cut_now(self, data, state):
        """Whether `data` from a client completes the patterns; `state` holds
        the connection's progress through them."""
        with self.lock:
            if not self.cut_patterns:
                return False
            if state.get("armed") is not self.cut_patterns:
                state.update(armed=self.cut_patterns, next=0)
            while state["next"] < len(self.cut_patterns) and \
                    self.cut_patterns[state["next"]] in data:
                state["next"] += 1
            if state["next"] < len(self.cut_patterns):
                return False
            self.cut_patterns = None
            self.cuts += 1
            return True

    def _pump(self, src, dst, upstream):
        state = {}
        try:
            while True:
                while self.frozen:
                    time.sleep(0.05)
                data = src.recv(65536)
                if not data:
                    break
                if self.frozen:
                    continue
                dst.sendall(data)
                if upstream and self._cut_now(data, state):
                    break
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        with self.lock:
            self.closed = True
            # shutdown() ends the listening at once (close() alone leaves
            # the socket listening while the accepting thread waits in it).
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            for s in self.socks:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


class ServerGoneOfTheStore:
    def test_sigint_ends_the_program_soon_while_the_server_is_gone(self):
        # The bridge reaches the server through a proxy that then goes away:
        # its connections end and new ones are refused. The feeder and the
        # core's MO wait for the database; SIGINT still ends the program
        # within its promise.
        for mode in ({}, {"ack-window": 100}):
            with self.subTest(mode=mode):
                proxy = ServerProxy(self.SERVER_ADDRESS)
                self.addCleanup(proxy.close)
                self.drop_tables()
                b = self.bridge_for(mode, {"host": "127.0.0.1", "port": proxy.port})
                feeder = self.connect(b)
                self.insert_markers(["G1"])
                got = feeder.recv(5)
                self.assertIsNotNone(got, b.output())
                if mode:
                    feeder.send(wire.Msg(wire.ACK, nack=0, time=got.time, id=got.id))
                    self.assertTrue(wait_until(lambda: self.count(
                        "SELECT count(*) FROM %s" % self.INSERT_TABLE) == 0, 5))
                proxy.close()
                feeder.send(wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO"))
                # Once the pool has found every connection gone, its
                # threads wait in its attempts to reconnect.
                failed = r"^%s: could not connect to the database" % self.DRIVER
                self.assertTrue(b.wait_find("ERROR", failed, timeout=scaled(10)),
                                b.output()[-3000:])
                # Ten attempts a second: one error line, the repeats at debug level.
                self.assertTrue(wait_until(lambda: len(b.find_lines("DEBUG", failed)) >= 5,
                                           scaled(5)), b.output()[-3000:])
                self.assertEqual(len(b.find_lines("ERROR", failed)), 1, b.output()[-3000:])
                t0 = time.monotonic()
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0, timeout=scaled(5))
                waited = time.monotonic() - t0
                print("server gone, %s: SIGINT to exit %.2f s" % (mode or "default mode", waited),
                      flush=True)
                self.assertLess(waited, scaled(3.0), b.output()[-3000:])


class StatusOfTheStore:
    def test_health_and_the_depth_of_the_insert_table(self):
        port = free_port()
        b = self.bridge_for({"ack-window": 2, "status-port": port}, {})
        feeder = b.start_and_connect(self.core, timeout=15)
        self.assertIsNotNone(feeder.recv(5), b.output())
        self.insert_markers(["S1", "S2", "S3", "S4", "S5"])
        self.run_sql(self.AGE_SQL)
        # Two rows in flight and unanswered: all five are still in the table.
        self.assertIsNotNone(feeder.recv(5), b.output())

        def depth():
            s = sc.scrape(port)
            rows = s.get(("tablegate_insert_table_rows", frozenset()))
            return s if rows == 5 else None
        s = wait_until(depth, scaled(15), 0.2)
        self.assertIsNotNone(s, b.output()[-3000:])
        self.assertGreaterEqual(sc.value(s, "tablegate_insert_table_oldest_row_age_seconds"), 590)
        status, _, body = sc.get(port, "/health")
        self.assertEqual((status, body), (200, '{"status":"ok"}\n'))
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)


class ThreeBridgesOnOneTable:
    """Three bridges on one insert table, each with its own core."""

    TG = {"ack-window": 1000, "limit-per-cycle": 100, "log-commit-interval": 50}
    # Short claims, so that the killed bridge's rows come back soon, but
    # long enough for a sanitizer build's renewals on a busy machine; under
    # a wrapper they stretch with the other waits, or renewals of a slowed
    # bridge would come too late.
    DB = {"claim-timeout": max(6, round(scaled(3)))}

    def start_bridges(self):
        cores, bridges, acking = [], [], []
        for i in range(3):
            core = self.core if i == 0 else self._extra_core()
            b = self.bridge_for(dict(self.TG, **{"corehub-port": core.port}), self.DB)
            feeder = b.start_and_connect(core, timeout=15)
            self.assertIsNotNone(feeder.recv(5), "no identify\n" + b.output())
            cores.append(core)
            bridges.append(b)
            acking.append(AckingCore(feeder))
            self.addCleanup(acking[-1].stop)
        return cores, bridges, acking

    def _extra_core(self):
        core = FakeCore()
        self.addCleanup(core.close)
        return core

    def wait_empty(self, bridges, timeout=120):
        ok = wait_until(lambda: self.count("SELECT count(*) FROM %s" % self.INSERT_TABLE) == 0,
                        timeout, 0.2)
        self.assertTrue(ok, "rows left in the table\n" + "\n".join(
            b.output()[-2000:] for b in bridges))

    def check_log(self, markers):
        """Exactly one MT log row per row, whatever was sent twice."""
        log = self.LOG_TABLE
        self.assertTrue(wait_until(lambda: self.count("SELECT count(*) FROM %s" % log)
                                   >= len(markers), 10))
        self.assertEqual(self.count("SELECT count(*) FROM %s WHERE momt = 'MT'" % log),
                         len(markers))
        self.assertEqual(self.count("SELECT count(DISTINCT receiver) FROM %s" % log),
                         len(markers))

    def test_every_row_reaches_exactly_one_core(self):
        markers = ["T%06d" % i for i in range(self.ROWS)]
        cores, bridges, acking = self.start_bridges()
        t0 = time.monotonic()
        self.insert_markers(markers)
        self.wait_empty(bridges)
        elapsed = time.monotonic() - t0
        seen = collections.Counter()
        for a in acking:
            seen.update(a.seen)
        per_core = [a.total() for a in acking]
        print("three bridges: %d rows in %.1f s (%.0f rows/s), per core %s"
              % (self.ROWS, elapsed, self.ROWS / elapsed, per_core), flush=True)
        self.assertEqual(set(seen), set(markers), "rows lost")
        self.assertEqual([m for m, n in seen.items() if n > 1], [], "rows sent twice")
        for n in per_core:
            self.assertGreater(n, self.ROWS // 20, "a bridge got almost nothing: %s" % per_core)
        self.check_log(markers)
        for b in bridges:
            b.signal(signal.SIGINT)
            self.assertExitStatus(b, 0)

    def test_a_bridge_killed_mid_feed_loses_nothing_and_its_duplicates_are_explained(self):
        markers = ["K%06d" % i for i in range(self.ROWS)]
        cores, bridges, acking = self.start_bridges()
        self.insert_markers(markers)
        self.assertTrue(wait_until(lambda: acking[0].total() >= self.ROWS // 6, 60, 0.01),
                        bridges[0].output()[-2000:])
        bridges[0].kill()
        killed_at = time.monotonic()
        # The rows still in the table when the bridge died: among them, the
        # ones whose messages its core read are the only possible duplicates.
        left_at_kill = self.table_markers()
        claimed = self.count(self.CLAIMED_SQL)
        self.assertTrue(acking[0].peer.wait_closed(5))
        acking[0].stop()
        seen_by_killed = set(acking[0].seen)

        # Restarted, it gets a new connection from its core.
        b0 = bridges[0]
        feeder = b0.start_and_connect(cores[0], timeout=15)
        self.assertIsNotNone(feeder.recv(5))
        acking.append(AckingCore(feeder))
        self.addCleanup(acking[-1].stop)
        self.wait_empty(bridges)
        empty_after = time.monotonic() - killed_at

        seen = collections.Counter()
        for a in acking:
            seen.update(a.seen)
        dups = {m for m, n in seen.items() if n > 1}
        expected = seen_by_killed & left_at_kill
        print("kill -9: %d rows in the table at the kill (%d claimed), the killed bridge's core "
              "had read %d rows, %d of them still in the table: %d duplicates; table empty "
              "%.1f s after the kill"
              % (len(left_at_kill), claimed, len(seen_by_killed), len(expected), len(dups),
                 empty_after), flush=True)
        self.assertEqual(set(seen), set(markers), "rows lost")
        # The killed bridge's claims ran out after claim-timeout, not later.
        self.assertLess(empty_after, self.DB["claim-timeout"] + scaled(15))
        self.assertEqual(max(seen.values()), 2 if dups else 1)
        self.assertEqual(dups, expected, "duplicates other than rows read by the killed "
                         "bridge's core while still in the table")
        # Within one run no bridge sent a row twice.
        for a in acking:
            self.assertEqual([m for m, n in a.seen.items() if n > 1], [])
        self.check_log(markers)
        for b in bridges:
            b.signal(signal.SIGINT)
            self.assertExitStatus(b, 0)



class DatabaseWaitsOfTheStore:
    """Every database wait has an end: a lock another session holds costs a
    statement its bound, with a line naming it, and neither a held lock, a
    link that passes nothing nor a stopped server holds SIGINT or SIGTERM
    for more than 3 s. A claim whose answer was lost is sent soon. One
    table for inserts and logs is refused.

    The store's test case adds
      hold_table_lock()   another session locks the insert table (released
                          at clean-up)
      server_pids()       the server's processes, for SIGSTOP
      CLAIM_PATTERNS      what a claim statement sends, in order
      case_folds()        whether the server folds the case of table names
      drop_named_table(n) drops the table named n (quoted as the bridge does)
    """

    TG = {"ack-window": 100, "log-commit-interval": 50}
    STOP_PROMISE = 3.0
    # A sanitizer runtime's own work at exit (and a machine busy with a
    # whole test run) comes on top of the bridge's stop.
    EXIT_SLACK = 1.0 if sanitizer_build() else 0.0

    def feeding(self, db=None, tg=None):
        b = self.bridge_for(dict(self.TG, **(tg or {})), db or {})
        feeder = self.connect(b)
        core = AckingCore(feeder)
        self.addCleanup(core.stop)
        self.insert_markers(["W1"])
        self.assertTrue(wait_until(lambda: "W1" in core.seen, scaled(5)), b.output()[-3000:])
        # Settled: no change of the insert table is left to wait behind a
        # lock taken next.
        self.assertTrue(wait_until(lambda: self.count("SELECT count(*) FROM %s"
                                                      % self.INSERT_TABLE) == 0, scaled(5)),
                        b.output()[-3000:])
        # The test reads the core's connection from here on.
        core.stop()
        return b, feeder

    def assertStopsSoon(self, b, sig, state):
        t0 = time.monotonic()
        b.signal(sig)
        self.assertExitStatus(b, 0, timeout=scaled(10))
        waited = time.monotonic() - t0
        print("%s, %s: %s to exit %.2f s" % (self.DRIVER, state, signal.Signals(sig).name,
                                             waited), flush=True)
        self.assertLess(waited, scaled(self.STOP_PROMISE) + self.EXIT_SLACK, b.output()[-3000:])

    def test_a_held_table_lock_ends_a_wait_with_a_line_and_does_not_hold_the_stop(self):
        b, feeder = self.feeding()
        self.hold_table_lock()
        # The feeder's claim waits behind the lock for its bound, fails with
        # a line naming it, and tries again.
        gave_up = (r"^%s: `.*' on table .%s. gave up after \d+\.\d s: "
                   % (self.DRIVER, self.INSERT_TABLE))
        self.assertTrue(b.wait_find("ERROR", gave_up, timeout=scaled(10)), b.output()[-3000:])
        # An MO is logged meanwhile: the log table is not locked.
        mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO under a lock")
        feeder.send(mo)
        a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK and x.id == mo.id, 5)
        self.assertIsNotNone(a, b.output()[-3000:])
        # The next attempt waits behind the lock when the signal comes.
        time.sleep(1.5)
        self.assertStopsSoon(b, signal.SIGINT, "insert table locked")

    def test_a_link_that_passes_nothing_does_not_hold_the_stop(self):
        proxy = ServerProxy(self.SERVER_ADDRESS)
        self.addCleanup(proxy.close)
        b, feeder = self.feeding(db={"host": "127.0.0.1", "port": proxy.port})
        proxy.freeze()
        # The writer's commit and the feeder's claim wait for answers that
        # never come.
        feeder.send(wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO"))
        self.insert_markers(["W2"])
        time.sleep(1.5)
        self.assertStopsSoon(b, signal.SIGTERM, "link passing nothing")

    def test_a_stopped_server_does_not_hold_the_stop(self):
        b, feeder = self.feeding()
        pids = self.server_pids()
        self.assertTrue(pids)

        def resume():
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        self.addCleanup(resume)
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
        feeder.send(wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO"))
        time.sleep(1.5)
        self.assertStopsSoon(b, signal.SIGINT, "server stopped")
        resume()

    def test_a_claim_whose_answer_is_lost_is_sent_within_10_s(self):
        proxy = ServerProxy(self.SERVER_ADDRESS)
        self.addCleanup(proxy.close)
        b = self.bridge_for({"ack-window": 100, "limit-per-cycle": 10},
                            {"host": "127.0.0.1", "port": proxy.port})
        # The tables first, then the rows, then the bridge, whose first
        # claim takes 10 of them and loses its answer.
        make_tables(self)
        markers = ["A%02d" % i for i in range(30)]
        self.insert_markers(markers)
        proxy.cut_after(self.CLAIM_PATTERNS)
        feeder = self.connect(b)
        core = AckingCore(feeder)
        self.addCleanup(core.stop)
        t0 = time.monotonic()
        sent = wait_until(lambda: set(core.seen) == set(markers), scaled(10), 0.1)
        print("%s, lost claim answer: %d of %d rows sent after %.1f s"
              % (self.DRIVER, len(core.seen), len(markers), time.monotonic() - t0), flush=True)
        self.assertEqual(proxy.cuts, 1, "no claim statement was cut\n" + b.output()[-3000:])
        self.assertTrue(sent, "not sent: %s\n%s" % (sorted(set(markers) - set(core.seen)),
                                                     b.output()[-3000:]))
        self.assertEqual([m for m, n in core.seen.items() if n > 1], [])
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)

    def test_one_table_for_inserts_and_logs_is_refused(self):
        same = ("'sql-insert-table' and 'sql-log-table' in group 'tablegate' name the same "
                "table '%s': the bridge would send its own log rows")
        b = self.bridge_for({"sql-log-table": self.INSERT_TABLE}, {})
        b.start()
        self.assertExitStatus(b, 1)
        self.assertTrue(b.has_line("PANIC", same % self.INSERT_TABLE), b.output())
        # Names that differ only in case: one table where the server folds
        # them, two where it does not.
        upper = self.INSERT_TABLE.upper()
        self.addCleanup(self.drop_named_table, upper)
        b = self.bridge_for({"sql-log-table": upper}, {})
        b.start(argv=[TABLEGATE, "-t", b.conf_path])
        folds = self.case_folds()
        self.assertExitStatus(b, 1 if folds else 0)
        self.assertEqual(b.has_line("PANIC", same % self.INSERT_TABLE), folds, b.output())


class BadStartsOfTheStore:
    """Start-up refuses a bridge that could only idle, with one panic line
    naming the table and the column or privilege, and --check gives the
    same verdict (exit 1, the same line) and changes no table: a missing
    column, a missing table the account may not create, a missing privilege
    on an existing table, claim columns the account may not add. Where the
    tables exist, an account with no more than the rows' privileges starts
    with no error line and feeds; --check says what a start would create or
    add and makes nothing.

    The store's test case provides, besides BridgeTestCase's pieces,
      admin_sql(sql)          runs statements as the server's administrator
      make_account(grants)    (re)creates the test account: grants has
                              "create" (may create tables) and "insert",
                              "log" (privileges on that table, or None);
                              returns (db keys for bridge_for, the account
                              as the bridge names it)
      LAYOUT_SQL              the (table, column) rows of both tables
    """

    NO_CLAIMS = "ALTER TABLE %s DROP COLUMN tablegate_claim, DROP COLUMN tablegate_claim_until"
    ROWS_ONLY = {"create": False, "insert": "SELECT, UPDATE, DELETE", "log": "INSERT"}

    def make_tables(self):
        make_tables(self)

    def cases(self):
        i, lg = self.INSERT_TABLE, self.LOG_TABLE
        s = self.DRIVER_NAME
        # (case, tables made, statements run on them, account grants or None
        # for the test's own, the panic line or its start (ending in "("))
        return [
            ("a column missing in the insert table", True,
             ["ALTER TABLE %s DROP COLUMN meta_data" % i, self.NO_CLAIMS % i], None,
             "TABLEGATE: %s: insert table '%s' has no column 'meta_data'" % (s, i)),
            ("a column missing in the log table", True,
             ["ALTER TABLE %s DROP COLUMN receiver" % lg], None,
             "TABLEGATE: %s: log table '%s' has no column 'receiver'" % (s, lg)),
            ("no tables and no right to create them", False, [], self.ROWS_ONLY,
             "TABLEGATE: %s: insert table '%s' does not exist and the account {account} may not "
             "create it (" % (s, i)),
            ("no DELETE on the insert table", True, [],
             dict(self.ROWS_ONLY, insert="SELECT, UPDATE"),
             "TABLEGATE: %s: the account {account} has no DELETE privilege on insert table '%s'"
             % (s, i)),
            ("no INSERT on the log table", True, [], dict(self.ROWS_ONLY, log="SELECT"),
             "TABLEGATE: %s: the account {account} has no INSERT privilege on log table '%s'"
             % (s, lg)),
            ("claim columns missing and no right to add them", True, [self.NO_CLAIMS % i],
             self.ROWS_ONLY,
             "TABLEGATE: %s: insert table '%s' has no claim columns (tablegate_claim, "
             "tablegate_claim_until) and the account {account} may not add them (" % (s, i)),
        ] + self.EXTRA_BAD_STARTS

    EXTRA_BAD_STARTS = []

    def panics_with(self, b, line):
        """The one panic line of `b` (exactly `line`, or starting with it when
        it ends in "(")."""
        panics = [t for lv, t in b.lines() if lv == "PANIC"]
        self.assertEqual(len(panics), 1, b.output()[-3000:])
        if line.endswith("("):
            self.assertTrue(panics[0].startswith(line), "%r\n%s" % (line, b.output()[-3000:]))
        else:
            self.assertEqual(panics[0], line, b.output()[-3000:])
        return panics[0]

    def test_a_start_that_could_only_idle_is_refused_and_the_check_says_the_same(self):
        for case, tables, statements, grants, line in self.cases():
            with self.subTest(case=case):
                self.drop_tables()
                if tables:
                    self.make_tables()
                for sql in statements:
                    self.admin_sql(sql)
                db, account = ({}, None) if grants is None else self.make_account(grants)
                line = line.replace("{account}", account or "")
                layout = self.run_sql(self.LAYOUT_SQL)
                b = self.bridge_for({"ack-window": 100}, db)
                b.start(argv=[TABLEGATE, "--check", b.conf_path])
                self.assertExitStatus(b, 1)
                checked = self.panics_with(b, line)
                self.assertEqual(self.run_sql(self.LAYOUT_SQL), layout, "--check changed a table")
                b.start()
                self.assertExitStatus(b, 1)
                self.assertEqual(self.panics_with(b, line), checked)
                self.assertEqual(error_lines(b), [], b.output()[-3000:])

    def test_an_account_with_only_the_rows_privileges_starts_clean_and_feeds(self):
        self.make_tables()
        db, _ = self.make_account(self.ROWS_ONLY)
        for tg in ({}, {"ack-window": 100}):
            with self.subTest(tg=tg):
                b = self.bridge_for(tg, db)
                feeder = self.connect(b)
                self.insert_markers(["R1", "R2"])
                if tg:
                    core = AckingCore(feeder)
                    self.addCleanup(core.stop)
                    self.assertTrue(wait_until(lambda: len(core.seen) == 2, 10), b.output())
                else:
                    got = [feeder.recv(5) for _ in range(2)]
                    self.assertEqual([m.msgdata for m in got if m], [b"R1-x", b"R2-x"],
                                     b.output())
                self.assertTrue(wait_until(lambda: self.count(
                    "SELECT count(*) FROM %s WHERE momt = 'MT'" % self.LOG_TABLE) == 2, 10),
                    b.output())
                self.run_sql("DELETE FROM %s" % self.LOG_TABLE)
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
                self.assertEqual(error_lines(b), [], b.output()[-3000:])

    def test_the_check_says_what_a_start_would_make_and_makes_nothing(self):
        s, i, lg = self.DRIVER_NAME, self.INSERT_TABLE, self.LOG_TABLE
        b = self.bridge_for({}, {})
        b.start(argv=[TABLEGATE, "--check", b.conf_path])
        self.assertExitStatus(b, 0)
        self.assertIn("configuration ok", b.output())
        for kind, name in (("insert", i), ("log", lg)):
            self.assertTrue(b.has_line("INFO", "TABLEGATE: %s: %s table '%s' does not exist; a "
                                       "start creates it" % (s, kind, name)), b.output())
        self.assertEqual(self.run_sql(self.LAYOUT_SQL), [])
        self.make_tables()
        self.admin_sql(self.NO_CLAIMS % i)
        layout = self.run_sql(self.LAYOUT_SQL)
        b.start(argv=[TABLEGATE, "--check", b.conf_path])
        self.assertExitStatus(b, 0)
        self.assertTrue(b.has_line("INFO", "TABLEGATE: %s: insert table '%s' has no claim "
                                   "columns (tablegate_claim, tablegate_claim_until); a start "
                                   "adds them" % (s, i)), b.output())
        self.assertEqual(self.run_sql(self.LAYOUT_SQL), layout)
        self.assertEqual(error_lines(b), [], b.output())
        # The start adds them.
        self.make_tables()
        columns = [r[1] for r in self.run_sql(self.LAYOUT_SQL) if r[0] == i]
        self.assertIn("tablegate_claim_until", columns)


def error_lines(b):
    """The error lines of `b` but the one its SIGINT gives."""
    return [t for lv, t in b.lines() if lv == "ERROR" and not t.startswith("SIGINT received")]


def readme_sql(server):
    """The ```sql block of README.md's "First real run" section that follows
    its "### <server>" heading, as it stands."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = text.index("\n## First real run")
    heading = text.index("\n### %s" % server, section)
    start = text.index("```sql\n", heading) + len("```sql\n")
    return text[start:text.index("```", start)]


class FirstRunOfTheStore:
    """The least-privilege account of README.md's "First real run": its SQL,
    run as the server's administrator, makes the database and the account;
    the bridge then starts on that account with no error line, makes its
    tables, feeds rows and logs them; a second start finds them made.

    The store's test case provides README_SERVER (the heading),
    run_readme_sql(sql) and readme_bridge() (a Bridge on that account)."""

    def test_the_readme_account_starts_feeds_and_logs(self):
        self.run_readme_sql(readme_sql(self.README_SERVER))
        for start in ("first", "second"):
            with self.subTest(start=start):
                b = self.readme_bridge()
                feeder = self.connect(b)
                self.readme_insert(["F1", "F2"])
                got = [feeder.recv(5) for _ in range(2)]
                self.assertEqual([m.msgdata for m in got if m], [b"F1-x", b"F2-x"], b.output())
                self.assertTrue(wait_until(lambda: self.readme_count("MT") == 2, 10),
                                b.output())
                mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"MO")
                feeder.send(mo)
                a, _ = feeder.recv_where(lambda x: x.kind == wire.ACK, 5)
                self.assertIsNotNone(a, b.output())
                self.assertEqual(self.readme_count("MO"), 1)
                self.readme_clear()
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0)
                self.assertEqual(error_lines(b), [], b.output()[-3000:])
                self.assertEqual([t for lv, t in b.lines() if lv == "PANIC"], [])


class CoreFaultsOfTheStore:
    """An acknowledged feed (ack-window 1000, log writer on) while the core
    drops the feeder's connection FAULTS times (close, reset, oversized
    frame), with a full window in flight each time: the store gives back
    the claims of the rows in flight and the feeder, connected again, reads
    and sends them again. The process stays alive, /health says 503 while
    the feeder is away and 200 once it has identified itself again; in the
    end every row reached the core, the insert table is empty, every row
    has exactly one MT log row, and a row sent twice was in flight when an
    earlier connection ended.

      TABLEGATE_SERVER_FAULT_ROWS   rows of the feed (5,000; 1,500 on a slow bridge)
      TABLEGATE_SERVER_FAULTS       faults during it (5; 2 on a slow bridge)
      TABLEGATE_CORE_FAULT_SEED     the seed of the random choices (default: a fresh one)
    """

    FAULT_ROWS = env_int("TABLEGATE_SERVER_FAULT_ROWS", 1500 if SLOW else 5000)
    FAULTS = env_int("TABLEGATE_SERVER_FAULTS", 2 if SLOW else 5)
    FAULT_SEED = env_int("TABLEGATE_CORE_FAULT_SEED", random.SystemRandom().randrange(1 << 32))
    WINDOW = 1000

    def test_every_row_delivered_through_faults_of_the_core_link(self):
        report("%s core faults: seed %d (TABLEGATE_CORE_FAULT_SEED=%d repeats every random "
               "choice)" % (self.DRIVER, self.FAULT_SEED, self.FAULT_SEED))
        rng = random.Random("%d/server-faults" % self.FAULT_SEED)
        core_port = free_port()
        status_port = free_port()
        b = self.bridge_for({"corehub-port": core_port, "ack-window": self.WINDOW,
                             "limit-per-cycle": 100, "log-commit-interval": 50,
                             "status-port": status_port}, {})
        # The tables first, then the rows.
        make_tables(self)
        markers = ["F%05d" % i for i in range(self.FAULT_ROWS)]
        self.insert_markers(markers)

        def left():
            return self.count("SELECT count(*) FROM %s" % self.INSERT_TABLE)
        started = time.monotonic()
        runs, figures = cut_the_core_link(self, b, core_port, status_port, self.FAULTS,
                                          self.WINDOW, left, rng)
        dups = check_deliveries(self, runs, markers, self.WINDOW, self.FAULTS)
        self.assertEqual(left(), 0)
        mt = "SELECT count(*) FROM %s WHERE momt = 'MT'" % self.LOG_TABLE
        self.assertTrue(wait_until(lambda: self.count(mt) >= len(markers), 10),
                        "%d MT log rows for %d rows" % (self.count(mt), len(markers)))
        self.assertEqual(self.count(mt), len(markers), "rows logged twice")
        self.assertEqual(self.count("SELECT count(DISTINCT receiver) FROM %s WHERE momt = 'MT'"
                                    % self.LOG_TABLE), len(markers))
        check_one_loss_line_each(self, b, self.FAULTS)
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0)
        report("%s, core faults (seed %d): %d rows, %d faults, %d connections, %d duplicates, "
               "%.1f s" % (self.DRIVER, self.FAULT_SEED, len(markers), self.FAULTS, len(runs),
                           dups, time.monotonic() - started))
        for f in figures:
            report("  fault %d: %-9s after %6d rows on its connection, /health 503 after %s s" % f)
