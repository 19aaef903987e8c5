"""The front-end listener and relay: messages pass unchanged both ways,
heartbeats of the core stay behind, short messages are logged, and each
relay ends on its own (admin 0 or 4, a closed or broken connection)."""

import signal
import socket
import struct
import threading
import time
import unittest
import uuid

import status_client as sc
import wire
from harness import (WRAPPER, BridgeTestCase, free_port, proc_status, sanitizer_runtime, scaled,
                     url_encode, wait_until)


def rich_sms(**over):
    """An sms with every field set to something that shows a mix-up."""
    fields = dict(
        sender=b"+4711", receiver=b"+4722", udhdata=b"\x06\x05\x04\x0b\x84\x23\xf0",
        msgdata=b"Hi there\x00\xff & more", time=2147483647, smsc_id=b"smscA",
        smsc_number=b"+4700", foreign_id=b"f-1", service=b"svc", account=b"acct",
        sms_type=2, mclass=1, mwi=0, coding=2, compress=0, validity=-1, deferred=-1,
        dlr_mask=31, dlr_url=b"http://dlr/x?a=1", pid=0, alt_dcs=1, rpi=0,
        charset=b"UTF-16BE", boxc_id=b"fe-1", binfo=b"bi", msg_left=3, priority=2,
        resend_try=-5, resend_time=123, meta_data=b"?smpp?x=y")
    fields.update(over)
    return wire.Msg(wire.SMS, **fields)


class Transparency(BridgeTestCase):
    def test_frontend_to_core_unchanged_and_mt_logged(self):
        b, feeder, _ = self.started()
        fe, core = self.frontend(b)
        t0 = time.time()
        now = int(t0)
        sent = [
            wire.Msg(wire.ADMIN, command=wire.ADMIN_IDENTIFY, boxc_id=b"fe-1"),
            wire.Msg(wire.HEARTBEAT, load=7),
            rich_sms(validity=now + 90, deferred=now - 30),
            rich_sms(receiver=b"+4733", msgdata=b"plain"),
            rich_sms(receiver=b"+4744", time=-1),
            wire.Msg(wire.ACK, nack=1, time=-2),
            wire.Msg(wire.WDP_DATAGRAM, source_address=b"1.2.3.4", source_port=9200,
                     destination_address=b"5.6.7.8", destination_port=9201, user_data=b"\x00wap"),
            wire.Msg(wire.ADMIN, command=wire.ADMIN_IDENTIFY),
            wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN),
        ]
        for m in sent:
            fe.send(m)
        for m in sent:
            body = core.recv_body(5)
            self.assertEqual(body, wire.pack(m), "relayed body of %r\n%s" % (m, b.output()))
        t1 = time.time()
        self.assertIsNone(fe.recv(0.5), "nothing comes back to the front-end")
        self.assertTrue(b.wait_find("DEBUG", r"^textgate_to_corehub: got boxc_id <fe-1> from "
                                    r"<127\.0\.0\.1>$"), b.output())

        rows = {r["receiver"]: r for r in b.wait_log_rows("MT", 3)}
        self.assertEqual(len(rows), 3, rows)
        # A message without a time is logged with the time it went to the
        # core (and relayed without one, above).
        self.assertTrue(int(t0) <= rows["+4744"]["time"] <= int(t1), rows["+4744"])
        r = rows["+4722"]
        self.assertEqual((r["validity"], r["deferred"]), (1, 0))
        self.assertEqual(r["msgdata"], url_encode(b"Hi there\x00\xff & more"))
        self.assertEqual(r["udhdata"], b"\x06\x05\x04\x0b\x84\x23\xf0")
        self.assertEqual((r["sender"], r["boxc_id"], r["time"], r["coding"], r["dlr_mask"]),
                         ("+4711", "fe-1", 2147483647, 2, 31))
        r = rows["+4733"]
        self.assertEqual((r["validity"], r["deferred"], r["msgdata"]), (None, None, "plain"))
        self.assertEqual(b.log_rows("MO") + b.log_rows("DLR"), [])

    def test_core_to_frontend_unchanged_without_heartbeats_and_logged(self):
        b, feeder, _ = self.started()
        fe, core = self.frontend(b)
        mo = rich_sms(sender=b"+4799", receiver=b"1234", sms_type=0, msgdata=b"MO text",
                      validity=1700000000, deferred=1700000060)
        dlr = rich_sms(sms_type=wire.DLR_SMS_TYPE, msgdata=b"id:1 stat:DELIVRD", udhdata=None)
        passed = [
            mo,
            dlr,
            wire.Msg(wire.ACK, nack=0, time=1700000000),
            wire.Msg(wire.ADMIN, command=1),
            wire.Msg(wire.ADMIN, command=wire.ADMIN_IDENTIFY, boxc_id=b"x"),
            wire.Msg(wire.WDP_DATAGRAM, source_address=b"a", source_port=1,
                     destination_address=b"b", destination_port=2, user_data=b"data"),
        ]
        core.send(wire.Msg(wire.HEARTBEAT, load=1))
        for m in passed:
            core.send(m)
            core.send(wire.Msg(wire.HEARTBEAT, load=2))
        for m in passed:
            body = fe.recv_body(5)
            self.assertIsNotNone(body, "%r did not reach the front-end\n%s" % (m, b.output()))
            self.assertEqual(body, wire.pack(m))
        self.assertIsNone(fe.recv(1.0), "a heartbeat of the core reached the front-end")
        self.assertIsNone(core.recv(0.3), "the relay answers nothing itself")

        r = b.wait_log_rows("MO", 1)
        self.assertEqual(len(r), 1)
        # Validity and deferred are logged as they came.
        self.assertEqual((r[0]["sender"], r[0]["msgdata"], r[0]["validity"], r[0]["deferred"]),
                         ("+4799", "MO+text", 1700000000, 1700000060))
        r = b.wait_log_rows("DLR", 1)
        self.assertEqual(len(r), 1)
        self.assertEqual((r[0]["msgdata"], r[0]["udhdata"], r[0]["sms_type"]),
                         ("id%3A1+stat%3ADELIVRD", None, 3))
        self.assertEqual(b.log_rows("MT"), [])


