"""The status port: /metrics in the Prometheus text format with counters
that equal what the fake peers saw, /health following the feeder's link to
the core, the front-end allow/deny rule applied to the port, and SIGQUIT
logging the same figures."""

import signal
import socket
import threading
import time
import unittest

import status_client as sc
import wire
from harness import (BridgeTestCase, FakeCoreAt, free_port, is_listening, report, scaled,
                     wait_until)


def sms(**over):
    fields = dict(sender=b"+4711", receiver=b"+4722", msgdata=b"text")
    fields.update(over)
    return wire.Msg(wire.SMS, **fields)


class StatusCase(BridgeTestCase):
    def with_status(self, **tg):
        port = free_port()
        tg = dict(tg, **{"status-port": port})
        return port, tg

    def wait_listening(self, bridge, port):
        self.assertTrue(wait_until(lambda: is_listening(port), 5),
                        "status port %d does not listen\n%s" % (port, bridge.output()))

    def wait_value(self, port, want, name, **labels):
        """Scrapes until the sample equals `want`; the last samples."""
        last = {}

        def check():
            last["s"] = sc.scrape(port)
            return sc.value(last["s"], name, **labels) == want
        if not wait_until(check, 8):
            self.fail("%s%r is %r, expected %r" % (name, labels, sc.value(last["s"], name, **labels),
                                                    want))
        return last["s"]


