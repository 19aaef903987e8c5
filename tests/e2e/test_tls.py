"""TLS on the bridge's links, with the throw-away authority of tlsca.py:
messages relayed both ways and the feeder's rows pass over TLS byte for
byte as over plain TCP; mutual TLS takes the front-ends of the trusted
authority only; a core whose certificate is for another name, expired or
of an untrusted authority is refused with a line naming the host and the
reason and tried again until it presents a good one; a plain peer on the
TLS port, a TLS peer on the plain one and a front-end that stalls in the
handshake are each closed with their line while the others are served;
and bad TLS files stop a start and a --check alike.

Every test checks that the peers did speak TLS (the fake core and the
fake front-ends go through Python's ssl module, and a handshake that did
not happen fails them). The link tests of the other files that run with
TLS on are in test_tls_links.py.
"""

import os
import random
import re
import select
import signal
import socket
import ssl
import struct
import time
import unittest
import uuid

import status_client as sc
import tlsca
import wire
from harness import (TABLEGATE, BridgeTestCase, FakeCore, TlsPeer, free_port, scaled,
                     tls_bridge_keys, tls_client_context, tls_server_context, wait_until)
from test_program import line_of
from test_relay import rich_sms

TLS_VERSIONS = ("TLSv1.2", "TLSv1.3")
MAX_MESSAGE_SIZE = 1048576  # the bridge's default
REFUSED = re.compile(r"^Front-end connection from <127\.0\.0\.1> refused: TLS handshake "
                     r"failed: (.+)$")
# OpenSSL's verdicts, as basekit/tls words them.
WRONG_ADDRESS = "certificate verification failed: IP address mismatch"
WRONG_NAME = "certificate verification failed: hostname mismatch"
EXPIRED = "certificate verification failed: certificate has expired"
UNTRUSTED = "certificate verification failed: unable to get local issuer certificate"
NO_CLIENT_CERT = "peer did not return a certificate"


def frontend_keys(c, mutual):
    """The keys that make only the front-end port speak TLS."""
    keys = {"textgate-port-ssl": "true", "ssl-server-cert-file": c.server_cert,
            "ssl-server-key-file": c.server_key}
    if mutual:
        keys["ssl-trusted-ca-file"] = c.ca_cert
    return keys


def core_keys(c, trust=None):
    """The keys that make only the core link speak TLS."""
    return {"corehub-port-ssl": "true", "ssl-trusted-ca-file": trust or c.ca_cert}