class RelaySwitches(BridgeTestCase):
    def traffic(self, b):
        fe, core = self.frontend(b)
        fe.send(rich_sms(receiver=b"+1"))
        self.assertIsNotNone(core.recv(5))
        mo = rich_sms(sms_type=0, receiver=b"+2")
        dlr = rich_sms(sms_type=wire.DLR_SMS_TYPE, receiver=b"+3")
        core.send(mo)
        core.send(dlr)
        self.assertEqual(fe.recv(5), mo)
        self.assertEqual(fe.recv(5), dlr)
        time.sleep(0.7)

    def test_mt_and_mo_off_dlr_on(self):
        b, _, _ = self.started(tg={"save-mt": "off", "save-mo": "no", "save-dlr": "yes"})
        self.traffic(b)
        self.assertEqual([r["receiver"] for r in b.wait_log_rows("DLR", 1)], ["+3"])
        self.assertEqual([r["momt"] for r in b.log_rows()], ["DLR"])

    def test_dlr_off(self):
        b, _, _ = self.started(tg={"save-dlr": "0"})
        self.traffic(b)
        b.wait_log_rows("MO", 1)
        self.assertEqual(sorted(r["momt"] for r in b.log_rows()), ["MO", "MT"])


class RelayEnds(BridgeTestCase):
    def assertRelayWorks(self, b, fe, core):
        fe.send(wire.Msg(wire.HEARTBEAT, load=3))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=3), b.output())
        m = rich_sms(sms_type=0)
        core.send(m)
        self.assertEqual(fe.recv(5), m, b.output())

    def test_admin_0_and_4_each_end_one_relay_after_what_came_before(self):
        b, feeder, _ = self.started()
        fe_a, core_a = self.frontend(b)
        fe_b, core_b = self.frontend(b)
        self.assertRelayWorks(b, fe_b, core_b)

        mo = rich_sms(sms_type=0, msgdata=b"last words")
        core_a.send(mo)
        core_a.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN))
        self.assertTrue(fe_a.wait_closed(5), "front-end A stays connected\n" + b.output())
        self.assertEqual(fe_a.drained, [wire.pack(mo)], "A gets what came before, not the admin")
        self.assertTrue(core_a.wait_closed(5), "relay A's core connection stays open")
        self.assertLine(b, "DEBUG", "corehub_to_textgate: Corehub told us to shutdown.")
        self.assertEqual(b.find_lines("INFO", r"^Relay of front-end <127\.0\.0\.1> ends: "),
                         ["Relay of front-end <127.0.0.1> ends: the core ordered a shutdown"])

        self.assertRelayWorks(b, fe_b, core_b)
        core_b.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_RESTART))
        self.assertTrue(fe_b.wait_closed(5), "admin 4 does not end relay B")
        self.assertEqual(fe_b.drained, [])
        self.assertTrue(b.wait_line("INFO", "Relay of front-end <127.0.0.1> ends: the core "
                                    "ordered a restart"), b.output())

        # The bridge itself goes on: the feeder and new front-ends work.
        self.assertIsNone(b.proc.poll())
        fe_c, core_c = self.frontend(b)
        self.assertRelayWorks(b, fe_c, core_c)
        b.insert(receiver="+9", msgdata="still")
        m, _ = feeder.recv_where(lambda m: m.kind == wire.SMS, 5)
        self.assertEqual(m.receiver if m else None, b"+9")

    def test_core_closing_one_relay(self):
        b, _, _ = self.started()
        fe_a, core_a = self.frontend(b)
        fe_b, core_b = self.frontend(b)
        core_a.close()
        self.assertTrue(fe_a.wait_closed(5), "front-end A stays connected\n" + b.output())
        self.assertRelayWorks(b, fe_b, core_b)
        self.assertIsNone(b.proc.poll())

    # Enough traffic to overfill the socket buffers towards a peer that does
    # not read for a while, so that whatever the bridge already accepted is
    # still waiting in its own output when the relay ends.
    # (About 8 MB: twice what the socket buffers of this machine hold, and
    # small enough for the sanitizer build, whose reallocation copies.)
    BULK = 2000

    def bulk(self, tag):
        return [wire.Msg(wire.WDP_DATAGRAM, source_address=tag, source_port=i,
                         destination_address=b"dst", destination_port=9200,
                         user_data=bytes([i % 251]) * 4000) for i in range(self.BULK)]

    def test_frontend_closing_sends_what_it_sent_then_closes_the_core_side(self):
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        msgs = self.bulk(b"fe")
        fe.sock.settimeout(60)
        fe.send_raw(b"".join(wire.frame(wire.pack(m)) for m in msgs))
        fe.close()
        time.sleep(1.0)  # the core side reads nothing yet
        self.assertTrue(core.wait_closed(15), "the relay's core connection stays open\n"
                        + b.output())
        self.assertEqual(len(core.drained), len(msgs), "messages lost when the front-end left")
        self.assertEqual(core.drained, [wire.pack(m) for m in msgs])
        self.assertLine(b, "ERROR", "Connection closed by the corehub.")

    def test_admin_shutdown_sends_what_came_before_to_a_slow_frontend(self):
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        msgs = self.bulk(b"core")
        core.sock.settimeout(60)
        core.send_raw(b"".join(wire.frame(wire.pack(m)) for m in msgs))
        core.send(wire.Msg(wire.ADMIN, command=wire.ADMIN_SHUTDOWN))
        time.sleep(1.0)  # the front-end reads nothing yet
        self.assertTrue(fe.wait_closed(15), "the front-end stays connected\n" + b.output())
        self.assertEqual(len(fe.drained), len(msgs), "messages lost when the relay ended")
        self.assertEqual(fe.drained, [wire.pack(m) for m in msgs])

    def test_invalid_body_from_frontend_ends_that_relay(self):
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        fe.send_body(bytes.fromhex("00000007"))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))
        self.assertTrue(fe.wait_closed(5), "front-end stays connected after a bad body")
        self.assertTrue(core.wait_closed(5))
        self.assertEqual(core.drained, [])
        self.assertLine(b, "ERROR", "Internal error: unknown message type: 7")
        self.assertLine(b, "ERROR", "Failed to unpack data!")
        # A body cut short is just as invalid.
        fe2, core2 = self.frontend(b)
        fe2.send_body(wire.pack(rich_sms())[:30])
        self.assertTrue(fe2.wait_closed(5))
        self.assertTrue(core2.wait_closed(5))
        self.assertLine(b, "ERROR", "Msg packet was invalid.")
        self.assertIsNone(b.proc.poll())

    def test_negative_lengths_end_that_relay_with_one_line(self):
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))

        # 1 MiB of 0xFF: 262,144 negative prefixes. The bridge stops reading
        # at the first and closes, so the sending may fail part-way.
        def flood():
            try:
                fe.sock.sendall(b"\xff" * (1 << 20))
            except OSError:
                pass
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        self.assertTrue(fe.wait_closed(5), "front-end stays connected after negative lengths")
        self.assertTrue(core.wait_closed(5))
        sender.join(5)
        self.assertEqual(core.drained, [])
        self.assertLine(b, "ERROR", "conn_read_withlen: got negative length -1, not reading further")
        self.assertEqual(b.find_lines("ERROR", "negative length"),
                         ["conn_read_withlen: got negative length -1, not reading further"])
        self.assertEqual(b.find_lines("WARNING", "negative length"), [])
        self.assertIsNone(b.proc.poll())

    def test_frame_above_max_message_size_ends_that_relay_unbuffered(self):
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))
        rss_before = proc_status(b.proc.pid)["rss_kb"]

        # A 300 MB frame, streamed: the bridge ends the relay at its prefix.
        declared = 300 * 1000 * 1000
        def stream():
            try:
                fe.sock.sendall(struct.pack(">I", declared))
                chunk = b"x" * (1 << 20)
                for _ in range(declared // len(chunk)):
                    fe.sock.sendall(chunk)
            except OSError:
                pass
        sender = threading.Thread(target=stream, daemon=True)
        t0 = time.monotonic()
        sender.start()
        self.assertTrue(fe.wait_closed(5), "front-end stays connected after a huge frame")
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertTrue(core.wait_closed(5))
        sender.join(10)
        self.assertEqual(core.drained, [])
        self.assertEqual(b.find_lines("ERROR", "exceeds max-message-size"),
                         ["Frame of %d bytes from box <127.0.0.1> exceeds max-message-size "
                          "1048576, disconnecting" % declared])
        grown_kb = proc_status(b.proc.pid)["rss_kb"] - rss_before
        self.assertLess(grown_kb, 64 * 1024, "VmRSS grew by %d kB" % grown_kb)
        self.assertIsNone(b.proc.poll())

    def test_max_message_size_bounds_both_directions(self):
        b, _, _ = self.started(tg={"max-message-size": "200"})
        fe, core = self.frontend(b)
        # A message of exactly the bound passes each way.
        def sized(n):
            m = wire.Msg(wire.SMS, sender="+1", receiver="+2", msgdata=b"")
            m.msgdata = b"x" * (n - len(wire.pack(m)))
            self.assertEqual(len(wire.pack(m)), n)
            return m
        mt, mo = sized(200), sized(200)
        fe.send(mt)
        self.assertEqual(core.recv(5), mt)
        core.send(mo)
        self.assertEqual(fe.recv(5), mo)
        # One byte more from the core ends the relay, naming the core.
        core.send(sized(201))
        self.assertTrue(fe.wait_closed(5), "front-end stays connected after a long frame")
        self.assertTrue(core.wait_closed(5))
        self.assertEqual(b.find_lines("ERROR", "exceeds max-message-size"),
                         ["Frame of 201 bytes from corehub exceeds max-message-size 200, "
                          "disconnecting"])
        self.assertIsNone(b.proc.poll())

    def test_program_shutdown_closes_silent_relays(self):
        b, feeder, _ = self.started()
        fe, core = self.frontend(b)
        fe2, core2 = self.frontend(b)
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0, timeout=8)
        self.assertLess(time.monotonic() - t0, 5.0, "shutdown with silent front-ends took too long")
        for p in (fe, core, fe2, core2, feeder):
            self.assertTrue(p.wait_closed(2), "%s stays open after the bridge ended" % p.name)