class Metrics(StatusCase):
    def test_counters_equal_what_the_peers_saw_before_and_after_a_feed_and_a_relay(self):
        port, tg = self.with_status()
        b, feeder, _ = self.started(tg=tg)
        self.wait_listening(b, port)

        before = sc.scrape(port)
        zero = [("tablegate_feeder_rows_sent_total", {}),
                ("tablegate_frontends_accepted_total", {}),
                ("tablegate_relay_messages_total", {"direction": "to_core", "kind": "sms"}),
                ("tablegate_relay_bytes_total", {"direction": "to_frontend"}),
                ("tablegate_log_rows_written_total", {"momt": "MT"})]
        for name, labels in zero:
            self.assertEqual(sc.value(before, name, **labels), 0, name)
        self.assertEqual(sc.value(before, "tablegate_core_connected"), 1)
        self.assertEqual(sc.value(before, "tablegate_core_connects_total"), 1)
        self.assertEqual(sc.value(before, "tablegate_feeder_ack_window"), 0)
        self.assertEqual(sc.value(before, "tablegate_build_info", version="1.0.0"), 1)
        self.assertGreater(sc.value(before, "tablegate_process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(sc.value(before, "tablegate_process_threads"), 4)
        self.assertLessEqual(abs(sc.value(before, "tablegate_process_start_time_seconds")
                                 - time.time()), scaled(30))

        # The feed: every row the core receives is counted once.
        rows = 7
        for i in range(rows):
            b.insert(receiver="+49%03d" % i, msgdata="feed%d" % i)
        got = [feeder.recv(5) for _ in range(rows)]
        self.assertTrue(all(m is not None and m.kind == wire.SMS for m in got), got)
        after_feed = self.wait_value(port, rows, "tablegate_feeder_rows_sent_total")
        for reason in ("charset", "time", "oversized"):
            self.assertEqual(sc.value(after_feed, "tablegate_feeder_rows_dropped_total",
                                      reason=reason), 0, reason)

        # The relay: messages and bytes each way, by kind.
        fe, core = self.frontend(b)
        up = [sms(), sms(receiver=b"+4733"), wire.Msg(wire.HEARTBEAT, load=1),
              wire.Msg(wire.ADMIN, command=wire.ADMIN_IDENTIFY, boxc_id=b"fe")]
        for m in up:
            fe.send(m)
        up_bodies = [core.recv_body(5) for _ in up]
        self.assertNotIn(None, up_bodies, b.output())
        down = [sms(sms_type=0, msgdata=b"mo"), wire.Msg(wire.ACK, nack=0, time=1)]
        for m in down:
            core.send(m)
        down_bodies = [fe.recv_body(5) for _ in down]
        self.assertNotIn(None, down_bodies, b.output())

        s = self.wait_value(port, 1, "tablegate_log_rows_written_total", momt="MO")
        expect = {
            ("tablegate_frontends_accepted_total", ()): 1,
            ("tablegate_frontends_connected", ()): 1,
            ("tablegate_frontends_refused_total", ()): 0,
            ("tablegate_relay_messages_total", (("direction", "to_core"), ("kind", "sms"))): 2,
            ("tablegate_relay_messages_total",
             (("direction", "to_core"), ("kind", "heartbeat"))): 1,
            ("tablegate_relay_messages_total", (("direction", "to_core"), ("kind", "admin"))): 1,
            ("tablegate_relay_messages_total",
             (("direction", "to_frontend"), ("kind", "sms"))): 1,
            ("tablegate_relay_messages_total",
             (("direction", "to_frontend"), ("kind", "ack"))): 1,
            ("tablegate_relay_bytes_total", (("direction", "to_core"),)):
                sum(len(x) + 4 for x in up_bodies),
            ("tablegate_relay_bytes_total", (("direction", "to_frontend"),)):
                sum(len(x) + 4 for x in down_bodies),
            # MT rows: the feed's and the relay's two sms.
            ("tablegate_log_rows_written_total", (("momt", "MT"),)): rows + 2,
            ("tablegate_log_rows_written_total", (("momt", "DLR"),)): 0,
            ("tablegate_feeder_rows_sent_total", ()): rows,
        }
        for (name, labels), want in expect.items():
            self.assertEqual(sc.value(s, name, **dict(labels)), want, (name, labels))
        self.assertEqual(len(b.log_rows("MT")), rows + 2)
        # The core's silence: unknown until it sends the feeder something.
        age = ("tablegate_core_last_message_age_seconds", frozenset())
        self.assertNotIn(age, s)
        feeder.send(wire.Msg(wire.HEARTBEAT, load=0))
        s = wait_until(lambda: (lambda x: x if age in x else None)(sc.scrape(port)), 5)
        self.assertIsNotNone(s, b.output())
        self.assertLess(s[age], scaled(5))

        fe.close()
        self.wait_value(port, 0, "tablegate_frontends_connected")
        self.assertTrue(b.wait_find("INFO", r"^Relay of front-end <127\.0\.0\.1> ends: the "
                                    r"front-end side closed$"), b.output())

        # SIGQUIT: the specified line first, then the same figures.
        b.signal(signal.SIGQUIT)
        self.assertLine(b, "WARNING", "SIGQUIT received, reporting memory usage.")
        self.assertTrue(b.wait_find("INFO", r"^Feeder: %d rows sent, acknowledged 0/0/0/0 " % rows),
                        b.output())
        self.assertTrue(b.wait_find("INFO", r"^Relays: 0 front-ends connected, 1 accepted, 0 "
                                    r"refused; 4 messages \(%d bytes\) to the core"
                                    % sum(len(x) + 4 for x in up_bodies)), b.output())
        self.assertTrue(b.wait_find("INFO", r"^Log table: 1 MO, %d MT, 0 DLR rows written"
                                    % (rows + 2)), b.output())

    def test_acknowledged_feed_depth_age_and_nack_values(self):
        port, tg = self.with_status(**{"ack-window": 3})
        b, feeder, _ = self.started(tg=tg)
        self.wait_listening(b, port)
        old = int(time.time()) - 600
        for i in range(5):
            b.insert(receiver="+49%03d" % i, msgdata="row%d" % i, time=old + i)
        first = [feeder.recv(5) for _ in range(3)]
        self.assertNotIn(None, first, b.output())
        s = self.wait_value(port, 3, "tablegate_feeder_rows_in_flight")
        self.assertEqual(sc.value(s, "tablegate_feeder_ack_window"), 3)
        # The depth is counted every few seconds, off the scrape's thread.
        s = self.wait_value(port, 5, "tablegate_insert_table_rows")
        self.assertGreaterEqual(sc.value(s, "tablegate_insert_table_oldest_row_age_seconds"), 600)
        for m, nack in zip(first, (0, 1, 3)):
            feeder.send(wire.Msg(wire.ACK, nack=nack, time=m.time, id=m.id))
        rest = [feeder.recv(5) for _ in range(2)]
        self.assertNotIn(None, rest, b.output())
        for m in rest:
            feeder.send(wire.Msg(wire.ACK, nack=0, time=m.time, id=m.id))
        s = self.wait_value(port, 0, "tablegate_feeder_rows_in_flight")

        # The counts follow the settlement of the answers, a moment after
        # the rows left the window.
        def acknowledged():
            s = sc.scrape(port)
            return [sc.value(s, "tablegate_feeder_rows_acknowledged_total", nack=n)
                    for n in range(4)]
        wait_until(lambda: acknowledged() == [3, 1, 0, 1], scaled(5))
        s = sc.scrape(port)
        self.assertEqual([sc.value(s, "tablegate_feeder_rows_acknowledged_total", nack=n)
                          for n in range(4)], [3, 1, 0, 1])
        self.assertEqual(sc.value(s, "tablegate_feeder_rows_sent_total"), 5)
        s = self.wait_value(port, 0, "tablegate_insert_table_rows")
        self.assertNotIn(("tablegate_insert_table_oldest_row_age_seconds", frozenset()), s)
        # Rows accepted (0) and queued (3) are logged as MT; the refused one is not.
        self.assertEqual(sc.value(s, "tablegate_log_rows_written_total", momt="MT"), 4)
        self.assertEqual(b.insert_count(), 0)

    def test_other_paths_and_methods(self):
        port, tg = self.with_status()
        b, _, _ = self.started(tg=tg)
        self.wait_listening(b, port)
        status, _, body = sc.get(port, "/nothing")
        self.assertEqual(status, 404, body)
        self.assertTrue(sc.parse(sc.get(port, "/metrics")[2]))


class Health(StatusCase):
    def test_health_follows_the_feeders_link_in_the_acknowledged_mode(self):
        core_port = free_port()
        port, tg = self.with_status(**{"ack-window": 4})
        b = self.bridge(core_port=core_port, tg=tg)
        b.create_tables()
        b.start()
        self.wait_listening(b, port)
        # No core yet: the feeder tries again and again.
        status, ctype, body = sc.get(port, "/health")
        self.assertEqual((status, ctype), (503, "application/json"), body)
        self.assertEqual(body, '{"status":"unavailable","reason":"feeder not connected to the '
                               'core"}\n')
        self.assertTrue(b.wait_find("WARNING", r"^Feeder could not connect to corehub"),
                        b.output())

        core = FakeCoreAt(core_port, tls=self.core_tls())
        self.addCleanup(core.close)
        feeder = core.next_conn(10)
        self.assertIsNotNone(feeder, b.output())
        self.assertTrue(wait_until(lambda: sc.get(port, "/health")[0] == 200, 5), b.output())
        self.assertEqual(sc.get(port, "/health")[2], '{"status":"ok"}\n')

        # The core goes away: the feeder's link ends, the bridge answers
        # 503 while it tries again, and 200 once it has identified itself
        # to the core that is back.
        core.sock.shutdown(socket.SHUT_RDWR)  # ends the listening at once
        core.close()
        status, _, body = None, None, None
        deadline = time.monotonic() + scaled(10)
        while time.monotonic() < deadline:
            status, _, body = sc.get(port, "/health", timeout=1)
            if status == 503:
                break
            time.sleep(0.005)
        self.assertEqual((status, body), (503, '{"status":"unavailable","reason":"feeder not '
                                               'connected to the core"}\n'), b.output())
        self.assertIsNone(b.proc.poll(), b.output())
        core = FakeCoreAt(core_port, tls=self.core_tls())
        self.addCleanup(core.close)
        feeder = core.next_conn(40)
        self.assertIsNotNone(feeder, b.output())
        self.assertIsNotNone(feeder.recv(5), "no identify message on the new connection")
        self.assertTrue(wait_until(lambda: sc.get(port, "/health")[0] == 200, 5), b.output())
        b.signal(signal.SIGINT)
        self.assertEqual(b.wait_exit(15), 0, b.output())


class Access(StatusCase):
    def test_denied_address_is_refused_and_an_allowed_one_served(self):
        port, tg = self.with_status(**{"box-deny-ip": "*.*.*.*", "box-allow-ip": "127.0.0.2"})
        b, _, _ = self.started(tg=tg)
        self.wait_listening(b, port)

        def ask(source):
            s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                         source_address=(source, 0))
            try:
                s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return data
                    data += chunk
            except ConnectionResetError:
                return data
            finally:
                s.close()

        self.assertEqual(ask("127.0.0.1"), b"")
        self.assertTrue(b.wait_find("WARNING", r"^Status connection from <127\.0\.0\.1> refused: "
                                    r"address not allowed$"), b.output())
        self.assertTrue(ask("127.0.0.2").startswith(b"HTTP/1.0 200") or
                        ask("127.0.0.2").startswith(b"HTTP/1.1 200"), b.output())


# The status port's bounds, as README.md states them.
REQUEST_SECONDS = 5.0
PER_ADDRESS = 32


class Trickler(threading.Thread):
    """A client that opens a request and then sends one more byte of its
    headers every `every` seconds, never finishing them; `closed_after` is
    how long after its connection the server closed it (None while open)."""

    def __init__(self, port, source="127.0.0.1", every=1.0):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                             source_address=(source, 0))
        self.opened = time.monotonic()
        self.every = every
        self.closed_after = None
        self.stop = False
        self.sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ")

    def run(self):
        self.sock.settimeout(self.every)
        try:
            while not self.stop:
                try:
                    if self.sock.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
                self.sock.sendall(b"a")
        except OSError:
            pass
        if not self.stop:
            self.closed_after = time.monotonic() - self.opened

    def close(self):
        self.stop = True
        try:
            self.sock.close()
        except OSError:
            pass