def client_hello():
    """The first flight of a TLS client, as bytes."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = tls_client_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def split_frames(data):
    """The bodies of a byte stream of whole frames; a rest that is no whole
    frame is returned as a last item of type bytearray."""
    out, pos = [], 0
    while len(data) - pos >= 4:
        (n,) = struct.unpack_from(">I", data, pos)
        if len(data) - pos - 4 < n:
            break
        out.append(bytes(data[pos + 4:pos + 4 + n]))
        pos += 4 + n
    if pos < len(data):
        out.append(bytearray(data[pos:]))
    return out


def pump(sends, expect, timeout):
    """Writes sends[sock] to each socket and reads expect[sock] bytes from
    each, all at once in this one thread (an SSL socket must not be used by
    two threads at a time). Returns {sock: bytes read}; stops at `timeout`
    or when a socket ends, with what came so far."""
    socks = set(sends) | set(expect)
    for s in socks:
        s.setblocking(False)
    pos = {s: 0 for s in sends}
    got = {s: bytearray() for s in expect}
    deadline = time.monotonic() + scaled(timeout)
    ended = set()
    try:
        while time.monotonic() < deadline:
            writing = [s for s in sends if pos[s] < len(sends[s])]
            reading = [s for s in expect if len(got[s]) < expect[s] and s not in ended]
            if not writing and not reading:
                break
            select.select(reading, writing, [], 0.05)
            for s in writing:
                # A write that would block is tried again with the same
                # bytes, as SSL_write wants.
                try:
                    pos[s] += s.send(sends[s][pos[s]:pos[s] + 65536])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
            for s in reading:
                while True:
                    try:
                        data = s.recv(262144)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                        break
                    except OSError:
                        data = b""
                    if not data:
                        ended.add(s)
                        break
                    got[s] += data
    finally:
        for s in socks:
            s.setblocking(True)
    return {s: bytes(v) for s, v in got.items()}


def tls_frontend(test, bridge, ctx, name="frontend"):
    """A front-end connected to the bridge over TLS with the client context
    `ctx` (ssl.SSLError when the handshake fails)."""
    sock = socket.create_connection(("127.0.0.1", bridge.textgate_port), timeout=scaled(5))
    try:
        sock = ctx.wrap_socket(sock, server_hostname="127.0.0.1")
    except BaseException:
        sock.close()
        raise
    peer = TlsPeer(sock, name)
    test._peers.append(peer)
    return peer


def plain_frontend(test, bridge, name="plain"):
    sock = socket.create_connection(("127.0.0.1", bridge.textgate_port), timeout=scaled(5))
    peer = wire.Peer(sock, name)
    test._peers.append(peer)
    return peer


class TlsTestCase(BridgeTestCase):
    """The bridge's keys are given by each test, TLS or not per link."""

    TLS = False

    @classmethod
    def setUpClass(cls):
        cls.c = tlsca.certs()

    def good_core(self):
        return FakeCore(tls=tls_server_context(self.c.server_cert, self.c.server_key))

    def client_ctx(self, certkey=None, version=None):
        ctx = tls_client_context(self.c.ca_cert, certkey=certkey)
        if version is not None:
            ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion,
                                                                version.replace(".", "_"))
        return ctx

    def core_side(self, core, bridge, what):
        side = core.next_conn(6)
        self.assertIsNotNone(side, "no core connection for %s\n%s" % (what, bridge.output()))
        self._peers.append(side)
        return side

    def assertRelays(self, b, fe, core_side, load):
        """A heartbeat goes up and an MO comes down the relay."""
        fe.send(wire.Msg(wire.HEARTBEAT, load=load))
        self.assertEqual(core_side.recv(5), wire.Msg(wire.HEARTBEAT, load=load), b.output())
        mo = rich_sms(sms_type=0, msgdata=b"down %d" % load)
        core_side.send(mo)
        self.assertEqual(fe.recv(5), mo, b.output())

    def refusals(self, b):
        """(level, reason) of every TLS refusal line of a front-end."""
        out = []
        for lv, t in b.lines():
            m = REFUSED.match(t)
            if m:
                out.append((lv, m.group(1)))
        return out

    def wait_refusals(self, b, count, timeout=5.0):
        got = wait_until(lambda: (lambda r: r if len(r) >= count else None)(self.refusals(b)),
                         timeout)
        self.assertTrue(got, "%d TLS refusal lines expected, %d found\n%s"
                        % (count, len(self.refusals(b)), b.output()))
        return got

    def assertClosedByBridge(self, peer, timeout=5.0):
        """The bridge closed `peer`, whether its handshake failed in the
        client (TLS 1.2, or a plain peer) or the refusal came after it
        (TLS 1.3: the server checks the client's certificate last)."""
        self.assertTrue(peer.wait_closed(timeout), "%s is still open" % peer.name)


# ---- Relay and feeder over TLS ----------------------------------------------------------

