"""The core simulator: message lines, acks, delivery reports, MO messages at
an interval, and the admin shutdown it sends every box on SIGINT."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

import wire
from harness import COREHUB_SIM, free_port, is_listening, wait_until


class CorehubSim(unittest.TestCase):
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
        for opt in (b"--port", b"--dlr", b"--nack", b"--mo-interval", b"SIGINT"):
            self.assertIn(opt, r.stdout)
        for bad in (["--port", "x"], ["--port"], ["--mo-interval", "-1"], ["--nack", "4"],
                    ["--nonsense"], ["stray"]):
            r = subprocess.run([COREHUB_SIM] + bad, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 1, (bad, r.stderr))


if __name__ == "__main__":
    unittest.main()