class RawForwarding(BridgeTestCase):
    """Frames the relay needs nothing of go on as the bytes they came in;
    bodies that packing would not give back go on as they always did,
    unpacked and packed again."""

    UUID = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")

    def mixed(self, tag):
        """Bodies of every kind, and what the far end is to get of each
        (None: nothing), in the order sent."""
        plain = [
            wire.pack(rich_sms(receiver=tag + b"-1")),
            wire.pack(wire.Msg(wire.ACK, nack=0, time=5, id=self.UUID)),
            wire.pack(wire.Msg(wire.ADMIN, command=7, boxc_id=b"x")),
            wire.pack(wire.Msg(wire.WDP_DATAGRAM, source_address=b"1.2.3.4", source_port=1,
                               destination_address=b"5.6.7.8", destination_port=2,
                               user_data=b"\x00\xff")),
            wire.pack(rich_sms(receiver=tag + b"-2", msgdata=b"", udhdata=None)),
        ]
        upper_id = wire.pack(wire.Msg(wire.ACK, nack=1, time=6, id=self.UUID)).upper()
        cut = bytes.fromhex("00000001 00000007 0000000a") + b"abcd"
        trailing = wire.pack(rich_sms(receiver=tag + b"-3")) + b"\x01\x02"
        sent = plain + [upper_id, cut, trailing, wire.pack(rich_sms(receiver=tag + b"-4"))]
        return sent, [wire.pack(wire.unpack(x)) for x in sent]

    @staticmethod
    def send_in_pieces(peer, data, cuts):
        """Sends `data` cut at the offsets `cuts`, a pause between pieces,
        so that frames and prefixes arrive split across reads."""
        start = 0
        for c in cuts + [len(data)]:
            peer.send_raw(data[start:c])
            start = c
            time.sleep(0.15)

    def test_mixed_stream_arrives_byte_identical_with_mt_logging_on_and_off(self):
        for save_mt in ("on", "off"):
            with self.subTest(save_mt=save_mt):
                b, _, _ = self.started(tg={"save-mt": save_mt})
                fe, core = self.frontend(b)
                up, up_want = self.mixed(b"mt")
                down, down_want = self.mixed(b"mo")
                beat = wire.pack(wire.Msg(wire.HEARTBEAT, load=9))
                up_data = b"".join(wire.frame(x) for x in up + [beat])
                down_data = b"".join(wire.frame(x) for x in [beat] + down + [beat])
                # Cut inside a length prefix, inside a body and right after
                # a prefix.
                cuts = [2, len(wire.frame(up[0])) + 30, len(wire.frame(up[0] + up[1])) + 4]
                self.send_in_pieces(fe, up_data, cuts)
                self.send_in_pieces(core, down_data, cuts)
                got_up = [core.recv_body(5) for _ in up_want + [beat]]
                self.assertEqual(got_up, up_want + [beat], b.output())
                got_down = [fe.recv_body(5) for _ in down_want]
                self.assertEqual(got_down, down_want, b.output())
                self.assertIsNone(fe.recv_body(0.5), "a heartbeat of the core reached the "
                                  "front-end")
                if save_mt == "on":
                    rows = b.wait_log_rows("MT", 4)
                    self.assertEqual(sorted(r["receiver"] for r in rows),
                                     ["mt-1", "mt-2", "mt-3", "mt-4"])
                else:
                    time.sleep(0.3)
                    self.assertEqual(b.log_rows("MT"), [])
                self.assertEqual(len(b.wait_log_rows("MO", 4)), 4)
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0, timeout=8)

    def test_frame_of_max_message_size_from_a_front_end_passes_one_byte_more_does_not(self):
        b, _, _ = self.started(tg={"max-message-size": "200", "save-mt": "off"})
        fe, core = self.frontend(b)
        m = wire.Msg(wire.SMS, sender="+1", receiver="+2", msgdata=b"")
        m.msgdata = b"x" * (200 - len(wire.pack(m)))
        body = wire.pack(m)
        self.assertEqual(len(body), 200)
        fe.send_body(body)
        self.assertEqual(core.recv_body(5), body)
        fe.send_body(body + b"y")
        self.assertTrue(fe.wait_closed(5), "front-end stays connected after a long frame")
        self.assertTrue(core.wait_closed(5))
        self.assertEqual(core.drained, [])
        self.assertEqual(b.find_lines("ERROR", "exceeds max-message-size"),
                         ["Frame of 201 bytes from box <127.0.0.1> exceeds max-message-size "
                          "200, disconnecting"])
        self.assertIsNone(b.proc.poll())

    def test_idle_relays_end_at_once_when_their_core_side_closes_or_the_program_stops(self):
        b, _, _ = self.started()
        pairs = [self.frontend(b) for _ in range(3)]
        for fe, core in pairs:
            fe.send(wire.Msg(wire.HEARTBEAT, load=1))
            self.assertIsNotNone(core.recv(5))
        time.sleep(1.2)
        # The relay thread of a quiet front-end is woken by its companion,
        # not by a time-out of its own.
        t0 = time.monotonic()
        for _, core in pairs:
            core.sock.close()
        for fe, _ in pairs:
            self.assertTrue(fe.wait_closed(5))
        self.assertLess(time.monotonic() - t0, 0.3 * scaled(1), b.output())
        quiet = [self.frontend(b) for _ in range(3)]
        time.sleep(1.2)
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0, timeout=8)
        self.assertLess(time.monotonic() - t0, 1.5 * scaled(1), "shutdown with idle relays")
        for fe, core in quiet:
            self.assertTrue(fe.wait_closed(2))
            self.assertTrue(core.wait_closed(2))


