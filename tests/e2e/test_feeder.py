"""The database feeder and logger: identify at start, insert-table rows to
the core with their field mapping and conversions, MT logging, MO and DLR
on the feeder's own connection, the feeder connection's end as the end of
the program, and bytes that stay bytes both ways."""

import signal
import struct
import time
import unittest

import status_client as sc
import wire
from harness import BridgeTestCase, INSERT_TABLE, LOG_TABLE, free_port, url_encode, wait_until
from server_stores import BytesOfTheStore


def absolute_window(t0, t1, minutes):
    """Range of now + minutes * 60 for a 'now' taken between t0 and t1."""
    return int(t0) + minutes * 60, int(t1) + 1 + minutes * 60


class IdentifyAndIdle(BridgeTestCase):
    def test_identify_with_textgate_id_then_nothing_while_table_is_empty(self):
        b, feeder, ident = self.started()
        self.assertEqual(ident.kind, wire.ADMIN)
        self.assertEqual(ident.command, wire.ADMIN_IDENTIFY)
        self.assertEqual(ident.boxc_id, b"tablegate-e2e")
        # An empty insert table sends nothing and does not end the bridge.
        self.assertIsNone(feeder.recv(2.5))
        self.assertIsNone(b.proc.poll())

    def test_identify_without_textgate_id_and_rows_without_boxc_id(self):
        b, feeder, ident = self.started(tg={"textgate-id": None})
        self.assertEqual((ident.kind, ident.command), (wire.ADMIN, wire.ADMIN_IDENTIFY))
        self.assertIsNone(ident.boxc_id)
        b.insert(receiver="+4700", msgdata="x")
        m = feeder.recv(5)
        self.assertIsNotNone(m, b.output())
        self.assertEqual(m.kind, wire.SMS)
        self.assertIsNone(m.boxc_id)
        self.assertEqual(m.receiver, b"+4700")