class RelayOverTls(TlsTestCase):
    """Front-end TLS to the bridge, bridge TLS to the core: the frames of a
    relay arrive byte for byte and in order in both directions at once,
    thousands of them and one of max-message-size, and the heartbeats of
    the core stay behind as over plain TCP."""

    COUNT = 3000

    def stream(self, tag, from_core, rng):
        """Bodies of every kind (canonical, so that what the relay packs
        again is the same bytes), random sizes, and one body of exactly
        max-message-size in the middle."""
        bodies = []
        for i in range(self.COUNT):
            k = i % 6
            if k == 0:
                m = rich_sms(receiver=b"%s-%d" % (tag, i), sms_type=0 if from_core else 2,
                             msgdata=bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 400))))
            elif k == 1:
                m = wire.Msg(wire.ACK, nack=i % 4, time=i, id=uuid.UUID(int=i))
            elif k == 2:
                m = wire.Msg(wire.WDP_DATAGRAM, source_address=b"s", source_port=i,
                             destination_address=b"d", destination_port=9200,
                             user_data=os.urandom(rng.randint(0, 6000)))
            elif k == 3:
                m = wire.Msg(wire.HEARTBEAT, load=i)
            elif k == 4:
                m = wire.Msg(wire.ADMIN, command=7 if from_core else wire.ADMIN_IDENTIFY,
                             boxc_id=b"%s-box-%d" % (tag, i))
            else:
                m = rich_sms(receiver=b"%s-%d" % (tag, i), sms_type=0 if from_core else 2,
                             udhdata=None, msgdata=b"t" * rng.randint(1, 140))
            bodies.append(wire.pack(m))
            if i == self.COUNT // 2:
                big = rich_sms(receiver=b"%s-big" % tag, sms_type=0 if from_core else 2,
                               msgdata=b"")
                big.msgdata = os.urandom(MAX_MESSAGE_SIZE - len(wire.pack(big)))
                bodies.append(wire.pack(big))
                self.assertEqual(len(bodies[-1]), MAX_MESSAGE_SIZE)
        return bodies

    def assertSameFrames(self, got, want, what, b):
        frames = split_frames(got)
        first = next((i for i, (g, w) in enumerate(zip(frames, want)) if g != w), None)
        if first is None and len(frames) == len(want):
            return
        self.fail("%s: %d of %d frames arrived, frame %s differs first\n%s"
                  % (what, len(frames), len(want), first, b.output()[-3000:]))

    def test_frames_pass_both_ways_byte_identical_and_in_order(self):
        rng = random.Random(28)
        for version in TLS_VERSIONS:
            with self.subTest(frontend=version):
                core = self.good_core()
                self.addCleanup(core.close)
                b = self.bridge(core_port=core.port,
                                tg=dict(tls_bridge_keys(), **{"save-mo": "off"}))
                b.create_tables()
                feeder = b.start_and_connect(core)
                self._peers.append(feeder)
                self.assertIsNotNone(feeder.recv(5), b.output())
                fe = tls_frontend(self, b, self.client_ctx(self.c.client_certkey, version))
                side = self.core_side(core, b, "the front-end")
                self.assertEqual(fe.sock.version(), version)
                self.assertIn(side.sock.version(), TLS_VERSIONS)
                self.assertIn(feeder.sock.version(), TLS_VERSIONS)

                up = self.stream(b"mt", False, rng)
                down = self.stream(b"mo", True, rng)
                down_want = [x for x in down if struct.unpack(">i", x[:4])[0] != wire.HEARTBEAT]
                up_data = b"".join(wire.frame(x) for x in up)
                down_data = b"".join(wire.frame(x) for x in down)
                want_down_len = sum(len(x) + 4 for x in down_want)
                t0 = time.monotonic()
                got = pump({fe.sock: up_data, side.sock: down_data},
                           {side.sock: len(up_data), fe.sock: want_down_len}, 60)
                took = time.monotonic() - t0
                self.assertSameFrames(got[side.sock], up, "front-end to core", b)
                self.assertSameFrames(got[fe.sock], down_want, "core to front-end", b)
                self.assertIsNone(fe.recv_body(0.3), "a heartbeat of the core reached the "
                                  "front-end")
                mt = sum(1 for x in up if struct.unpack(">i", x[:4])[0] == wire.SMS)
                self.assertEqual(len(b.wait_log_rows("MT", mt, 10)), mt)
                print("\nrelay over TLS (front-end %s, core %s): %d + %d frames, %.1f MB, %.2f s"
                      % (version, side.sock.version(), len(up), len(down_want),
                         (len(up_data) + want_down_len) / 1e6, took))
                self.assertEqual(core.tls_failures, [])
                # The log names each link's protocol.
                self.assertTrue(b.find_lines("INFO", r"^Client connected from <127\.0\.0\.1> over "
                                             r"%s \S+$" % re.escape(version)), b.output()[-3000:])
                self.assertTrue(b.find_lines("DEBUG", r"^The connection to corehub at 127\.0\.0\.1 "
                                             r"port %d speaks %s \S+$"
                                             % (core.port, re.escape(side.sock.version()))),
                                b.output()[-3000:])
                self.assertEqual(len(b.find_lines("INFO", r"^SSL initialized: OpenSSL \d")), 1,
                                 b.output()[-3000:])
                self.assertIsNone(b.proc.poll())
                self.assertEqual(b.stop(), 0)


