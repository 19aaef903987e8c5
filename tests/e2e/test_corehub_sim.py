"""The core simulator: message lines, acks, delivery reports, MO messages at
an interval, and the admin shutdown it sends every box on SIGINT; with
--ssl-cert/--ssl-key/--ssl-ca the same over TLS, the boxes that fail their
handshake (no or a foreign client certificate, plain TCP, a stall) refused
with a line while the others are served, and unusable files refused before
the port opens."""

import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import tlsca
import wire
from harness import (COREHUB_SIM, free_port, is_listening, tls_client_context, tls_connect,
                     wait_until)

# The simulator's line for a box whose handshake failed, with the reason.
REFUSED = re.compile(r"ERROR: Box (\d+) from <([0-9.]+)> refused: TLS handshake failed: (.+)$")


class SimCase(unittest.TestCase):
    """Starts the simulator on a free port, its standard output and error
    in files."""

    def start(self, *args):
        if not os.access(COREHUB_SIM, os.X_OK):
            self.fail("corehub-sim not found at %s (set TABLEGATE_BIN)" % COREHUB_SIM)
        port = free_port()
        d = tempfile.TemporaryDirectory(prefix="corehub-sim-e2e-")
        self.addCleanup(d.cleanup)
        self.out_path = os.path.join(d.name, "out")
        self.err_path = os.path.join(d.name, "err")
        out, err = open(self.out_path, "wb"), open(self.err_path, "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        self.proc = subprocess.Popen([COREHUB_SIM, "--port", str(port)] + list(args),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(self.kill)
        self.assertTrue(wait_until(lambda: is_listening(port), 10), self.stderr())
        return port

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stdout_lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def box(self, port):
        p = wire.connect(port)
        self.addCleanup(p.close)
        return p


class CorehubSim(SimCase):
    def test_ack_dlr_lines_and_shutdown(self):
        port = self.start("--dlr")
        a, b = self.box(port), self.box(port)
        a.send(wire.Msg(wire.ADMIN, command=3, boxc_id=b"box-a"))
        mt = wire.Msg(wire.SMS, sender=b"+111", receiver=b"+222", msgdata=b'say "hi"\x01',
                      time=1234, dlr_url=b"u", boxc_id=b"box-a")
        a.send(mt)
        ack = a.recv(5)
        self.assertEqual((ack.kind, ack.nack, ack.time, ack.id), (wire.ACK, 0, 1234, mt.id))
        dlr = a.recv(5)
        self.assertEqual(dlr.kind, wire.SMS)
        self.assertEqual((dlr.sms_type, dlr.sender, dlr.receiver, dlr.dlr_url, dlr.boxc_id),
                         (3, b"+222", b"+111", b"u", b"box-a"))
        self.assertNotEqual(dlr.id, mt.id)
        b.send(wire.Msg(wire.HEARTBEAT, load=0))
        b.send(wire.Msg(wire.ACK, nack=0, time=5, id=dlr.id))
        self.assertIsNone(b.recv(0.5), "only sms are answered")

        lines = wait_until(lambda: (lambda l: l if len(l) >= 4 else None)(self.stdout_lines()), 5)
        self.assertEqual(len(lines or []), 4, self.stdout_lines())
        self.assertEqual(lines[0], 'box 1 127.0.0.1 admin command=3 boxc_id="box-a"')
        self.assertTrue(lines[1].startswith(
            'box 1 127.0.0.1 sms sender="+111" receiver="+222" msgdata="say \\"hi\\"\\x01" '
            'time=1234 id=%s' % mt.id), lines[1])
        self.assertEqual(lines[2], "box 2 127.0.0.1 heartbeat load=0")
        self.assertEqual(lines[3], "box 2 127.0.0.1 ack nack=0 time=5 id=%s" % dlr.id)

        self.proc.send_signal(signal.SIGINT)
        for p in (a, b):
            m = p.recv(5)
            self.assertEqual((m.kind, m.command, m.boxc_id), (wire.ADMIN, 0, None))
            self.assertTrue(p.wait_closed(5))
        self.assertEqual(self.proc.wait(10), 0)

    def test_mo_messages_in_turn(self):
        port = self.start("--mo-interval", "0.2", "--mo-sender", "+999", "--mo-text", "ping")
        a = self.box(port)
        time.sleep(0.3)
        b = self.box(port)
        got = {"a": [], "b": []}
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (len(got["a"]) >= 2 and len(got["b"]) >= 2):
            for name, p in (("a", a), ("b", b)):
                m = p.recv(0.1)
                if m is not None:
                    got[name].append(m)
        for name in ("a", "b"):
            self.assertGreaterEqual(len(got[name]), 2, got)
            for m in got[name]:
                self.assertEqual((m.kind, m.sms_type, m.sender), (wire.SMS, 0, b"+999"))
                self.assertTrue(m.msgdata.startswith(b"ping #"), m.msgdata)
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(10), 0)

    def test_nack_answers_refuse_and_send_no_report(self):
        port = self.start("--dlr", "--nack", "2")
        a = self.box(port)
        mt = wire.Msg(wire.SMS, sender=b"+111", receiver=b"+222", msgdata=b"x", time=77)
        a.send(mt)
        ack = a.recv(5)
        self.assertEqual((ack.kind, ack.nack, ack.time, ack.id), (wire.ACK, 2, 77, mt.id))
        self.assertIsNone(a.recv(0.5), "a delivery report followed a refusal")
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(10), 0)

    def test_help_and_bad_options(self):
        if not os.access(COREHUB_SIM, os.X_OK):
            self.fail("corehub-sim not found at %s" % COREHUB_SIM)
        r = subprocess.run([COREHUB_SIM, "--help"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        for opt in (b"--port", b"--dlr", b"--nack", b"--mo-interval", b"SIGINT", b"--ssl-cert",
                    b"--ssl-key", b"--ssl-ca", b"--ssl-handshake-timeout"):
            self.assertIn(opt, r.stdout)
        c = tlsca.certs()
        for bad in (["--port", "x"], ["--port"], ["--mo-interval", "-1"], ["--nack", "4"],
                    ["--nonsense"], ["stray"], ["--ssl-handshake-timeout", "0"],
                    ["--ssl-handshake-timeout", "soon"], ["--ssl-cert", c.server_cert],
                    ["--ssl-key", c.server_key],
                    ["--ssl-ca", c.ca_cert, "--ssl-cert", c.server_cert]):
            r = subprocess.run([COREHUB_SIM] + bad, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 1, (bad, r.stderr))


class CorehubSimTls(SimCase):
    """The simulator with TLS on its port: the test authority's server
    certificate, and with `mutual` boxes must present one of its client
    certificates."""

    def start_tls(self, *args, mutual=True):
        c = tlsca.certs()
        tls = ["--ssl-cert", c.server_cert, "--ssl-key", c.server_key]
        if mutual:
            tls += ["--ssl-ca", c.ca_cert]
        return self.start(*(tls + list(args)))

    def tls_box(self, port, certkey=None):
        """A box over TLS that checks the simulator's certificate for
        127.0.0.1 against the test authority."""
        c = tlsca.certs()
        p = tls_connect(port, tls_client_context(trust=c.ca_cert, certkey=certkey))
        self.addCleanup(p.close)
        return p

    def refusals(self):
        """(box number, address, reason) of every refused box so far."""
        out = []
        for line in self.stderr().splitlines():
            m = REFUSED.search(line)
            if m:
                out.append((int(m.group(1)), m.group(2), m.group(3)))
        return out

    def exchange(self, box, text):
        """One sms from `box`, which must be answered with its ack."""
        mt = wire.Msg(wire.SMS, sender=b"+111", receiver=b"+222", msgdata=text, time=4321)
        box.send(mt)
        ack = box.recv(5)
        self.assertIsNotNone(ack, "no ack for %r over TLS" % text)
        self.assertEqual((ack.kind, ack.nack, ack.time, ack.id), (wire.ACK, 0, 4321, mt.id))

    def test_sms_acked_with_report_over_mutual_tls_and_shutdown(self):
        c = tlsca.certs()
        port = self.start_tls("--dlr")
        box = self.tls_box(port, certkey=c.client_certkey)
        self.assertIn(box.sock.version(), ("TLSv1.2", "TLSv1.3"))
        box.send(wire.Msg(wire.ADMIN, command=3, boxc_id=b"tls-box"))
        # A body larger than one TLS record (16 KiB) arrives whole.
        text = bytes(range(256)) * 100
        mt = wire.Msg(wire.SMS, sender=b"+111", receiver=b"+222", msgdata=text, time=99,
                      boxc_id=b"tls-box")
        box.send(mt)
        ack = box.recv(5)
        self.assertEqual((ack.kind, ack.nack, ack.time, ack.id), (wire.ACK, 0, 99, mt.id))
        dlr = box.recv(5)
        self.assertEqual((dlr.kind, dlr.sms_type, dlr.sender, dlr.receiver, dlr.boxc_id),
                         (wire.SMS, 3, b"+222", b"+111", b"tls-box"))
        lines = wait_until(lambda: (lambda l: l if len(l) >= 2 else None)(self.stdout_lines()), 5)
        self.assertEqual(len(lines or []), 2, self.stdout_lines())
        self.assertEqual(lines[0], 'box 1 127.0.0.1 admin command=3 boxc_id="tls-box"')
        self.assertTrue(lines[1].startswith('box 1 127.0.0.1 sms sender="+111" '), lines[1][:80])
        # Byte for byte, in the line's escapes.
        shown = "".join("\\" + chr(b) if chr(b) in '"\\' else
                        chr(b) if 0x20 <= b < 0x7f else "\\x%02X" % b for b in text)
        self.assertIn(' msgdata="%s" ' % shown, lines[1])
        self.assertIn("Box 1 connected from <127.0.0.1> over %s" % box.sock.version(),
                      self.stderr())
        self.assertIn("listening on port %d with TLS, boxes must present a certificate "
                      "chaining to %s" % (port, c.ca_cert), self.stderr())

        self.proc.send_signal(signal.SIGINT)
        m = box.recv(5)
        self.assertEqual((m.kind, m.command), (wire.ADMIN, 0), m)
        self.assertTrue(box.wait_closed(5))
        self.assertEqual(self.proc.wait(10), 0)
        self.assertEqual(self.refusals(), [])

    def test_tls_without_client_certificates(self):
        port = self.start_tls(mutual=False)
        box = self.tls_box(port)
        self.exchange(box, b"no client certificate asked for")
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(10), 0)

    def test_failed_handshakes_refused_while_another_box_is_served(self):
        c = tlsca.certs()
        timeout = 2.0
        port = self.start_tls("--ssl-handshake-timeout", str(timeout))
        good = self.tls_box(port, certkey=c.client_certkey)
        self.exchange(good, b"before")

        def tls_try(certkey):
            def go():
                ctx = tls_client_context(trust=c.ca_cert, certkey=certkey)
                try:
                    p = tls_connect(port, ctx)
                except (ssl.SSLError, OSError):
                    return None  # refused during the client's own handshake (TLS 1.2)
                self.addCleanup(p.close)
                # TLS 1.3: the client is done before the server has checked
                # its certificate; the refusal arrives as an alert, so this
                # sms must go unanswered.
                try:
                    p.send(wire.Msg(wire.SMS, sender=b"+1", receiver=b"+2", msgdata=b"x"))
                except OSError:
                    return None
                return p
            return go

        def plain():
            p = wire.connect(port)
            self.addCleanup(p.close)
            p.send(wire.Msg(wire.SMS, sender=b"+1", receiver=b"+2", msgdata=b"plain"))
            return p

        def silent():
            p = wire.connect(port)
            self.addCleanup(p.close)
            return p

        # (case, how the box connects, a pattern its refusal's reason matches,
        # whether the refusal waits for the handshake time-out)
        cases = [
            ("no client certificate", tls_try(None), r"did not return a certificate", False),
            ("certificate of another authority", tls_try(c.other_client_certkey),
             r"unable to get local issuer certificate", False),
            ("plain TCP on the TLS port", plain, r"the peer does not speak TLS", False),
            ("a box that never starts its handshake", silent,
             r"no TLS handshake within %g s" % timeout, True),
        ]
        for name, connect, reason, waits in cases:
            with self.subTest(name):
                before = len(self.refusals())
                started = time.monotonic()
                bad = connect()
                if waits:
                    # The stalled handshake costs the others nothing: a box
                    # that connects after it is accepted and served at once.
                    late = self.tls_box(port, certkey=c.client_certkey)
                    self.exchange(late, b"during a stalled handshake")
                    self.assertLess(time.monotonic() - started, timeout,
                                    "a box waited for another's handshake")
                got = wait_until(lambda: len(self.refusals()) > before, timeout + 5)
                elapsed = time.monotonic() - started
                self.assertTrue(got, "no refusal line:\n" + self.stderr())
                new = self.refusals()[before:]
                self.assertEqual(len(new), 1, new)
                number, address, why = new[0]
                self.assertEqual(address, "127.0.0.1")
                self.assertRegex(why, reason)
                if waits:
                    self.assertGreater(elapsed, timeout * 0.8)
                if bad is not None:
                    self.assertIsNone(bad.recv(2), "a refused box got a message")
                    self.assertTrue(bad.wait_closed(5), "a refused box was left open")
                # Nothing the refused box sent was taken as a message.
                self.assertFalse([l for l in self.stdout_lines()
                                  if l.startswith("box %d " % number)], self.stdout_lines())
                self.exchange(good, name.encode())
        self.assertEqual(self.proc.poll(), None, "the simulator ended")
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(10), 0)

    def test_mo_messages_only_to_boxes_past_their_handshake(self):
        c = tlsca.certs()
        port = self.start_tls("--mo-interval", "0.1", "--mo-text", "tls")
        stalled = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(stalled.close)
        box = self.tls_box(port, certkey=c.client_certkey)
        numbers = []
        deadline = time.monotonic() + 5
        while len(numbers) < 6 and time.monotonic() < deadline:
            m = box.recv(1)
            if m is not None:
                self.assertEqual((m.kind, m.sms_type), (wire.SMS, 0))
                numbers.append(int(m.msgdata.split(b"#")[1]))
        self.assertEqual(len(numbers), 6, numbers)
        # Every MO went to the one ready box: no number was spent on the box
        # still in its handshake.
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 6)), numbers)
        stalled.settimeout(0.2)
        try:
            self.assertEqual(stalled.recv(4096), b"", "the stalled box was sent bytes")
        except socket.timeout:
            pass
        # A stop ends the handshake still waiting (10 s by default) at once.
        stopped = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(10), 0, self.stderr())
        self.assertLess(time.monotonic() - stopped, 3, "a stop waited for a handshake")
        self.assertIn("TLS handshake ended by the shutdown (interrupted)", self.stderr())
        self.assertEqual(self.refusals(), [])

    def test_unusable_files_end_it_before_it_listens(self):
        c = tlsca.certs()
        missing = os.path.join(c.dir, "no-such-file.pem")
        # (case, options, a file the message must name)
        cases = [
            ("missing certificate", ["--ssl-cert", missing, "--ssl-key", c.server_key], missing),
            ("missing key", ["--ssl-cert", c.server_cert, "--ssl-key", missing], missing),
            ("key of no certificate", ["--ssl-cert", c.server_cert, "--ssl-key", c.stray_key],
             c.stray_key),
            ("a key given as the certificate",
             ["--ssl-cert", c.server_key, "--ssl-key", c.server_key], c.server_key),
            ("missing CA file", ["--ssl-cert", c.server_cert, "--ssl-key", c.server_key,
                                 "--ssl-ca", missing], missing),
            ("a key given as the CA file", ["--ssl-cert", c.server_cert, "--ssl-key",
                                            c.server_key, "--ssl-ca", c.stray_key], c.stray_key),
        ]
        for name, opts, named in cases:
            with self.subTest(name):
                port = free_port()
                r = subprocess.run([COREHUB_SIM, "--port", str(port)] + opts,
                                   capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, (r.returncode, r.stderr))
                lines = [l for l in r.stderr.splitlines() if l.startswith("corehub-sim: ")]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(named, lines[0])
                self.assertNotIn("listening", r.stderr)


if __name__ == "__main__":
    unittest.main()