class RowsToCore(BridgeTestCase):
    def test_field_mapping_time_conversion_global_sender_and_mt_log(self):
        b, feeder, _ = self.started(tg={"global-sender": "4799999"})
        full = dict(
            sender="+4711", receiver="+4722", udhdata="%06%05%04%0B%84%23%F0",
            msgdata="Hello%20World", time=1700000000, smsc_id="smscA", service="svc",
            account="acct", sms_type=2, mclass=1, mwi=0, coding=1, compress=0,
            validity=10, deferred=5, dlr_mask=31, dlr_url="http://dlr.example/x?id=1&s=%d",
            pid=0, alt_dcs=0, rpi=2, charset="ISO-8859-1", boxc_id="row-box", binfo="bi",
            meta_data="?smpp?a=b", id=77, momt="XX")
        t0 = time.time()
        b.insert(**full)
        b.insert(receiver="+4733", msgdata="null+fields")        # every other column NULL
        b.insert(receiver="+4744", msgdata="empty", sender="")   # empty sender
        got = {}
        while len(got) < 3:
            m = feeder.recv(5)
            self.assertIsNotNone(m, "only %d of 3 rows reached the core\n%s" % (len(got), b.output()))
            self.assertEqual(m.kind, wire.SMS, m)
            got[m.receiver] = m
        t1 = time.time()
        self.assertEqual(b.insert_count(), 0, "rows are deleted as they are taken")

        m = got[b"+4722"]
        expect = dict(
            sender=b"+4711", udhdata=bytes.fromhex("0605040B8423F0"), msgdata=b"Hello World",
            time=1700000000, smsc_id=b"smscA", service=b"svc", account=b"acct", sms_type=2,
            mclass=1, mwi=0, coding=1, compress=0, dlr_mask=31,
            dlr_url=b"http://dlr.example/x?id=1&s=%d", pid=0, alt_dcs=0, rpi=2,
            charset=b"ISO-8859-1", boxc_id=b"row-box", binfo=b"bi", meta_data=b"?smpp?a=b",
            smsc_number=None, foreign_id=None, msg_left=-1, priority=-1, resend_try=-1,
            resend_time=-1)
        for k, v in expect.items():
            self.assertEqual(getattr(m, k), v, "field %s" % k)
        lo, hi = absolute_window(t0, t1, 10)
        self.assertTrue(lo <= m.validity <= hi, "validity %d not in [%d, %d]" % (m.validity, lo, hi))
        lo, hi = absolute_window(t0, t1, 5)
        self.assertTrue(lo <= m.deferred <= hi, "deferred %d not in [%d, %d]" % (m.deferred, lo, hi))

        # NULL columns: strings empty, integers not set, boxc_id the
        # configured identity, sender the global sender.
        m = got[b"+4733"]
        self.assertEqual(m.sender, b"4799999")
        self.assertEqual(m.msgdata, b"null fields")
        for k in ("udhdata", "smsc_id", "service", "account", "dlr_url", "charset", "binfo",
                  "meta_data"):
            self.assertEqual(getattr(m, k), b"", "field %s of a NULL column" % k)
        for k in ("time", "sms_type", "mclass", "mwi", "coding", "compress", "validity",
                  "deferred", "dlr_mask", "pid", "alt_dcs", "rpi"):
            self.assertEqual(getattr(m, k), -1, "field %s of a NULL column" % k)
        self.assertEqual(m.boxc_id, b"tablegate-e2e")
        self.assertEqual(got[b"+4744"].sender, b"4799999")

        # MT log rows: text URL-encoded again, times back in minutes, empty
        # strings and unset integers as NULL, id never written.
        rows = {r["receiver"]: r for r in b.wait_log_rows("MT", 3)}
        self.assertEqual(len(rows), 3, rows)
        r = rows["+4722"]
        self.assertEqual(r["msgdata"], "Hello+World")
        # The BLOB column keeps the bytes, the TEXT column the encoded text.
        self.assertEqual(r["udhdata"], bytes.fromhex("0605040B8423F0"))
        self.assertIn(r["validity"], (9, 10))
        self.assertIn(r["deferred"], (4, 5))
        for k in ("sender", "time", "smsc_id", "service", "account", "sms_type", "mclass", "mwi",
                  "coding", "compress", "dlr_mask", "dlr_url", "pid", "alt_dcs", "rpi",
                  "charset", "boxc_id", "binfo", "meta_data"):
            self.assertEqual(r[k], full[k], "log column %s" % k)
        self.assertIsNone(r["id"])
        r = rows["+4733"]
        self.assertEqual((r["sender"], r["msgdata"], r["boxc_id"]),
                         ("4799999", "null+fields", "tablegate-e2e"))
        for k in ("udhdata", "smsc_id", "validity", "deferred", "charset", "coding", "id"):
            self.assertIsNone(r[k], "log column %s" % k)
        # A row without a time is logged with the time it went to the core.
        self.assertTrue(int(t0) <= r["time"] <= int(t1), "time %r not in [%d, %d]"
                        % (r["time"], t0, t1))
        ids = [row["sql_id"] for row in b.log_rows()]
        self.assertEqual(ids, sorted(ids))

    def test_charset_conversion_and_dropped_rows(self):
        b, feeder, _ = self.started()
        good = [
            # (receiver, coding, charset, msgdata in the row, bytes sent)
            ("+1", 2, "ISO-8859-1", "%E9t%E9", bytes.fromhex("00E9007400E9")),
            ("+2", 0, "ISO-8859-1", "%E9", "é".encode("utf-8")),
            ("+3", 0, "", "%E9", b"\xe9"),
            ("+4", 1, "NO-SUCH-CHARSET", "abc%21", b"abc!"),
            ("+5", 2, None, "plain", b"plain"),
        ]
        bad = [
            dict(receiver="+6", coding=2, charset="NO-SUCH-CHARSET", msgdata="abc"),
            dict(receiver="+7", msgdata="bad%zzescape"),
            dict(receiver="+8", msgdata="ok", udhdata="%0"),
        ]
        for rcv, coding, cs, text, _ in good:
            b.insert(receiver=rcv, coding=coding, charset=cs, msgdata=text)
        for row in bad:
            b.insert(**row)
        got = {}
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and len(got) < len(good):
            m = feeder.recv(1)
            if m is not None:
                got[m.receiver.decode()] = m
        extra = feeder.recv(1.5)
        self.assertIsNone(extra, "a row that should have been dropped was sent")
        for rcv, coding, cs, _, sent in good:
            self.assertIn(rcv, got, b.output())
            self.assertEqual(got[rcv].msgdata, sent, "row %s" % rcv)
            self.assertEqual(got[rcv].coding, coding)
            self.assertEqual(got[rcv].charset, (cs or "").encode(), "charset is left unchanged")
        self.assertEqual(b.insert_count(), 0, "dropped rows are gone too")
        self.assertEqual(b.count_lines("ERROR", "Could not charset process message, dropping it!"),
                         len(bad), b.output())
        rows = b.wait_log_rows("MT", len(good))
        self.assertEqual(sorted(r["receiver"] for r in rows), [g[0] for g in good])
        by = {r["receiver"]: r for r in rows}
        self.assertEqual(by["+1"]["msgdata"], "%00%E9%00t%00%E9")
        self.assertEqual(by["+2"]["msgdata"], url_encode("é"))

    def test_times_that_do_not_fit_the_wire_drop_the_row(self):
        # The wire carries validity and deferred as signed 32-bit seconds;
        # minutes that would leave that range drop the row as a charset
        # failure does, in either mode.
        bad = [("validity", 100000000), ("deferred", 100000000), ("validity", -100000000),
               ("deferred", 1 << 40)]
        for window in ("0", "10"):
            with self.subTest(ack_window=window):
                b, feeder, _ = self.started(tg={"ack-window": window})
                ids = {}
                for i, (field, minutes) in enumerate(bad):
                    ids[b.insert(receiver="+9%d" % i, msgdata="far", **{field: minutes})] = i
                b.insert(receiver="+1", msgdata="near", validity=1000000, deferred=-1)
                m = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0]
                self.assertIsNotNone(m, b.output())
                self.assertEqual(m.receiver, b"+1")
                self.assertGreater(m.validity, int(time.time()))
                if window != "0":
                    feeder.send(wire.Msg(wire.ACK, nack=0, id=m.id))
                self.assertIsNone(feeder.recv_where(lambda m: m.kind == wire.SMS, 1.5)[0],
                                  "a row with a time beyond the wire was sent")
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5),
                                "rows left: %r" % b.rows(INSERT_TABLE))
                for field, minutes in bad:
                    self.assertEqual(b.count_lines(
                        "ERROR", "Cannot send %s of %d minutes: the time does not fit the "
                        "message, dropping it!" % (field, minutes)), 1, b.output())
                if window != "0":
                    for sql_id, i in ids.items():
                        self.assertEqual(b.count_lines(
                            "ERROR", "Dropped row: sql_id %d, receiver <+9%d>" % (sql_id, i)), 1)
                self.assertEqual(b.stop(), 0)

    def test_stalled_core_costs_a_bounded_number_of_rows(self):
        # The core reads nothing until the bridge was told to stop. The
        # feeder stops taking rows once the connection holds a bound of
        # unsent output, so a stalled core holds up a few rows (what the
        # socket buffers take, plus the bound), not the table; every row
        # taken still reaches the core after SIGINT.
        b, feeder, _ = self.started(tg={"save-mt": "false"})
        total = 300
        text = "x" * 40000
        c = b.db()
        c.executemany("INSERT INTO %s (receiver, msgdata) VALUES (?, ?)" % INSERT_TABLE,
                      [("+%d" % i, text) for i in range(total)])
        c.commit()
        c.close()
        self.assertTrue(wait_until(lambda: b.insert_count() < total, 15), b.output())
        # Taking stops while the core reads nothing.
        time.sleep(1.5)
        stalled = b.insert_count()
        time.sleep(1.5)
        self.assertEqual(b.insert_count(), stalled, "the feeder went on taking rows")
        taken = total - stalled
        self.assertLess(taken, total // 2, "a stalled core took %d of %d rows" % (taken, total))
        b.signal(signal.SIGINT)
        time.sleep(0.5)
        received = set()
        while True:
            m = feeder.recv(5)
            if m is None:
                break
            self.assertEqual(m.msgdata, text.encode())
            received.add(m.receiver)
        self.assertExitStatus(b, 0)
        self.assertEqual(len(received), total - b.insert_count(),
                         "rows deleted from the insert table but never sent to the core")
        print("stalled core: %d of %d rows of 40 kB taken" % (taken, total))


class MtLogTimes(BridgeTestCase):
    def test_rows_without_a_time_are_logged_with_the_time_they_went_out(self):
        # Default mode: the time the message was written to the core. The
        # acknowledged mode: the time the core accepted it (nack 0 or 3),
        # here more than a second after the send. A row's own time is kept,
        # and the message on the wire carries the row's time either way.
        rows = [("+1", None, 0), ("+2", 1700000000, 0), ("+3", None, 3)]
        for window in ("0", "10"):
            with self.subTest(ack_window=window):
                b, feeder, _ = self.started(tg={"ack-window": window})
                t0 = time.time()
                for receiver, when, _ in rows:
                    b.insert(receiver=receiver, msgdata="t", time=when)
                got = {}
                while len(got) < len(rows):
                    m = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0]
                    self.assertIsNotNone(m, b.output())
                    got[m.receiver.decode()] = m
                lo, hi = t0, time.time()
                for receiver, when, _ in rows:
                    self.assertEqual(got[receiver].time, -1 if when is None else when)
                if window != "0":
                    time.sleep(1.2)
                    lo = time.time()
                    for receiver, _, nack in rows:
                        feeder.send(wire.Msg(wire.ACK, nack=nack, id=got[receiver].id))
                logged = {r["receiver"]: r for r in b.wait_log_rows("MT", len(rows))}
                if window != "0":
                    hi = time.time()
                self.assertEqual(sorted(logged), [r[0] for r in rows], b.output())
                for receiver, when, _ in rows:
                    if when is not None:
                        self.assertEqual(logged[receiver]["time"], when)
                    else:
                        self.assertTrue(int(lo) <= logged[receiver]["time"] <= int(hi),
                                        "%s logged at %r, not in [%d, %d]"
                                        % (receiver, logged[receiver]["time"], lo, hi))
                self.assertEqual(b.stop(), 0)