class FeederOverTls(TlsTestCase):
    """The same rows fed by a bridge over plain TCP and by one over TLS
    reach the core as the same bytes (the message's id aside, which is
    fresh for every message), are acknowledged and settled, and are logged
    alike; an MO on the TLS feeder connection is logged and acknowledged."""

    ZERO = uuid.UUID(int=0)

    def rows(self):
        rows = []
        for i in range(300):
            coding = i % 3
            raw = "%00%FF%80" if coding == 1 else "%C3%A9"
            rows.append(dict(sender="+4711", receiver="+49%05d" % i, time=1700000000 + i,
                             msgdata="row%%20%d%s%s" % (i, raw, "x" * (i % 97)),
                             udhdata="%06%05%04%0B%84%23%F0" if i % 3 == 0 else None,
                             coding=coding,
                             charset="UTF-8" if coding == 2 and i % 5 == 0 else None,
                             smsc_id="smsc%d" % (i % 4), dlr_mask=i % 32, boxc_id="b%d" % i,
                             meta_data="?smpp?n=%d" % i))
        rows.append(dict(sender="+4712", receiver="+49big", time=1700009999,
                         msgdata="%41" * 200000))
        return rows

    def feed(self, core, tls, rows, window):
        tg = {"ack-window": window, "textgate-id": "same-id"}
        if tls:
            tg.update(core_keys(self.c))
            tg["ssl-client-certkey-file"] = self.c.client_certkey
        b = self.bridge(core_port=core.port, tg=tg)
        b.create_tables()
        for r in rows:
            b.insert(**r)
        feeder = b.start_and_connect(core)
        self._peers.append(feeder)
        ident = feeder.recv_body(5)
        self.assertIsNotNone(ident, b.output())
        if tls:
            self.assertIn(feeder.sock.version(), TLS_VERSIONS)
        else:
            self.assertNotIsInstance(feeder.sock, ssl.SSLSocket)
        bodies = []
        while len(bodies) < len(rows):
            body = feeder.recv_body(10)
            self.assertIsNotNone(body, "%d of %d rows came\n%s"
                                 % (len(bodies), len(rows), b.output()))
            bodies.append(body)
            if window:
                m = wire.unpack(body)
                feeder.send(wire.Msg(wire.ACK, nack=0, time=m.time, id=m.id))
        # Settled: gone from the table (in the acknowledged mode only once
        # the core's answer came) and logged.
        self.assertTrue(wait_until(lambda: b.insert_count() == 0, 10),
                        "%d rows left\n%s" % (b.insert_count(), b.output()))
        logged = b.wait_log_rows("MT", len(rows), 10)
        return b, feeder, ident, bodies, logged

    def normalised(self, bodies):
        out = []
        for body in bodies:
            m = wire.unpack(body)
            self.assertEqual(wire.pack(m), body, "a body that is not in its canonical form")
            if m.kind == wire.SMS:
                m.id = self.ZERO
            out.append(wire.pack(m))
        return out

    def test_rows_over_tls_are_the_bytes_of_a_plain_feed_acknowledged_and_logged(self):
        rows = self.rows()
        for window in (0, 50):
            with self.subTest(ack_window=window):
                plain_core = FakeCore()
                self.addCleanup(plain_core.close)
                tls_core = self.good_core()
                self.addCleanup(tls_core.close)
                plain = self.feed(plain_core, False, rows, window)
                tls = self.feed(tls_core, True, rows, window)
                self.assertEqual(tls[2], plain[2], "identify messages differ")
                got_plain = self.normalised(plain[3])
                got_tls = self.normalised(tls[3])
                self.assertEqual(len(got_tls), len(rows))
                first = next((i for i, (p, t) in enumerate(zip(got_plain, got_tls)) if p != t),
                             None)
                self.assertIsNone(first, "row %s differs between plain and TLS" % first)
                self.assertEqual(len(got_tls), len(got_plain))
                self.assertEqual(max(len(x) for x in got_tls), max(len(x) for x in got_plain))

                def log_view(rows_):
                    return [{k: v for k, v in r.items() if k != "sql_id"} for r in rows_]
                self.assertEqual(log_view(tls[4]), log_view(plain[4]))
                self.assertEqual(len(tls[4]), len(rows))
                # An MO on the TLS feeder connection is logged and, in the
                # acknowledged mode, answered with its id.
                b, feeder = tls[0], tls[1]
                mo = wire.Msg(wire.SMS, sender="+4766", receiver="1234", msgdata=b"mo over tls",
                              time=1700000123, sms_type=0)
                feeder.send(mo)
                ack, _ = feeder.recv_where(lambda m: m.kind == wire.ACK, 5)
                self.assertIsNotNone(ack, b.output())
                self.assertEqual((ack.nack, ack.id), (0, mo.id))
                self.assertEqual([r["msgdata"] for r in b.wait_log_rows("MO", 1)],
                                 ["mo+over+tls"])
                self.assertEqual(tls_core.tls_failures, [])
                for b in (plain[0], tls[0]):
                    self.assertEqual(b.stop(), 0)