class SlowClients(StatusCase):
    def tricklers(self, port, count, **kw):
        out = [Trickler(port, **kw) for _ in range(count)]
        for t in out:
            t.start()
            self.addCleanup(t.close)
        return out

    def assertHealthWithinASecond(self, bridge, port):
        began = time.monotonic()
        try:
            status, _, body = sc.get(port, "/health", timeout=scaled(1))
        except OSError as e:
            self.fail("/health did not answer within %.1f s: %r\n%s"
                      % (time.monotonic() - began, e, bridge.output()))
        self.assertEqual(status, 200, body)
        self.assertLess(time.monotonic() - began, scaled(1))

    def test_trickling_clients_neither_hold_health_nor_outlast_the_request_bound(self):
        port, tg = self.with_status()
        b, _, _ = self.started(tg=tg)
        self.wait_listening(b, port)
        slow = self.tricklers(port, 16)
        # The bound is wall-clock time, also for a bridge under a wrapper.
        time.sleep(1.5)
        self.assertTrue(all(t.closed_after is None for t in slow),
                        "a trickler was closed before the bound")
        # From the same address as the sixteen, while all of them trickle.
        self.assertHealthWithinASecond(b, port)
        # Each one is closed about REQUEST_SECONDS after its connection,
        # although a byte arrives every second.
        self.assertTrue(wait_until(lambda: all(t.closed_after is not None for t in slow),
                                   REQUEST_SECONDS + 3),
                        "tricklers still open after %.0f s: %d\n%s"
                        % (REQUEST_SECONDS + 3, sum(t.closed_after is None for t in slow),
                           b.output()))
        report("16 tricklers closed %.1f to %.1f s after they connected"
               % (min(t.closed_after for t in slow), max(t.closed_after for t in slow)))
        for t in slow:
            self.assertGreaterEqual(t.closed_after, REQUEST_SECONDS - 0.5)
            self.assertLess(t.closed_after, scaled(REQUEST_SECONDS + 1.5))
        self.assertHealthWithinASecond(b, port)

    def test_connections_from_one_address_are_limited_and_others_still_served(self):
        port, tg = self.with_status()
        b, _, _ = self.started(tg=tg)
        self.wait_listening(b, port)
        many = self.tricklers(port, PER_ADDRESS + 8, source="127.0.0.2", every=0.5)
        # Those above the bound are closed at once; the others stay.
        self.assertTrue(wait_until(lambda: sum(t.closed_after is not None for t in many) >= 8, 2),
                        b.output())
        time.sleep(0.5)
        # Those closed well before the request bound were refused.
        refused = [t.closed_after for t in many
                   if t.closed_after is not None and t.closed_after < REQUEST_SECONDS - 1]
        self.assertEqual(len(refused), 8, refused)
        self.assertHealthWithinASecond(b, port)
        # libmicrohttpd's words about the refusals are log lines, bounded.
        said = b.find_lines("WARNING", r"^HTTP server: ")
        self.assertTrue(said, b.output())
        self.assertLessEqual(len(said), 3, said)


if __name__ == "__main__":
    unittest.main()