class Batches(BridgeTestCase):
    """Several frames in one read: the runs that only go on leave in one
    piece, the frames that need unpacking go the single way between them,
    in their place, and the frame limit and the back-pressure hold."""

    UUID = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")

    @staticmethod
    def receive(peer, count, timeout=5):
        """Up to `count` bodies, stopping at the first that does not come."""
        got = []
        while len(got) < count:
            body = peer.recv_body(timeout)
            if body is None:
                break
            got.append(body)
        return got

    def stream(self, tag, repeats, kinds_from_core):
        """`repeats` blocks of frames of every sort, each block with runs of
        plain frames (two of a kind among them) around ones that are
        unpacked (sms with logging on, admin) or not plain (packed again);
        what the far end is to get of each (None: nothing) and the count
        of sms."""
        sent, want = [], []
        sms_count = 0
        for i in range(repeats):
            block = [
                wire.pack(wire.Msg(wire.ACK, nack=0, time=i, id=self.UUID)),
                wire.pack(wire.Msg(wire.ACK, nack=0, time=i + 1, id=self.UUID)),
                wire.pack(rich_sms(receiver=b"%s-%d" % (tag, i), sms_type=0 if kinds_from_core
                                   else 2)),
                wire.pack(rich_sms(receiver=b"%s-%d-b" % (tag, i), udhdata=None)),
                wire.pack(wire.Msg(wire.WDP_DATAGRAM, source_address=b"s", source_port=i,
                                   destination_address=b"d", destination_port=1,
                                   user_data=b"\x00" * (i % 7))),
                wire.pack(wire.Msg(wire.ADMIN, command=7 if kinds_from_core else
                                   wire.ADMIN_IDENTIFY, boxc_id=b"id-%d" % i)),
                wire.pack(wire.Msg(wire.ACK, nack=1, time=i, id=self.UUID)).upper(),
                wire.pack(wire.Msg(wire.HEARTBEAT, load=i)),
                wire.pack(wire.Msg(wire.HEARTBEAT, load=i + 1)),
                wire.pack(rich_sms(receiver=b"%s-%d-t" % (tag, i))) + b"\x07",
            ]
            sms_count += 3
            for body in block:
                sent.append(body)
                kind = struct.unpack(">i", body[:4])[0]
                dropped = kinds_from_core and kind == wire.HEARTBEAT
                want.append(None if dropped else wire.pack(wire.unpack(body)))
        return sent, want, sms_count

    def test_runs_and_unpacked_frames_between_them_keep_order_bytes_and_counts(self):
        for logging in ("on", "off"):
            with self.subTest(logging=logging):
                port = free_port()
                b, _, _ = self.started(tg={"save-mt": logging, "save-mo": logging,
                                           "status-port": port})
                fe, core = self.frontend(b)
                up, up_want, up_sms = self.stream(b"mt", 40, False)
                down, down_want, down_sms = self.stream(b"mo", 40, True)
                # Each direction in one write, so that reads take many frames.
                fe.send_raw(b"".join(wire.frame(x) for x in up))
                core.send_raw(b"".join(wire.frame(x) for x in down))
                up_want = [x for x in up_want if x is not None]
                down_want = [x for x in down_want if x is not None]
                got_up = self.receive(core, len(up_want))
                got_down = self.receive(fe, len(down_want))
                self.assertEqual(got_up, up_want, b.output())
                self.assertEqual(got_down, down_want, b.output())
                self.assertIsNone(fe.recv_body(0.3), "a heartbeat of the core reached the "
                                  "front-end")
                if logging == "on":
                    self.assertEqual(len(b.wait_log_rows("MT", up_sms)), up_sms)
                    self.assertEqual(len(b.wait_log_rows("MO", down_sms)), down_sms)
                else:
                    time.sleep(0.3)
                    self.assertEqual(b.log_rows("MT") + b.log_rows("MO"), [])

                s = sc.scrape(port)
                for direction, bodies in (("to_core", up_want), ("to_frontend", down_want)):
                    for kind, name in wire.KIND_NAMES.items():
                        n = sum(1 for x in bodies if struct.unpack(">i", x[:4])[0] == kind)
                        self.assertEqual(sc.value(s, "tablegate_relay_messages_total",
                                                  direction=direction, kind=name), n,
                                         (direction, name))
                    self.assertEqual(sc.value(s, "tablegate_relay_bytes_total",
                                              direction=direction),
                                     sum(len(x) + 4 for x in bodies), direction)
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0, timeout=8)

    def test_frames_before_an_oversized_one_in_the_same_read_go_on_then_the_relay_ends(self):
        for side in ("front-end", "core"):
            with self.subTest(side=side):
                b, _, _ = self.started(tg={"max-message-size": "300", "save-mt": "off",
                                           "save-mo": "off"})
                fe, core = self.frontend(b)
                src, dst = (fe, core) if side == "front-end" else (core, fe)
                good = [wire.pack(wire.Msg(wire.ACK, nack=0, time=i, id=uuid.uuid4()))
                        for i in range(20)]
                src.send_raw(b"".join(wire.frame(x) for x in good) +
                             struct.pack(">I", 301) + b"x" * 301 + wire.frame(good[0]))
                self.assertTrue(dst.wait_closed(5), "the relay stays up after a long frame")
                self.assertEqual(dst.drained, good, b.output())
                self.assertTrue(src.wait_closed(5))
                name = "box <127.0.0.1>" if side == "front-end" else "corehub"
                self.assertEqual(b.find_lines("ERROR", "exceeds max-message-size"),
                                 ["Frame of 301 bytes from %s exceeds max-message-size 300, "
                                  "disconnecting" % name])
                self.assertIsNone(b.proc.poll())
                b.signal(signal.SIGINT)
                self.assertExitStatus(b, 0, timeout=8)

    def test_a_stream_held_back_by_a_core_that_stops_reading_resumes_without_loss(self):
        # Output beyond four frames of max-message-size makes the relay wait
        # for the core instead of reading on; once the core reads again the
        # stream goes on where it stopped, every frame once and in order.
        b, _, _ = self.started(tg={"max-message-size": "4096", "save-mt": "off"})
        fe, core = self.frontend(b)
        core.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        count = 1500 if WRAPPER else 8000
        bodies = []
        for i in range(count):
            if i % 97 == 0:
                # Not plain: packed again on the single way, between runs.
                bodies.append(wire.pack(wire.Msg(wire.ACK, nack=0, time=i,
                                                 id=self.UUID)).upper())
            else:
                bodies.append(wire.pack(wire.Msg(wire.SMS, sender=b"1", receiver=b"%d" % i,
                                                 msgdata=b"m" * (2000 + i % 1000))))
        data = b"".join(wire.frame(x) for x in bodies)
        done = threading.Event()
        sent = [0]

        def writer():
            view = memoryview(data)
            fe.sock.settimeout(scaled(30))
            while sent[0] < len(data):
                n = fe.sock.send(view[sent[0]:sent[0] + 65536])
                sent[0] += n
            done.set()
        t = threading.Thread(target=writer, daemon=True)
        t.start()
        time.sleep(1.0)
        if not WRAPPER:
            self.assertFalse(done.is_set(), "the front-end was never held back")
            self.assertLess(sent[0], len(data))
        want = [wire.pack(wire.unpack(x)) for x in bodies]
        got = self.receive(core, len(want), 10)
        t.join(scaled(10))
        self.assertTrue(done.is_set())
        self.assertEqual(len(got), len(want))
        first_bad = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), None)
        self.assertIsNone(first_bad, "frame %s differs\n%s" % (first_bad, b.output()))
        self.assertIsNone(core.recv_body(0.3))
        self.assertIsNone(b.proc.poll())