class DroppedRows(BridgeTestCase):
    def test_every_dropped_row_is_named_and_counted_once_by_reason(self):
        # In either mode the line that says why a row is dropped is followed
        # by the line that names it, and the row is counted once under its
        # reason, in the metrics and in the SIGQUIT report.
        cases = [  # (reason, row, the line before the row's, a pattern)
            ("charset", dict(coding=2, charset="NO-SUCH-CHARSET", msgdata="abc"),
             r"^Could not charset process message, dropping it!$"),
            ("charset", dict(msgdata="bad%zzescape"),
             r"^Could not charset process message, dropping it!$"),
            ("time", dict(msgdata="far", validity=100000000),
             r"^Cannot send validity of 100000000 minutes: "),
            ("oversized", dict(msgdata="x" * 400),
             r"^Message of \d+ bytes for corehub exceeds max-message-size 300, not sending$"),
        ]
        for window in ("0", "10"):
            with self.subTest(ack_window=window):
                port = free_port()
                b, feeder, _ = self.started(tg={"ack-window": window, "max-message-size": "300",
                                                "status-port": port})
                ids = [b.insert(receiver="+9%d" % i, **row)
                       for i, (_, row, _) in enumerate(cases)]
                b.insert(receiver="+1", msgdata="good")
                m = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0]
                self.assertIsNotNone(m, b.output())
                self.assertEqual(m.receiver, b"+1")
                if window != "0":
                    feeder.send(wire.Msg(wire.ACK, nack=0, id=m.id))
                self.assertIsNone(feeder.recv_where(lambda m: m.kind == wire.SMS, 1.0)[0],
                                  "a dropped row was sent")
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5),
                                "rows left: %r" % b.rows(INSERT_TABLE))
                errors = [t for lv, t in b.lines() if lv == "ERROR"]
                for i, (sql_id, (_, _, why)) in enumerate(zip(ids, cases)):
                    named = "Dropped row: sql_id %d, receiver <+9%d>" % (sql_id, i)
                    self.assertEqual(errors.count(named), 1, b.output())
                    k = errors.index(named)
                    self.assertRegex(errors[k - 1], why)
                s = sc.scrape(port)
                for reason, count in (("charset", 2), ("time", 1), ("oversized", 1)):
                    self.assertEqual(sc.value(s, "tablegate_feeder_rows_dropped_total",
                                              reason=reason), count, reason)
                self.assertEqual(sc.value(s, "tablegate_feeder_rows_sent_total"), 1)
                b.signal(signal.SIGQUIT)
                self.assertTrue(b.wait_find("INFO", r"^Feeder: 1 rows sent, acknowledged "
                                            r"\S+ \(nack 0/1/2/3\), 4 dropped \(2 charset, 1 "
                                            r"time, 1 oversized\), 0 in flight"), b.output())
                self.assertEqual(b.stop(), 0)