# ---- Mutual TLS on the front-end port ------------------------------------------------------

class MutualTls(TlsTestCase):
    """With ssl-trusted-ca-file, only front-ends with a certificate of that
    authority are served; one without a certificate or with one of another
    authority is refused with a line naming its address and the reason,
    gets no core connection, and a front-end served meanwhile notices
    nothing."""

    def test_only_front_ends_of_the_trusted_authority_are_served(self):
        c = self.c
        status_port = free_port()
        b, _, _ = self.started(tg=dict(frontend_keys(c, mutual=True),
                                       **{"status-port": status_port}))
        good = tls_frontend(self, b, self.client_ctx(c.client_certkey), "served")
        good_core = self.core_side(self.core, b, "the served front-end")
        self.assertRelays(b, good, good_core, 0)
        cases = (
            # client certificate, TLS version, reason of the refusal (None: served)
            (c.client_certkey, "TLSv1.2", None),
            (c.client_certkey, "TLSv1.3", None),
            (None, "TLSv1.2", NO_CLIENT_CERT),
            (None, "TLSv1.3", NO_CLIENT_CERT),
            (c.other_client_certkey, "TLSv1.2", UNTRUSTED),
            (c.other_client_certkey, "TLSv1.3", UNTRUSTED),
        )
        refused = 0
        for n, (certkey, version, reason) in enumerate(cases, 1):
            with self.subTest(certkey=certkey, version=version):
                ctx = self.client_ctx(certkey, version)
                if reason is None:
                    fe = tls_frontend(self, b, ctx)
                    self.assertEqual(fe.sock.version(), version)
                    self.assertRelays(b, fe, self.core_side(self.core, b, "the front-end"), n)
                    fe.close()
                else:
                    try:
                        fe = tls_frontend(self, b, ctx, "refused")
                    except (ssl.SSLError, OSError):
                        fe = None  # TLS 1.2: the refusal ends the client's handshake
                    if fe is not None:
                        self.assertClosedByBridge(fe)
                        self.assertEqual(fe.drained, [])
                    refused += 1
                    lines = self.wait_refusals(b, refused)
                    self.assertEqual(lines[-1][0], "WARNING", lines)
                    self.assertIn(reason, lines[-1][1])
                    self.assertIsNone(self.core.next_conn(0.5), "a refused front-end got a "
                                      "core connection")
                # The front-end served from the start is served still.
                self.assertRelays(b, good, good_core, 100 + n)
        self.assertEqual(len(self.refusals(b)), refused)
        self.assertEqual(sc.value(sc.scrape(status_port), "tablegate_frontends_refused_tls_total"),
                         refused)
        self.assertIsNone(b.proc.poll())

    def test_without_a_trusted_authority_any_front_end_is_served(self):
        c = self.c
        b, _, _ = self.started(tg=frontend_keys(c, mutual=False))
        for n, certkey in enumerate((None, c.client_certkey, c.other_client_certkey)):
            with self.subTest(certkey=certkey):
                fe = tls_frontend(self, b, self.client_ctx(certkey))
                self.assertRelays(b, fe, self.core_side(self.core, b, "the front-end"), n)
        self.assertEqual(self.refusals(b), [])


# ---- The core's certificate ----------------------------------------------------------------