class SlowPeers(BridgeTestCase):
    def test_front_end_that_never_reads_holds_back_the_core_not_memory(self):
        # The core streams 400 MB at a front-end that reads nothing: the relay
        # stops reading the core once a bound of output waits, so the core is
        # held back by TCP and the bridge's memory stays bounded.
        b, _, _ = self.started(tg={"save-mo": "false"})
        fe, core = self.frontend(b)
        fe.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        rss_before = proc_status(b.proc.pid)["rss_kb"]
        body = wire.frame(wire.pack(wire.Msg(wire.SMS, sender="1", receiver="2",
                                             msgdata=b"m" * 4000, sms_type=0)))
        sent = 0
        core.sock.settimeout(0.5)
        deadline = time.monotonic() + scaled(6.0)
        while time.monotonic() < deadline and sent < 100000:
            try:
                core.sock.sendall(body)
                sent += 1
            except socket.timeout:
                break
        rss_after = proc_status(b.proc.pid)["rss_kb"]
        # Valgrind and the sanitizers keep memory of their own.
        if sanitizer_runtime(b.proc.pid) is None and not WRAPPER:
            self.assertLess(rss_after - rss_before, 32 * 1024, "the bridge grew by %d kB while "
                            "the front-end read nothing" % (rss_after - rss_before))
        self.assertLess(sent, 100000, "the core was never held back")
        self.assertIsNone(b.proc.poll())
        print("\nfront-end reads nothing: the core got %d of 4 kB messages out; the bridge grew "
              "%d kB" % (sent, rss_after - rss_before))


    def sigint_time(self, b):
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        rc = b.wait_exit(15)
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, b.output())
        print("\n%s: SIGINT to exit %.2f s" % (self._testMethodName, took))
        return took

    def test_sigint_while_a_front_end_streams_a_long_frame(self):
        # A frame of 900 kB arrives 1 kB at a time: the relay is inside a
        # partial frame when SIGINT comes.
        b, _, _ = self.started()
        fe, _ = self.frontend(b)
        stop = threading.Event()

        def trickle():
            fe.sock.sendall(struct.pack(">i", 900 * 1024))
            while not stop.is_set():
                try:
                    fe.sock.sendall(b"x" * 1024)
                except OSError:
                    return
                time.sleep(0.01)

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        time.sleep(1.0)
        took = self.sigint_time(b)
        stop.set()
        t.join(5)
        self.assertLess(took, scaled(3.0), "SIGINT took %.1f s inside a partial frame" % took)

    def test_sigint_while_relays_wait_for_a_locked_database(self):
        # Another program holds the write lock; six MT messages wait in the
        # relay for their log rows (default mode, 5 s lock time-out).
        b, _, _ = self.started()
        fe, core = self.frontend(b)
        lock = b.db()
        lock.isolation_level = None
        lock.execute("BEGIN IMMEDIATE")
        self.addCleanup(lock.close)
        for i in range(6):
            fe.send(wire.Msg(wire.SMS, sender="1", receiver="+%d" % i, msgdata=b"m", sms_type=2))
        time.sleep(1.0)
        took = self.sigint_time(b)
        self.assertLess(took, scaled(3.0), "SIGINT took %.1f s behind a locked database" % took)

    def test_sigint_while_connecting_to_a_core_that_does_not_answer(self):
        # A core whose listen queue is full never answers a connect: the
        # feeder's connect waits, and SIGINT still ends the bridge at once.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        self.addCleanup(silent.close)
        fillers = []
        for _ in range(4):
            f = socket.socket()
            f.setblocking(False)
            try:
                f.connect(silent.getsockname())
            except BlockingIOError:
                pass
            fillers.append(f)
        self.addCleanup(lambda: [f.close() for f in fillers])
        b = self.bridge(core_port=silent.getsockname()[1])
        b.create_tables()
        b.start()
        self.assertTrue(wait_until(lambda: "Started thread" in b.output() or
                                   b.proc.poll() is not None, 5), b.output())
        time.sleep(1.0)
        self.assertIsNone(b.proc.poll(), b.output())
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        rc = b.wait_exit(10)
        took = time.monotonic() - t0
        self.assertEqual(rc, 0, b.output())
        print("\nconnect to a silent core: SIGINT to exit %.2f s" % took)
        self.assertLess(took, scaled(3.0), "SIGINT took %.1f s during a connect" % took)