class LoggingSwitches(BridgeTestCase):
    def exercise(self, b, feeder):
        """A row, an MO and a DLR on the feeder connection; checks the acks."""
        b.insert(receiver="+4755", msgdata="mt%20text")
        m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
        self.assertIsNotNone(m, b.output())
        mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"Hi there & you",
                      time=1700000123, sms_type=0, validity=15, smsc_id="smscA")
        dlr = wire.Msg(wire.SMS, sender="1234", receiver="+4766", msgdata=b"DELIVRD",
                       udhdata=b"\x00\x01", time=1700000456, sms_type=wire.DLR_SMS_TYPE,
                       dlr_mask=1)
        for sent in (mo, dlr):
            feeder.send(sent)
            ack = feeder.recv(5)
            self.assertIsNotNone(ack, "no ack for %r\n%s" % (sent, b.output()))
            self.assertEqual(ack.kind, wire.ACK, ack)
            self.assertEqual((ack.nack, ack.time, ack.id), (0, sent.time, sent.id))
        # Everything else the core sends on this connection is dropped.
        for other in (wire.Msg(wire.ACK, nack=0, time=1), wire.Msg(wire.HEARTBEAT, load=1),
                      wire.Msg(wire.ADMIN, command=1),
                      wire.Msg(wire.WDP_DATAGRAM, source_port=1, user_data=b"u"),
                      wire.Msg(wire.ADMIN, command=wire.ADMIN_RESTART)):
            feeder.send(other)
        self.assertIsNone(feeder.recv(1.5))
        self.assertIsNone(b.proc.poll(), "admin 4 on the feeder connection must not stop it")
        # The feeder still works after all that.
        b.insert(receiver="+4777", msgdata="after")
        m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
        self.assertEqual(m.receiver if m else None, b"+4777")
        time.sleep(0.5)

    def test_all_switches_on(self):
        b, feeder, _ = self.started()
        self.exercise(b, feeder)
        mo = b.wait_log_rows("MO", 1)
        dlr = b.wait_log_rows("DLR", 1)
        mt = b.wait_log_rows("MT", 2)
        self.assertEqual(len(mt), 2)
        self.assertEqual(len(mo), 1)
        self.assertEqual(len(dlr), 1)
        self.assertEqual((mo[0]["sender"], mo[0]["msgdata"], mo[0]["time"], mo[0]["validity"],
                          mo[0]["deferred"], mo[0]["sms_type"], mo[0]["smsc_id"]),
                         ("+4766", "Hi+there+%26+you", 1700000123, 15, None, 0, "smscA"))
        self.assertEqual((dlr[0]["msgdata"], dlr[0]["udhdata"], dlr[0]["sms_type"],
                          dlr[0]["dlr_mask"]), ("DELIVRD", b"\x00\x01", 3, 1))

    def test_mt_and_mo_off_dlr_on(self):
        b, feeder, _ = self.started(tg={"save-mt": "no", "save-mo": "off", "save-dlr": "on"})
        self.exercise(b, feeder)
        self.assertEqual(len(b.wait_log_rows("DLR", 1)), 1)
        self.assertEqual(b.log_rows("MT"), [])
        self.assertEqual(b.log_rows("MO"), [])

    def test_dlr_off_only(self):
        b, feeder, _ = self.started(tg={"save-dlr": "FALSE"})
        self.exercise(b, feeder)
        self.assertEqual(len(b.wait_log_rows("MO", 1)), 1)
        self.assertEqual(len(b.wait_log_rows("MT", 2)), 2)
        self.assertEqual(b.log_rows("DLR"), [])