class CoreCertificate(TlsTestCase):
    """A core whose certificate is for another name, has expired or comes
    from an authority the bridge does not trust: each attempt is an error
    line naming the host and the reason, the feeder tries again with its
    back-off as for an unreachable core, a relay closes its front-end as it
    does when the core cannot be reached, and once the core presents a good
    certificate the feeder's link comes up and relays work."""

    def test_bad_core_certificates_are_refused_and_retried_until_a_good_one(self):
        c = self.c
        cases = (
            # what, core's certificate and key, corehub-host, the reason
            ("wrong address", c.wronghost_cert, c.wronghost_key, "127.0.0.1", WRONG_ADDRESS),
            ("wrong host name", c.wronghost_cert, c.wronghost_key, "localhost", WRONG_NAME),
            ("expired", c.expired_cert, c.expired_key, "127.0.0.1", EXPIRED),
            ("untrusted authority", c.other_server_cert, c.other_server_key, "127.0.0.1",
             UNTRUSTED),
        )
        for what, cert, key, host, reason in cases:
            with self.subTest(what):
                core = FakeCore(tls=tls_server_context(cert, key))
                self.addCleanup(core.close)
                b = self.bridge(core_port=core.port,
                                tg=dict(core_keys(c), **{"corehub-host": host}))
                b.create_tables()
                b.start()
                line = ("Could not connect to corehub at %s port %d: TLS handshake failed: %s"
                        % (host, core.port, reason))
                retry = ("Feeder could not connect to corehub at %s:%d, trying again in %%d s"
                         % (host, core.port))
                self.assertLine(b, "ERROR", line)
                self.assertLine(b, "WARNING", retry % 1)
                self.assertLine(b, "WARNING", retry % 2, timeout=4)
                self.assertGreaterEqual(b.count_lines("ERROR", line), 2)
                self.assertTrue(wait_until(lambda: len(core.tls_failures) >= 2, 3),
                                "the core saw %d failed handshakes" % len(core.tls_failures))
                self.assertIsNone(core.next_conn(0.1))
                self.assertEqual(b.find_lines("INFO", "^Connected to corehub"), [])
                # A front-end meanwhile: its relay cannot reach the core
                # either and closes it, as for an unreachable core.
                before = b.count_lines("ERROR", line)
                fe = plain_frontend(self, b)
                self.assertTrue(fe.wait_closed(8), "the front-end stays open\n" + b.output())
                self.assertEqual(fe.drained, [])
                self.assertTrue(wait_until(lambda: b.count_lines("ERROR", line) > before, 3))
                self.assertIsNone(b.proc.poll())
                b.insert(receiver="+4799", msgdata="waited")

                # The core gets a good certificate: the next try succeeds.
                core.tls = tls_server_context(c.server_cert, c.server_key)
                feeder = core.next_conn(12)
                self.assertIsNotNone(feeder, "the feeder did not come back\n" + b.output())
                self._peers.append(feeder)
                self.assertIn(feeder.sock.version(), TLS_VERSIONS)
                ident = feeder.recv(5)
                self.assertEqual((ident.kind, ident.command) if ident else None,
                                 (wire.ADMIN, wire.ADMIN_IDENTIFY))
                m = feeder.recv(5)
                self.assertEqual((m.receiver, m.msgdata) if m else None, (b"+4799", b"waited"))
                self.assertLine(b, "INFO", "Connected to corehub at %s port %d."
                                % (host, core.port))
                fe = plain_frontend(self, b)
                side = self.core_side(core, b, "a front-end after the good certificate")
                self.assertIn(side.sock.version(), TLS_VERSIONS)
                self.assertRelays(b, fe, side, 1)
                self.assertEqual(b.stop(), 0)


# ---- Peers that do not speak the port's language -----------------------------------------