class AddressChecks(BridgeTestCase):
    def assertRefused(self, b, source):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", b.textgate_port))
        p = wire.Peer(s, "refused")
        self._peers.append(p)
        self.assertTrue(p.wait_closed(5), "front-end from %s is not closed" % source)
        self.assertIsNone(self.core.next_conn(1.5),
                          "a core connection was opened for a refused front-end")
        named = wait_until(lambda: [t for _, t in b.lines() if "<%s>" % source in t], 3)
        self.assertTrue(named, "the refusal does not name %s\n%s" % (source, b.output()))

    def test_deny_all_allow_listed(self):
        b, _, _ = self.started(tg={"box-deny-ip": "*.*.*.*",
                                   "box-allow-ip": "127.0.0.1;10.1.*.*"})
        self.assertRefused(b, "127.0.0.2")
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(b.find_lines("WARNING", "every address"), [])

    def test_deny_list_alone(self):
        b, _, _ = self.started(tg={"box-deny-ip": "127.0.0.2; 127.0.0.3"})
        self.assertRefused(b, "127.0.0.3")
        fe, core = self.frontend(b)
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))
        self.assertIsNone(b.proc.poll())

    def test_refused_front_ends_do_not_delay_an_admitted_one(self):
        # 20 refused connections a second from 127.0.0.2 while a front-end
        # from 127.0.0.1 connects: it is admitted within two seconds.
        b, _, _ = self.started(tg={"box-deny-ip": "127.0.0.2"})
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                s = socket.socket()
                try:
                    s.bind(("127.0.0.2", 0))
                    s.connect(("127.0.0.1", b.textgate_port))
                except OSError:
                    pass
                finally:
                    s.close()
                time.sleep(0.05)

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        try:
            time.sleep(1.0)
            started = time.monotonic()
            fe, core = self.frontend(b)
            fe.send(wire.Msg(wire.HEARTBEAT, load=1))
            self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))
            took = time.monotonic() - started
        finally:
            stop.set()
            flooder.join(5)
        self.assertLess(took, scaled(2.0), "an admitted front-end waited %.1f s behind refused "
                        "ones" % took)
        self.assertTrue(b.find_lines("WARNING", "<127.0.0.2> refused"), b.output())

    def test_open_port_warning(self):
        b, _, _ = self.started()
        self.assertTrue(b.wait_find("WARNING", "every address", 2), b.output())
        fe, core = self.frontend(b, source="127.0.0.9")
        fe.send(wire.Msg(wire.HEARTBEAT, load=1))
        self.assertEqual(core.recv(5), wire.Msg(wire.HEARTBEAT, load=1))


if __name__ == "__main__":
    unittest.main()