class FeederConnectionEnds(BridgeTestCase):
    def test_core_closing_the_feeder_connection_ends_the_program(self):
        b, feeder, _ = self.started()
        t0 = time.monotonic()
        feeder.close()
        self.assertExitStatus(b, 0, timeout=6)
        self.assertLess(time.monotonic() - t0, 5.0)

    def test_admin_shutdown_on_the_feeder_connection_ends_the_program(self):
        # In either mode, with the order said once at info and no line of
        # a lost connection.
        for window in ("0", "10"):
            with self.subTest(ack_window=window):
                b, feeder, _ = self.started(tg={"ack-window": window})
                fe, core_side = self.frontend(b)
                t0 = time.monotonic()
                feeder.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN))
                self.assertExitStatus(b, 0, timeout=6)
                self.assertLess(time.monotonic() - t0, 5.0)
                self.assertTrue(fe.wait_closed(3), "the front-end connection stays open")
                self.assertTrue(feeder.wait_closed(3))
                self.assertEqual(b.count_lines("INFO", "Corehub told us to shutdown."), 1,
                                 b.output())
                self.assertEqual(b.find_lines("WARNING", "lost its connection"), [])

    def test_frame_above_max_message_size_on_the_feeder_connection_ends_the_program(self):
        b, feeder, _ = self.started(tg={"max-message-size": "1000"})
        t0 = time.monotonic()
        feeder.send_raw(struct.pack(">I", 1001) + b"x" * 1001)
        self.assertExitStatus(b, 0, timeout=6)
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertEqual(b.find_lines("ERROR", "exceeds max-message-size"),
                         ["Frame of 1001 bytes from corehub exceeds max-message-size 1000, "
                          "disconnecting"])
        self.assertTrue(feeder.wait_closed(3))