class MismatchedPeers(TlsTestCase):
    def test_plain_front_end_on_the_tls_port_is_refused_while_a_tls_one_is_served(self):
        c = self.c
        b, _, _ = self.started(tg=frontend_keys(c, mutual=False))
        good = tls_frontend(self, b, self.client_ctx(), "served")
        good_side = self.core_side(self.core, b, "the TLS front-end")
        self.assertRelays(b, good, good_side, 1)
        for n, first_bytes in enumerate((wire.frame(wire.pack(wire.Msg(wire.HEARTBEAT, load=5))),
                                         b"GET / HTTP/1.0\r\n\r\n"), 1):
            with self.subTest(first_bytes=first_bytes):
                plain = plain_frontend(self, b)
                plain.send_raw(first_bytes)
                self.assertTrue(plain.wait_closed(5), "the plain front-end stays open\n"
                                + b.output())
                lines = self.wait_refusals(b, n)
                self.assertEqual(lines[-1], ("WARNING", "the peer does not speak TLS"))
                self.assertIsNone(self.core.next_conn(0.5), "a core connection for a plain "
                                  "front-end")
                self.assertRelays(b, good, good_side, 10 + n)
        self.assertIsNone(b.proc.poll())

    def test_tls_front_end_on_the_plain_port_is_closed_while_a_plain_one_is_served(self):
        b, _, _ = self.started()
        good = plain_frontend(self, b, "served")
        good_side = self.core_side(self.core, b, "the plain front-end")
        self.assertRelays(b, good, good_side, 1)
        # The client's first record is read as a frame whose length is its
        # header: far beyond max-message-size.
        with self.assertRaises((ssl.SSLError, OSError)):
            tls_frontend(self, b, self.client_ctx(), "tls")
        side = self.core_side(self.core, b, "the TLS front-end")
        self.assertTrue(side.wait_closed(5), "the relay of the TLS front-end stays up")
        self.assertEqual(side.drained, [], "bytes of a TLS handshake went to the core")
        lines = b.find_lines("ERROR", "exceeds max-message-size")
        self.assertEqual(len(lines), 1, b.output())
        m = re.match(r"^Frame of (\d+) bytes from box <127\.0\.0\.1> exceeds max-message-size "
                     r"%d, disconnecting$" % MAX_MESSAGE_SIZE, lines[0])
        self.assertIsNotNone(m, lines[0])
        # A TLS record of the handshake: 0x16, then version 3.1.
        self.assertEqual(int(m.group(1)) >> 8, 0x160301, lines[0])
        self.assertRelays(b, good, good_side, 2)
        self.assertIsNone(b.proc.poll())
        self.assertEqual(b.find_lines("INFO", "^SSL initialized"), [], "TLS set up for a "
                         "bridge without TLS")


# ---- Handshakes that stall ---------------------------------------------------------------

