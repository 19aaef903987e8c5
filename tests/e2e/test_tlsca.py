"""The throw-away authority of tlsca.py and the TLS helpers of harness.py,
checked with Python's ssl module alone on 127.0.0.1: each certificate is
accepted or refused for the reason it was made for, so that a TLS test of
the bridge that sees a refusal knows it is the bridge's doing."""

import queue
import socket
import ssl
import threading
import unittest

import harness
import tlsca
import wire

# OpenSSL's verification results (X509_V_ERR_*).
UNABLE_TO_GET_ISSUER_CERT_LOCALLY = 20
CERT_HAS_EXPIRED = 10
HOSTNAME_MISMATCH = 62
IP_ADDRESS_MISMATCH = 64


class OneServer:
    """A listener on 127.0.0.1 that accepts one connection and handshakes it
    with the server context `ctx`. `result()` is ("ok", peer) or ("error",
    exception); the peer, if any, echoes one framed body back."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.peer = None
        self._result = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        s, _ = self.sock.accept()
        try:
            tls = harness.tls_accept(s, self.ctx)
        except (OSError, ValueError) as e:
            self._result.put(("error", e))
            return
        peer = self.peer = wire.Peer(tls, "server")
        self._result.put(("ok", peer))
        body = peer.recv_body()
        if body is not None:
            peer.send_body(body)

    def result(self, timeout=5.0):
        return self._result.get(timeout=timeout)

    def close(self):
        self.sock.close()
        if self.peer is not None:
            self.peer.close()


class TlsCaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.c = tlsca.certs()

    def serve(self, cert, key, trust=None):
        server = OneServer(harness.tls_server_context(cert, key, trust))
        self.addCleanup(server.close)
        return server

    def test_good_server_verifies_by_address_and_name(self):
        for host, name in (("127.0.0.1", None), ("127.0.0.1", "localhost")):
            with self.subTest(host=host, name=name):
                server = self.serve(self.c.server_cert, self.c.server_key)
                peer = harness.tls_connect(server.port, harness.tls_client_context(self.c.ca_cert),
                                           host=host, server_hostname=name)
                self.addCleanup(peer.close)
                self.assertIn(peer.sock.version(), ("TLSv1.2", "TLSv1.3"))
                self.assertEqual(peer.sock.getpeercert()["subject"],
                                 ((("commonName", "127.0.0.1"),),))
                body = bytes(range(256)) * 40
                peer.send_body(body)
                self.assertEqual(peer.recv_body(), body)
                self.assertEqual(server.result()[0], "ok")

    def test_bad_server_certificates_fail_with_their_reason(self):
        c = self.c
        cases = (
            # cert, key, CA the client trusts, name checked, expected result
            (c.expired_cert, c.expired_key, c.ca_cert, "127.0.0.1", CERT_HAS_EXPIRED),
            (c.expired_cert, c.expired_key, c.ca_cert, "localhost", CERT_HAS_EXPIRED),
            (c.wronghost_cert, c.wronghost_key, c.ca_cert, "127.0.0.1", IP_ADDRESS_MISMATCH),
            (c.wronghost_cert, c.wronghost_key, c.ca_cert, "localhost", HOSTNAME_MISMATCH),
            (c.server_cert, c.server_key, c.other_ca_cert, "127.0.0.1",
             UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
            (c.other_server_cert, c.other_server_key, c.ca_cert, "127.0.0.1",
             UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
        )
        for cert, key, trust, name, code in cases:
            with self.subTest(cert=cert, name=name, trust=trust):
                server = self.serve(cert, key)
                with self.assertRaises(ssl.SSLCertVerificationError) as cm:
                    harness.tls_connect(server.port, harness.tls_client_context(trust),
                                        server_hostname=name)
                self.assertEqual(cm.exception.verify_code, code, cm.exception.verify_message)
                # The server saw the client give up, not a finished handshake.
                self.assertEqual(server.result()[0], "error")

    def test_unverifying_client_accepts_any_server(self):
        # The context the fake front-ends use when a test is not about the
        # server's certificate: even the expired one is taken.
        server = self.serve(self.c.expired_cert, self.c.expired_key)
        peer = harness.tls_connect(server.port, harness.tls_client_context())
        self.addCleanup(peer.close)
        peer.send_body(b"x")
        self.assertEqual(peer.recv_body(), b"x")

    def test_mutual_tls_takes_only_clients_of_the_trusted_ca(self):
        c = self.c
        cases = (
            # client certificate (cert+key file), highest version, accepted
            (c.client_certkey, ssl.TLSVersion.TLSv1_2, True),
            (c.client_certkey, ssl.TLSVersion.TLSv1_3, True),
            (c.other_client_certkey, ssl.TLSVersion.TLSv1_2, False),
            (c.other_client_certkey, ssl.TLSVersion.TLSv1_3, False),
            (None, ssl.TLSVersion.TLSv1_2, False),
            (None, ssl.TLSVersion.TLSv1_3, False),
        )
        for certkey, version, accepted in cases:
            with self.subTest(certkey=certkey, version=version):
                server = self.serve(c.server_cert, c.server_key, trust=c.ca_cert)
                ctx = harness.tls_client_context(c.ca_cert, certkey=certkey)
                ctx.maximum_version = version
                try:
                    peer = harness.tls_connect(server.port, ctx)
                except ssl.SSLError:
                    peer = None  # TLS 1.2: the refusal ends the handshake
                kind, detail = server.result()
                if accepted:
                    self.assertEqual(kind, "ok", detail)
                    self.assertEqual(detail.sock.getpeercert()["subject"],
                                     ((("commonName", "test client"),),))
                    self.addCleanup(peer.close)
                    peer.send_body(b"mutual")
                    self.assertEqual(peer.recv_body(), b"mutual")
                    continue
                self.assertEqual(kind, "error")
                if certkey is None:
                    self.assertIn("CERTIFICATE", detail.reason)
                else:
                    self.assertIsInstance(detail, ssl.SSLCertVerificationError)
                    self.assertEqual(detail.verify_code, UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                                     detail.verify_message)
                if peer is not None:
                    # TLS 1.3: the client finished first and learns of the
                    # refusal when it reads.
                    self.addCleanup(peer.close)
                    self.assertTrue(peer.wait_closed())
                    self.assertEqual(peer.drained, [])

    def test_key_that_matches_no_certificate_is_refused_on_load(self):
        c = self.c
        for cert, key in ((c.server_cert, c.stray_key), (c.client_cert, c.server_key),
                          (c.other_client_cert, c.client_key)):
            with self.subTest(cert=cert, key=key):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                with self.assertRaises(ssl.SSLError) as cm:
                    ctx.load_cert_chain(cert, key)
                self.assertEqual(cm.exception.reason, "KEY_VALUES_MISMATCH")

    def test_fake_core_over_tls_takes_tls_peers_only(self):
        c = self.c
        core = harness.FakeCore(tls=harness.tls_server_context(c.server_cert, c.server_key))
        self.addCleanup(core.close)
        plain = socket.create_connection(("127.0.0.1", core.port), timeout=5)
        self.addCleanup(plain.close)
        plain.sendall(wire.frame(b"in the clear"))
        client = harness.tls_connect(core.port, harness.tls_client_context(c.ca_cert))
        self.addCleanup(client.close)
        client.send_body(b"sealed")
        peer = core.next_conn()
        self.assertIsNotNone(peer)
        self.assertEqual(peer.recv_body(), b"sealed")
        peer.send_body(b"back")
        self.assertEqual(client.recv_body(), b"back")
        self.assertIsNone(core.next_conn(timeout=0.3))
        self.assertTrue(harness.wait_until(lambda: core.tls_failures, timeout=5))
        self.assertEqual(len(core.tls_failures), 1)
        self.assertEqual(core.tls_failures[0][0], plain.getsockname())


if __name__ == "__main__":
    unittest.main()