class MaxMessageSize(BridgeTestCase):
    def test_rows_packed_above_the_bound_are_not_sent(self):
        # In either mode the long row goes (in the acknowledged mode through
        # the dropped-row path) and the feed goes on.
        for window in ("0", "10"):
            with self.subTest(ack_window=window):
                b, feeder, _ = self.started(tg={"max-message-size": "300", "ack-window": window})
                long_id = b.insert(receiver="+1", msgdata="x" * 400)
                b.insert(receiver="+2", msgdata="small")
                m = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0]
                self.assertIsNotNone(m, b.output())
                self.assertEqual((m.receiver, m.msgdata), (b"+2", b"small"))
                if window != "0":
                    feeder.send(wire.Msg(wire.ACK, nack=0, id=m.id))
                self.assertIsNone(feeder.recv_where(lambda m: m.kind == wire.SMS, 1.0)[0],
                                  "the long row was sent")
                self.assertTrue(wait_until(lambda: b.insert_count() == 0, 5),
                                "rows left: %r" % b.rows(INSERT_TABLE))
                lines = b.find_lines("ERROR", "exceeds max-message-size")
                self.assertEqual(len(lines), 1, b.output())
                self.assertRegex(lines[0], r"^Message of \d+ bytes for corehub exceeds "
                                 r"max-message-size 300, not sending$")
                if window != "0":
                    self.assertEqual(b.count_lines(
                        "ERROR", "Dropped row: sql_id %d, receiver <+1>" % long_id), 1)
                b.insert(receiver="+3", msgdata="after")
                m = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)[0]
                self.assertEqual(m.receiver if m else None, b"+3", b.output())
                self.assertEqual(b.stop(), 0)


class BytesStayBytes(BytesOfTheStore, BridgeTestCase):
    """The tests of every store on SQLite, where a value's storage class
    decides: BLOB bytes in the TEXT msgdata column are bytes too, and a
    text value in the BLOB udhdata column is URL-decoded as before."""

    MODES = [{}, {"ack-window": 10}]
    ROWS = BytesOfTheStore.ROWS + [
        ("text UDH, bytes in the text column", "%05%00%03%2B", b"b+%\x00", b"\x05\x00\x03\x2b",
         b"b+%\x00", b"\x05\x00\x03\x2b", "b%2B%25%00"),
    ]

    def bridge_for(self, tg, db):
        b = self.bridge(tg=tg, db=db)
        b.create_tables()
        return b

    def connect(self, b):
        feeder = b.start_and_connect(self.core)
        self.assertIsNotNone(feeder.recv(5), "no identify message\n" + b.output())
        return feeder

    def empty_insert_table(self):
        pass  # every bridge has a database of its own

    def insert_values(self, b, receiver, udhdata, msgdata):
        b.insert(receiver=receiver, udhdata=udhdata, msgdata=msgdata)

    def log_values(self, b, momt, receiver):
        return [(r["udhdata"], r["msgdata"])
                for r in b.rows(LOG_TABLE, "momt = ? AND receiver = ?", (momt, receiver))]


if __name__ == "__main__":
    unittest.main()