class StalledHandshake(TlsTestCase):
    # Long enough that the next front-end, admitted a second later, is
    # served before it ends, also under valgrind.
    TIMEOUT = round(scaled(2))

    def test_a_stalled_handshake_is_closed_after_the_time_out_and_others_are_served(self):
        c = self.c
        hello = client_hello()
        cases = (("sends nothing", b""), ("stops inside its hello", hello[:len(hello) // 2]))
        b, _, _ = self.started(tg=dict(frontend_keys(c, mutual=False),
                                       **{"ssl-handshake-timeout": self.TIMEOUT}))
        for n, (what, data) in enumerate(cases, 1):
            with self.subTest(what):
                stalled = plain_frontend(self, b, "stalled")
                t0 = time.monotonic()
                if data:
                    stalled.send_raw(data)
                # The accept loop takes the next front-end meanwhile.
                fe = tls_frontend(self, b, self.client_ctx())
                side = self.core_side(self.core, b, "a front-end after a stalled one")
                self.assertRelays(b, fe, side, n)
                served = time.monotonic() - t0
                self.assertLess(served, self.TIMEOUT, "the next front-end waited for the "
                                "stalled handshake")
                self.assertFalse(stalled.wait_closed(0.05), "closed before its time-out")
                self.assertTrue(stalled.wait_closed(self.TIMEOUT + scaled(3)), "still open\n"
                                + b.output())
                closed = time.monotonic() - t0
                self.assertGreaterEqual(closed, self.TIMEOUT - 0.1)
                self.assertLess(closed, scaled(self.TIMEOUT + 1.5))
                lines = self.wait_refusals(b, n)
                self.assertEqual(lines[-1], ("WARNING", "no TLS handshake within %d s"
                                             % self.TIMEOUT))
                self.assertIsNone(self.core.next_conn(0.2))
                self.assertRelays(b, fe, side, 10 + n)
                print("\n%s: next front-end served after %.2f s, stalled one closed after "
                      "%.2f s" % (what, served, closed))

    def test_sigint_during_a_stalled_handshake_ends_the_bridge_at_once(self):
        b, _, _ = self.started(tg=dict(frontend_keys(self.c, mutual=False),
                                       **{"ssl-handshake-timeout": 30}))
        stalled = plain_frontend(self, b, "stalled")
        stalled.send_raw(client_hello()[:5])
        time.sleep(0.5)
        t0 = time.monotonic()
        b.signal(signal.SIGINT)
        self.assertExitStatus(b, 0, timeout=8)
        took = time.monotonic() - t0
        self.assertLess(took, scaled(3.0), "SIGINT took %.1f s with a handshake waiting" % took)
        self.assertTrue(stalled.wait_closed(2))


# ---- Start-up ------------------------------------------------------------------------------

class BadTlsFiles(TlsTestCase):
    """Bad TLS files stop a start and a --check alike: status 1, one panic
    naming the key, the file and the line with the reason, no core
    connection."""

    def test_bad_files_panic_naming_the_key_and_the_file(self):
        c = self.c
        missing = os.path.join(c.dir, "missing.key")
        gone = "cannot open %s: No such file or directory" % re.escape(missing)
        cases = (
            # what, tablegate keys, the key named (None: a missing key), the
            # reason (a pattern)
            ("missing key file", dict(frontend_keys(c, False), **{"ssl-server-key-file": missing}),
             "ssl-server-key-file", gone),
            ("missing certificate file",
             dict(frontend_keys(c, False), **{"ssl-server-cert-file": missing}),
             "ssl-server-cert-file", gone),
            ("key of another certificate",
             dict(frontend_keys(c, False), **{"ssl-server-key-file": c.stray_key}),
             "ssl-server-key-file", "the key in %s does not match the certificate in %s"
             % (re.escape(c.stray_key), re.escape(c.server_cert))),
            ("textgate-port-ssl without files", {"textgate-port-ssl": "true"}, None,
             "'textgate-port-ssl' is set, but 'ssl-server-cert-file' is not"),
            ("textgate-port-ssl without a key",
             {"textgate-port-ssl": "true", "ssl-server-cert-file": c.server_cert}, None,
             "'textgate-port-ssl' is set, but 'ssl-server-key-file' is not"),
            ("client certificate without its key",
             dict(core_keys(c), **{"ssl-client-certkey-file": c.client_cert}),
             "ssl-client-certkey-file",
             "%s holds no unencrypted private key in PEM form" % re.escape(c.client_cert)),
            ("client key without its certificate",
             dict(core_keys(c), **{"ssl-client-certkey-file": c.client_key}),
             "ssl-client-certkey-file",
             "%s holds no certificate in PEM form" % re.escape(c.client_key)),
            ("trusted authority file without a certificate",
             dict(core_keys(c), **{"ssl-trusted-ca-file": c.ca_key}),
             "ssl-trusted-ca-file", "%s holds no CA certificate in PEM form" % re.escape(c.ca_key)),
        )
        for what, tg, key, reason in cases:
            b = self.bridge(tg=tg)
            b.create_tables()
            if key is None:
                panic = "^%s$" % reason
            else:
                panic = "^Bad value '%s' for '%s' in group 'tablegate' \\(%s\\): %s$" % (
                    re.escape(tg[key]), key, re.escape(line_of(b, key)), reason)
            verdicts = []
            for args in ([], ["--check"]):
                with self.subTest(what, args=args):
                    b.start(argv=[TABLEGATE] + args + [b.conf_path])
                    self.assertExitStatus(b, 1)
                    panics = [t for lv, t in b.lines() if lv == "PANIC"]
                    self.assertEqual(len(panics), 1, b.output())
                    self.assertRegex(panics[0], panic)
                    verdicts.append(panics[0])
                    self.assertIsNone(self.core.next_conn(0.2), "the bridge connected to the core")
                    self.assertNotIn("configuration ok", b.output())
            self.assertEqual(len(set(verdicts)), 1, "start and --check differ: %s" % verdicts)

    def test_good_files_pass_the_check(self):
        b = self.bridge(tg=tls_bridge_keys())
        b.create_tables()
        b.start(argv=[TABLEGATE, "--check", b.conf_path])
        self.assertExitStatus(b, 0)
        self.assertIn("configuration ok", b.output())
        self.assertEqual([t for lv, t in b.lines() if lv in ("PANIC", "ERROR")], [])


if __name__ == "__main__":
    unittest.main()
